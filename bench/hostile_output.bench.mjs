// Hostile output in the real window: 64 KiB pieces of generated output in
// named classes (bench/hostile_output.mjs: huge and deep parameters,
// combining marks, wide characters at line ends, zero-width characters,
// long OSC/DCS/APC/SOS/PM strings terminated and not, every query the widget
// answers (DECRQSS and XTGETTCAP among them), counted sequences, repeats of
// wide and marked cells, sequences that each work on the whole screen, colour
// sets, bells, bidi controls, variation selectors, links, controls, and all
// of them mixed), each piece against 64 KiB of plain text in the same place,
// and another pane's echo meanwhile.
//
// Seeds: a run takes a seed of its own (printed; QV_HOSTILE_SEED=S runs the
// same pieces again) and makes from it QV_HOSTILE_SEEDS (10, the least a
// verdict is given on) seeds S.1, S.2, ..., one piece of each class for each.
// Places: each piece is written to a newly opened pane (the warm pane split
// with its header's button just before, its first output after its program's)
// and to a warm one (the pane that took every piece before it);
// plain text likewise, so a newly opened pane's piece is held against plain
// text in a newly opened pane.
//
// A pane's program is `cat` of a named pipe (the terminal raw, its answers
// read and dropped); this benchmark writes each piece into the pipe, cut
// into 4 writes at random points (inside characters and sequences alike)
// 8 ms apart, so the reader hands the parts over apart; then a trailer (CAN,
// the normal screen, a soft reset) and a marker line; in the warm pane,
// after the marker and untimed, the screen is erased (and the theme's
// colours restored after a piece that may have changed them), so that what
// a piece leaves on the screen is not drawn in the next one's time; a newly
// opened pane is closed after its piece.
//
// The page's time for a piece: the CPU time of the page's thread (the web
// process's main thread, where the widget parses and the engine lays out
// and paints) from the piece's first write until its marker is drawn, read
// from /proc (schedstat), so the machine's load does not count; the wall
// time, the page's animation frames and the web process's CPU over all its
// threads are printed beside it. A piece's ratio is against the median of
// the plain pieces in the same place of the five rounds around it.
// The echo: a third pane runs a program that answers each key at once
// (`[eN]` on its top row for the N-th byte); from the piece's first write
// until its marker is drawn, a real X key (xdotool) goes to that pane every
// 100 ms, and each key's echo is timed from the key sent to its answer drawn
// (the machine's clock on both sides); a piece's echo is its slowest.
//
// Rounds: a seed's piece of one class and plain text, in both places (which
// place goes first, and whether the piece or plain text goes first, turn
// from round to round). The engine compiles the page's script as it meets
// new kinds of work, and the first run of a new kind of output cost the page
// 2-4 times its later runs: the warm-up is plain text only (2 MiB in the
// warm pane, a full scrollback and past the page's first megabyte; a newly
// opened pane with plain text), so each class's first piece (seed S.1) meets
// that cost, and counts. Its ratios are printed apart from the later seeds'
// as well (the "first" column), to see that cost rather than hide it.
//
// Prints, per class and place, each seed's ratio, the median and the worst,
// the first seed's, and the slowest echo; then every piece over a target by
// class, seed, place and what it is mostly made of (to replay:
// QV_HOSTILE_REPLAY=class:seed:offset, or a .bin file, or several,
// comma-separated, each QV_HOSTILE_PIECES times in each place); the worst
// piece is written to QV_HOSTILE_OUT (default: bench-hostile beside
// QV_BINARY) as worst.bin with worst.json. Targets: every piece within 20
// times plain text's time in its place, and every piece's echo within 1 s,
// over at least ten seeds. A piece whose marker is not drawn within
// QV_HOSTILE_HANG_S (20 s) hangs the page: it is reported with its seed and
// written out, the program is started again (at most three times), and the
// run goes on. The page's uncaught errors are taken after each piece.
//
// QV_HOSTILE_CLASSES (a comma-separated subset), QV_HOSTILE_PLACES (new,
// warm) narrow a run; the run stops starting rounds after
// QV_HOSTILE_BUDGET_S (5400 s) of them. QV_HOSTILE_VERBOSE=1 prints each
// measurement. Needs QV_BINARY, a display, a session bus
// (scripts/run-benchmarks) and xdotool.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { open } from 'node:fs/promises';
import { basename, dirname, join, resolve } from 'node:path';
import { scratchDir, sleep, startApp, waitFor } from '../tests/e2e/webdriver.mjs';
import { focusWindow } from '../tests/e2e/xinput.mjs';
import { CLASSES, PIECE_BYTES, hash, piece, pieceAt, plainPiece, settling, splitPoints, trailer } from './hostile_output.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
// A seed of its own for each run unless one is given.
const SEED = process.env.QV_HOSTILE_SEED || String(Date.now() % 1000000);
// A verdict takes at least this many seeds.
const VERDICT_SEEDS = 10;
const SEEDS = Math.max(1, Number(process.env.QV_HOSTILE_SEEDS ?? VERDICT_SEEDS));
const PIECES = Math.max(1, Number(process.env.QV_HOSTILE_PIECES ?? 3));
const BUDGET_MS = Number(process.env.QV_HOSTILE_BUDGET_S ?? 5400) * 1000;
const HANG_MS = Number(process.env.QV_HOSTILE_HANG_S ?? 20) * 1000;
const OUT = resolve(process.env.QV_HOSTILE_OUT ?? join(dirname(binary), 'bench-hostile'));
const REPLAY = process.env.QV_HOSTILE_REPLAY;
const classes = process.env.QV_HOSTILE_CLASSES ? process.env.QV_HOSTILE_CLASSES.split(',').map((c) => c.trim()) : CLASSES;
for (const c of classes) if (!CLASSES.includes(c)) throw new Error(`no class ${JSON.stringify(c)}; the classes are ${CLASSES.join(', ')}`);
const PLACES = (process.env.QV_HOSTILE_PLACES ?? 'new,warm').split(',').map((p) => p.trim()).filter(Boolean);
for (const p of PLACES) if (!['new', 'warm'].includes(p)) throw new Error(`QV_HOSTILE_PLACES: ${p} is neither new nor warm`);
// Every piece's time within this many times plain text's, and its echo within ECHO_MS.
const MAX_RATIO = 20;
const ECHO_MS = 1000;
// A key to the echo pane this often while a piece is written and drawn.
const KEY_EVERY_MS = 100;
// Each piece in WRITES writes (cut at random points), WRITE_GAP_MS apart:
// more than the reader's 4 ms, so the page gets them apart. Every write is
// drawn on its own, and a drawing costs the page more than parsing 16 KiB of
// text: plain text's time follows the count of writes, so every piece has as many.
const WRITES = Math.max(1, Number(process.env.QV_HOSTILE_WRITES ?? 4));
const WRITE_GAP_MS = 8;
const SETTLE_MS = 150;
const RESTARTS = 3;
const WARM = 'slot-1';
const ECHO = 'slot-2';
const verbose = process.env.QV_HOSTILE_VERBOSE ? (...a) => console.error(...a) : () => {};
if (spawnSync('xdotool', ['version']).status !== 0) throw new Error('xdotool is needed for the echo pane\'s keys (scripts/install-deps)');

