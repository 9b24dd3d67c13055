// Memory and start-up of the real program: proportional set size (PSS, from
// /proc/<pid>/smaps_rollup) of each process of the program's tree (the
// program, the web process, the network process, and the shells and agents
// of its terminals), and the time from the program's exec to the first frame
// that shows the application shell. Three scenes, each in a program of its
// own with a fresh profile:
//   home        the home page open and nothing else;
//   terminals   a workspace with four terminal views, each with 5,000 lines
//               of scrollback filled;
//   swarm       a swarm of twelve agents (a fake `claude` first on PATH), each
//               terminal with some output, the run view open.
// Each scene runs QV_BENCH_ROUNDS times (default 3); medians are reported with
// the spread. Targets: program + web engine below 200 MB with four terminals,
// below 350 MB with twelve agents; start to the shell's frame below 0.4 s.
// Beside them, the engine's floor: bench/engine_floor (built next to the
// program) shows a one-line page in a WebKitGTK window with the program's
// engine settings; its PSS and exec to the page loaded are what any program on
// this engine starts from.
//
// Needs QV_BINARY, a display and a session bus (scripts/run-benchmarks).
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileSecretStore, startApp, sleep, waitFor } from '../tests/e2e/webdriver.mjs';
import { swarmStorage } from './swarm_seed.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const ROUNDS = Number(process.env.QV_BENCH_ROUNDS ?? 3);
const SCENES = (process.env.QV_BENCH_SCENES ?? 'floor,home,terminals,swarm').split(',');
const FLOOR = join(dirname(binary), 'bench', 'engine_floor');
const LINES = Number(process.env.QV_BENCH_LINES ?? 5000);
const TERMINALS = Number(process.env.QV_BENCH_TERMINALS ?? 4);
// Time for the page to settle before PSS is read: garbage collection, deferred
// work, and the engine's allocator giving back the pages emptied meanwhile,
// which the program's web process extension has it hold for 10 s
// (src/shell/web_process/extension.cpp). Read sooner, PSS still counts them.
const SETTLE_MS = Number(process.env.QV_BENCH_SETTLE_MS ?? 12000);

const root = realpathSync(mkdtempSync(join(tmpdir(), 'qv-bench-mem-')));
const project = join(root, 'project');
const fakeBin = join(root, 'bin');
mkdirSync(project);
mkdirSync(fakeBin);
// Fake agents end when this file appears (at the end of the bench), should the program leave them behind.
const stop = join(root, 'stop-agents');
// The fake agent prints a screenful of lines and then waits, as an agent waiting for its next prompt.
// Calls without the swarm's brief (version checks, MCP wiring) end at once.
writeFileSync(join(fakeBin, 'claude'), `#!/bin/sh
case "$*" in *"Read the file"*) ;; *) echo "1.0.0 (fake)"; exit 0 ;; esac
i=0
while [ $i -lt 200 ]; do echo "$SWARM_AGENT_NAME line $i: the quick brown fox jumps over the lazy dog 0123456789"; i=$((i+1)); done
echo "$SWARM_AGENT_NAME waiting"
while [ ! -e "${stop}" ]; do sleep 0.5; done
`);
chmodSync(join(fakeBin, 'claude'), 0o755);
process.env.PATH = `${fakeBin}:${process.env.PATH}`;

// ---- process tree and PSS --------------------------------------------------

function readProc(pid, file) {
  try {
    return readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return null;
  }
}

/** Every live descendant of `pid`, and `pid` itself. */
function processTree(pid) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readProc(name, 'stat');
    if (!stat) continue;
    // The command name is in parentheses and may contain spaces: the parent pid follows the last ')'.
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const out = [];
  const walk = (p) => {
    out.push(p);
    for (const c of children.get(p) ?? []) walk(c);
  };
  walk(pid);
  return out;
}

/**
 * PSS, its anonymous part (the process's own heap and stacks) and the
 * process's private memory (pages no other process maps), in KiB.
 */
function pssKiB(pid) {
  const text = readProc(pid, 'smaps_rollup') ?? '';
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);
  return { pss: field('Pss'), anon: field('Pss_Anon'), priv: field('Private_Clean') + field('Private_Dirty') };
}

/**
 * PSS in MB per kind of process: program, web, network, terminals (shells,
 * agents, helpers); `engine` sums the first three and `anon` is its anonymous
 * part, which does not depend on what else on the machine maps the same files.
 */
