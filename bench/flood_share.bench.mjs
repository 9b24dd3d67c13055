// A flooding terminal beside a quiet one, in the real window: how long a key
// typed into the quiet one takes to be drawn, and how far the cards' states
// lag the back end, against a reference without the flood in the same run.
//
// A swarm of four fake agents (a `claude` first on PATH): Builder 1 prints
// REPs (`ESC [ 1048576 b`, each cut to the screen by the view) without end
// while the file rep exists, Builder 2 plain lines (as `yes` does) while text
// exists, Scout 1 answers each key it reads with `<got N>` (N counting its
// keys), Coordinator 1 works until told to end. A key is sent with real X
// events (xdotool); it is drawn when the quiet terminal's rows first show its
// answer, seen by a mutation observer in the page; both times are the
// machine's wall clock. Rounds: the scout with no flood (the reference), with
// each flood with its card shown, and hidden (the scout's card maximised).
// Then a workspace with two panes, pane 2 running the same answering program:
// no flood, `yes` in pane 1, a REP flood in pane 1, a program in pane 1 that
// asks the terminal's attributes without pause (with the web process's memory
// before and at most meanwhile). The states: the
// coordinator ends while both floods run (it notes the time just before it
// exits), and the time until its card reads Done and the header counts the
// agents left is the lag; after Stop, the time from each agent's exit (the
// back end's log line, read every 20 ms) until its card reads Stopped, and
// until the header counts none live.
//
// Targets: with a flood, the quiet terminal's key drawn in a median of at
// most 250 ms and at most 1 s; the states within 2 s of the back end.
// Run on two busy cores, e.g.:
//   taskset -c 0,1 sh -c 'yes >/dev/null & yes >/dev/null & QV_BINARY=$PWD/build-rb/quorvelle \
//     xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- node bench/flood_share.bench.mjs; kill %1 %2'
// QV_BENCH_KEYS: keys per round (20).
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

const root = realpathSync(mkdtempSync(join(tmpdir(), 'qv-bench-flood-share-')));
const project = join(root, 'project');
const fakeBin = join(root, 'bin');
const flags = join(root, 'flags');
for (const dir of [project, fakeBin, flags]) mkdirSync(dir);
const flag = (name) => join(flags, name);

// Asks the terminal's device attributes (ESC [ c) without pause, 3 MiB of
// queries at a time, reading its answers, until it reads Ctrl+C.
const asker = join(root, 'ask.js');
writeFileSync(asker, `process.stdin.setRawMode(true);
process.stdin.on('data', (b) => b.includes(3) && process.exit(0));
const more = () => require('child_process')
  .spawn('sh', ['-c', 'yes "$(printf "\\\\033[c")" | tr -d "\\\\n" | head -c 3145728'], { stdio: ['ignore', 'inherit', 'inherit'] })
  .on('exit', more);
more();
`);