const folder = realpathSync(scratchDir('qv-bench-hostile-'));
const pieceDir = join(folder, 'pieces');
mkdirSync(pieceDir);
// The echo pane's program: answers the N-th byte it reads with `[eN]` on its top row.
const echoerPath = join(folder, 'echoer.cjs');
writeFileSync(echoerPath, `let n = 0;
if (process.stdin.isTTY) process.stdin.setRawMode(true);
process.stdin.on('data', (d) => {
  let out = '';
  for (let i = 0; i < d.length; i++) out += '\\x1b[H\\x1b[2K[e' + (++n) + ']';
  process.stdout.write(out);
});
process.stdout.write('\\x1b[2J\\x1b[Hecho ready');
`);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
const fmt = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : String(x));
const rowsOf = (id) => `document.querySelector('[data-terminal-id="${id}"] .xterm-rows')`;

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

let pipes = 0;
// The command that makes a pane's program `cat` of a new named pipe: the
// terminal raw (output still CR LF), what the widget answers read and dropped.
function paneProgram() {
  const fifo = join(folder, `pane-${++pipes}.fifo`);
  spawnSync('mkfifo', [fifo]);
  const command = `exec sh -c 'stty raw -echo opost onlcr; cat </dev/tty >/dev/null & printf "hostile feeder %s\\r\\n" ready; exec cat ${fifo}'\r`;
  return { fifo, command };
}

