// Terminal flood, the real window against its peer, in one run. The peer is
// the usual browser terminal stack: node-pty behind a WebSocket (ws) feeding
// @xterm/xterm (the major version the app uses, default DOM renderer, as the
// app) in Debian's Chromium, headed, on the same X display as the window and
// painting in software as the window does (--disable-gpu; the window's web
// view never uses the GPU). bench/node/peer-server.js and peer-page.html are
// the peer; its packages are bench/node's.
//
// Both run the same thing: the user's login shell, in the same folder, `cat`s
// the same deterministic flood file (the one bench/terminal_throughput.bench.mjs
// uses) and echoes a marker. Both terminals have the same columns, rows,
// scrollback, font and options (the peer takes the window's size from
// `stty size` in the window's shell; their pixel sizes follow each engine's
// font metrics); both pages are 1600x1000 (Chromium's window is taller by
// its toolbar), and the other window is moved off the screen while one
// floods. Both are timed the same way, in the page: from the Enter key, sent
// through WebDriver into the terminal's input field, until the marker's row
// is shown (a mutation observer on the emulator's rows, which the DOM
// renderer fills after the parse); the peer also notes the write callback of
// the chunk carrying the marker. Sampled the same way on both: page lag (a
// 10 ms interval timer), key presses into a field of their own, frames
// drawn, when the flood's first line showed, and the CPU time of each side's
// processes (the window's program and web process; the peer's Chromium
// processes and server; the X server) and of its page's main thread. Five
// floods each (at least), alternating window and peer, which goes first
// changing from round to round; the rate ratio is the median of the rounds'
// window/peer ratios, each of two floods taken back to back. Each side's
// emulator is measured on its own too ("the emulator written straight", not
// terminal_throughput's emulator fed as a view), to tell the engine's share
// of a gap from the pipeline's: the same text written straight into that
// side's emulator (the one its floods use) at the same size in the same page, all of it
// queued at once in writes of 64 KiB, the same way on every side; after one
// uncounted run on each side, as many rounds as floods, each side once a
// round (the first moving on by one), and the ratio is the median of the
// rounds' window/peer ratios.
// The window differs from the plain peer in two ways beyond the engine: its
// output pipeline batches a terminal's output (the reader hands over 64 KiB
// at once, or what is pending once its oldest byte is 4 ms old), and its
// terminal view changes the emulator (the widget's bounds, the page's time
// share of short parse turns, drawings charged to it, no redraws from no
// selection to no selection, rows drawn in bands during a flood, output
// written in pieces). The peer can be given either or both (QV_PEER_VARIANTS,
// below: the same server batching and the front end's own emulator changes,
// built into the peer's page), and each variant floods in every round beside
// the others, so the window's lead over the plain peer can be split between
// the pipeline and the emulator changes.
// Targets, the same for both sides where they apply to one, against the plain
// peer: the window's end-to-end rate at least 1.0x the peer's; on each side,
// every key press shown within 100 ms during the floods, and the page lag
// within 100 ms, judged on the median of the floods' worst lags (the worst
// of all printed beside it: one stray timer in one flood judged alone, 98
// then 134 ms in two floods of one side, turned the verdict); the
// window's median key press at most 8 ms (half a frame) over the peer's: the
// medians are a few ms, where a ratio turned on 3 ms (4 against 4 ms met, 4
// against 1 ms not). The comparisons with the other variants are printed
// beside them and judge nothing.
//
// Run (after `scripts/install-deps --bench`, with a Release build):
//   QV_BINARY=$PWD/build-rb/quorvelle xvfb-run -a -s "-screen 0 1920x1200x24" \
//     dbus-run-session -- node bench/terminal_peer.bench.mjs
// QV_FLOOD_MIB sets the flood's size (16 MiB), QV_PEER_ROUNDS the floods of
// each side (5, the least; more on a busy machine); QV_PEER_GPU=1 drops the peer's
// --disable-gpu, for comparison only. QV_PEER_VARIANTS lists the peers
// (default "plain,both"; "plain,batched,emulator,both" for the whole split):
// plain, batched (the window's batching), emulator (the view's emulator
// changes), both. Skips, saying why, without chromium, chromedriver,
// bench/node's packages or, for the tuned variants, the front end's (vite).
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Session, freePort, startApp, sleep, waitFor } from '../tests/e2e/webdriver.mjs';
import { MARKER, addKeyProbe, line, openBenchTerminal, watchFloodScript, writeFlood } from './terminal_seed.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const CHROMIUM = process.env.QV_PEER_CHROMIUM ?? '/usr/bin/chromium';
const CHROMEDRIVER = process.env.QV_PEER_CHROMEDRIVER ?? '/usr/bin/chromedriver';
const nodeDir = join(here, 'node');
// The peers: what each is given of the window's pipeline and emulator changes.
const KINDS = {
  plain: { batch: false, emulator: false, label: 'plain' },
  batched: { batch: true, emulator: false, label: 'with batching' },
  emulator: { batch: false, emulator: true, label: 'with the emulator changes' },
  both: { batch: true, emulator: true, label: 'with both' },
};
const VARIANTS = [...new Set((process.env.QV_PEER_VARIANTS ?? 'plain,both').split(',').map((v) => v.trim()).filter(Boolean))];
const unknown = VARIANTS.filter((v) => !KINDS[v]);
if (unknown.length || !VARIANTS.includes('plain')) {
  throw new Error(`QV_PEER_VARIANTS lists ${VARIANTS.join(',')}: it takes plain (always), batched, emulator, both`);
}
const VITE = join(here, '../frontend/node_modules/vite/dist/node/index.js');
const tunedVariants = VARIANTS.some((v) => KINDS[v].emulator);
const missing = [
  [CHROMIUM, 'chromium'], [CHROMEDRIVER, 'chromedriver (package chromium-driver)'],
  [join(nodeDir, 'node_modules/node-pty'), 'node-pty in bench/node'], [join(nodeDir, 'node_modules/ws'), 'ws in bench/node'],
  [join(nodeDir, 'node_modules/@xterm/xterm'), '@xterm/xterm in bench/node'],
  ...(tunedVariants ? [[VITE, "the front end's packages (vite)"]] : []),
].filter(([p]) => !existsSync(p)).map(([, what]) => what);
if (missing.length) {
  console.log(`terminal against the peer: skipped, missing ${missing.join(', ')} (run scripts/install-deps --bench)`);
  process.exit(0);
}
const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const MIB = Number(process.env.QV_FLOOD_MIB ?? 16);
const ROUNDS = Math.max(5, Number(process.env.QV_PEER_ROUNDS ?? 5));
const KEY_MS = 100;
// The most the window's median key press may exceed the plain peer's.
const KEY_MEDIAN_MARGIN_MS = 8;
const LAG_MS = 100;
const WINDOW = { width: 1600, height: 1000, x: 160, y: 100 };

