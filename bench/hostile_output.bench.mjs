// Hostile output in the real window: 64 KiB pieces of generated output in
// named classes (bench/hostile_output.mjs: huge and deep parameters,
// combining marks, wide characters at line ends, zero-width characters,
// long OSC/DCS/APC/SOS/PM strings terminated and not, every query the widget
// answers, counted sequences, repeats of wide and marked cells, sequences
// that each work on the whole screen, controls, and all of them mixed), each
// piece against 64 KiB of plain text in the same run.
//
// A program in a workspace pane (a shell's `exec` of a small Node writer)
// writes each piece to its pseudo-terminal, cut into 4 writes at random
// points (inside characters and sequences alike) 8 ms apart, so the reader
// hands the parts over apart; then a trailer (CAN, the normal screen, a
// soft reset) and a marker line; after the marker, untimed, the screen is
// erased (and the theme's colours restored after a piece that may have
// changed them), so that what a piece leaves on the screen is not drawn in
// the next one's time. It reads and drops what the widget answers to the
// piece's queries, as a program that asks does. The page's time for
// a piece: the CPU time of the page's thread (the web process's main
// thread, where the widget parses and the engine lays out and paints) from
// the piece's first write until its marker is drawn, read from /proc
// (schedstat, in ns), so the machine's load does not count; the wall time
// until the marker is drawn (seen by a mutation observer on the pane's
// rows), the page's animation frames meanwhile and the web process's CPU
// over all its threads are printed beside it. Rounds: a piece and a plain one (as many writes), which goes first
// alternating. A piece's ratio is against the median of the plain pieces of
// the five rounds around it (its own, two before, two after), so one quick
// plain run does not make a piece look slow.
//
// Before the counted rounds: 2 MiB of plain text (past the page's first
// megabyte, written in smaller pieces, and a full scrollback) and the first
// 8 KiB of a piece of each class, each with a plain piece, uncounted.
//
// Prints, per class, each piece's ratio, the median and the worst, and the
// worst piece of all by class, seed and offset; that piece is written to
// QV_HOSTILE_OUT (default: bench-hostile beside QV_BINARY) as worst.bin with
// worst.json, to replay it: QV_HOSTILE_REPLAY=worst.bin (or class:seed:offset,
// or several of either, comma-separated) runs those pieces alone against
// plain text, QV_HOSTILE_PIECES times each. Target: every piece within 20
// times plain text's time. A piece whose marker is not drawn within
// QV_HOSTILE_HANG_S (20 s) hangs the page: it is reported as such with its
// seed and written out, the program is ended and started again (at most
// three times), and the run goes on. The page's uncaught errors are taken
// after each piece and printed with it.
//
// The run stops starting rounds after QV_HOSTILE_BUDGET_S (240 s) of them.
// QV_HOSTILE_SEED (1, or random), QV_HOSTILE_PIECES (pieces per class, 5),
// QV_HOSTILE_CLASSES (a comma-separated subset) change the run;
// QV_HOSTILE_VERBOSE=1 prints each measurement.
// Needs QV_BINARY, a display and a session bus (scripts/run-benchmarks).
import { existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { basename, dirname, join, resolve } from 'node:path';
import { scratchDir, sleep, startApp, waitFor } from '../tests/e2e/webdriver.mjs';
import { openBenchTerminal } from './terminal_seed.mjs';
import { CLASSES, PIECE_BYTES, hash, piece, pieceAt, plainPiece, settling, splitPoints, trailer } from './hostile_output.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
// A seed of its own for each run with QV_HOSTILE_SEED=random (printed, to run again).
const SEED = process.env.QV_HOSTILE_SEED === 'random' ? String(Date.now() % 1000000) : (process.env.QV_HOSTILE_SEED ?? '1');
const PIECES = Math.max(1, Number(process.env.QV_HOSTILE_PIECES ?? 5));
const BUDGET_MS = Number(process.env.QV_HOSTILE_BUDGET_S ?? 240) * 1000;
const HANG_MS = Number(process.env.QV_HOSTILE_HANG_S ?? 20) * 1000;
const OUT = resolve(process.env.QV_HOSTILE_OUT ?? join(dirname(binary), 'bench-hostile'));
const REPLAY = process.env.QV_HOSTILE_REPLAY;
const classes = process.env.QV_HOSTILE_CLASSES ? process.env.QV_HOSTILE_CLASSES.split(',').map((c) => c.trim()) : CLASSES;
for (const c of classes) if (!CLASSES.includes(c)) throw new Error(`no class ${JSON.stringify(c)}; the classes are ${CLASSES.join(', ')}`);
// Every piece's time within this many times plain text's.
const MAX_RATIO = 20;
// Each piece in WRITES writes (cut at random points), WRITE_GAP_MS apart:
// more than the reader's 4 ms, so the page gets them apart. Every write is
// drawn on its own, and a drawing costs the page more than parsing 16 KiB of
// text: plain text's time follows the count of writes (1 write: 7-47 ms,
// 8 writes: 60-132 ms of the page's thread), so every piece has as many.
const WRITES = Math.max(1, Number(process.env.QV_HOSTILE_WRITES ?? 4));
const WRITE_GAP_MS = 8;
const SETTLE_MS = 150;
const RESTARTS = 3;
const PANE = 'slot-1';
// QV_HOSTILE_VERBOSE=1 prints each measurement as it ends.
const verbose = process.env.QV_HOSTILE_VERBOSE ? (...a) => console.error(...a) : () => {};

const folder = realpathSync(scratchDir('qv-bench-hostile-'));
const pieceDir = join(folder, 'pieces');
mkdirSync(pieceDir);
const socketPath = join(folder, 'feeder.sock');
const feederPath = join(folder, 'feeder.cjs');
// The program in the pane: writes each piece it is sent (a file, the cuts,
// the trailer) to its terminal, and reads and drops the terminal's input
// (the widget's answers), counting it.
writeFileSync(feederPath, `const fs = require('fs');
const net = require('net');
let answered = 0;
if (process.stdin.isTTY) process.stdin.setRawMode(true);
process.stdin.on('data', (d) => { answered += d.length; });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const write = (b) => new Promise((r) => process.stdout.write(b, r));
const run = async (job, conn) => {
  const bytes = fs.readFileSync(job.file);
  const answeredBefore = answered;
  let at = 0;
  for (const cut of [...job.cuts, bytes.length]) {
    await write(bytes.subarray(at, cut));
    at = cut;
    if (cut < bytes.length) await sleep(job.gapMs);
  }
  await write(Buffer.from(job.trailer, 'utf8'));
  conn.write(JSON.stringify({ id: job.id, answeredBefore }) + '\\n');
};
try { fs.unlinkSync(process.argv[2]); } catch {}
net.createServer((conn) => {
  let text = '';
  let chain = Promise.resolve();
  conn.on('data', (d) => {
    text += d;
    for (let nl; (nl = text.indexOf('\\n')) >= 0; text = text.slice(nl + 1)) {
      const job = JSON.parse(text.slice(0, nl));
      chain = chain.then(() => run(job, conn));
    }
  });
}).listen(process.argv[2], () => process.stdout.write('hostile feeder ready\\r\\n'));
`);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
const fmt = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : String(x));