// --- One program with its panes.
class Window {
  static async start() {
    const w = new Window();
    w.app = await startApp(binary);
    w.s = w.app.session;
    const s = w.s;
    await waitFor(async () => s.execute('return !!document.querySelector(\'button[aria-label="Notifications"]\')'), { what: 'the frame' });
    await s.invoke('dialog_register_directory', { dirPath: folder });
    const slot = (id, title) => ({ id, title, status: 'idle', workingDirectory: folder, command: '', isPinned: false });
    const workspace = { id: 'workspace-bench', name: 'bench', workingDirectory: folder, createdAt: 1, lastUsed: 1,
      slots: [slot(WARM, 'Warm'), slot(ECHO, 'Echo')] };
    await s.execute(`localStorage.setItem('quorvelle.bench', '1');
      localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
      location.hash = '#/workspace/workspace-bench';`, [{ state: { workspaces: [workspace], activeWorkspaceId: 'workspace-bench' }, version: 0 }]);
    await s.request('POST', '/refresh', {});
    await s.request('POST', '/timeouts', { script: HANG_MS });
    w.pid = w.app.pid();
    focusWindow(w.pid);
    w.warm = await w.feed(WARM);
    await w.waitRows(ECHO, (t) => t.trim() !== '', 'the echo pane\'s prompt');
    await s.invoke('terminal_write', { id: ECHO, data: `exec ${process.execPath} ${echoerPath}\r` });
    await w.waitRows(ECHO, (t) => t.includes('echo ready'), 'the echo pane\'s program');
    // The page's uncaught errors, taken after each piece: a handler that throws inside the
    // widget's parser stops that terminal's output for good.
    await s.execute(`window.__hostileErrors = [];
      window.addEventListener('error', (e) => window.__hostileErrors.push(String(e.message)));
      window.addEventListener('unhandledrejection', (e) => window.__hostileErrors.push('unhandled rejection: ' + String(e.reason?.message ?? e.reason)));`);
    w.marks = 0;
    w.keys = 0;
    w.pages = webProcesses(w.pid);
    if (w.pages.length === 0) throw new Error('no web process under the program');
    w.page = w.pages[0];
    return w;
  }

  waitRows(id, test, what, timeout = 60000) {
    return waitFor(async () => test(await this.s.execute(`return ${rowsOf(id)}?.textContent ?? ''`)), { what, timeout });
  }

  /** Starts the feeding program in pane `id` once its shell is there: answers the pane with its pipe open for writing. */
  async feed(id) {
    await this.waitRows(id, (t) => t.trim() !== '', `the prompt of ${id}`);
    const { fifo, command } = paneProgram();
    await this.s.invoke('terminal_write', { id, data: command });
    const pipe = await Promise.race([open(fifo, 'w'), sleep(60000).then(() => null)]);
    if (!pipe) throw new Error(`the program of ${id} did not open its pipe`);
    await this.waitRows(id, (t) => t.includes('hostile feeder ready'), `the program of ${id}`);
    return { id, pipe };
  }