// The page's reference run builds the flood from the line's source.
const LINE_SOURCE = line.toString();
const { folder, file, lineCount } = writeFlood(MIB);
const bytes = lineCount * (line(0).length + 2);
const lastLine = line(lineCount - 1).replace(/\x1b\[[0-9;]*m/g, '');



// The view's emulator changes from the front end's own sources, built into
// one script for the peer's page (its @xterm/xterm stays the page's own).
async function buildTuning() {
  const vite = await import(pathToFileURL(VITE).href);
  const out = await vite.build({
    configFile: false, root: nodeDir, logLevel: 'warn',
    build: {
      write: false, minify: false,
      lib: { entry: join(nodeDir, 'peer-tuning.ts'), formats: ['iife'], name: 'QvViewTuning' },
      rollupOptions: { external: ['@xterm/xterm'], output: { globals: { '@xterm/xterm': 'window' } } },
    },
  });
  const outputs = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output);
  const chunk = outputs.find((o) => o.type === 'chunk');
  // The view's style sheets (the widget's and its own) go in with the script, as the window's page has them.
  const css = outputs.filter((o) => o.type === 'asset' && o.fileName.endsWith('.css')).map((o) => String(o.source)).join('\n');
  if (!css.includes('transparent')) throw new Error("the view's style sheet was not in the peer's build");
  const style = `(() => { const s = document.createElement('style'); s.textContent = ${JSON.stringify(css)}; document.head.appendChild(s); })();\n`;
  const path = join(folder, 'peer-tuning.js');
  writeFileSync(path, style + chunk.code);
  return path;
}
const tuningScript = tunedVariants ? await buildTuning() : null;