// --- The program's processes: the page's thread is the web process's main thread.
const childrenOf = (pid) => {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) out.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return out;
};
const cmdline = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  } catch {
    return '';
  }
};
const webProcesses = (pid) => {
  const found = [];
  const walk = (p, depth) => {
    for (const c of childrenOf(p)) {
      if (cmdline(c).includes('WebKitWebProcess')) found.push(c);
      else if (depth < 2) walk(c, depth + 1);
    }
  };
  walk(pid, 0);
  return found;
};
/** CPU time (ms) of one thread, from its schedstat (ns). */
const threadMs = (pid, tid = pid) => {
  try {
    return Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]) / 1e6;
  } catch {
    return 0;
  }
};
/** CPU time (ms) of every thread of a process alive now. */
const processMs = (pid) => {
  let sum = 0;
  try {
    for (const tid of readdirSync(`/proc/${pid}/task`)) sum += threadMs(pid, tid);
  } catch {
    // gone
  }
  return sum;
};

// --- One program with its pane and feeder.
class Window {
  static async start() {
    const w = new Window();
    w.app = await startApp(binary);
    w.s = w.app.session;
    await openBenchTerminal(w.s, folder);
    const rows = () => w.s.execute(`return document.querySelector('[data-terminal-id="${PANE}"] .xterm-rows')?.textContent ?? ''`);
    await waitFor(async () => (await rows()).trim() !== '', { what: 'the shell prompt', timeout: 60000 });
    await sleep(500);
    await w.s.invoke('terminal_write', { id: PANE, data: `exec ${process.execPath} ${feederPath} ${socketPath}\r` });
    await waitFor(async () => (await rows()).includes('hostile feeder ready'), { what: 'the feeder in the pane', timeout: 30000 });
    w.conn = connect(socketPath);
    await new Promise((res, rej) => w.conn.once('connect', res).once('error', rej));
    w.replies = new Map();
    let text = '';
    w.conn.on('data', (d) => {
      text += d;
      for (let nl; (nl = text.indexOf('\n')) >= 0; text = text.slice(nl + 1)) {
        const reply = JSON.parse(text.slice(0, nl));
        w.replies.set(reply.id, reply);
      }
    });
    await w.s.request('POST', '/timeouts', { script: HANG_MS });
    // The page's uncaught errors, taken after each piece: a handler that throws inside the
    // widget's parser stops that terminal's output for good.
    await w.s.execute(`window.__hostileErrors = [];
      window.addEventListener('error', (e) => window.__hostileErrors.push(String(e.message)));
      window.addEventListener('unhandledrejection', (e) => window.__hostileErrors.push('unhandled rejection: ' + String(e.reason?.message ?? e.reason)));`);
    w.marks = 0;
    w.answered = 0;
    w.pid = w.app.pid();
    w.pages = webProcesses(w.pid);
    if (w.pages.length === 0) throw new Error('no web process under the program');
    w.page = w.pages[0];
    return w;
  }