function memory(programPid) {
  const kinds = { program: 0, web: 0, network: 0, terminals: 0 };
  let anon = 0;
  let priv = 0;
  for (const pid of processTree(programPid)) {
    const exe = (readProc(pid, 'cmdline') ?? '').split('\0')[0];
    const kind = pid === programPid ? 'program'
      : /WebKitWebProcess$/.test(exe) ? 'web'
        : /WebKitNetworkProcess$/.test(exe) ? 'network'
          : 'terminals';
    const m = pssKiB(pid);
    kinds[kind] += m.pss / 1024;
    if (kind !== 'terminals') {
      anon += m.anon / 1024;
      priv += m.priv / 1024;
    }
  }
  const engine = kinds.program + kinds.web + kinds.network;
  return { ...kinds, engine, anon, private: priv, all: engine + kinds.terminals };
}

// ---- scenes ----------------------------------------------------------------

/** Seconds from exec to the shell's first frame, and the part before the page's navigation began. */
async function appShellFrame(app) {
  const s = app.session;
  const at = await waitFor(async () => s.execute(`const m = performance.getEntriesByName('quorvelle:app-shell')[0];
    return m ? { origin: performance.timeOrigin, frame: m.startTime } : null;`), { what: 'the application shell', timeout: 60000 });
  const exec = app.startedAt();
  return { start: (at.origin + at.frame - exec) / 1000, toPage: (at.origin - exec) / 1000 };
}

async function openStored(s, stored, hash) {
  await s.execute(`for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, JSON.stringify(v));
    location.hash = arguments[1];`, [stored, hash]);
  await s.request('POST', '/refresh', {});
}

// How long after its start the home scene watches the program's children
// (shells, helpers such as the agent CLI update check): the most they held
// meanwhile is reported (target < 10 MB, also with no network beyond loopback:
// run the bench under `unshare -n` with `ip link set lo up`).
const WATCH_MS = Number(process.env.QV_BENCH_WATCH_S ?? 20) * 1000;

const scenes = {
  async home(app) {
    let most = 0;
    while (Date.now() - app.startedAt() < WATCH_MS) {
      most = Math.max(most, memory(app.pid()).terminals);
      await sleep(250);
    }
    return { early: most };
  },

  async terminals(app) {
    const s = app.session;
    const folder = realpathSync(mkdtempSync(join(root, 'ws-')));
    await s.invoke('dialog_register_directory', { dirPath: folder });
    const marker = 'QV_FILLED';
    const fill = `seq -f '%05g the quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopqrstuvwxyz' ${LINES}; echo ${marker}`;
    const slots = Array.from({ length: TERMINALS }, (_, k) => k + 1).map((i) => ({
      id: `slot-${i}`, title: `Shell ${i}`, status: 'idle', workingDirectory: folder, command: fill, isPinned: false,
    }));
    const workspace = { id: 'workspace-bench-mem', name: 'bench', workingDirectory: folder, createdAt: 1, lastUsed: 1, slots };
    await openStored(s, {
      'workspace-command-grid-workspaces': { state: { workspaces: [workspace], activeWorkspaceId: workspace.id }, version: 0 },
    }, '#/workspace/workspace-bench-mem');
    await waitFor(async () => s.execute(`const rows = Array.from(document.querySelectorAll('.xterm-rows'));
      return rows.length === arguments[1] && rows.every((r) => r.textContent.includes(arguments[0]));`, [marker, TERMINALS]),
    { what: 'four terminals filled', timeout: 120000 });
  },

  async swarm(app) {
    const s = app.session;
    const WS = 'workspace-bench-mem-swarm';
    await s.invoke('dialog_register_directory', { dirPath: project });
    await openStored(s, swarmStorage({
      workspaceId: WS, project, swarmId: 'swarm-00000000-0000-4000-8000-00000000cafe', mission: 'Wait',
    }), '#/quorswarm');
    const launch = Object.values(await waitFor(() => s.request('POST', '/element', { using: 'xpath', value: "//button[normalize-space(.)='Launch swarm']" }),
      { what: 'the launch step', timeout: 60000 }))[0];
    await s.request('POST', `/element/${launch}/click`, {});
    let seen = null;
    await waitFor(async () => {
      // A card outside the view draws nothing until scrolled into it: bring the next one still blank into view.
      seen = await s.execute(`const cards = Array.from(document.querySelectorAll('.qv-swarm-card'));
        cards.find((c) => !c.querySelector('.xterm-rows')?.textContent.includes('waiting'))?.scrollIntoView({ block: 'nearest' });
        const rows = Array.from(document.querySelectorAll('.qv-swarm-card .xterm-rows'));
        return { views: rows.length, waiting: rows.filter((r) => r.textContent.includes('waiting')).length,
                 text: rows.length ? '' : document.body.innerText.slice(-300) };`);
      return seen.views === 12 && seen.waiting === 12;
    }, { what: '12 agent terminals with output', timeout: 120000 }).catch((e) => {
      throw new Error(`${e.message}; the page showed ${JSON.stringify(seen)}`);
    });
  },
};