// The peer's server and a Chromium session on its page, given `variant`'s batching and emulator changes.
async function startPeer(cols, rows, variant) {
  const kind = KINDS[variant];
  const home = join(folder, 'peer-home');
  mkdirSync(home, { recursive: true });
  const server = spawn(process.execPath, [join(nodeDir, 'peer-server.js'), '--cwd', folder, '--home', home,
    ...(kind.emulator ? ['--tuning', tuningScript] : [])],
  { env: { ...process.env, NO_COLOR: '1' }, stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      const m = /\{"port":(\d+)\}/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    server.on('exit', (code) => reject(new Error(`the peer's server ended (${code})`)));
  });
  const driverPort = await freePort();
  const driver = spawn(CHROMEDRIVER, [`--port=${driverPort}`], { stdio: 'ignore' });
  const base = `http://127.0.0.1:${driverPort}`;
  const stop = async (session) => {
    if (session) await fetch(`${base}/session/${session.id}`, { method: 'DELETE' }).catch(() => {});
    driver.kill('SIGTERM');
    server.kill('SIGTERM');
  };
  try {
    await waitFor(async () => (await (await fetch(`${base}/status`)).json()).value.ready, { what: 'chromedriver' });
    // QV_PEER_GPU=1 leaves Chromium its own choice of compositing (for comparison only).
    const args = [...(process.env.QV_PEER_GPU === '1' ? [] : ['--disable-gpu']), `--window-size=${WINDOW.width},${WINDOW.height}`, `--window-position=${WINDOW.x},${WINDOW.y}`,
      `--user-data-dir=${join(folder, `chromium-profile-${variant}`)}`, '--no-first-run', '--no-default-browser-check',
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows'];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    const res = await fetch(`${base}/session`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ capabilities: { alwaysMatch: { 'goog:chromeOptions': { binary: CHROMIUM, args } } } }),
    });
    const json = await res.json();
    if (!json.value?.sessionId) throw new Error(`no chromedriver session: ${JSON.stringify(json.value)}`);
    const session = new Session(base, json.value.sessionId);
    await session.request('POST', '/url',
      { url: `http://127.0.0.1:${port}/?cols=${cols}&rows=${rows}&batch=${kind.batch ? 1 : 0}&emulator=${kind.emulator ? 1 : 0}` });
    await waitFor(() => session.execute('return !!window.__peer && window.__peer.open'), { what: 'the peer page and its WebSocket' });
    // A tuned page whose changes found no widget internals to change would measure the plain peer.
    const tuned = await session.execute('return window.__peer.tuned');
    if (kind.emulator && !(tuned.length === 2 && tuned.every(Boolean))) {
      throw new Error(`the ${variant} peer's emulator changes did not all take (${JSON.stringify(tuned)})`);
    }
    return { session, pids: [driver.pid, server.pid], stop: () => stop(session) };
  } catch (e) {
    await stop(null);
    throw e;
  }
}

// One side: its driver session and a field for the probe's key presses.
async function prepare(s) {
  await waitFor(async () => s.execute('return !!document.querySelector(".xterm-helper-textarea")'), { what: 'the terminal' });
  const textarea = Object.values(await s.request('POST', '/element', { using: 'css selector', value: 'textarea.xterm-helper-textarea' }))[0];
  const probe = await addKeyProbe(s);
  return { s, type: (text) => s.request('POST', `/element/${textarea}/value`, { text }), probe };
}

