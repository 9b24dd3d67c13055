// What output costs the page's terminal widget, per 64 KiB, against 64 KiB of
// plain text, for every kind of output whose work is not bounded by its bytes
// alone: the sequences whose handlers could do work that grows with one of
// their numbers, fed raw (before) and as a view feeds them (after: through its
// count cut, `CountLimiter` in frontend/src/terminal/flowControl.ts, into a
// widget with the page's bounds, `boundWidgetWork` in widgetBounds.ts), and
// output whose work could grow with its length (combining marks on one cell,
// a sequence or a string that never ends, repeats of marked or wide cells).
//
// Counted sequences: those that do one step of a count at a time (SU, SD, IL,
// DL, CHT, CBT; REP prints every copy) and, for comparison, those that act on
// at most a line's cells per line whatever the count (ICH, DCH, ECH, SL, SR,
// DECIC, DECDC), which the cut passes unchanged; each with a count of
// 1,000,000, and SU, SD, IL and DL also with one less than the screen's rows
// (not cut: every step done), each the work of a screenful per sequence.
//
// The widget runs in Node (its parser and buffer, as in the page, without
// drawing), 80 x 24 with a 1,000-line scrollback full of text. Raw, 64 KiB of
// many of them would take hours: the raw figure is measured on the first
// sequences of the 64 KiB, for about RAW_MS, and scaled to 64 KiB (printed as
// such). The page's figure is the whole 64 KiB.
//
// Reference, in the same run: 64 KiB of text lines. Targets: a counted
// sequence costs at most a screenful (80 x 24 characters) of text, and 64 KiB
// of anything at most LIMIT times 64 KiB of text.
//
// Needs only Node and the front end's packages (scripts/install-deps).
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const root = new URL('..', import.meta.url).pathname;
const require = createRequire(join(root, 'frontend/package.json'));
const ts = require('typescript');
const { Terminal } = await import(pathToFileURL(join(root, 'frontend/node_modules/@xterm/xterm/lib/xterm.mjs')).href);

// The view's filter and the widget's bounds, compiled from their sources as the page's build does.
const dir = mkdtempSync(join(tmpdir(), 'qv-counts-'));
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
const PIECE = 64 * 1024;
const COUNT = 1000000;
const LIMIT = 20;
const RAW_MS = Number(process.env.QV_COUNTS_RAW_MS ?? 2000);
const MARKS = '\u0301'.repeat(32);

// [name, what goes before the piece once, the unit the piece repeats, whether it is a counted sequence]
const cases = [
  ['SU   CSI Ps S', '', `\x1b[${COUNT}S`, true],
  ['SD   CSI Ps T', '', `\x1b[${COUNT}T`, true],
  ['IL   CSI Ps L', '\x1b[H', `\x1b[${COUNT}L`, true],
  ['DL   CSI Ps M', '\x1b[H', `\x1b[${COUNT}M`, true],
  ['SU   rows - 1', '', `\x1b[${ROWS - 1}S`, true],
  ['SD   rows - 1', '', `\x1b[${ROWS - 1}T`, true],
  ['IL   rows - 1', '\x1b[H', `\x1b[${ROWS - 1}L`, true],
  ['DL   rows - 1', '\x1b[H', `\x1b[${ROWS - 1}M`, true],
  ['CHT  CSI Ps I', '', `\r\x1b[${COUNT}I`, true],
  ['CBT  CSI Ps Z', '', `\x1b[${COUNT}Z`, true],
  ['REP  of a', '', `a\x1b[${COUNT}b`, true],
  ['REP  of a, b in turn', '', `a\x1b[${COUNT}bb\x1b[${COUNT}b`, true],
  ['REP  of a wide cell', '', `字\x1b[${COUNT}b`, true],
  ['REP  of a marked cell', '', `e\u0301\x1b[${COUNT}b`, true],
  ['REP  of 32 marks', '', `a${MARKS}\x1b[${COUNT}b`, true],
  ['REP  of an astral cell', '', `😀\x1b[${COUNT}b`, true],
  ['REP  of Cyrillic', '', `ж\x1b[${COUNT}b`, true],
  ['REP  after REP', 'a', `\x1b[${COUNT}b`, true],
  ['ICH  CSI Ps @', '', `\x1b[${COUNT}@`, true],
  ['DCH  CSI Ps P', '', `\x1b[${COUNT}P`, true],
  ['ECH  CSI Ps X', '', `\x1b[${COUNT}X`, true],
  ['SL   CSI Ps SP @', '', `\x1b[${COUNT} @`, true],
  ['SR   CSI Ps SP A', '', `\x1b[${COUNT} A`, true],
  ["DECIC CSI Ps ' }", '', `\x1b[${COUNT}'}`, true],
  ["DECDC CSI Ps ' ~", '', `\x1b[${COUNT}'~`, true],
  ['marks on one cell', 'a', '\u0301', false],
  ['marks, new cell each 100', '', `a${'\u0301'.repeat(99)}`, false],
  ['wide, autowrap off', '\x1b[?7l', '字', false],
  ['CSI never ending', '\x1b[', '1', false],
  ['CSI never ending, LF', 'hello\x1b[', '1\n', false],
  ['OSC never ending', '\x1b]0;', 'x', false],
  ['DCS never ending', '\x1bP1$q', 'x', false],
  ['APC never ending', '\x1b_', 'x', false],
  ['title stack push', '', '\x1b[22t', false],
  ['tab stop set', '', '\x1bH', false],
];