  /**
   * Writes `bytes` through the pane (cut at `cuts`) and waits for its marker:
   * { wall, page, web, app } in ms, or { hang: true }. Then, untimed, what
   * settles the pane for the next piece (see `settling`).
   */
  async measure(bytes, cuts, { settle = true } = {}) {
    const id = ++this.marks;
    const marker = `__HOSTILE_${id}_${hash(String(Date.now() + id)).toString(36)}__`;
    const file = join(pieceDir, `${id % 4}.bin`);
    writeFileSync(file, bytes);
    await this.s.execute(`const marker = arguments[0];
      const rows = document.querySelector('[data-terminal-id="${PANE}"] .xterm-rows');
      window.__hostile?.observer?.disconnect();
      const w = window.__hostile = { start: performance.now(), end: 0, done: null, frames: 0 };
      // The page's animation frames until the marker is drawn (each a drawing of the rows that changed).
      const frame = () => {
        if (w.end || window.__hostile !== w) return;
        w.frames++;
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      w.observer = new MutationObserver(() => {
        if (w.end || !rows.textContent.includes(marker)) return;
        w.end = performance.now();
        w.observer.disconnect();
        w.done?.(w.end - w.start);
      });
      w.observer.observe(rows, { childList: true, subtree: true, characterData: true });`, [marker]);
    const page0 = threadMs(this.page);
    const web0 = processMs(this.page);
    const app0 = processMs(this.pid);
    this.conn.write(`${JSON.stringify({ id, file, cuts, gapMs: WRITE_GAP_MS, trailer: trailer(marker) })}\n`);
    const r = await this.s.run(`async () => {
      const w = window.__hostile;
      const ms = w.end ? w.end - w.start : await new Promise((resolve) => { w.done = resolve; });
      return { ms, frames: w.frames, errors: window.__hostileErrors.splice(0) };
    }`).catch((e) => ({ error: String(e.message ?? e) }));
    const page = threadMs(this.page) - page0;
    const web = processMs(this.page) - web0;
    const app = processMs(this.pid) - app0;
    verbose(`    ${id}: ${bytes.length} bytes, ${r.error ? `no marker: ${r.error}` : `drawn in ${fmt(r.value.ms, 0)} ms, ${r.value.frames} frames`}, ` +
      `the page's thread ${fmt(page, 0)} ms`);
    if (r.error) {
      const errors = await Promise.race([this.s.execute('return window.__hostileErrors.splice(0)'), sleep(3000).then(() => [])]).catch(() => []);
      return { hang: true, error: r.error, errors };
    }
    await sleep(SETTLE_MS);
    if (settle && (await this.measure(Buffer.from(settling(bytes)), [], { settle: false })).hang) {
      return { hang: true, error: 'the pane\'s settling after it', errors: r.value.errors };
    }
    return { wall: r.value.ms, frames: r.value.frames, page, web, app, id, errors: r.value.errors };
  }

  /** The program's answer bytes read by the feeder so far (as of its last piece's start). */
  answersBefore(id) {
    return this.replies.get(id)?.answeredBefore ?? 0;
  }