/** The engine's floor: PSS of its process tree and seconds from exec to its page loaded. */
async function runFloor() {
  if (!existsSync(FLOOR)) throw new Error(`${FLOOR} is missing: build the engine_floor target`);
  const startedAt = Date.now();
  const child = spawn(FLOOR, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    const loaded = await waitFor(() => /^loaded (\d+)$/m.exec(out)?.[1], { what: 'the floor page', timeout: 60000 });
    const start = (Number(loaded) / 1000 - startedAt) / 1000;
    await sleep(SETTLE_MS);
    return { start, toPage: NaN, ...memory(child.pid) };
  } finally {
    child.kill('SIGKILL');
  }
}

async function runScene(name) {
  if (name === 'floor') return runFloor();
  // Agents are wired to the MCP server with a token from a file-backed credential store of the bench's own.
  const app = await startApp(binary, { env: fileSecretStore(root) });
  try {
    const times = await appShellFrame(app);
    const seen = await scenes[name](app);
    await sleep(SETTLE_MS);
    return { ...times, ...seen, ...memory(app.pid()) };
  } catch (e) {
    console.error(app.log().slice(-3000));
    throw e;
  } finally {
    await app.session.invoke('window_confirm_close').catch(() => {});
    await waitFor(() => app.exitCode() !== null, { what: 'the program to exit', timeout: 30000 }).catch(() => {});
    await app.stop();
  }
}

// At the end the stop file lets any agent the program left behind end (each looks
// every 0.5 s); once they had the time to see it, the bench's folder goes.
process.on('exit', () => {
  writeFileSync(stop, '');
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1000);
  rmSync(root, { recursive: true, force: true });
});

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const spread = (xs) => Math.max(...xs) - Math.min(...xs);

const results = {};
for (let round = 0; round < ROUNDS; round++) {
  for (const name of SCENES) {
    (results[name] ??= []).push(await runScene(name));
  }
}

const cols = ['program', 'web', 'network', 'engine', 'anon', 'private', 'terminals', 'all'];
console.log(`memory (PSS, MB; median of ${ROUNDS}, ± spread) and start to the shell's first frame (s)`);
console.log(`  ${'scene'.padEnd(10)} ${cols.map((c) => c.padStart(13)).join(' ')} ${'start'.padStart(13)} ${'to page'.padStart(13)}`);
for (const [name, runs] of Object.entries(results)) {
  const cell = (key, digits) => (Number.isNaN(runs[0][key]) ? '-'
    : `${median(runs.map((r) => r[key])).toFixed(digits)} ±${spread(runs.map((r) => r[key])).toFixed(digits)}`).padStart(13);
  console.log(`  ${name.padEnd(10)} ${cols.map((c) => cell(c, 1)).join(' ')} ${cell('start', 3)} ${cell('toPage', 3)}`);
}
console.log('  engine = program + web + network (the targets), anon = its anonymous part, private = the memory only its processes map;');
console.log('  terminals = the shells and agents the program started;');
console.log('  start = exec to the first frame with the application shell; to page = exec to the start of the page\'s navigation');
console.log(`  home early = the most the program's children held in the first ${WATCH_MS / 1000} s after its start`);
console.log('  floor = the smallest WebKitGTK window with the same engine settings (start = exec to its one-line page loaded)');
const target = (name, key, limit, unit) => {
  if (!results[name]) return;
  const v = median(results[name].map((r) => r[key]));
  console.log(`  ${name} ${key}: ${v.toFixed(key === 'start' ? 3 : 1)} ${unit} (target < ${limit} ${unit}) ${v < limit ? 'met' : 'NOT met'}`);
};
target('home', 'early', 10, 'MB');
target('terminals', 'engine', 200, 'MB');
target('swarm', 'engine', 350, 'MB');
target('home', 'start', 0.4, 's');
// What each terminal adds over the home page, in the same run: anonymous
// memory, the processes' own (private memory also counts a library's pages
// as private while no other process maps that library, which other programs
// on the machine change from round to round).
if (results.home && results.terminals) {
  const each = (median(results.terminals.map((r) => r.anon)) - median(results.home.map((r) => r.anon))) / TERMINALS;
  console.log(`  terminals over home, anonymous: ${each.toFixed(1)} MB per terminal (target < 10 MB) ${each < 10 ? 'met' : 'NOT met'}`);
}
