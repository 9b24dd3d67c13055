// Flooding terminals beside a quiet one, in the real window: how long a key
// typed into the quiet one takes to be drawn, and how far the cards' states
// lag the back end, against a reference without a flood in the same run.
//
// The floods, each one text written again and again as fast as the terminal
// takes it (`flood.js` below; a write blocks while the terminal is held):
//   SU         `ESC [ 1000000 S` x 6,000 (each cut to a screenful by the view)
//   mixed      the counted sequences mixed: SU, SD, IL, DL, ICH, DCH, ECH, CHT,
//              CBT, SL, SR, DECIC, DECDC and REP with a count of 1000000, a
//              cursor move and a character between them
//   mixed+resize  the same while the window changes its size every 300 ms
//   REP        `x` then `ESC [ 1048576 b` x 6,000
//   yes        lines of `y`, as `yes` prints them
//   REP x4     four terminals flooding REPs at once
//   reset      a line of text, a full reset (`ESC c`), another line, x 2,000
//   queries    `ESC [ c` x 20,000, the answers read (in panes only; the web
//              process's memory before and at most meanwhile is printed)
//   palette    one OSC 4 of 4,000 palette entries, again and again
//   colours    OSC 10/11/12 (one colour each) and OSC 4 entries, with their
//              resets (104, 110-112) among them
//   bells      BEL x 65,536 (the web process's memory printed, as for queries)
//   modes      modes each of which restyles a whole terminal when it changes
//              (the mouse modes, the cursor's shape and blink) and titles
//   DECRQSS    settings asked (`ESC P $ q m ESC \`, the margins, the cursor
//              style, protection, level, an unknown one) x 1,500, the answers read
//   XTGETTCAP  terminfo capabilities asked by name (`ESC P + q 544e ESC \`,
//              ...) x 1,500, the answers read
//   hostile x4 four terminals at once: `a` and 5,000 marks repeated 2,000
//              times (`ESC [ 2000 b`), the resets, `hello ESC [` then `yes 1`
//              (digits and line feeds inside the unfinished sequence), and
//              lines of 2,000 cells of `a` and 32 marks, each another mix
// A program that asks reads its input (the answers) with its line editing and
// echo off, as such programs do.
// Each is run in cards (a swarm of six fake agents, a `claude` first on PATH:
// Builders 1-4 flood as told by a file of their own, Scout 1 answers each key
// it reads with `<got N>`, N counting its keys, Coordinator 1 works until
// told to end) and in panes (a workspace of two panes for one flood, of five
// for four, the last pane answering as the scout does), with the flooding
// terminals shown and hidden (the quiet card or pane maximised). A key is sent with real X
// events (xdotool); it is drawn when the quiet terminal's rows first show its
// answer, seen by a mutation observer in the page; both times are the
// machine's wall clock. Beside each round, what the flooding terminals took
// meanwhile (the bytes their writers got through), which says that a flood
// goes on while the others are served. The states: the coordinator ends while
// four floods run (QV_BENCH_STATE_FLOODS) (it notes the time just before it exits), and
// the time until its card reads Done and the header counts the agents left
// is the lag; after Stop, the time from each agent's exit (the back end's log
// line, read every 20 ms) until its card reads Stopped, and until the header
// counts none live. And when a round's floods end (Ctrl+C in a pane, then an
// echo typed once its program has ended; a card's program told to stop, which
// then prints a line), the time until each flooding terminal shows that line.
//
// Targets: with a flood, the quiet terminal's key drawn in a median of at
// most 250 ms and at most 1 s, in every round; the states, and each flooding
// terminal's next line once its flood ended, within 2 s. Run on two busy cores, e.g.:
//   taskset -c 0,1 sh -c 'yes >/dev/null & yes >/dev/null & QV_BINARY=$PWD/build-rel/quorvelle \
//     xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- node bench/flood_share.bench.mjs; kill %1 %2'
// QV_BENCH_KEYS: keys per round (20). QV_BENCH_FLOODS: the floods to run, by
// name (su,mixed,mixed+resize,rep,yes,reset,rep4,queries,decrqss,xtgettcap,
// hostile4,palette,colours,bells,modes; all by default). QV_BENCH_STATE_FLOODS: the builders' floods while
// the states are timed, by their texts' names (rep,yes,reset,markrep). QV_BENCH_PLACES:
// cards, panes or both (the default). QV_BENCH_WINDOW: the window's size
// (1400x900).
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileSecretStore, startApp, sleep, waitFor } from '../tests/e2e/webdriver.mjs';
import { focusWindow, xClick, xKeys } from '../tests/e2e/terminal.mjs';
import { openSwarmOver } from '../tests/e2e/swarm-page.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const KEYS = Math.max(5, Number(process.env.QV_BENCH_KEYS ?? 20));
const MEDIAN_MS = 250;
const MAX_MS = 1000;
const STATE_MS = 2000;
const RESIZE_MS = 300;

