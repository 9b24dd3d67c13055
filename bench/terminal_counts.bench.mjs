// What a sequence with a large count costs the page's terminal widget, per
// 64 KiB of such sequences, fed raw (before) and through the view's count cut
// (`CountLimiter` in frontend/src/terminal/flowControl.ts, after), for every
// handler of the widget whose work could grow with one of its numbers: those
// that do one step of the count at a time (SU, SD, IL, DL, CHT, CBT; REP
// prints every copy) and, for comparison, those that act on at most a line's
// cells per line whatever the count (ICH, DCH, ECH, SL, SR, DECIC, DECDC),
// which the cut passes unchanged.
//
// The widget runs in Node (its parser and buffer, as in the page, without
// drawing), 80 x 24 with a 1,000-line scrollback full of text, each count
// 1,000,000. Raw, 64 KiB of most of them would take hours: the raw figure is
// measured on the first sequences of the 64 KiB, for about RAW_MS, and scaled
// to 64 KiB (printed as such). The cut figure is the whole 64 KiB.
//
// The reference, in the same run: the widget's cost of a screenful (80 x 24
// characters) of plain text, taken from 64 KiB of text lines. Target: after
// the cut, each sequence costs at most what a screenful of text does (its
// work is bounded by the screen's size, whatever the count).
//
// Needs only Node and the front end's packages (scripts/install-deps).
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const root = new URL('..', import.meta.url).pathname;
const require = createRequire(join(root, 'frontend/package.json'));
const ts = require('typescript');
const { Terminal } = await import(pathToFileURL(join(root, 'frontend/node_modules/@xterm/xterm/lib/xterm.mjs')).href);

// The view's filter, compiled from its source as the page's build does.
const dir = mkdtempSync(join(tmpdir(), 'qv-counts-'));
let CountLimiter;
try {
  const source = readFileSync(join(root, 'frontend/src/terminal/flowControl.ts'), 'utf8');
  const js = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } }).outputText;
  writeFileSync(join(dir, 'flowControl.mjs'), js);
  ({ CountLimiter } = await import(pathToFileURL(join(dir, 'flowControl.mjs')).href));
} finally {
  rmSync(dir, { recursive: true, force: true });
}

const COLS = 80;
const ROWS = 24;
const PIECE = 64 * 1024;
const COUNT = 1000000;
const RAW_MS = Number(process.env.QV_COUNTS_RAW_MS ?? 2000);

const handlers = [
  ['SU   CSI Ps S', `\x1b[${COUNT}S`, true],
  ['SD   CSI Ps T', `\x1b[${COUNT}T`, true],
  ['IL   CSI Ps L', `\x1b[${COUNT}L`, true],
  ['DL   CSI Ps M', `\x1b[${COUNT}M`, true],
  ['CHT  CSI Ps I', `\r\x1b[${COUNT}I`, true],
  ['CBT  CSI Ps Z', `\x1b[${COUNT}Z`, true],
  ['REP  CSI Ps b', `a\x1b[${COUNT}b`, true],
  ['ICH  CSI Ps @', `\x1b[${COUNT}@`, false],
  ['DCH  CSI Ps P', `\x1b[${COUNT}P`, false],
  ['ECH  CSI Ps X', `\x1b[${COUNT}X`, false],
  ['SL   CSI Ps SP @', `\x1b[${COUNT} @`, false],
  ['SR   CSI Ps SP A', `\x1b[${COUNT} A`, false],
  ["DECIC CSI Ps ' }", `\x1b[${COUNT}'}`, false],
  ["DECDC CSI Ps ' ~", `\x1b[${COUNT}'~`, false],
];

const textLine = (i) => `${String(i).padStart(6, '0')} ${'the quick brown fox jumps over the lazy dog '.repeat(2).slice(0, 72)}`;
const fill = Array.from({ length: 1100 }, (_, i) => textLine(i)).join('\r\n') + '\r\n';

async function widget() {
  const term = new Terminal({ cols: COLS, rows: ROWS, scrollback: 1000, allowProposedApi: true });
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

// Warm the widget's code paths first, as a page that has shown output has.
{
  const term = await widget();
  for (const [, seq] of handlers) await parseMs(term, (seq.replace(String(COUNT), '30') + 'x').repeat(2000));
  await parseMs(term, fill.repeat(4));
  term.dispose();
}

// The reference: a screenful of plain text.
const text = fill.slice(0, PIECE);
const textRuns = [];
for (let k = 0; k < 5; k++) {
  const term = await widget();
  textRuns.push(await parseMs(term, text));
  term.dispose();
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const screenMs = median(textRuns) / (PIECE / (COLS * ROWS));

const fmt = (ms) => (ms >= 60000 ? `${(ms / 60000).toFixed(1)} min` : ms >= 1000 ? `${(ms / 1000).toFixed(2)} s` : `${ms.toFixed(1)} ms`);
console.log(`terminal counts: the widget's cost per 64 KiB of one sequence, count ${COUNT}, ${COLS} x ${ROWS}, a full scrollback;`);
console.log(`  reference: 64 KiB of text ${fmt(median(textRuns))}, a screenful (${COLS * ROWS} characters) ${(screenMs * 1000).toFixed(0)} us`);
let allMet = true;
for (const [name, seq, cut] of handlers) {
  const piece = seq.repeat(Math.floor(PIECE / seq.length));
  const sequences = piece.length / seq.length;
  // Raw: the first sequences, for about RAW_MS, scaled to the piece.
  const raw = await widget();
  let rawMs = 0;
  let rawDone = 0;
  while (rawDone < sequences && rawMs < RAW_MS) {
    const n = Math.min(sequences - rawDone, Math.max(1, rawDone));
    rawMs += await parseMs(raw, seq.repeat(n));
    rawDone += n;
  }
  raw.dispose();
  const rawPiece = (rawMs / rawDone) * sequences;
  // Cut: the whole piece through the view's filter (its time included).
  const term = await widget();
  const limiter = new CountLimiter();
  const t0 = now();
  let given = '';
  for (let at = 0; at < piece.length; at += 16384) given += limiter.feed(piece.slice(at, at + 16384), COLS, ROWS);
  await parseMs(term, given);
  const cutMs = now() - t0;
  term.dispose();
  const perSequence = cutMs / sequences;
  const met = perSequence <= screenMs;
  allMet &&= met;
  console.log(`  ${name.padEnd(18)} ${String(sequences).padStart(5)} sequences: raw ${fmt(rawPiece).padStart(9)}` +
    `${rawDone < sequences ? ` (from ${rawDone})` : ''}, ${cut ? 'cut' : 'passed on'} ${fmt(cutMs).padStart(8)} ` +
    `(${(perSequence * 1000).toFixed(1)} us a sequence, ${(perSequence / screenMs).toFixed(2)} of a screenful of text); ` +
    `target <= 1 screenful: ${met ? 'met' : 'NOT met'}`);
}
console.log(`  every handler: ${allMet ? 'met' : 'NOT met'}`);