const rowsText = 'return Array.from(document.querySelector(".xterm-rows").children, (r) => r.textContent.replace(/\\u00a0/g, " ").trimEnd())';

// Types a command and waits until its line shows whole (a shell still
// starting may drop keys).
async function typeCommand(side, command) {
  for (let attempt = 0; ; attempt++) {
    await side.type(command);
    const shown = await waitFor(async () => (await side.s.execute(rowsText)).some((r) => r.endsWith(command)),
      { what: 'the typed command', timeout: 5000 }).catch(() => false);
    if (shown) return;
    if (attempt >= 3) throw new Error(`the shell did not show the typed command; the screen shows ${JSON.stringify((await side.s.execute(rowsText)).filter((r) => r.trim()))}`);
    await side.type('\u0015');  // Ctrl+U: drop the partial line
    await sleep(500);
  }
}

// From the Enter key to the marker's row shown, with the page's lag and key
// presses sampled meanwhile.
async function flood(side, round, peer) {
  const marker = `${MARKER}${round}`;
  await typeCommand(side, `cat ${file}; echo ${marker}`);
  await sleep(1000);
  const { s } = side;
  await s.execute(`${watchFloodScript(marker)}
    if (window.__peer) window.__peer.watch('${marker}');
    window.__keys = [];
    window.__flood.start = performance.now();`);
  const cpuBefore = cpuByProcess(side.roots());
  await side.type('\uE007');
  while (!(await s.execute('return window.__flood.end'))) {
    await s.request('POST', `/element/${side.probe}/value`, { text: 'x' });
    await sleep(100);
  }
  const r = await s.execute(`clearInterval(window.__flood.timer); window.__flood.observer.disconnect();
    return { ms: window.__flood.end - window.__flood.start, lag: window.__flood.lag, before: window.__flood.before,
             keys: window.__keys, writeMs: window.__peer ? window.__peer.writeEnd - window.__flood.start : null,
             firstMs: window.__flood.first - window.__flood.start, frames: window.__flood.frames };`);
  const cpu = cpuDelta(cpuBefore, cpuByProcess(side.roots()));
  // The marker must follow the file's last line, or the flood was not what was measured.
  if (r.before !== lastLine) throw new Error(`${peer ? 'peer' : 'window'}: the marker followed ${JSON.stringify(r.before)}, not the file's last line`);
  return { ...r, cpu, rate: bytes / (r.ms / 1000) };
}

// The X server of this display (both sides paint through it).
function xServer() {
  const display = process.env.DISPLAY;
  if (!display) return [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const args = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (/Xvfb|Xorg/.test(args[0]) && args.includes(display)) return [Number(entry)];
    } catch {
      // gone meanwhile
    }
  }
  return [];
}

// CPU seconds (user + system, with reaped children's) of every process under
// `roots`, by process: its name, and for Chromium's and WebKit's helpers, their kind.
function cpuByProcess(roots) {
  const procs = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const f = stat.slice(close + 2).split(' ');
      const type = /--type=([a-z-]+)/.exec(readFileSync(`/proc/${entry}/cmdline`, 'utf8'))?.[1];
      const name = type ? `${comm} ${type}` : comm;
      // The page's main thread: the web process's or the renderer's first thread.
      let main = 0;
      if (name === 'WebKitWebProces' || name === 'chromium renderer') {
        const t = readFileSync(`/proc/${entry}/task/${entry}/stat`, 'utf8');
        const g = t.slice(t.lastIndexOf(')') + 2).split(' ');
        main = Number(g[11]) + Number(g[12]);
      }
      procs.set(Number(entry), { name, parent: Number(f[1]), main,
        ticks: Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]) });
    } catch {
      // gone meanwhile
    }
  }
  const under = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 64; p = procs.get(p)?.parent ?? 0, hops++) if (roots.includes(p)) return true;
    return false;
  };
  const out = new Map();
  for (const [pid, p] of procs) if (under(pid)) out.set(pid, p);
  return out;
}
function cpuDelta(before, after) {
  const byName = {};
  let main = 0;
  for (const [pid, p] of after) {
    if (p.name === 'chromedriver') continue;
    byName[p.name] = (byName[p.name] ?? 0) + (p.ticks - (before.get(pid)?.ticks ?? 0)) / 100;
    main += (p.main - (before.get(pid)?.main ?? 0)) / 100;
  }
  return { byName, main };
}