// The rounds: which flood, how many terminals flood at once, and whether the window changes its size meanwhile.
const ROUNDS = [
  { name: 'su', what: 'SU loop', flood: 'su', count: 1 },
  { name: 'mixed', what: 'mixed counted sequences', flood: 'mixed', count: 1 },
  { name: 'mixed+resize', what: 'mixed, resized every 300 ms', flood: 'mixed', count: 1, resize: true },
  { name: 'rep', what: 'REP loop', flood: 'rep', count: 1 },
  { name: 'yes', what: 'yes', flood: 'yes', count: 1 },
  { name: 'reset', what: 'resets between lines', flood: 'reset', count: 1 },
  { name: 'rep4', what: 'four REP floods', flood: 'rep', count: 4 },
  // Programs asking without pause and reading the answers (in cards, the agent's terminal answers the
  // attributes itself, so that one is in panes only).
  { name: 'queries', what: 'queries (ESC [ c)', flood: 'queries', count: 1, panesOnly: true },
  { name: 'palette', what: 'an OSC 4 of 4,000 entries', flood: 'palette', count: 1 },
  { name: 'colours', what: 'colour sets and resets', flood: 'colours', count: 1 },
  { name: 'bells', what: 'bells', flood: 'bells', count: 1 },
  { name: 'modes', what: 'mouse modes, cursor shapes, titles', flood: 'modes', count: 1 },
  { name: 'decrqss', what: 'DECRQSS queries', flood: 'decrqss', count: 1 },
  { name: 'xtgettcap', what: 'XTGETTCAP queries', flood: 'xtgettcap', count: 1 },
  // Four costly floods at once, one in each of four terminals.
  { name: 'hostile4', what: 'four hostile floods', flood: ['markrep', 'reset', 'unfinished', 'marks32'], count: 4 },
].filter((r) => !process.env.QV_BENCH_FLOODS || process.env.QV_BENCH_FLOODS.split(',').includes(r.name));
/** The flood each of a round's terminals runs. */
const floodsOf = (round) => (Array.isArray(round.flood) ? round.flood : Array(round.count).fill(round.flood));
// The floods on while the states are timed, one a builder.
const STATE_FLOODS = (process.env.QV_BENCH_STATE_FLOODS ?? 'rep,yes,reset,markrep').split(',').slice(0, 4);
const PLACES = (process.env.QV_BENCH_PLACES ?? 'cards,panes').split(',');

const root = realpathSync(mkdtempSync(join(tmpdir(), 'qv-bench-flood-share-')));
const project = join(root, 'project');
const fakeBin = join(root, 'bin');
const flags = join(root, 'flags');
const counts = join(root, 'counts');
for (const dir of [project, fakeBin, flags, counts]) mkdirSync(dir);
const flag = (name) => join(flags, name);