  async stop() {
    this.conn?.destroy();
    // A page held in a task would hold the driver's close: the program goes first.
    const pid = this.app.pid();
    try {
      await Promise.race([this.s.invoke('window_confirm_close'), sleep(3000)]);
    } catch {
      // gone or held
    }
    const gone = await waitFor(() => this.app.exitCode() !== null, { what: 'the program to exit', timeout: 5000 }).catch(() => false);
    if (!gone && pid && cmdline(pid).split('\0')[0] === binary) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    await Promise.race([this.app.stop(), sleep(15000)]);
  }
}

// Picks the web process that does the page's work: the one whose main thread
// ran most while the warm-up's text was drawn. Then the first WARM_BYTES of
// a piece of each class (but those in `skip`) and a plain piece after each,
// uncounted; answers the piece that hung the page, if one did.
const WARM_BYTES = 8 * 1024;
// The pieces after which the page had uncaught errors, with the errors.
const pageErrors = [];
const noteErrors = (p, r) => {
  if (r.errors?.length) pageErrors.push({ p, errors: r.errors });
};
async function warmUp(w, label, skip) {
  const before = new Map(w.pages.map((p) => [p, threadMs(p)]));
  const plain = Buffer.concat(Array.from({ length: 32 }, (_, i) => plainPiece(`${SEED}/warm`, i).bytes));
  const r = await w.measure(plain, []);
  if (r.hang) throw new Error(`the page did not show 2 MiB of plain text within ${HANG_MS / 1000} s`);
  w.page = [...before].sort((a, b) => (threadMs(b[0]) - b[1]) - (threadMs(a[0]) - a[1]))[0][0];
  const warmed = classes.filter((name) => !skip.has(name));
  for (const name of warmed) {
    const p = piece(name, `${SEED}/warm`, 0);
    const first = { ...p, bytes: p.bytes.subarray(0, WARM_BYTES) };
    const cuts = splitPoints(`${SEED}/warm/${name}`, WARM_BYTES, WRITES);
    const r = await w.measure(first.bytes, cuts);
    noteErrors(first, r);
    if (r.hang) return { ...first, cuts, error: r.error };
    await w.measure(plainPiece(`${SEED}/warm`, 100).bytes, splitPoints(`${SEED}/warm/plain`, PIECE_BYTES, WRITES));
  }
  console.log(`  ${label}: 2 MiB of plain text drawn in ${fmt(r.wall, 0)} ms (the page's thread ${fmt(r.page, 0)} ms), ` +
    `the first ${WARM_BYTES / 1024} KiB of a piece of ${warmed.length === classes.length ? 'each class' : `${warmed.length} classes`}, uncounted`);
  return null;
}

const write = (file, p, extra) => {
  mkdirSync(OUT, { recursive: true });
  writeFileSync(join(OUT, `${file}.bin`), p.bytes);
  writeFileSync(join(OUT, `${file}.json`), `${JSON.stringify({ class: p.name, seed: String(p.seed), offset: p.offset, made: p.made, ...extra }, null, 2)}\n`);
  return join(OUT, `${file}.bin`);
};

// The counted pieces, class by class, in rounds: piece n of every class before piece n + 1 of any.
let jobs = [];
if (REPLAY) {
  // Pieces written out by a run (a .bin file, with its .json beside it) or named by class:seed:offset, comma-separated.
  for (const spec of REPLAY.split(',').map((x) => x.trim()).filter(Boolean)) {
    let p;
    if (existsSync(spec)) {
      const json = spec.replace(/\.bin$/, '.json');
      const meta = json !== spec && existsSync(json) ? JSON.parse(readFileSync(json, 'utf8')) : {};
      const name = `${basename(spec)}${meta.class ? ` (${meta.class})` : ''}`;
      p = { name, seed: meta.seed ?? '-', offset: meta.offset ?? 0, bytes: readFileSync(spec), cuts: meta.cuts, made: meta.made };
    } else {
      const named = /^(.+):([^:]+):(\d+)$/.exec(spec);
      if (!named) throw new Error(`QV_HOSTILE_REPLAY: ${spec} is no file and not class:seed:offset`);
      p = pieceAt(named[1], named[2], Number(named[3]));
    }
    for (let n = 0; n < PIECES; n++) jobs.push(p);
  }
} else {
  for (let n = 0; n < PIECES; n++) for (const name of classes) jobs.push(piece(name, SEED, n));
}

console.log(`hostile output: 64 KiB pieces written in a workspace pane against 64 KiB of plain text, seed ${SEED}, ` +
  `${REPLAY ? `a replay of ${REPLAY}, ${PIECES} times each` : `${PIECES} pieces of each of ${classes.length} classes`}`);