/** The resident memory of the program's web process, in MB (null when it is not found). */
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
writeFileSync(join(fakeBin, 'claude'), `#!/usr/bin/env node
const fs = require('fs');
const me = process.env.SWARM_AGENT_NAME;
const pause = new Int32Array(new SharedArrayBuffer(4));
if (me === 'Builder 1' || me === 'Builder 2') {
  const on = ${JSON.stringify(flags)} + (me === 'Builder 1' ? '/rep' : '/text');
  const chunk = me === 'Builder 1' ? '\\x1b[1048576b'.repeat(6000) : 'y\\r\\n'.repeat(30000);
  fs.writeSync(1, me === 'Builder 1' ? 'x' : '');
  for (;;) {
    if (fs.existsSync(on)) fs.writeSync(1, chunk);
    else Atomics.wait(pause, 0, 0, 50);
  }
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
const ROSTER = [['c1', 'coordinator', 'Coordinator 1'], ['b1', 'builder', 'Builder 1'], ['b2', 'builder', 'Builder 2'], ['s1', 'scout', 'Scout 1']];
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

const app = await startApp(binary, { env: fileSecretStore(root) });
const s = app.session;
const results = [];
try {
  await waitFor(async () => s.execute('return !!document.querySelector("button[aria-label=Notifications]")'), { what: 'the frame' });
  await openSwarmOver(s, { folder: project, stored, rect: { width: 1400, height: 900 } });
  const launch = Object.values(await waitFor(() => s.request('POST', '/element', { using: 'xpath', value: "//button[normalize-space(.)='Launch swarm']" }),
    { what: 'the launch step', timeout: 60000 }))[0];
  await s.request('POST', `/element/${launch}/click`, {});
  const text = (selector) => s.execute(`return document.querySelector(arguments[0] + ' .xterm-rows')?.textContent ?? ''`, [selector]);
  await waitFor(async () => (await text(card('Scout 1'))).includes('answering') && (await text(card('Coordinator 1'))).includes('at work'),
    { what: 'the agents at work', timeout: 120000 });

  // Watches the quiet terminal's rows: when each answer `<got N>` first shows.
  const watch = (selector) => s.execute(`window.__drawn = {};
    window.__watching?.disconnect();
    const rows = document.querySelector(arguments[0] + ' .xterm-rows');
    const seen = () => { const t = Date.now(); for (const m of rows.textContent.matchAll(/<got (\\d+)>/g)) window.__drawn[m[1]] ??= t; };
    window.__watching = new MutationObserver(seen);
    window.__watching.observe(rows, { childList: true, subtree: true, characterData: true });`, [selector]);
  let answered = 0;
  const keys = async (selector, label) => {
    await watch(selector);
    focusWindow(app.pid());
    await xClick(s, `${selector} .xterm-screen`, 1);
    await sleep(300);
    const took = [];
    for (let i = 0; i < KEYS; i++) {
      const n = answered++;
      const sent = Date.now();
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
    results.push({ label, took });
    console.log(`  ${label.padEnd(44)} ${f(median(took))} ms median, ${f(Math.max(...took))} ms max`);
    return took;
  };
  const maximise = (label, on) => s.execute(`document.querySelector(arguments[0]).click()`, [`button[aria-label="${on ? 'Maximize' : 'Restore'} ${label}"]`]);
  const floodOn = async (name, cardLabel, what) => {
    writeFileSync(flag(name), '');
    await waitFor(async () => what.test(await text(card(cardLabel))), { what: `the ${name} flood on its card`, timeout: 60000 });
    await sleep(1000);
  };

  console.log(`flood share: a quiet terminal's key (X key sent to answer drawn) beside a flood, ${KEYS} keys a round`);
  const reference = await keys(card('Scout 1'), 'cards, no flood (reference)');
  await floodOn('rep', 'Builder 1', /x{40}/);
  const flooded = [];
  flooded.push(await keys(card('Scout 1'), 'cards, REP flood shown'));
  await maximise('Scout 1', true);
  await sleep(1000);
  flooded.push(await keys(card('Scout 1'), 'cards, REP flood hidden'));
  await maximise('Scout 1', false);
  unlinkSync(flag('rep'));
  await floodOn('text', 'Builder 2', /y\s*y\s*y/);
  flooded.push(await keys(card('Scout 1'), 'cards, text flood shown'));
  await maximise('Scout 1', true);
  await sleep(1000);
  flooded.push(await keys(card('Scout 1'), 'cards, text flood hidden'));
  await maximise('Scout 1', false);

  // The states, with both floods on.
  writeFileSync(flag('rep'), '');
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
  await stateWatch({ cards: { 'Coordinator 1': 'Done' }, header: '^3 live$' });
  writeFileSync(flag('end'), '');
  const ended = Number(await waitFor(() => (existsSync(flag('ended')) ? readFileSync(flag('ended'), 'utf8') : null), { what: 'the coordinator ended' }));
  const endState = await waitFor(async () => {
    const st = await s.execute('return window.__state');
    return st['Coordinator 1'] && st.header ? st : null;
  }, { what: "the coordinator's end shown", timeout: 120000, interval: 50 }).catch(() => s.execute('return window.__state'));
  const endLag = Math.max(endState['Coordinator 1'] ?? Infinity, endState.header ?? Infinity) - ended;
  console.log(`  state: an agent's end to its card's Done and the header, both floods on: ${f(endLag)} ms` +
    ` (card ${f((endState['Coordinator 1'] ?? Infinity) - ended)}, header ${f((endState.header ?? Infinity) - ended)})`);

  await stateWatch({ cards: { 'Builder 1': 'Stopped', 'Builder 2': 'Stopped', 'Scout 1': 'Stopped' }, header: '^(0 live|Ended)$' });
  const logFrom = app.log().length;
  const exits = {};
  let polling = true;
  const poller = (async () => {
    while (polling) {
      const log = app.log().slice(logFrom);
      for (const label of ['Builder 1', 'Builder 2', 'Scout 1']) {
        if (!(label in exits) && log.includes(`[Swarm] Agent ${label} exited`)) exits[label] = Date.now();
      }
      await sleep(20);
    }
  })();
  await s.execute(`document.querySelector('button[aria-label="Stop swarm execution"]').click()`);
  const stopState = await waitFor(async () => {
    const st = await s.execute('return window.__state');
    return ['Builder 1', 'Builder 2', 'Scout 1'].every((l) => st[l]) && st.header && Object.keys(exits).length === 3 ? st : null;
  }, { what: 'every card stopped', timeout: 120000, interval: 50 }).catch(() => s.execute('return window.__state'));
  polling = false;
  await poller;
  const lastExit = Math.max(...['Builder 1', 'Builder 2', 'Scout 1'].map((l) => exits[l] ?? NaN));
  const stopLags = ['Builder 1', 'Builder 2', 'Scout 1'].map((l) => (stopState[l] ?? Infinity) - (exits[l] ?? NaN));
  const headerLag = (stopState.header ?? Infinity) - lastExit;
  const stopLag = Math.max(...stopLags, headerLag);
  console.log(`  state: after Stop, each agent's exit to its card's Stopped: ${stopLags.map(f).join(', ')} ms; the header: ${f(headerLag)} ms`);

  // Panes: a workspace with two, pane 2 answering keys as the scout does.
  const slot = (id) => ({ id, title: 'Shell', status: 'idle', workingDirectory: project, command: '', isPinned: false });
  await s.execute(`localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
    location.hash = '#/workspace/' + arguments[1];`,
  [{ state: { workspaces: [{ id: 'ws-panes', name: 'panes', workingDirectory: project, createdAt: 1, lastUsed: 1, slots: [slot('slot-1'), slot('slot-2')] }],
    activeWorkspaceId: 'ws-panes' }, version: 0 }, 'ws-panes']);
  await s.request('POST', '/refresh', {});
  await waitFor(async () => (await text(pane('slot-1'))).trim() !== '' && (await text(pane('slot-2'))).trim() !== '', { what: 'both prompts', timeout: 60000 });
  await s.invoke('terminal_write', { id: 'slot-2', data: `node ${answerer}\r` });
  await waitFor(async () => (await text(pane('slot-2'))).includes('answering'), { what: 'pane 2 answering', timeout: 30000 });
  answered = 0;
  const paneReference = await keys(pane('slot-2'), 'panes, no flood (reference)');
  await s.invoke('terminal_write', { id: 'slot-1', data: 'yes\r' });
  await waitFor(async () => /y\s*y\s*y\s*y/.test(await text(pane('slot-1'))), { what: 'yes in pane 1', timeout: 30000 });
  await sleep(1000);
  flooded.push(await keys(pane('slot-2'), 'panes, yes in pane 1'));
  await s.invoke('terminal_write', { id: 'slot-1', data: '\x03' });
  await sleep(2000);
  await s.invoke('terminal_write', { id: 'slot-1', data: `printf x; while :; do printf '\\033[1048576b%.0s' $(seq 2000); done\r` });
  await waitFor(async () => /x{40}/.test(await text(pane('slot-1'))), { what: 'REPs in pane 1', timeout: 30000 });
  await sleep(1000);
  flooded.push(await keys(pane('slot-2'), 'panes, REP flood in pane 1'));
  await s.invoke('terminal_write', { id: 'slot-1', data: '\x03' });
  await sleep(2000);
  // A program asking without pause in pane 1: its answers, and the web process's memory meanwhile.
  const webBefore = webProcessMB(app.pid());
  let webPeak = webBefore;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      webPeak = Math.max(webPeak, webProcessMB(app.pid()) ?? 0);
      await sleep(200);
    }
  })();
  await s.invoke('terminal_write', { id: 'slot-1', data: `clear; node ${asker}\r` });
  await sleep(3000);
  flooded.push(await keys(pane('slot-2'), 'panes, queries (ESC [ c) in pane 1'));
  await s.invoke('terminal_write', { id: 'slot-1', data: '\x03' });
  sampling = false;
  await sampler;
  console.log(`  web process beside the queries: ${f(webBefore)} MB before, ${f(webPeak)} MB at most (+${f(webPeak - webBefore)} MB)`);

  const all = flooded.flat();
  const worstMedian = Math.max(...flooded.map(median));
  const worst = Math.max(...all);
  console.log(`  reference medians: cards ${f(median(reference))} ms, panes ${f(median(paneReference))} ms;` +
    ` with a flood, each round's median against the reference's: ${flooded.map((r, i) => (median(r) / median(i < 4 ? reference : paneReference)).toFixed(1)).join(', ')}`);
  console.log(`  target: beside a flood, the key drawn in a median of at most ${MEDIAN_MS} ms in every round: ${worstMedian <= MEDIAN_MS ? 'met' : 'NOT met'} (worst round's median ${f(worstMedian)} ms)`);
  console.log(`  target: beside a flood, every key drawn within ${MAX_MS} ms: ${worst <= MAX_MS ? 'met' : 'NOT met'} (slowest ${f(worst)} ms)`);
  console.log(`  target: the cards' states and the header within ${STATE_MS} ms of the back end: ${Math.max(endLag, stopLag) <= STATE_MS ? 'met' : 'NOT met'}` +
    ` (an end ${f(endLag)} ms, after Stop ${f(stopLag)} ms)`);
} finally {
  await s.invoke('window_confirm_close').catch(() => {});
  await waitFor(() => app.exitCode() !== null, { what: 'the program to exit', timeout: 30000 }).catch(() => {});
  await app.stop().catch(() => {});
  rmSync(root, { recursive: true, force: true });
}