  /** A newly opened pane with its feeding program: the warm pane split (its header's split button). */
  async openPane() {
    const ids = () => this.s.execute('return Array.from(document.querySelectorAll("[data-terminal-id]"), (e) => e.dataset.terminalId)');
    const before = new Set(await ids());
    const clicked = await this.s.execute(`const pane = document.querySelector('[data-terminal-id="${WARM}"]')?.closest('.qv-slot-pane');
      const button = pane?.querySelector('button[aria-label="Split pane horizontally"]');
      button?.click();
      return !!button;`);
    if (!clicked) throw new Error('no split button in the warm pane');
    const id = await waitFor(async () => (await ids()).find((x) => !before.has(x)) ?? null, { what: 'a new pane', timeout: 30000 });
    const pane = await this.feed(id);
    await this.focusEcho();
    await sleep(SETTLE_MS);
    return pane;
  }

  /** Closes a newly opened pane (the window's close key, Ctrl+Shift+W, with the focus in it: a split pane closes alone). */
  async closePane(pane) {
    await pane.pipe.close().catch(() => {});
    await this.s.execute(`document.querySelector('[data-terminal-id="${pane.id}"] textarea')?.focus()`);
    spawnSync('xdotool', ['key', 'ctrl+shift+w']);
    await waitFor(async () => !(await this.s.execute(`return !!document.querySelector('[data-terminal-id="${pane.id}"]')`)),
      { what: `${pane.id} to close`, timeout: 30000 });
    // The pane gives the keys back to its own terminal once a split closes: the echo pane takes them after that.
    await sleep(SETTLE_MS);
    await this.focusEcho();
  }

  focusEcho() {
    return this.s.execute(`document.querySelector('[data-terminal-id="${ECHO}"] textarea')?.focus()`);
  }

  /**
   * Writes `bytes` into `pane` (cut at `cuts`) and waits for its marker, with
   * keys to the echo pane meanwhile: { wall, page, web, app, frames, echo
   * (the slowest key's, ms), keys }, or { hang: true }. Then, untimed, what
   * settles the pane for the next piece (see `settling`) unless told not to.
   */
  async measure(pane, bytes, cuts, { settle = true, keys = true } = {}) {
    const id = ++this.marks;
    const marker = `__HOSTILE_${id}_${hash(String(Date.now() + id)).toString(36)}__`;
    await this.s.execute(`const [marker, keysBefore] = arguments;
      const rows = ${rowsOf(pane.id)};
      const echoRows = ${rowsOf(ECHO)};
      // The keys go to the echo pane (a key typed elsewhere would never be answered, and every later answer counted short).
      document.querySelector('[data-terminal-id="${ECHO}"] textarea')?.focus();
      window.__hostile?.observer?.disconnect();
      window.__hostile?.echoObserver?.disconnect();
      const w = window.__hostile = { start: performance.now(), end: 0, done: null, frames: 0, echoes: {}, seen: keysBefore };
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
      w.observer.observe(rows, { childList: true, subtree: true, characterData: true });
      // Each key's answer, when first drawn (the machine's clock): the answer to the N-th key drawn answers every key before it.
      w.echoObserver = new MutationObserver(() => {
        const m = /\\[e(\\d+)\\]/.exec(echoRows.textContent);
        const n = m ? Number(m[1]) : 0;
        for (; w.seen < n; w.seen++) w.echoes[w.seen + 1] = Date.now();
      });
      w.echoObserver.observe(echoRows, { childList: true, subtree: true, characterData: true });`, [marker, this.keys]);
    const page0 = threadMs(this.page);
    const web0 = processMs(this.page);
    const app0 = processMs(this.pid);
    const sent = new Map();
    let drawn = false;
    const writing = (async () => {
      let at = 0;
      for (const cut of [...cuts, bytes.length]) {
        await pane.pipe.write(bytes.subarray(at, cut));
        at = cut;
        if (cut < bytes.length) await sleep(WRITE_GAP_MS);
      }
      await pane.pipe.write(Buffer.from(trailer(marker), 'utf8'));
    })();
    // Keys to the echo pane until the marker is drawn: each noted in the page before it is sent.
    const keying = (async () => {
      while (keys && !drawn) {
        const n = ++this.keys;
        sent.set(n, Date.now());
        spawn('xdotool', ['key', 'x'], { stdio: 'ignore' }).on('error', () => {});
        await sleep(KEY_EVERY_MS);
      }
    })();
    const r = await this.s.run(`async () => {
      const w = window.__hostile;
      const ms = w.end ? w.end - w.start : await new Promise((resolve) => { w.done = resolve; });
      return { ms, frames: w.frames, errors: window.__hostileErrors.splice(0) };
    }`).catch((e) => ({ error: String(e.message ?? e) }));
    drawn = true;
    const page = threadMs(this.page) - page0;
    const web = processMs(this.page) - web0;
    const app = processMs(this.pid) - app0;
    await keying;
    await Promise.race([writing, sleep(HANG_MS)]);
    if (r.error) {
      verbose(`    ${id}: no marker: ${r.error}`);
      const errors = await Promise.race([this.s.execute('return window.__hostileErrors.splice(0)'), sleep(3000).then(() => [])]).catch(() => []);
      return { hang: true, error: r.error, errors };
    }
    // Every key's answer drawn (a key sent just before the marker showed is answered a little later).
    const want = [...sent.keys()];
    let echoes = {};
    if (want.length) {
      echoes = await waitFor(async () => {
        const e = await this.s.execute('return window.__hostile.echoes');
        return want.every((k) => e[k] !== undefined) ? e : null;
      }, { what: 'the echo pane\'s answers', timeout: HANG_MS, interval: 20 }).catch(() => null);
    }
    // A key whose answer was not drawn counts as the wait so far.
    const echo = want.length === 0 ? 0 : Math.max(...want.map((k) => (echoes?.[k] ?? Date.now()) - sent.get(k)));
    verbose(`    ${id} ${pane.id}: ${bytes.length} bytes drawn in ${fmt(r.value.ms, 0)} ms, ${r.value.frames} frames, ` +
      `the page's thread ${fmt(page, 0)} ms, echo ${fmt(echo, 0)} ms (${want.length} keys)`);
    await sleep(SETTLE_MS);
    if (settle && (await this.measure(pane, Buffer.from(settling(bytes)), [], { settle: false, keys: false })).hang) {
      return { hang: true, error: 'the pane\'s settling after it', errors: r.value.errors };
    }
    return { wall: r.value.ms, frames: r.value.frames, page, web, app, echo, keys: want.length, errors: r.value.errors };
  }