const results = [];
const hangs = [];
let restarts = 0;
let stopped = '';
const hung = (p, extra) => {
  const file = write(`hang-${hangs.length + 1}`, p, extra);
  hangs.push({ p, file });
  return file;
};
// A window started and warmed up; after a warm-up piece that hangs the page,
// another without that class's warm-up. Null once the restarts are spent.
const skipWarm = new Set();
async function freshWindow(label) {
  for (;;) {
    const win = await Window.start();
    const p = await warmUp(win, label, skipWarm);
    if (!p) return win;
    const file = hung(p, { cuts: p.cuts, error: p.error, warmUp: `the first ${WARM_BYTES} bytes` });
    console.log(`  HANG in the ${label}: the first ${WARM_BYTES / 1024} KiB of ${p.name}, seed ${p.seed}, offset ${p.offset} (written to ${file}); the program is started again`);
    skipWarm.add(p.name);
    await win.stop();
    if (++restarts > RESTARTS) return null;
  }
}
let w = await freshWindow('warm-up');
try {
  const began = Date.now();
  for (let i = 0; w && i < jobs.length; i++) {
    if (Date.now() - began > BUDGET_MS) {
      stopped = `the time budget (${BUDGET_MS / 1000} s) ran out after ${i} of ${jobs.length} pieces`;
      break;
    }
    const p = jobs[i];
    const cuts = p.cuts ?? splitPoints(`${SEED}/${p.name}/${p.offset}`, PIECE_BYTES, WRITES);
    const plain = plainPiece(SEED, i);
    const plainCuts = splitPoints(`${SEED}/plain/${i}`, PIECE_BYTES, WRITES);
    // A round: the piece and plain text, which goes first alternating. A hang
    // in either is the piece's (plain text after it shows what it left).
    const pieceFirst = i % 2 === 0;
    const ref0 = pieceFirst ? null : await w.measure(plain.bytes, plainCuts);
    const got = ref0?.hang ? ref0 : await w.measure(p.bytes, cuts);
    const ref = ref0 ?? (got.hang ? got : await w.measure(plain.bytes, plainCuts));
    noteErrors(p, got);
    if (ref !== got) noteErrors(p, ref);
    if (got.hang || ref.hang) {
      const failed = got.hang ? got : ref;
      const file = hung(p, { cuts, error: failed.error, errors: failed.errors, in: got.hang ? 'the piece' : 'the plain text after it' });
      console.log(`  HANG: ${p.name}, seed ${p.seed}, offset ${p.offset}: no marker within ${HANG_MS / 1000} s (written to ${file}); the program is started again`);
      await w.stop();
      w = ++restarts > RESTARTS ? null : await freshWindow(`warm-up after restart ${restarts}`);
      if (!w) stopped = `the page hung ${hangs.length} times: the run stops after ${i + 1} of ${jobs.length} pieces`;
      continue;
    }
    got.window = w;
    results.push({ p, cuts, got, ref, i });
  }
  if (!w && !stopped) stopped = `the page hung ${hangs.length} times in the warm-up`;
} finally {
  if (w) await w.stop();
}