const textLine = (i) => `${String(i).padStart(6, '0')} ${'the quick brown fox jumps over the lazy dog '.repeat(2).slice(0, 72)}`;
const fill = Array.from({ length: 1100 }, (_, i) => textLine(i)).join('\r\n') + '\r\n';

async function widget(page) {
  const term = new Terminal({ cols: COLS, rows: ROWS, scrollback: 1000, allowProposedApi: true });
  if (page) bound(term);
  await write(term, fill);
  return term;
}
const write = (term, data) => new Promise((done) => term.write(data, done));
const now = () => performance.now();

// The widget's time for `text`, written in the page's 16 KiB pieces.
async function parseMs(term, text) {
  const t0 = now();
  for (let at = 0; at < text.length; at += 16384) await write(term, text.slice(at, at + 16384));
  return now() - t0;
}

// The page's time for `text`: through a view's count cut (its time included) into a widget with the page's bounds.
async function pageMs(term, text) {
  const limiter = new CountLimiter();
  const t0 = now();
  for (let at = 0; at < text.length; at += 16384) await write(term, limiter.feed(text.slice(at, at + 16384), COLS, ROWS));
  return now() - t0;
}

// Warm the widget's code paths first, as a page that has shown output has.
for (const page of [false, true]) {
  const term = await widget(page);
  for (const [, before, unit] of cases) await parseMs(term, before + (unit.replace(String(COUNT), '30') + 'x').repeat(500));
  await parseMs(term, fill.repeat(4));
  term.dispose();
}

// The reference: 64 KiB of text, in a widget with the page's bounds.
const text = fill.slice(0, PIECE);
const textRuns = [];
for (let k = 0; k < 5; k++) {
  const term = await widget(true);
  textRuns.push(await parseMs(term, text));
  term.dispose();
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const textMs = median(textRuns);
const screenMs = textMs / (PIECE / (COLS * ROWS));

const fmt = (ms) => (ms >= 60000 ? `${(ms / 60000).toFixed(1)} min` : ms >= 1000 ? `${(ms / 1000).toFixed(2)} s` : `${ms.toFixed(1)} ms`);
const times = (x) => `${x >= 100 ? x.toFixed(0) : x.toFixed(1)}x`;
console.log(`terminal counts: the widget's cost per 64 KiB of each output, raw and as the page feeds it, ${COLS} x ${ROWS}, a full scrollback;`);
console.log(`  reference: 64 KiB of text ${fmt(textMs)}, a screenful (${COLS * ROWS} characters) ${(screenMs * 1000).toFixed(0)} us`);
console.log(`  ${'output'.padEnd(24)} ${'raw'.padStart(9)} ${'page'.padStart(9)} ${'/text'.padStart(7)} ${'/screenful a sequence'.padStart(22)}`);
let allMet = true;
for (const [name, before, unit, counted] of cases) {
  const piece = unit.repeat(Math.floor(PIECE / unit.length));
  const units = piece.length / unit.length;
  // Raw: the first units, for about RAW_MS, scaled to the piece.
  const raw = await widget(false);
  await write(raw, before);
  let rawMs = 0;
  let rawDone = 0;
  while (rawDone < units && rawMs < RAW_MS) {
    const n = Math.min(units - rawDone, Math.max(1, rawDone));
    rawMs += await parseMs(raw, unit.repeat(n));
    rawDone += n;
  }
  raw.dispose();
  const rawPiece = (rawMs / rawDone) * units;
  // As the page: the whole piece.
  const term = await widget(true);
  await write(term, before);
  const ms = await pageMs(term, piece);
  term.dispose();
  const perText = ms / textMs;
  const perScreen = ms / units / screenMs;
  const met = perText <= LIMIT && (!counted || perScreen <= 1);
  allMet &&= met;
  console.log(`  ${name.padEnd(24)} ${fmt(rawPiece).padStart(9)} ${fmt(ms).padStart(9)} ${times(perText).padStart(7)} ` +
    `${(counted ? perScreen.toFixed(2) : '').padStart(22)}  ${met ? 'met' : 'NOT met'}` +
    `${rawDone < units ? `  (raw from ${rawDone} of ${units})` : ''}`);
}
console.log(`  targets (64 KiB at most ${LIMIT}x text; a counted sequence at most a screenful): ${allMet ? 'met' : 'NOT met'}`);