  async stop() {
    await this.warm?.pipe.close().catch(() => {});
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

/** Writes `bytes` to a newly opened pane, or to the warm one, as `measure` does; the new pane is closed after. */
async function writeIn(w, place, bytes, cuts) {
  if (place === 'warm') return w.measure(w.warm, bytes, cuts);
  const pane = await w.openPane();
  const r = await w.measure(pane, bytes, cuts, { settle: false });
  if (!r.hang) await w.closePane(pane);
  return r;
}

// The warm-up, plain text only: 2 MiB in the warm pane (picking the web
// process that does the page's work: the one whose main thread ran most
// meanwhile), and a newly opened pane's plain text.
async function warmUp(w, label) {
  const before = new Map(w.pages.map((p) => [p, threadMs(p)]));
  const plain = Buffer.concat(Array.from({ length: 32 }, (_, i) => plainPiece(`${SEED}/warm`, i).bytes));
  const r = await w.measure(w.warm, plain, [], { keys: false });
  if (r.hang) throw new Error(`the page did not show 2 MiB of plain text within ${HANG_MS / 1000} s`);
  w.page = [...before].sort((a, b) => (threadMs(b[0]) - b[1]) - (threadMs(a[0]) - a[1]))[0][0];
  const n = await writeIn(w, 'new', plainPiece(`${SEED}/warm`, 100).bytes, splitPoints(`${SEED}/warm/plain`, PIECE_BYTES, WRITES));
  if (n.hang) throw new Error(`a newly opened pane did not show 64 KiB of plain text within ${HANG_MS / 1000} s`);
  console.log(`  ${label}: 2 MiB of plain text drawn in ${fmt(r.wall, 0)} ms (the page's thread ${fmt(r.page, 0)} ms); ` +
    `a newly opened pane's 64 KiB of plain text in ${fmt(n.wall, 0)} ms (${fmt(n.page, 0)} ms); no hostile output, uncounted`);
}

const write = (file, p, extra) => {
  mkdirSync(OUT, { recursive: true });
  writeFileSync(join(OUT, `${file}.bin`), p.bytes);
  writeFileSync(join(OUT, `${file}.json`), `${JSON.stringify({ class: p.name, seed: String(p.seed), offset: p.offset, made: p.made, ...extra }, null, 2)}\n`);
  return join(OUT, `${file}.bin`);
};

// The counted pieces: seed by seed, one piece of every class for each.
const seeds = Array.from({ length: SEEDS }, (_, k) => `${SEED}.${k + 1}`);
const jobs = [];
if (REPLAY) {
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
    for (let n = 0; n < PIECES; n++) jobs.push({ p, first: n === 0 });
  }
} else {
  seeds.forEach((seed, k) => {
    for (const name of classes) jobs.push({ p: piece(name, seed, 0), first: k === 0 });
  });
}

console.log(`hostile output: 64 KiB pieces in ${PLACES.map((p) => (p === 'new' ? 'a newly opened pane' : 'a warm pane')).join(' and ')} ` +
  `against 64 KiB of plain text, with another pane's echo; seed ${SEED} (QV_HOSTILE_SEED=${SEED} runs it again), ` +
  `${REPLAY ? `a replay of ${REPLAY}, ${PIECES} times each` : `seeds ${seeds[0]}..${seeds[seeds.length - 1]}, a piece of each of ${classes.length} classes for each`}`);
const results = [];
const hangs = [];
const pageErrors = [];
let restarts = 0;
let stopped = '';
const hung = (p, extra) => {
  const file = write(`hang-${hangs.length + 1}`, p, extra);
  hangs.push({ p, file, place: extra.place });
  return file;
};
async function freshWindow(label) {
  const win = await Window.start();
  await warmUp(win, label);
  return win;
}
let w = await freshWindow('warm-up');
try {
  const began = Date.now();
  for (let i = 0; w && i < jobs.length; i++) {
    if (Date.now() - began > BUDGET_MS) {
      stopped = `the time budget (${BUDGET_MS / 1000} s) ran out after ${i} of ${jobs.length} rounds`;
      break;
    }
    const { p, first } = jobs[i];
    const cuts = p.cuts ?? splitPoints(`${p.seed}/${p.name}/${p.offset}`, PIECE_BYTES, WRITES);
    const plain = plainPiece(SEED, i);
    const plainCuts = splitPoints(`${SEED}/plain/${i}`, PIECE_BYTES, WRITES);
    // Which place goes first, and in it whether the piece or plain text, turn from round to round.
    const places = i % 2 === 0 ? PLACES : [...PLACES].reverse();
    let failed = null;
    for (const place of places) {
      const pieceFirst = Math.floor(i / 2) % 2 === 0;
      const ref0 = pieceFirst ? null : await writeIn(w, place, plain.bytes, plainCuts);
      const got = ref0?.hang ? ref0 : await writeIn(w, place, p.bytes, cuts);
      const ref = ref0 ?? (got.hang ? got : await writeIn(w, place, plain.bytes, plainCuts));
      for (const r of new Set([got, ref])) if (r.errors?.length) pageErrors.push({ p, place, errors: r.errors });
      if (got.hang || ref.hang) {
        failed = { place, r: got.hang ? got : ref, in: got.hang ? 'the piece' : 'the plain text after it' };
        break;
      }
      results.push({ p, place, cuts, got, ref, i, first });
    }
    if (failed) {
      const file = hung(p, { cuts, place: failed.place, error: failed.r.error, errors: failed.r.errors, in: failed.in });
      console.log(`  HANG: ${p.name}, seed ${p.seed}, offset ${p.offset}, ${failed.place} pane: no marker within ${HANG_MS / 1000} s ` +
        `(written to ${file}); the program is started again`);
      await w.stop();
      w = ++restarts > RESTARTS ? null : await freshWindow(`warm-up after restart ${restarts}`);
      if (!w) stopped = `the page hung ${hangs.length} times: the run stops after ${i + 1} of ${jobs.length} rounds`;
    }
  }
} finally {
  if (w) await w.stop();
}

// Each piece against the plain pieces in its place of the five rounds around it.
for (const place of PLACES) {
  const mine = results.filter((x) => x.place === place);
  for (let k = 0; k < mine.length; k++) {
    const near = mine.slice(Math.max(0, k - 2), k + 3).map((x) => x.ref);
    const x = mine[k];
    x.plainPage = median(near.map((n) => n.page));
    x.plainWall = median(near.map((n) => n.wall));
    x.plainWeb = median(near.map((n) => n.web));
    x.ratio = x.got.page / x.plainPage;
    x.wallRatio = x.got.wall / x.plainWall;
    x.webRatio = x.got.web / x.plainWeb;
  }
}
for (const place of PLACES) {
  const refs = results.filter((x) => x.place === place).map((x) => x.ref);
  if (refs.length === 0) continue;
  const echoes = refs.map((x) => x.echo).filter((e) => e > 0);
  console.log(`  plain text, 64 KiB, ${place === 'new' ? 'newly opened pane' : 'warm pane'}: the page's thread ${fmt(median(refs.map((x) => x.page)))} ms median ` +
    `(${fmt(Math.min(...refs.map((x) => x.page)))}-${fmt(Math.max(...refs.map((x) => x.page)))}), drawn in ${fmt(median(refs.map((x) => x.wall)), 0)} ms wall, ` +
    `web process ${fmt(median(refs.map((x) => x.web)))} ms; the echo meanwhile ${fmt(median(echoes), 0)} ms median, ${fmt(Math.max(...echoes, 0), 0)} ms most`);
}
const over = (x) => x.ratio > MAX_RATIO || x.got.echo > ECHO_MS;
console.log(`  ${'class'.padEnd(34)}${'place'.padEnd(6)}${'the page\'s time / plain text\'s, by seed'.padEnd(62)}median worst first (web wall)  echo ms most`);
const names = REPLAY ? [...new Set(results.map((x) => x.p.name))] : classes;
for (const name of names) {
  for (const place of PLACES) {
    const mine = results.filter((x) => x.p.name === name && x.place === place);
    const hungHere = hangs.filter((h) => h.p.name === name && h.place === place).length;
    if (mine.length === 0) {
      console.log(`  ${name.padEnd(34)}${place.padEnd(6)}${hungHere ? `${hungHere} hung the page` : 'not measured'}`);
      continue;
    }
    const worst = mine.reduce((a, b) => (b.ratio > a.ratio ? b : a));
    const firsts = mine.filter((x) => x.first).map((x) => fmt(x.ratio)).join(' ') || '-';
    console.log(`  ${name.padEnd(34)}${place.padEnd(6)}${mine.map((x) => fmt(x.ratio)).join(' ').padEnd(62)}` +
      `${fmt(median(mine.map((x) => x.ratio))).padStart(6)} ${fmt(worst.ratio).padStart(5)} ${firsts.padStart(5)} ` +
      `(${fmt(Math.max(...mine.map((x) => x.webRatio)))} ${fmt(Math.max(...mine.map((x) => x.wallRatio)))})` +
      `  ${fmt(Math.max(...mine.map((x) => x.got.echo)), 0).padStart(6)}${hungHere ? `; ${hungHere} more hung the page` : ''}`);
  }
}
// Every piece over a target, by class.
const missed = results.filter(over);
if (missed.length) console.log('  pieces over their bounds (class, seed, place: ratio, echo; mostly made of; to replay, class:seed:offset):');
for (const name of names) {
  for (const x of missed.filter((m) => m.p.name === name)) {
    console.log(`    ${name}, seed ${x.p.seed}, ${x.place}${x.first ? ' (the class\'s first in the page)' : ''}: ${fmt(x.ratio)}x, echo ${fmt(x.got.echo, 0)} ms` +
      ` (the page's thread ${fmt(x.got.page, 0)} ms against ${fmt(x.plainPage)} ms); ${x.p.made ?? ''}; ${x.p.name}:${x.p.seed}:${x.p.offset}`);
  }
}
if (stopped) console.log(`  stopped early: ${stopped}`);
for (const h of hangs) console.log(`  hung the page: ${h.p.name}, seed ${h.p.seed}, offset ${h.p.offset}, ${h.place} pane${h.p.made ? `, ${h.p.made}` : ''} (${h.file})`);
for (const e of pageErrors) {
  console.log(`  page errors after ${e.p.name}, seed ${e.p.seed}, offset ${e.p.offset}, ${e.place} pane: ${[...new Set(e.errors)].slice(0, 3).join('; ')}`);
}
if (hangs.length > 0) {
  const h = hangs[0];
  console.log(`  worst piece: ${h.p.name}, seed ${h.p.seed}, offset ${h.p.offset}${h.p.made ? ` (${h.p.made})` : ''}: hung the page (no marker within ${HANG_MS / 1000} s); ` +
    `written to ${h.file}${REPLAY ? '' : ` (QV_HOSTILE_REPLAY=${h.file})`}`);
}
if (results.length > 0) {
  const worst = results.reduce((a, b) => (b.ratio > a.ratio ? b : a));
  const file = REPLAY ? REPLAY : write('worst', worst.p, {
    cuts: worst.cuts, place: worst.place, ratio: Number(worst.ratio.toFixed(2)), pageMs: Number(worst.got.page.toFixed(1)),
    wallMs: Number(worst.got.wall.toFixed(1)), plainPageMs: Number(worst.plainPage.toFixed(1)), echoMs: Math.round(worst.got.echo),
  });
  console.log(`  ${hangs.length > 0 ? 'slowest piece drawn' : 'worst piece'}: ${worst.p.name}, seed ${worst.p.seed}, offset ${worst.p.offset}, ${worst.place} pane` +
    `${worst.p.made ? ` (${worst.p.made})` : ''}: ${fmt(worst.ratio)}x plain text's ` +
    `(the page's thread ${fmt(worst.got.page, 0)} ms against ${fmt(worst.plainPage)} ms, drawn in ${fmt(worst.got.wall, 0)} ms wall ` +
    `and ${worst.got.frames} frames, web process ${fmt(worst.got.web, 0)} ms, program ${fmt(worst.got.app, 0)} ms CPU; the echo ${fmt(worst.got.echo, 0)} ms)` +
    `${REPLAY ? '' : `; written to ${file} (QV_HOSTILE_REPLAY=${file})`}`);
  const slowEcho = results.reduce((a, b) => (b.got.echo > a.got.echo ? b : a));
  console.log(`  slowest echo: ${fmt(slowEcho.got.echo, 0)} ms beside ${slowEcho.p.name}, seed ${slowEcho.p.seed}, ${slowEcho.place} pane ` +
    `(${fmt(slowEcho.ratio)}x); ${slowEcho.p.name}:${slowEcho.p.seed}:${slowEcho.p.offset}`);
}
const seedsRun = new Set(results.map((x) => x.p.seed)).size;
const met = results.length > 0 && missed.length === 0 && hangs.length === 0;
const noVerdict = REPLAY || seedsRun < VERDICT_SEEDS ? `no verdict (${seedsRun} seed${seedsRun === 1 ? '' : 's'}, the verdict takes ${VERDICT_SEEDS})` : '';
console.log(`  target: every piece within ${MAX_RATIO} times plain text's time in its place and its echo within ${ECHO_MS} ms, ` +
  `over ${VERDICT_SEEDS} seeds or more: ${noVerdict || (met ? 'met' : 'NOT met')} ` +
  `(${missed.length} of ${results.length} pieces over, in ${[...new Set(missed.map((x) => x.p.name))].join(', ') || 'no class'}; ` +
  `${hangs.length} hung the page${stopped ? '; the run stopped early' : ''})`);