/** The resident memory of the program's web process, in MiB (null when it is not found). */
function webProcessMB(programPid) {
  const read = (pid, file) => {
    try {
      return readFileSync(`/proc/${pid}/${file}`, 'utf8');
    } catch {
      return '';
    }
  };
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const ppid = Number(/^PPid:\s+(\d+)/m.exec(read(name, 'status'))?.[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const queue = [programPid];
  while (queue.length > 0) {
    const pid = queue.shift();
    if (/WebKitWebProcess$/.test(read(pid, 'cmdline').split('\0')[0])) return Number(/^VmRSS:\s+(\d+) kB/m.exec(read(pid, 'status'))?.[1]) / 1024;
    queue.push(...(children.get(pid) ?? []));
  }
  return null;
}

// Answers each read with `<got N>`, N counting the reads.
const answerer = join(root, 'answer.js');
writeFileSync(answerer, `process.stdin.setRawMode(true);
let n = 0;
process.stdout.write('answering\\r\\n');
process.stdin.on('data', () => process.stdout.write('<got ' + (n++) + '>\\r\\n'));
`);

// The floods' texts, and their writer (below).
const MIXED = ['S', 'T', 'L', 'M', '@', 'P', 'X', 'I', 'Z', ' @', ' A', "'}", "'~", 'b']
  .map((final) => `\x1b[1000000${final}`).join('x') + '\x1b[12;30H';
const colour = (k) => `#${[k * 37, k * 91, k * 53].map((c) => (c & 255).toString(16).padStart(2, '0')).join('')}`;
const ACUTE = '\u0301';
const TEXTS = {
  su: '\x1b[1000000S'.repeat(6000),
  mixed: `x${MIXED}`.repeat(1000),
  rep: '\x1b[1048576b'.repeat(6000),
  yes: 'y\n'.repeat(30000),
  // A full reset between two lines of text.
  reset: 'a line of text before the reset\r\n\x1bca line of text after it\r\n'.repeat(2000),
  queries: '\x1b[c'.repeat(20000),
  // The settings a program asks (DECRQSS: the rendition, margins, cursor style, protection, level, and one unknown).
  decrqss: ['m', 'r', ' q', '"q', '"p', 'x'].map((q) => `\x1bP$q${q}\x1b\\`).join('').repeat(1500),
  // Terminfo capabilities asked by name in hex (XTGETTCAP: TN, Co, RGB, kcuu1, and two at once).
  xtgettcap: ['544e', '436f', '524742', '6b63757531', '544e;436f'].map((q) => `\x1bP+q${q}\x1b\\`).join('').repeat(1500),
  // A cell of `a` and 5,000 marks, repeated 2,000 times.
  markrep: `a${ACUTE.repeat(5000)}\x1b[2000b\r\n`.repeat(4),
  // After an unfinished sequence, `yes 1`: digits and line feeds inside it.
  unfinished: '1\n'.repeat(30000),
  // 2,000 cells of `a` and 32 marks, each cell another mix.
  marks32: Array.from({ length: 2000 }, (_, k) =>
    `a${Array.from({ length: 32 }, (__, j) => String.fromCharCode(0x300 + ((k >> (j % 11)) & 1 ? j % 16 : 16 + (j % 16)))).join('')}`).join('') + '\r\n',
  palette: `\x1b]4;${Array.from({ length: 4000 }, (_, k) => `${k % 256};${colour(k)}`).join(';')}\x07`,
  colours: Array.from({ length: 6000 }, (_, k) => [`\x1b]1${k % 3};${colour(k)}\x07`, `\x1b]4;${k % 256};${colour(k)}\x07`,
    `\x1b]1${k % 3};${colour(k + 1)}\x07`, `\x1b]11${k % 3}\x07`, `\x1b]104;${k % 256}\x07`][k % 5]).join(''),
  bells: '\x07'.repeat(65536),
  modes: Array.from({ length: 4000 }, (_, k) => `\x1b[?100${k % 4}h\x1b[?100${k % 4}l\x1b[${k % 7} q\x1b]0;t${k}\x07`).join(''),
};
const HEADS = { mixed: 'x', rep: 'x', unfinished: 'hello\x1b[' };
// Floods that ask the terminal and read its answers.
const ASKING = ['queries', 'decrqss', 'xtgettcap'];
const flooder = join(root, 'flood.js');
// `node flood.js KIND COUNTER [FLAG]`: writes KIND's text (after its head) without end, or, with FLAG,
// the text of the flood the file FLAG names while it names one, and when it names none any more a line
// `<flood over N>` (N counting them; after a CAN, which ends a sequence left unfinished). A program
// that asks reads its input meanwhile (the terminal's answers, dropped) with its line editing and echo
// off; Ctrl+C ends any of them. The bytes written so far are noted in COUNTER, the process id in COUNTER.pid.
writeFileSync(flooder, `const fs = require('fs');
const { execFileSync } = require('child_process');
const TEXTS = ${JSON.stringify(TEXTS)};
const HEADS = ${JSON.stringify(HEADS)};
const ASKING = ${JSON.stringify(ASKING)};
const [kind, counter, flagFile] = process.argv.slice(2);
fs.writeFileSync(counter + '.pid', String(process.pid));
let total = 0;
let noted = 0;
let started = null;
let over = 0;
let reading = false;
const note = () => {
  if (Date.now() - noted > 100) {
    noted = Date.now();
    fs.writeFileSync(counter + '.new', String(total));
    fs.renameSync(counter + '.new', counter);
  }
};
const read = () => {
  if (reading) return;
  reading = true;
  execFileSync('stty', ['-icanon', '-echo', 'min', '1'], { stdio: ['inherit', 'ignore', 'ignore'] });
  process.stdin.on('data', () => {});
};
// The text is written 8 KiB at a time, the flag looked at between two writes.
let at = 0;
const more = () => {
  const now = flagFile ? (fs.existsSync(flagFile) ? fs.readFileSync(flagFile, 'utf8').trim() : '') : kind;
  if (!TEXTS[now]) {
    if (started !== null) fs.writeSync(1, '\\x18\\r\\n<flood over ' + (++over) + '>\\r\\n');
    started = null;
    setTimeout(more, 50);
    return;
  }
  if (started !== now) {
    started = now;
    at = 0;
    if (ASKING.includes(now)) read();
    fs.writeSync(1, HEADS[now] ?? '');
  }
  const text = TEXTS[now];
  const end = Math.min(text.length, at + 8192);
  total += fs.writeSync(1, text.slice(at, end));
  at = end === text.length ? 0 : end;
  note();
  setImmediate(more);
};
more();
`);
writeFileSync(join(fakeBin, 'claude'), `#!/usr/bin/env node
const fs = require('fs');
const me = process.env.SWARM_AGENT_NAME;
if (me.startsWith('Builder ')) {
  const key = me.replace(' ', '');
  process.argv = [process.argv[0], ${JSON.stringify(flooder)}, '', ${JSON.stringify(counts)} + '/' + key, ${JSON.stringify(flags)} + '/' + key];
  require(${JSON.stringify(flooder)});
} else if (me === 'Scout 1') {
  require(${JSON.stringify(answerer)});
} else {
  process.stdout.write('coordinator at work\\r\\n');
  const wait = () => {
    if (!fs.existsSync(${JSON.stringify(flag('end'))})) return setTimeout(wait, 20);
    fs.writeFileSync(${JSON.stringify(flag('ended'))}, String(Date.now()));
    process.exit(0);
  };
  wait();
}
`);
chmodSync(join(fakeBin, 'claude'), 0o755);
process.env.PATH = `${fakeBin}:${process.env.PATH}`;

const WS = 'workspace-bench-flood-share';
const BUILDERS = ['Builder 1', 'Builder 2', 'Builder 3', 'Builder 4'];
const ROSTER = [['c1', 'coordinator', 'Coordinator 1'], ...BUILDERS.map((l, i) => [`b${i + 1}`, 'builder', l]), ['s1', 'scout', 'Scout 1']];
const stored = {
  'workspace-command-grid-workspaces': {
    state: { workspaces: [{ id: WS, name: 'bench', workingDirectory: project, createdAt: 1, lastUsed: 1, slots: [] }], activeWorkspaceId: WS },
    version: 0,
  },
  'quorvelle-product-sessions': {
    state: { sessions: [{ id: 'bench-session', workspaceId: WS, product: 'quorswarm', name: 'Bench', snapshot: {} }], active: { quorswarm: 'bench-session' } },
    version: 0,
  },
  'quorvelle-swarm': {
    state: {
      swarm: {
        id: 'swarm-00000000-0000-4000-8000-00000000f100',
        config: {
          name: 'Flood', directory: project, mission: 'Flood and answer',
          agents: ROSTER.map(([id, role, label]) => ({ id, role, label, cliType: 'claude', status: 'idle' })), skills: [], contextFiles: [],
        },
        status: 'configuring', wizardStep: 'launch', tasks: [], createdAt: 1, startedAt: null, completedAt: null,
      },
      swarmHistory: [], swarmSessionId: null, swarmPath: null,
    },
    version: 2,
  },
};

const card = (label) => `[data-testid="swarm-agent-card"][data-label="${label}"]`;
const pane = (id) => `[data-terminal-id="${id}"]`;
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor((xs.length - 1) / 2)];
const f = (n) => (Number.isFinite(n) ? n.toFixed(0) : String(n));
const written = (key) => {
  try {
    return Number(readFileSync(join(counts, key), 'utf8')) || 0;
  } catch {
    return 0;
  }
};
const [windowWidth, windowHeight] = (process.env.QV_BENCH_WINDOW ?? '1400x900').split('x').map(Number);
const WINDOW = { width: windowWidth, height: windowHeight };

const app = await startApp(binary, { env: fileSecretStore(root) });
const s = app.session;
const results = [];
try {
  await waitFor(async () => s.execute('return !!document.querySelector("button[aria-label=Notifications]")'), { what: 'the frame' });
  await openSwarmOver(s, { folder: project, stored, rect: WINDOW });
  const launch = Object.values(await waitFor(() => s.request('POST', '/element', { using: 'xpath', value: "//button[normalize-space(.)='Launch swarm']" }),
    { what: 'the launch step', timeout: 60000 }))[0];
  await s.request('POST', `/element/${launch}/click`, {});
  const text = (selector) => s.execute(`return document.querySelector(arguments[0] + ' .xterm-rows')?.textContent ?? ''`, [selector]);
  await waitFor(async () => (await text(card('Scout 1'))).includes('answering') && (await text(card('Coordinator 1'))).includes('at work'),
    { what: 'the agents at work', timeout: 120000 });

  // Watches the quiet terminal's rows: when each answer `<got N>` first shows. And where the time
  // went: when each key reached the page (its keydown), and when its answer reached the page (the
  // bridge's event carrying it, before the terminal's own handler).
  const traceKeys = () => s.run(`async () => {
    window.__lags = [];
    let expected = performance.now() + 10;
    setInterval(() => { const t = performance.now(); window.__lags.push(t - expected); expected = t + 10; }, 10);
    window.__keyAt = [];
    document.addEventListener('keydown', (e) => { if (e.key === 'k') window.__keyAt.push(Date.now()); }, true);
    window.__arrived = {};
    window.__nextWant = [];
    window.__nextArrived = {};
    const note = (p) => {
      if (typeof p?.data !== 'string') return;
      const t = Date.now();
      // The next line after a flood: when it reaches the page (see nextLines).
      for (const [selector, text] of window.__nextWant) if (!(selector in window.__nextArrived) && p.data.includes(text)) window.__nextArrived[selector] = t;
      if (p.data.length > 256) return;
      for (const m of p.data.matchAll(/<got (\\d+)>/g)) window.__arrived[m[1]] ??= t;
    };
    await window.__QUORVELLE_IPC__.listen('terminal:data', note);
    await window.__QUORVELLE_IPC__.listen('swarm:agent-data', note);
  }`);
  await traceKeys();
  const watch = (selector) => s.execute(`window.__drawn = {};
    window.__lags = [];
    window.__keyAt = [];
    window.__arrived = {};
    window.__watching?.disconnect();
    const rows = document.querySelector(arguments[0] + ' .xterm-rows');
    const seen = () => { const t = Date.now(); for (const m of rows.textContent.matchAll(/<got (\\d+)>/g)) window.__drawn[m[1]] ??= t; };
    window.__watching = new MutationObserver(seen);
    window.__watching.observe(rows, { childList: true, subtree: true, characterData: true });`, [selector]);
  let answered = 0;
  // The window's size changes every RESIZE_MS while `resizing`.
  let resizing = null;
  const startResizing = () => {
    let on = true;
    let small = false;
    const loop = (async () => {
      while (on) {
        small = !small;
        await s.request('POST', '/window/rect', small ? { width: WINDOW.width - 80, height: WINDOW.height - 60 } : WINDOW).catch(() => {});
        await sleep(RESIZE_MS);
      }
      await s.request('POST', '/window/rect', WINDOW).catch(() => {});
    })();
    resizing = async () => {
      on = false;
      await loop;
      resizing = null;
    };
  };
  /** Keys into the quiet terminal `selector`; `flooders`: the counter keys of the flooding terminals. */
  const keys = async (selector, label, flooders = [], resize = false) => {
    await watch(selector);
    focusWindow(app.pid());
    await xClick(s, `${selector} .xterm-screen`, 1);
    await sleep(300);
    if (resize) startResizing();
    const took = [];
    const sentAt = [];
    const from = flooders.map(written);
    const t0 = Date.now();
    for (let i = 0; i < KEYS; i++) {
      const n = answered++;
      const sent = Date.now();
      sentAt.push([n, sent]);
      xKeys(['k'], 0);
      let drawn = null;
      try {
        drawn = await waitFor(() => s.execute('return window.__drawn[arguments[0]] ?? null', [String(n)]), { what: `answer ${n}`, timeout: 20000, interval: 20 });
      } catch {
        drawn = Infinity;
      }
      took.push(drawn - sent);
      await sleep(150 + Math.random() * 150);
    }
    const seconds = (Date.now() - t0) / 1000;
    if (resizing) await resizing();
    const rate = flooders.map((k, i) => (written(k) - from[i]) / seconds / (1024 * 1024));
    results.push({ label, took });
    // Where each key's time went: to the page's keydown, from there to its answer reaching the page, and on to drawn.
    const marks = await s.execute('return { keyAt: window.__keyAt, arrived: window.__arrived, drawn: window.__drawn, lags: window.__lags }');
    const legsOf = (i) => {
      const [n, sent] = sentAt[i];
      const key = marks.keyAt[i] ?? NaN;
      const arrived = marks.arrived[n] ?? NaN;
      return [key - sent, arrived - key, (marks.drawn[n] ?? NaN) - arrived];
    };
    const legs = sentAt.map((_, i) => legsOf(i)).filter((l) => l.every(Number.isFinite));
    const lags = sorted(marks.lags);
    const slowest = legsOf(took.indexOf(Math.max(...took)));
    const split = (legs.length ? ` [key ${f(median(legs.map((l) => l[0])))}, answer in ${f(median(legs.map((l) => l[1])))}, drawn ${f(median(legs.map((l) => l[2])))};` +
      ` the slowest ${slowest.map(f).join(' + ')}]` : '') +
      (lags.length ? ` page lag p50 ${f(lags[Math.floor(lags.length / 2)])} p99 ${f(lags[Math.floor(lags.length * 0.99)])} max ${f(lags.at(-1))}` : '');
    const taken = flooders.length ? `; the flood${flooders.length > 1 ? 's' : ''} took ${rate.map((r) => r.toFixed(2)).join(' + ')} MiB/s` : '';
    console.log(`  ${label.padEnd(48)} ${f(median(took)).padStart(6)} ms median, ${f(Math.max(...took)).padStart(6)} ms max${split}${taken}`);
    return took;
  };
  const maximiseCard = (label, on) => s.execute(`document.querySelector(arguments[0]).click()`, [`button[aria-label="${on ? 'Maximize' : 'Restore'} ${label}"]`]);
  const maximisePane = (slot, on) => s.execute(`document.querySelector(arguments[0]).click()`,
    [`[data-slot-id="${slot}"] button[aria-label="${on ? 'Maximize pane' : 'Restore pane'}"]`]);
  /** Waits until each of `keys`' writers got through at least `bytes` more than `from`. */
  const flowing = (keysOf, what) => {
    const from = keysOf.map(written);
    return waitFor(() => keysOf.every((k, i) => written(k) - from[i] > 0), { what, timeout: 60000, interval: 100 });
  };
  const flooded = [];
  const references = [];
  const ends = [];
  /**
   * Runs `end` (which ends the floods) and waits until each of `targets` ({ selector, text }) shows its
   * text in its rows: the time from `end` to each, printed.
   */
  const nextLines = async (targets, label, end) => {
    for (const t of targets) {
      await waitFor(() => s.execute(`return !!document.querySelector(arguments[0] + ' .xterm-rows')`, [t.selector]),
        { what: `the rows of ${t.selector}`, timeout: 30000 });
    }
    await s.execute(`window.__next = {};
      window.__nextArrived = {};
      window.__nextWant = arguments[0].map(({ selector, text }) => [selector, text]);
      for (const o of window.__nextWatch ?? []) o.disconnect();
      window.__nextWatch = arguments[0].map(({ selector, text }) => {
        const rows = document.querySelector(selector + ' .xterm-rows');
        const seen = () => { if (rows.textContent.includes(text)) window.__next[selector] ??= Date.now(); };
        const o = new MutationObserver(seen);
        o.observe(rows, { childList: true, subtree: true, characterData: true });
        return o;
      });`, [targets]);
    const t0 = Date.now();
    await end();
    const next = await waitFor(async () => {
      const seen = await s.execute('return window.__next');
      return targets.every((t) => seen[t.selector]) ? seen : null;
    }, { what: `the next lines after ${label}`, timeout: 120000, interval: 50 }).catch(() => s.execute('return window.__next'));
    const took = targets.map((t) => (next[t.selector] ?? Infinity) - t0);
    const arrived = await s.execute('window.__nextWant = []; return window.__nextArrived');
    ends.push({ label, took });
    console.log(`  ${`${label}: ended, each flooding terminal's next line`.padEnd(48)} ${took.map(f).join(', ')} ms` +
      ` (reached the page after ${targets.map((t) => f((arrived[t.selector] ?? NaN) - t0)).join(', ')} ms)`);
  };

  console.log(`flood share: a quiet terminal's key (X key sent to answer drawn) beside floods, ${KEYS} keys a round`);
  if (PLACES.includes('cards')) {
    const reference = await keys(card('Scout 1'), 'cards, no flood (reference)');
    references.push(reference);
    // What the resizes alone cost, beside which the flood's round with them is read.
    if (ROUNDS.some((r) => r.resize && !r.panesOnly)) await keys(card('Scout 1'), 'cards, no flood, resized every 300 ms', [], true);
    // Each builder's `<flood over N>` lines so far.
    const overs = new Map();
    for (const round of ROUNDS.filter((r) => !r.panesOnly)) {
      const labels = BUILDERS.slice(0, round.count);
      const builders = labels.map((l) => l.replace(' ', ''));
      floodsOf(round).forEach((kind, i) => writeFileSync(flag(builders[i]), kind));
      await flowing(builders, `the ${round.what} flood in the cards`);
      await sleep(1000);
      flooded.push({ reference, took: await keys(card('Scout 1'), `cards, ${round.what}, shown`, builders, round.resize) });
      await maximiseCard('Scout 1', true);
      await sleep(1000);
      flooded.push({ reference, took: await keys(card('Scout 1'), `cards, ${round.what}, hidden`, builders, round.resize) });
      await maximiseCard('Scout 1', false);
      // The floods end: the time until each flooding card shows the line its program prints next.
      for (const l of labels) overs.set(l, (overs.get(l) ?? 0) + 1);
      await nextLines(labels.map((l) => ({ selector: card(l), text: `<flood over ${overs.get(l)}>` })), `cards, ${round.what}`,
        () => { for (const b of builders) unlinkSync(flag(b)); });
      await sleep(2000);
    }

    // The states, with floods on in the builders' cards.
    STATE_FLOODS.forEach((kind, i) => writeFileSync(flag(BUILDERS[i].replace(' ', '')), kind));
    console.log(`  (the states beside floods: ${STATE_FLOODS.join(', ')})`);
    await sleep(2000);
    const stateWatch = (want) => s.execute(`window.__state = {};
      const want = arguments[0];
      const look = () => {
        const t = Date.now();
        for (const [label, status] of Object.entries(want.cards)) {
          const el = document.querySelector('[data-testid="swarm-agent-card"][data-label="' + label + '"] [data-testid="swarm-agent-status"]');
          if (el?.textContent === status) window.__state[label] ??= t;
        }
        const head = Array.from(document.querySelectorAll('.qv-status__label'), (e) => e.textContent).find((x) => /live$|^Ended$/.test(x));
        if (head !== undefined && new RegExp(want.header).test(head)) window.__state.header ??= t;
        if (!window.__stateDone) requestAnimationFrame(look);
      };
      window.__stateDone = false;
      requestAnimationFrame(look);`, [want]);
    const live = ROSTER.length - 1;
    await stateWatch({ cards: { 'Coordinator 1': 'Done' }, header: `^${live} live$` });
    writeFileSync(flag('end'), '');
    const ended = Number(await waitFor(() => (existsSync(flag('ended')) ? readFileSync(flag('ended'), 'utf8') : null), { what: 'the coordinator ended' }));
    const endState = await waitFor(async () => {
      const st = await s.execute('return window.__state');
      return st['Coordinator 1'] && st.header ? st : null;
    }, { what: "the coordinator's end shown", timeout: 120000, interval: 50 }).catch(() => s.execute('return window.__state'));
    const endLag = Math.max(endState['Coordinator 1'] ?? Infinity, endState.header ?? Infinity) - ended;
    console.log(`  state: an agent's end to its card's Done and the header, floods on: ${f(endLag)} ms` +
      ` (card ${f((endState['Coordinator 1'] ?? Infinity) - ended)}, header ${f((endState.header ?? Infinity) - ended)})`);

    const stopped = [...BUILDERS, 'Scout 1'];
    await stateWatch({ cards: Object.fromEntries(stopped.map((l) => [l, 'Stopped'])), header: '^(0 live|Ended)$' });
    const logFrom = app.log().length;
    const exits = {};
    let polling = true;
    const poller = (async () => {
      while (polling) {
        const log = app.log().slice(logFrom);
        for (const label of stopped) {
          if (!(label in exits) && log.includes(`[Swarm] Agent ${label} exited`)) exits[label] = Date.now();
        }
        await sleep(20);
      }
    })();
    await s.execute(`document.querySelector('button[aria-label="Stop swarm execution"]').click()`);
    const stopState = await waitFor(async () => {
      const st = await s.execute('return window.__state');
      return stopped.every((l) => st[l]) && st.header && Object.keys(exits).length === stopped.length ? st : null;
    }, { what: 'every card stopped', timeout: 120000, interval: 50 }).catch(() => s.execute('return window.__state'));
    polling = false;
    await poller;
    const lastExit = Math.max(...stopped.map((l) => exits[l] ?? NaN));
    const stopLags = stopped.map((l) => (stopState[l] ?? Infinity) - (exits[l] ?? NaN));
    const headerLag = (stopState.header ?? Infinity) - lastExit;
    const stopLag = Math.max(...stopLags, headerLag);
    console.log(`  state: after Stop, each agent's exit to its card's Stopped: ${stopLags.map(f).join(', ')} ms; the header: ${f(headerLag)} ms`);
    results.states = { endLag, stopLag };
  }

  if (PLACES.includes('panes')) {
    // Panes: a workspace of two (one flood at a time) and one of five (four floods), the last pane
    // answering keys as the scout does.
    const slot = (id) => ({ id, title: 'Shell', status: 'idle', workingDirectory: project, command: '', isPinned: false });
    const layouts = [ROUNDS.filter((r) => r.count === 1), ROUNDS.filter((r) => r.count > 1)];
    for (const rounds of layouts) {
      if (rounds.length === 0) continue;
      const count = Math.max(...rounds.map((r) => r.count)) + 1;
      const slots = Array.from({ length: count }, (_, i) => `slot-${i + 1}`);
      const quiet = slots.at(-1);
      const ws = `ws-panes-${count}`;
      await s.execute(`localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
        location.hash = '#/workspace/' + arguments[1];`,
      [{ state: { workspaces: [{ id: ws, name: 'panes', workingDirectory: project, createdAt: 1, lastUsed: 1, slots: slots.map(slot) }],
        activeWorkspaceId: ws }, version: 0 }, ws]);
      await s.request('POST', '/refresh', {});
      await s.request('POST', '/window/rect', WINDOW);
      await traceKeys();
      for (const id of slots) await waitFor(async () => (await text(pane(id))).trim() !== '', { what: `the prompt of ${id}`, timeout: 60000 });
      await s.invoke('terminal_write', { id: quiet, data: `node ${answerer}\r` });
      await waitFor(async () => (await text(pane(quiet))).includes('answering'), { what: `${quiet} answering`, timeout: 30000 });
      answered = 0;
      const reference = await keys(pane(quiet), `panes, ${count} of them, no flood (reference)`);
      references.push(reference);
      if (rounds.some((r) => r.resize)) await keys(pane(quiet), 'panes, no flood, resized every 300 ms', [], true);
      for (const round of rounds) {
        // Each writer counts from its start in a file of its own.
        const floods = slots.slice(0, round.count);
        const counters = floods.map((id) => `${id}-${round.name}`);
        const kinds = floodsOf(round);
        floods.forEach((id, i) => s.invoke('terminal_write', { id, data: `node ${flooder} ${kinds[i]} ${join(counts, counters[i])}\r` }));
        // The web process's memory before and at most during the round.
        const webBefore = webProcessMB(app.pid());
        let webPeak = webBefore ?? 0;
        let sampling = true;
        const sampler = (async () => {
          while (sampling) {
            webPeak = Math.max(webPeak, webProcessMB(app.pid()) ?? 0);
            await sleep(200);
          }
        })();
        await flowing(counters, `the ${round.what} flood in the panes`);
        await sleep(1000);
        flooded.push({ reference, took: await keys(pane(quiet), `panes, ${round.what}, shown`, counters, round.resize) });
        await maximisePane(quiet, true);
        await sleep(1000);
        flooded.push({ reference, took: await keys(pane(quiet), `panes, ${round.what}, hidden`, counters, round.resize) });
        await maximisePane(quiet, false);
        // Ctrl+C in each: the time until each shows its next line, an echo typed once its flood ended.
        await nextLines(floods.map((id, i) => ({ selector: pane(id), text: `next-42-${counters[i]}` })),
          `panes, ${round.what}`, async () => {
            await Promise.all(floods.map((id) => s.invoke('terminal_write', { id, data: '\x03' })));
            await Promise.all(floods.map(async (id, i) => {
              const pid = Number(readFileSync(join(counts, `${counters[i]}.pid`), 'utf8'));
              await waitFor(() => { try { process.kill(pid, 0); return false; } catch { return true; } },
                { what: `the flood in ${id} ended`, timeout: 60000, interval: 20 });
              await s.invoke('terminal_write', { id, data: `echo next-$((6*7))-${counters[i]}\r` });
            }));
          });
        sampling = false;
        await sampler;
        if (round.flood === 'queries' || round.flood === 'bells') {
          console.log(`  web process beside the ${round.flood}: ${f(webBefore)} MiB before, ${f(webPeak)} MiB at most`);
        }
        await sleep(2000);
      }
    }
  }

  const all = flooded.flatMap((r) => r.took);
  const worstMedian = Math.max(...flooded.map((r) => median(r.took)));
  const worst = Math.max(...all);
  console.log(`  reference medians: ${references.map((r) => `${f(median(r))} ms`).join(', ')};` +
    ` with a flood, each round's median against its reference's: ${flooded.map((r) => (median(r.took) / median(r.reference)).toFixed(1)).join(', ')}`);
  console.log(`  target: beside a flood, the key drawn in a median of at most ${MEDIAN_MS} ms in every round: ${worstMedian <= MEDIAN_MS ? 'met' : 'NOT met'} (worst round's median ${f(worstMedian)} ms)`);
  console.log(`  target: beside a flood, every key drawn within ${MAX_MS} ms: ${worst <= MAX_MS ? 'met' : 'NOT met'} (slowest ${f(worst)} ms)`);
  if (ends.length) {
    const slowest = Math.max(...ends.flatMap((e) => e.took));
    console.log(`  target: each flooding terminal's next line within ${STATE_MS} ms of its flood's end: ${slowest <= STATE_MS ? 'met' : 'NOT met'} (slowest ${f(slowest)} ms)`);
  }
  if (results.states) {
    const { endLag, stopLag } = results.states;
    console.log(`  target: the cards' states and the header within ${STATE_MS} ms of the back end: ${Math.max(endLag, stopLag) <= STATE_MS ? 'met' : 'NOT met'}` +
      ` (an end ${f(endLag)} ms, after Stop ${f(stopLag)} ms)`);
  }
} finally {
  await s.invoke('window_confirm_close').catch(() => {});
  await waitFor(() => app.exitCode() !== null, { what: 'the program to exit', timeout: 30000 }).catch(() => {});
  await app.stop().catch(() => {});
  rmSync(root, { recursive: true, force: true });
}