// The emulator written straight, once: the flood's text written straight into the
// side's emulator at the same size in the same page, all of it queued at
// once in writes of 64 KiB; its rate in bytes per second.
async function emulatorAlone(s, call) {
  const r = await s.run(`async () => {
    const line = ${LINE_SOURCE};
    const parts = [];
    for (let i = 0; i < ${lineCount}; i++) parts.push(line(i));
    return ${call}(parts.join('\\r\\n') + '\\r\\n', 65536);
  }`);
  if (r.error) throw new Error(r.error);
  return bytes / (r.value / 1000);
}

const app = await startApp(binary);
const s = app.session;
const peers = [];
try {
  await openBenchTerminal(s, folder);
  const xserver = xServer();
  const ours = { ...(await prepare(s)), roots: () => [app.pid(), ...xserver] };
  await sleep(1000);
  // The window's terminal size, from its shell.
  await typeCommand(ours, 'stty size');
  await ours.type('\uE007');
  const size = await waitFor(async () => (await s.execute(rowsText)).map((r) => /^(\d+) (\d+)$/.exec(r.trim())).find(Boolean),
    { what: 'the answer of stty size' });
  const [rows, cols] = [Number(size[1]), Number(size[2])];

  const ourInner = await s.execute('return [window.innerWidth, window.innerHeight]');
  const pageSizes = `const r = document.querySelector('.xterm-screen').getBoundingClientRect();
    return [window.innerWidth + 'x' + window.innerHeight, Math.round(r.width) + 'x' + Math.round(r.height)]`;
  const ourPage = await s.execute(pageSizes);
  for (const variant of VARIANTS) {
    const started = await startPeer(cols, rows, variant);
    const peer = { variant, kind: KINDS[variant], ...started };
    peers.push(peer);
    peer.side = { ...(await prepare(peer.session)), roots: () => [...peer.pids, ...xserver] };
    // The peer's page gets the window's page size: Chromium's window is taller
    // by its toolbar, and starts at the screen's top to fit.
    const toolbar = await peer.session.execute('return window.outerHeight - window.innerHeight');
    peer.place = async (x) => {
      const want = { x, y: 0, width: WINDOW.width, height: ourInner[1] + toolbar };
      const rect = await peer.session.request('POST', '/window/rect', want);
      if (rect.x !== x || rect.width !== want.width || rect.height !== want.height) throw new Error(`the ${variant} peer's window is at ${JSON.stringify(rect)}`);
    };
    await peer.place(WINDOW.x);
    const peerInner = await peer.session.execute('return [window.innerWidth, window.innerHeight]');
    if (peerInner.join('x') !== ourInner.join('x')) throw new Error(`the ${variant} peer's page is ${peerInner.join('x')}, the window's ${ourInner.join('x')}`);
    const peerSize = await peer.session.execute('return [window.__peer.term.cols, window.__peer.term.rows]');
    if (peerSize[0] !== cols || peerSize[1] !== rows) throw new Error(`the ${variant} peer's terminal is ${peerSize}, not ${cols}x${rows}`);
    peer.page = await peer.session.execute(pageSizes);
    await peer.place(WINDOW.x + 1920);
  }

  // Each side's emulator written straight: one uncounted run each (the page's first
  // parse of this much text runs before the engine has compiled the
  // emulator), then ROUNDS rounds of every side once, the first moving on.
  const alone = [
    { run: () => emulatorAlone(s, "((t, c) => window.__quorvelleTerminalBench.parseMs(t, c, 'straight'))"), rates: [] },
    ...peers.map((peer) => ({ peer, run: () => emulatorAlone(peer.session, 'window.__peer.parseMs'), rates: [] })),
  ];
  for (const side of alone) await side.run();
  for (let round = 1; round <= ROUNDS; round++) {
    for (let i = 0; i < alone.length; i++) {
      const side = alone[(round - 1 + i) % alone.length];
      side.rates.push(await side.run());
    }
  }
  const refOurs = alone[0].rates;
  for (const side of alone.slice(1)) side.peer.ref = side.rates;

  const loadBefore = loadavg();
  const results = { window: [] };
  for (const peer of peers) results[peer.variant] = [];
  // One side floods on the screen, every other window off it (the app's window stays where it is, under them).
  const show = async (flooding) => {
    for (const peer of peers) if (peer !== flooding) await peer.place(WINDOW.x + 1920);
    if (flooding) await flooding.place(WINDOW.x);
    await sleep(500);
  };
  const sides = [
    { name: 'window', run: async (round) => { await show(null); results.window.push(await flood(ours, round, false)); } },
    ...peers.map((peer) => ({ name: peer.variant, run: async (round) => { await show(peer); results[peer.variant].push(await flood(peer.side, round, true)); } })),
  ];
  for (let round = 1; round <= ROUNDS; round++) {
    // Which side goes first moves on by one from round to round.
    for (let i = 0; i < sides.length; i++) await sides[(round - 1 + i) % sides.length].run(round);
  }

  const mb = (r) => (r / (1024 * 1024)).toFixed(1);
  const median = (v) => {
    const x = [...v].sort((a, b) => a - b);
    const m = Math.floor(x.length / 2);
    return x.length % 2 ? x[m] : (x[m - 1] + x[m]) / 2;
  };
  const medianRate = (list) => median(list.map((f) => f.rate));
  const ratiosTo = (variant) => results.window.map((f, i) => f.rate / results[variant][i].rate);
  const keysOf = (list) => list.flatMap((f) => f.keys).sort((x, y) => x - y);
  const load = (l) => l.map((x) => x.toFixed(1)).join(' ');
  console.log(`terminal flood against the peer (node-pty + ws + xterm.js in Chromium), ${MIB} MiB through cat (${lineCount} lines), ${cols}x${rows}:`);
  console.log(`  load average      ${load(loadBefore)} before the floods, ${load(loadavg())} after`);
  if (process.env.QV_PEER_GPU === '1') console.log('  (QV_PEER_GPU=1: Chromium chose its own compositing)');
  console.log(`  pages (terminals) window ${ourPage[0]} (${ourPage[1]}), ` +
    peers.map((p) => `peer ${p.variant} ${p.page[0]} (${p.page[1]})`).join(', ') + ' CSS px');
  // The key and lag targets, held to each side alike.
  const felt = (list) => {
    const keys = keysOf(list);
    const keyMax = keys[keys.length - 1] ?? Infinity;
    // The page's lag: each flood's worst, judged on their median (one stray
    // timer in one flood is not the page's lag); the worst of all beside it.
    const lagMax = Math.max(...list.map((f) => f.lag));
    const lag = median(list.map((f) => f.lag));
    return { keyMax, lag, lagMax, keyMedian: keys[Math.floor(keys.length / 2)] ?? Infinity, met: keyMax < KEY_MS && lag < LAG_MS };
  };
  const plain = peers.find((p) => p.variant === 'plain');
  for (const [name, list, ref] of [['window', results.window, refOurs], ...peers.map((p) => [`peer ${p.kind.label}`, results[p.variant], p.ref])]) {
    const keys = keysOf(list);
    const held = felt(list);
    console.log(`  ${name}: end to end ${mb(medianRate(list))} MiB/s median (floods ${list.map((f) => mb(f.rate)).join(', ')})` +
      `; emulator written straight ${mb(median(ref))} MiB/s median (${ref.map(mb).join(', ')})`);
    console.log(`         page lag, each flood's worst ${list.map((f) => f.lag.toFixed(0)).join(', ')} ms; key press max ${keys[keys.length - 1]?.toFixed(0)} ms, ` +
      `median ${keys[Math.floor(keys.length / 2)]?.toFixed(0)} ms (${keys.length} presses)`);
    console.log(`         first output shown at ${list.map((f) => f.firstMs.toFixed(0)).join(', ')} ms; ` +
      `frames ${list.map((f) => (f.frames / (f.ms / 1000)).toFixed(0)).join(', ')} per second`);
    const cpu = {};
    for (const f of list) for (const [k, v] of Object.entries(f.cpu.byName)) cpu[k] = (cpu[k] ?? 0) + v;
    const total = Object.values(cpu).reduce((a, b) => a + b, 0);
    const top = Object.entries(cpu).sort((a, b) => b[1] - a[1]).filter(([, v]) => v >= 0.05).slice(0, 6);
    console.log(`         CPU ${(total / (ROUNDS * MIB)).toFixed(2)} s per MiB over the floods: ` +
      top.map(([k, v]) => `${k} ${(v / (ROUNDS * MIB)).toFixed(2)}`).join(', '));
    console.log(`         page's main thread busy ${list.map((f) => ((100 * f.cpu.main) / (f.ms / 1000)).toFixed(0)).join(', ')} % of each flood`);
    console.log(`         target: key press max and the median flood's worst page lag under ${KEY_MS} / ${LAG_MS} ms: ${held.met ? 'met' : 'NOT met'} ` +
      `(${held.keyMax.toFixed(0)} / ${held.lag.toFixed(0)} ms; the worst lag of all ${held.lagMax.toFixed(0)} ms)`);
  }
  for (const p of peers) {
    const list = results[p.variant];
    console.log(`  peer ${p.kind.label}: marker chunk parsed (write callback) at ${list.map((f) => f.writeMs.toFixed(0)).join(', ')} ms, ` +
      `row shown at ${list.map((f) => f.ms.toFixed(0)).join(', ')} ms`);
  }
  // The emulator written straight, window / peer: the median of the rounds' ratios.
  const aloneRatios = (p) => refOurs.map((r, i) => r / p.ref[i]);
  const aloneText = (p) => `${median(aloneRatios(p)).toFixed(2)} emulator written straight (${aloneRatios(p).map((r) => r.toFixed(2)).join(', ')})`;
  const plainRatios = ratiosTo('plain');
  const ratio = median(plainRatios);
  console.log(`  ratio window / plain peer  ${ratio.toFixed(2)} end to end, median of the rounds' (${plainRatios.map((r) => r.toFixed(2)).join(', ')}); ` +
    `target >= 1.00: ${ratio >= 1 ? 'met' : 'NOT met'}; ${aloneText(plain)}`);
  // The same comparison with the peers given the window's batching, its emulator changes or both: what is
  // left of the lead once the peer has them (printed for the split, judged by nothing).
  for (const p of peers.filter((q) => q !== plain)) {
    const r = ratiosTo(p.variant);
    console.log(`  ratio window / peer ${p.kind.label}  ${median(r).toFixed(2)} end to end, median of the rounds' ` +
      `(${r.map((x) => x.toFixed(2)).join(', ')}); ${aloneText(p)}`);
  }
  const [ourFelt, peerFelt] = [felt(results.window), felt(results.plain)];
  const keyOver = ourFelt.keyMedian - peerFelt.keyMedian;
  console.log(`  key press median window ${ourFelt.keyMedian.toFixed(1)} ms, plain peer ${peerFelt.keyMedian.toFixed(1)} ms: ` +
    `${keyOver.toFixed(1)} ms over; target: at most ${KEY_MEDIAN_MARGIN_MS} ms over the peer's: ${keyOver <= KEY_MEDIAN_MARGIN_MS ? 'met' : 'NOT met'}`);
} finally {
  for (const peer of peers) await peer.stop();
  // The window holds a plain close back while the shell runs: close it as the close dialog does.
  await s.invoke('window_confirm_close').catch(() => {});
  await waitFor(() => app.exitCode() !== null, { what: 'the program to exit', timeout: 20000 }).catch(() => {});
  await app.stop();
}
