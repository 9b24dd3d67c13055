// The generator of bench/hostile_output.bench.mjs (bench/hostile_output.mjs)
// against the window's terminal widget (the @xterm/xterm the front end ships,
// run in Node with the page's bounds on its work) behind the views' count cut
// (frontend/src/terminal/flowControl.ts): the benchmark names a piece by
// class, seed and offset, and tells a piece's end by a marker line its
// trailer draws. A piece made again from its name
// must be the same bytes, and after any piece the trailer must leave the
// marker on a line of its own at the bottom, or the benchmark times the
// wrong thing or takes a piece for one that hangs the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import {
  CLASSES, PIECE_BYTES, RESTORE_COLOURS, changesColours, piece, pieceAt, plainPiece, splitPoints, trailer,
} from '../../bench/hostile_output.mjs';

const root = fileURLToPath(new URL('../..', import.meta.url));
const require = createRequire(join(root, 'frontend', 'package.json'));
const { Terminal } = require('@xterm/xterm');
const ts = require('typescript');

// The views' count cut and the widget's bounds, compiled from their sources as the page's build does.
const dir = mkdtempSync(join(tmpdir(), 'qv-hostile-test-'));
const sources = {};
try {
  for (const name of ['flowControl', 'widgetBounds']) {
    const file = join(root, `frontend/src/terminal/${name}.ts`);
    if (!existsSync(file)) continue;
    const js = ts.transpileModule(readFileSync(file, 'utf8'), { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } }).outputText;
    // The sources import each other by name, without the extension Node needs.
    writeFileSync(join(dir, `${name}.mjs`), js.replace(/from "\.\/(\w+)"/g, 'from "./$1.mjs"'));
  }
  for (const name of ['widgetBounds', 'flowControl']) {
    if (existsSync(join(dir, `${name}.mjs`))) Object.assign(sources, await import(pathToFileURL(join(dir, `${name}.mjs`)).href));
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
const { CountLimiter } = sources;
const bound = sources.boundWidgetWork ?? (() => {});

const COLS = 80;
const ROWS = 24;
const write = (term, data) => new Promise((done) => term.write(data, done));

/**
 * Feeds `bytes` as a pane gets them: cut at `cuts`, each part decoded as the
 * back end decodes UTF-8 (a character cut in two waits for its rest), line
 * feeds as the pseudo-terminal sends them (CR LF), through the count cut;
 * then the trailer with `marker`. Returns the screen's rows and the buffer shown.
 */
async function feed(bytes, cuts, marker) {
  const term = new Terminal({ cols: COLS, rows: ROWS, scrollback: 1000, allowProposedApi: true, logLevel: 'off' });
  bound(term);
  try {
    await write(term, Array.from({ length: 30 }, (_, i) => `scrollback ${i}`).join('\r\n') + '\r\n');
    const decoder = new TextDecoder();
    const limiter = new CountLimiter();
    let at = 0;
    const parts = [...cuts, bytes.length].map((end) => {
      const part = bytes.subarray(at, end);
      at = end;
      return part;
    });
    for (const part of [...parts, Buffer.from(trailer(marker))]) {
      await write(term, limiter.feed(decoder.decode(part, { stream: true }).replace(/\n/g, '\r\n'), term.cols, term.rows));
    }
    const b = term.buffer.active;
    const rows = Array.from({ length: term.rows }, (_, y) => b.getLine(b.baseY + y).translateToString(true));
    return { rows, buffer: b.type };
  } finally {
    term.dispose();
  }
}

test('a piece is 64 KiB, and its class, seed and offset make the same bytes again', () => {
  const utf8 = new TextDecoder('utf-8', { fatal: true });
  for (const name of CLASSES) {
    const first = piece(name, 'test', 0);
    const second = piece(name, 'test', 1);
    for (const p of [first, second]) assert.equal(p.bytes.length, PIECE_BYTES, name);
    assert.deepEqual(pieceAt(name, 'test', PIECE_BYTES).bytes, second.bytes, name);
    assert.notDeepEqual(first.bytes, second.bytes, name);
    assert.notDeepEqual(piece(name, 'other', 0).bytes, first.bytes, name);
    // Only the mixed class writes bytes that are no UTF-8 on purpose; a piece's last character is never cut.
    if (name !== 'mixed') assert.doesNotThrow(() => utf8.decode(first.bytes), name);
  }
  assert.equal(plainPiece('test', 3).bytes.length, PIECE_BYTES);
  assert.throws(() => pieceAt(CLASSES[0], 'test', 100), /not a multiple/);
  assert.throws(() => piece('no such class', 'test', 0), /no class/);
});

test('after a piece of any class, cut anywhere, the trailer draws the marker on the last line but one', async () => {
  for (const name of ['plain text', ...CLASSES]) {
    for (let index = 0; index < 2; index++) {
      const p = name === 'plain text' ? plainPiece('test', index) : piece(name, 'test', index);
      const cuts = splitPoints(`test/${name}/${index}`, PIECE_BYTES, 4);
      const marker = `__MARK_${index}__`;
      const { rows, buffer } = await feed(p.bytes, cuts, marker);
      assert.equal(buffer, 'normal', `${name} ${index}`);
      assert.deepEqual(rows.slice(-2), [marker, ''], `${name} ${index}`);
    }
  }
});

test('the trailer gets out of every state a piece can end in', async () => {
  const states = [
    ['inside a CSI', '\x1b[12;'],
    ['inside a repeat held by the count cut', 'a\x1b[99999'],
    ['inside an OSC string', '\x1b]2;title without end'],
    ['inside a DCS string', '\x1bP$qsome'],
    ['inside an APC string', '\x1b_payload'],
    ['after an 8-bit string introducer', '\u009d0;title'],
    ['on the alternate screen, cursor at its top', '\x1b[?1049h\x1b[H'],
    ['in origin mode with a scroll region', '\x1b[5;10r\x1b[?6h\x1b[1;1H'],
    ['with the line-drawing character set', '\x1b(0'],
    ['in insert mode without autowrap, mid-screen', '\x1b[4h\x1b[?7l\x1b[3;40Hxyz'],
    ['with synchronized output on', '\x1b[?2026h'],
    ['right after a reset', 'text\x1bc'],
    ['half of a character', Buffer.from('字').subarray(0, 2)],
  ];
  for (const [state, end] of states) {
    const bytes = Buffer.concat([Buffer.from('some text\n'), Buffer.isBuffer(end) ? end : Buffer.from(end)]);
    const { rows, buffer } = await feed(bytes, [], '__MARK__');
    assert.equal(buffer, 'normal', state);
    // Drawn in the normal character set, on a fresh line: nothing of the piece on it.
    assert.deepEqual(rows.slice(-2), ['__MARK__', ''], state);
  }
});

test('the sequences that may change colours are told from the others', () => {
  const cases = [
    ['\x1b]4;1;rgb:12/34/56\x07', true],
    ['\x1b]4;1;?\x1b\\', true],
    ['\u009d11;#ffffff\x07', true],
    ['\x1b]10;?\x07', true],
    [RESTORE_COLOURS, true],
    ['\x1b]41;x\x07', false],
    ['\x1b]2;4;title\x07', false],
    ['\x1b[4;10H', false],
    ['plain text 4;', false],
  ];
  for (const [text, changes] of cases) assert.equal(changesColours(Buffer.from(text)), changes, JSON.stringify(text));
});