// Each piece against the plain pieces of the five rounds around it. Its
// answers: what the feeder read from the start of its writes to the start of
// the next piece's (by then the page had drawn its marker).
for (let k = 0; k < results.length; k++) {
  const { window: from, id } = results[k].got;
  results[k].got.answers = from.replies.has(id + 1) ? from.answersBefore(id + 1) - from.answersBefore(id) : NaN;
  const near = results.slice(Math.max(0, k - 2), k + 3).map((x) => x.ref);
  const x = results[k];
  x.plainPage = median(near.map((n) => n.page));
  x.plainWall = median(near.map((n) => n.wall));
  x.plainWeb = median(near.map((n) => n.web));
  x.ratio = x.got.page / x.plainPage;
  x.wallRatio = x.got.wall / x.plainWall;
  x.webRatio = x.got.web / x.plainWeb;
}
const refs = results.map((x) => x.ref);
if (refs.length > 0) {
  console.log(`  plain text, 64 KiB: the page's thread ${fmt(median(refs.map((x) => x.page)))} ms median ` +
    `(${fmt(Math.min(...refs.map((x) => x.page)))}-${fmt(Math.max(...refs.map((x) => x.page)))}), drawn in ${fmt(median(refs.map((x) => x.wall)), 0)} ms wall, ` +
    `web process ${fmt(median(refs.map((x) => x.web)))} ms, program ${fmt(median(refs.map((x) => x.app)))} ms CPU`);
}
console.log(`  ${'class'.padEnd(34)}${'pieces: the page\'s time / plain text\'s'.padEnd(44)}median  worst  (web  wall)  answer bytes`);
const names = REPLAY ? [...new Set(results.map((x) => x.p.name))] : classes;
for (const name of names) {
  const mine = results.filter((x) => x.p.name === name);
  const hung = hangs.filter((h) => h.p.name === name).length;
  if (mine.length === 0) {
    console.log(`  ${name.padEnd(34)}${hung ? `${hung} hung the page` : 'not measured'}`);
    continue;
  }
  const worst = mine.reduce((a, b) => (b.ratio > a.ratio ? b : a));
  console.log(`  ${name.padEnd(34)}${mine.map((x) => fmt(x.ratio)).join(' ').padEnd(44)}${fmt(median(mine.map((x) => x.ratio))).padStart(6)} ` +
    `${fmt(worst.ratio).padStart(6)}  (${fmt(Math.max(...mine.map((x) => x.webRatio)))} ${fmt(Math.max(...mine.map((x) => x.wallRatio)))})` +
    `  ${Math.max(...mine.map((x) => x.got.answers).filter(Number.isFinite), 0)}${hung ? `; ${hung} more hung the page` : ''}`);
  if (worst.ratio > MAX_RATIO && worst.p.made) console.log(`  ${''.padEnd(34)}the worst, at offset ${worst.p.offset}: ${worst.p.made}`);
}
if (stopped) console.log(`  stopped early: ${stopped}`);
for (const h of hangs) console.log(`  hung the page: ${h.p.name}, seed ${h.p.seed}, offset ${h.p.offset}${h.p.made ? `, ${h.p.made}` : ''} (${h.file})`);
for (const e of pageErrors) {
  console.log(`  page errors after ${e.p.name}, seed ${e.p.seed}, offset ${e.p.offset}: ${[...new Set(e.errors)].slice(0, 3).join('; ')}`);
}
// The worst piece: the first that hung the page, else the slowest against plain text.
if (hangs.length > 0) {
  const h = hangs[0];
  console.log(`  worst piece: ${h.p.name}, seed ${h.p.seed}, offset ${h.p.offset}${h.p.made ? ` (${h.p.made})` : ''}: hung the page (no marker within ${HANG_MS / 1000} s); ` +
    `written to ${h.file}${REPLAY ? '' : ` (QV_HOSTILE_REPLAY=${h.file})`}`);
}
if (results.length > 0) {
  const worst = results.reduce((a, b) => (b.ratio > a.ratio ? b : a));
  // A replay keeps the files it was given.
  const file = REPLAY ? REPLAY : write('worst', worst.p, {
    cuts: worst.cuts, ratio: Number(worst.ratio.toFixed(2)), pageMs: Number(worst.got.page.toFixed(1)), wallMs: Number(worst.got.wall.toFixed(1)),
    plainPageMs: Number(worst.plainPage.toFixed(1)),
  });
  console.log(`  ${hangs.length > 0 ? 'slowest piece drawn' : 'worst piece'}: ${worst.p.name}, seed ${worst.p.seed}, offset ${worst.p.offset}` +
    `${worst.p.made ? ` (${worst.p.made})` : ''}: ${fmt(worst.ratio)}x plain text's ` +
    `(the page's thread ${fmt(worst.got.page, 0)} ms against ${fmt(worst.plainPage)} ms, drawn in ${fmt(worst.got.wall, 0)} ms wall ` +
    `and ${worst.got.frames} frames, ` +
    `web process ${fmt(worst.got.web, 0)} ms, program ${fmt(worst.got.app, 0)} ms CPU)${REPLAY ? '' : `; written to ${file} (QV_HOSTILE_REPLAY=${file})`}`);
}
const over = results.filter((x) => x.ratio > MAX_RATIO);
const met = results.length > 0 && over.length === 0 && hangs.length === 0;
console.log(`  target: every piece within ${MAX_RATIO} times plain text's time: ${met ? 'met' : 'NOT met'} ` +
  `(${over.length} of ${results.length} pieces over, in ${[...new Set(over.map((x) => x.p.name))].join(', ') || 'no class'}; ` +
  `${hangs.length} hung the page${stopped ? '; the run stopped early' : ''})`);
