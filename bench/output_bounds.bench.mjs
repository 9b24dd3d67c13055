// Output that once held the whole window, in the real window: how long a
// quiet terminal's echo takes to be drawn while another terminal takes it,
// and what it costs the web process's memory.
//
// A workspace with two panes (`/bin/sh`): pane 1 prints a file, pane 2 is
// sent `echo two-N-$((6*7))` (WebDriver keys, sent right after pane 1's
// command) and its answer `two-N-42` is timed from the keys to the first time
// the pane's rows show it (a mutation observer in the page, the machine's
// wall clock on both sides). The files: `a` and 10,000 / 20,000 / 30,000 /
// 100,000 U+0301, and `a` with 5,000 / 20,000 marks and a repeat of it
// 2,000 times (`ESC [ 2000 b`); colours set: one OSC 4 of 4,000 palette
// entries (46 KB), 100 KB and 1 MiB of OSC 10/11/12 (one colour each), 100 KB
// of sets and resets mixed (OSC 4, 10-12, 104, 110-112); 4 and 16 MiB of BEL.
// Then sequences that never end, for
// QV_BENCH_STREAM_S seconds (60) each: `printf '\e['; yes 1 | tr -d '\n'`
// and `printf 'hello\e['; yes 1`, with pane 2's echo timed halfway, the web
// process's resident memory before and at the end, and the time from the
// stream's end to pane 1's next line drawn; and, for comparison, `yes 1`.
//
// Then a swarm of two fake agents (a `claude` first on PATH): Builder 1
// prints one of the files when told to, Builder 2 echoes the keys it is sent.
// Live: Builder 1 prints (the marks, the repeat, the colour sets and 4 MiB of
// bells), Builder 2 is sent a key at once, its echo timed.
// Written again: the page loads again, the cards show the agents' kept
// output (Builder 1's marks among it), and the time from the reload to
// Builder 2's card showing its earlier echo is printed, then a new key's
// echo timed.
//
// Bursts into a terminal just opened: a window of its own each time, whose
// pane 1 (then Builder 1's card, in a swarm launched for it) prints one burst
// of 64 KiB as its first output: `ESC c` (resets), the alternate screen
// switched on and off, the alignment pattern, the screen erased. A new page's
// deliveries reach its terminals in small pieces, each of which once counted
// as an idle terminal's echo, parsed whole at once with everything queued
// behind it. The other terminal is sent a key every QV_BENCH_KEY_GAP_MS
// (300) from the burst's start until the burst's last line is drawn (three
// keys at least), each echo timed, beside the echo in a new window (a new
// swarm) with nothing printed. Targets: the median echo within 250 ms, every
// echo within 1 s, the burst's last line drawn within 15 s.
//
// Each case QV_BENCH_ROUNDS times (3), the median printed and the longest
// beside it, against the median of a quiet terminal's echo in the same run;
// for the panes, the web process's resident memory before a file's prints
// and at most during them.
// Targets: every median echo within 250 ms, and every echo within 1 s; pane
// 1's last line drawn within 15 s of the print, in every round; no case waits
// past QV_BENCH_CAP_MS (120,000). QV_BENCH_ONLY: some of marks, streams,
// cards, bursts; QV_BENCH_FILES: some of the files (the bursts' too). Run, e.g.:
//   QV_BINARY=$PWD/build-dev/quorvelle xvfb-run -a -s "-screen 0 1920x1200x24" \
//     dbus-run-session -- node bench/output_bounds.bench.mjs
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileSecretStore, sleep, startApp, waitFor } from '../tests/e2e/webdriver.mjs';
import { openSwarmOver } from '../tests/e2e/swarm-page.mjs';
import { stopApp, typeInto, waitForPrompt } from '../tests/e2e/terminal.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const CAP_MS = Number(process.env.QV_BENCH_CAP_MS ?? 120000);
const STREAM_S = Number(process.env.QV_BENCH_STREAM_S ?? 60);
const ECHO_MS = 250;
const ENTER = '\uE007';
const ACUTE = '\u0301';

const root = realpathSync(mkdtempSync(join(tmpdir(), 'qv-bench-output-bounds-')));
const folder = join(root, 'project');
const fakeBin = join(root, 'bin');
const flags = join(root, 'flags');
for (const dir of [folder, fakeBin, flags]) mkdirSync(dir);
const files = {
  'marks-10000': `a${ACUTE.repeat(10000)}\r\n`,
  'marks-20000': `a${ACUTE.repeat(20000)}\r\n`,
  'marks-30000': `a${ACUTE.repeat(30000)}\r\n`,
  'marks-100000': `a${ACUTE.repeat(100000)}\r\n`,
  'rep-5000': `a${ACUTE.repeat(5000)}\x1b[2000b\r\n`,
  'rep-20000': `a${ACUTE.repeat(20000)}\x1b[2000b\r\n`,
  // Cells of fewer marks, for the drawing's cost by marks.
  ...Object.fromEntries([4, 8, 16].map((m) => [`rep-of-${m}`, `a${ACUTE.repeat(m)}\x1b[2000b\r\n`])),
  // 2,000 cells of `a` and 4 / 8 / 16 / 32 marks, each cell's another mix.
  ...Object.fromEntries([4, 8, 16, 32].map((m) => [`distinct-${m}`, Array.from({ length: 2000 }, (_, k) =>
    `a${Array.from({ length: m }, (__, j) => String.fromCharCode(0x300 + ((k >> (j % 11)) & 1 ? j % 16 : 16 + (j % 16)))).join('')}`).join('') + '\r\n'])),
};
/** A colour of the palette's entry `k`'s kind, written `kind` ways (`#rrggbb` or `rgb:rr/gg/bb`). */
const colour = (k, kind = k % 2) => {
  const [r, g, b] = [k * 37, k * 91, k * 53].map((c) => (c & 255).toString(16).padStart(2, '0'));
  return kind ? `rgb:${r}/${g}/${b}` : `#${r}${g}${b}`;
};
/** `bytes` of `unit(k)` for k = 0, 1, ... */
const fill = (bytes, unit) => {
  const parts = [];
  for (let k = 0, n = 0; n < bytes; k++) n += parts[parts.push(unit(k)) - 1].length;
  return parts.join('');
};
Object.assign(files, {
  // One sequence setting 4,000 palette entries (46 KB).
  'palette-4000': `\x1b]4;${Array.from({ length: 4000 }, (_, k) => `${k % 256};${colour(k, 1)}`).join(';')}\x07\r\n`,
  // The default foreground, background and cursor colours set, one sequence each.
  'colour-sets-100k': `${fill(100 * 1024, (k) => `\x1b]1${k % 3};${colour(k)}\x07`)}\x1b]110\x07\x1b]111\x07\x1b]112\x07\r\n`,
  'colour-sets-1m': `${fill(1024 * 1024, (k) => `\x1b]1${k % 3};${colour(k)}\x07`)}\x1b]110\x07\x1b]111\x07\x1b]112\x07\r\n`,
  // Sets and their resets mixed: palette entries, the defaults, each reset after a few sets.
  'colour-resets-100k': `${fill(100 * 1024, (k) => [`\x1b]4;${k % 256};${colour(k)}\x07`, `\x1b]1${k % 3};${colour(k)}\x07`,
    `\x1b]104;${k % 256}\x07`, `\x1b]11${k % 3}\x07`, '\x1b]104\x07'][k % 5])}\r\n`,
  'bells-4m': `${'\x07'.repeat(4 * 1024 * 1024)}\r\n`,
  'bells-16m': `${'\x07'.repeat(16 * 1024 * 1024)}\r\n`,
});
/** 64 KiB of `unit`, then a line. */
const burstOf = (unit) => unit.repeat(Math.floor(65536 / unit.length)) + '\r\n';
const bursts = {
  'burst-resets': burstOf('\x1bc'),
  'burst-alternate-screen': burstOf('\x1b[?1049h\x1b[?1049l'),
  'burst-alignment': burstOf('\x1b#8'),
  'burst-erase': burstOf('\x1b[2J'),
};
const onlyFiles = process.env.QV_BENCH_FILES?.split(',');
if (onlyFiles) for (const set of [files, bursts]) for (const name of Object.keys(set)) if (!onlyFiles.includes(name)) delete set[name];
for (const [name, text] of Object.entries({ ...files, ...bursts })) writeFileSync(join(folder, name), text);
const KEY_GAP_MS = Number(process.env.QV_BENCH_KEY_GAP_MS ?? 300);
const KEY_MAX_MS = 1000;
const DONE_MS = 15000;

const results = [];
/** Whether a part runs: QV_BENCH_ONLY names some of marks, streams and cards (all by default). */
const only = (part) => !process.env.QV_BENCH_ONLY || process.env.QV_BENCH_ONLY.split(',').includes(part);
const ROUNDS = Number(process.env.QV_BENCH_ROUNDS ?? 3);
/** The median of `xs` (null, a wait past CAP_MS, counts as the longest); `most`, the longest. */
const median = (xs) => [...xs].sort((a, b) => (a ?? Infinity) - (b ?? Infinity))[Math.floor((xs.length - 1) / 2)];
const most = (xs) => (xs.includes(null) ? null : Math.max(...xs));
const fmt = (ms) => (ms === null ? `> ${CAP_MS / 1000} s` : ms >= 1000 ? `${(ms / 1000).toFixed(1)} s` : `${Math.round(ms)} ms`);
/** Pane 1's last line after each print, by file (its longest over the rounds). */
const lastLines = [];
const report = (what, ms, extra = '', longest = ms) => {
  results.push([what, ms, longest]);
  console.log(`  ${what.padEnd(52)} ${fmt(ms).padStart(9)}  ${ms !== null && ms <= ECHO_MS ? 'met' : 'NOT met'}${extra}`);
};

/** The resident memory (MiB) of the program's web processes. */
function webRssMiB(appPid) {
  let kib = 0;
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid !== appPid || !stat.includes('WebKitWebProc')) continue;
      kib += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
    } catch {
      // Gone meanwhile.
    }
  }
  return Math.round(kib / 1024);
}

/** Notes (in the page) when a line matching `pattern` first shows in the rows of `selector`. */
const watch = (s, selector, key, pattern) => s.execute(`
  window.__drawn ??= {};
  const rows = document.querySelector(arguments[0] + ' .xterm-rows');
  const re = new RegExp(arguments[2]);
  const seen = () => { if (window.__drawn[arguments[1]] === undefined && re.test(rows.textContent)) window.__drawn[arguments[1]] = Date.now(); };
  seen();
  new MutationObserver(seen).observe(rows, { childList: true, subtree: true, characterData: true });`, [selector, key, pattern]);
/** When the watched line first showed (the machine's clock), or null when it did not within CAP_MS. */
async function drawnAt(s, key) {
  try {
    return await waitFor(() => s.execute('return window.__drawn?.[arguments[0]] ?? null', [key]), { what: key, timeout: CAP_MS, interval: 20 });
  } catch {
    return null;
  }
}

const pane = (id) => `[data-terminal-id="${id}"]`;
let n = 0;
/** Sends pane 2 an echo and answers the time until its answer is drawn (null: not within CAP_MS). */
async function paneEcho(s) {
  const key = `two-${++n}`;
  await watch(s, pane('slot-2'), key, `${key}-42`);
  const t0 = Date.now();
  await typeInto(s, 'slot-2', `echo ${key}-$((6*7))${ENTER}`);
  const at = await drawnAt(s, key);
  return at === null ? null : at - t0;
}

/** Runs `part` with a workspace of two panes showing, at their prompts. */
async function withPanes(part) {
  const app = await startApp(binary, { env: { SHELL: '/bin/sh' } });
  const s = app.session;
  try {
    await waitFor(() => s.execute('return !!document.querySelector(\'button[aria-label="Notifications"]\')'), { what: 'the frame' });
    await s.invoke('dialog_register_directory', { dirPath: folder });
    const slot = (id, title) => ({ id, title, status: 'idle', workingDirectory: folder, command: '', isPinned: false });
    const workspace = { id: 'ws-bounds', name: 'bounds', workingDirectory: folder, createdAt: 1, lastUsed: 1, slots: [slot('slot-1', 'One'), slot('slot-2', 'Two')] };
    await s.execute(`localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
      location.hash = '#/workspace/ws-bounds';`, [{ state: { workspaces: [workspace], activeWorkspaceId: 'ws-bounds' }, version: 0 }]);
    await s.request('POST', '/refresh', {});
    for (const id of ['slot-1', 'slot-2']) await waitForPrompt(s, id);
    await part(app);
  } finally {
    await stopApp(app);
  }
}

async function marks(app) {
  const s = app.session;
  const quiet = [];
  for (let k = 0; k < 2 * ROUNDS; k++) quiet.push(await paneEcho(s));
  console.log(`  pane 2's echo with nothing in pane 1, median of ${quiet.length}: ${fmt(median(quiet))}`);
  for (const name of Object.keys(files)) {
    const echoes = [];
    const done = [];
    // The web process's memory before the prints and at most during them.
    const before = webRssMiB(app.pid());
    let peak = before;
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        peak = Math.max(peak, webRssMiB(app.pid()));
        await sleep(200);
      }
    })();
    for (let round = 0; round < ROUNDS; round++) {
      const key = `one-${++n}`;
      await watch(s, pane('slot-1'), key, `${key}-42`);
      const t0 = Date.now();
      await typeInto(s, 'slot-1', `cat ${name}; echo ${key}-$((6*7))${ENTER}`);
      echoes.push(await paneEcho(s));
      const at = await drawnAt(s, key);
      done.push(at === null ? null : at - t0);
      await typeInto(s, 'slot-1', `clear${ENTER}`);
      await typeInto(s, 'slot-2', `clear${ENTER}`);
      await sleep(500);
    }
    sampling = false;
    await sampler;
    lastLines.push([name, most(done)]);
    report(`panes, pane 1 prints ${name}`, median(echoes),
      `   (most ${fmt(most(echoes))}; pane 1 done after ${fmt(median(done))}, at most ${fmt(most(done))}; web process ${before} -> ${peak} MiB at most)`,
      most(echoes));
  }
}

/** One stream for STREAM_S seconds in pane 1, in a window of its own. */
const stream = (name, command) => async (app) => {
  const s = app.session;
  const before = webRssMiB(app.pid());
  const done = `after-${++n}`;
  await watch(s, pane('slot-1'), done, `${done}-42`);
  await typeInto(s, 'slot-1', `timeout ${STREAM_S} sh -c "${command.replaceAll('"', '\\"')}"; printf 'm\\r\\n'; echo ${done}-$((6*7))${ENTER}`);
  const t0 = Date.now();
  await sleep((STREAM_S * 1000) / 2);
  const echo = await paneEcho(s);
  const rest = STREAM_S * 1000 - (Date.now() - t0);
  if (rest > 0) await sleep(rest);
  const during = webRssMiB(app.pid());
  const end = Date.now();
  const at = await drawnAt(s, done);
  const after = webRssMiB(app.pid());
  report(`panes, ${name}, ${STREAM_S} s`, echo,
    `   (web process ${before} -> ${during} MiB at its end, ${after} MiB after; next line drawn ${fmt(at === null ? null : Math.max(0, at - end))} after its end)`);
};
const streams = [
  ["printf '\\e['; yes 1 | tr -d '\\n'", `printf '\\033['; yes 1 | tr -d '\\n'`],
  ["printf 'hello\\e['; yes 1", `printf 'hello\\033['; yes 1`],
  ['yes 1 (the same lines, no sequence)', 'yes 1'],
];

/**
 * Keys to the other terminal (`echo()` answers one key's echo time) from now until `done()` holds
 * (three keys at least); answers every echo's time, each null past CAP_MS.
 */
async function echoesUntil(echo, done) {
  const echoes = [];
  for (;;) {
    const t0 = Date.now();
    echoes.push(await echo());
    if (echoes.length >= 3 && (await done())) return echoes;
    const rest = KEY_GAP_MS - (Date.now() - t0);
    if (rest > 0) await sleep(rest);
  }
}

/** One burst's line: the median echo, the longest, the burst's last line; each with its target. */
function reportBurst(what, echoes, doneMs) {
  const mid = median(echoes);
  const longest = most(echoes);
  results.push([what, mid, longest]);
  bursted.push([what, mid, longest, doneMs]);
  const verdict = (ok) => (ok ? 'met' : 'NOT met');
  console.log(`  ${what.padEnd(52)} ${fmt(mid).padStart(9)}  ${verdict(mid !== null && mid <= ECHO_MS)}`
    + `   (most ${fmt(longest)}: ${verdict(longest !== null && longest <= KEY_MAX_MS)}; ${echoes.length} keys;`
    + ` its last line after ${fmt(doneMs)}: ${verdict(doneMs !== null && doneMs <= DONE_MS)})`);
}
const bursted = [];

/** Each burst printed once in pane 1 of a window of its own, ROUNDS windows a burst. */
async function panesBursts() {
  const quiet = [];
  await withPanes(async ({ session: s }) => {
    for (let k = 0; k < 2 * ROUNDS + 1; k++) quiet.push(await paneEcho(s));
  });
  console.log(`  pane 2's echo in a new window with nothing in pane 1, median of ${quiet.length}: ${fmt(median(quiet))} (most ${fmt(most(quiet))})`);
  for (const name of Object.keys(bursts)) {
    const echoes = [];
    const done = [];
    for (let round = 0; round < ROUNDS; round++) {
      await withPanes(async ({ session: s }) => {
        const key = `one-${++n}`;
        await watch(s, pane('slot-1'), key, `${key}-42`);
        const t0 = Date.now();
        await typeInto(s, 'slot-1', `cat ${name}; echo ${key}-$((6*7))${ENTER}`);
        echoes.push(...(await echoesUntil(() => paneEcho(s), () => s.execute('return window.__drawn?.[arguments[0]] !== undefined', [key]))));
        const at = await drawnAt(s, key);
        done.push(at === null ? null : at - t0);
      });
    }
    reportBurst(`new panes, pane 1 prints ${name}`, echoes, most(done));
  }
}

async function cards() {
  await withCards(async ({ s, cardEcho, printed, rowsText }) => {
    const quiet = [];
    for (let k = 0; k < 2 * ROUNDS; k++) quiet.push(await cardEcho());
    console.log(`  Builder 2's echo with Builder 1 quiet, median of ${quiet.length}: ${fmt(median(quiet))}`);
    let stuck = false;
    for (const name of ['marks-10000', 'rep-5000', 'palette-4000', 'colour-sets-100k', 'colour-resets-100k', 'bells-4m']) {
      if (!files[name]) continue;
      const echoes = [];
      for (let round = 0; round < ROUNDS && !stuck; round++) {
        const mark = printed(name);
        echoes.push(await cardEcho());
        stuck = !(await waitFor(async () => (await rowsText('Builder 1')).includes(mark), { what: `Builder 1 done with ${name}`, timeout: CAP_MS })
          .then(() => true, () => false));
        if (!stuck) await sleep(500);
      }
      // A print not done within the cap counts as an echo past it; the cards are left there.
      if (stuck) echoes.push(null);
      report(`cards live, Builder 1 prints ${name}`, median(echoes), `   (most ${fmt(most(echoes))}${stuck ? `; Builder 1 not done within ${fmt(null)}` : ''})`, most(echoes));
      if (stuck) return;
    }
    // Written again: the page loads again and the cards show the kept output.
    const last = `got${n}x`;
    const t0 = Date.now();
    await s.request('POST', '/refresh', {});
    await waitFor(() => s.execute('return !!document.querySelector(arguments[0] + " .xterm-rows")', [card('Builder 2')]), { what: 'the cards again', timeout: CAP_MS });
    await watch(s, card('Builder 2'), 'kept', last);
    const kept = await drawnAt(s, 'kept');
    console.log(`  cards written again: Builder 2's kept echo drawn ${fmt(kept === null ? null : kept - t0)} after the reload`);
    const again = [];
    for (let k = 0; k < ROUNDS; k++) again.push(await cardEcho());
    report('cards written again, a key to Builder 2', median(again), `   (most ${fmt(most(again))})`, most(again));
  });
}

/** Each burst printed once as the first output of Builder 1's card, in a swarm launched for it: ROUNDS swarms a burst. */
async function cardsBursts() {
  const quiet = [];
  await withCards(async ({ cardEcho }) => {
    for (let k = 0; k < 2 * ROUNDS + 1; k++) quiet.push(await cardEcho());
  });
  console.log(`  Builder 2's echo in a new swarm with Builder 1 quiet, median of ${quiet.length}: ${fmt(median(quiet))} (most ${fmt(most(quiet))})`);
  for (const name of Object.keys(bursts)) {
    const echoes = [];
    const done = [];
    for (let round = 0; round < ROUNDS; round++) {
      await withCards(async ({ cardEcho, printed, rowsText }) => {
        const t0 = Date.now();
        const mark = printed(name);
        let at = null;
        const finished = async () => {
          if (at === null && (await rowsText('Builder 1')).includes(mark)) at = Date.now();
          return at !== null;
        };
        echoes.push(...(await echoesUntil(cardEcho, finished)));
        await waitFor(finished, { what: `Builder 1 done with ${name}`, timeout: CAP_MS }).catch(() => {});
        done.push(at === null ? null : at - t0);
      });
    }
    reportBurst(`new cards, Builder 1 prints ${name}`, echoes, most(done));
  }
}

const card = (label) => `[data-testid="swarm-agent-card"][data-label="${label}"]`;

/**
 * Runs `part` in a window of its own with a swarm of two fake agents launched and running: Builder 1
 * prints a file of the folder when `printed(name)` is called (which answers the line it ends with),
 * Builder 2 echoes the keys it is sent (`cardEcho()` answers one key's echo time).
 */
async function withCards(part) {
  const logs = join(root, 'logs');
  mkdirSync(logs, { recursive: true });
  writeFileSync(join(fakeBin, 'claude'), `#!/usr/bin/env node
const fs = require('fs');
const name = process.env.SWARM_AGENT_NAME;
fs.appendFileSync(${JSON.stringify(logs)} + '/' + name.replace(/ /g, '_'), 'started\\n');
process.stdin.setRawMode(true);
if (name === 'Builder 1') {
  process.stdout.write('printing\\r\\n');
  let printed = 0;
  const wait = () => {
    for (const f of fs.readdirSync(${JSON.stringify(flags)})) {
      fs.unlinkSync(${JSON.stringify(flags)} + '/' + f);
      process.stdout.write(fs.readFileSync(${JSON.stringify(folder)} + '/' + f, 'utf8') + 'printed-' + (++printed) + '.\\r\\n');
    }
    setTimeout(wait, 20);
  };
  wait();
} else {
  process.stdin.on('data', (b) => process.stdout.write(b.toString().replace(/\\r/g, '\\r\\n')));
  process.stdout.write('ready\\r\\n');
}
`);
  chmodSync(join(fakeBin, 'claude'), 0o755);
  const swarm = {
    id: 'swarm-00000000-0000-4000-8000-0000000b0b0b',
    config: {
      name: 'Bounds', directory: folder, mission: 'Print', skills: [], contextFiles: [],
      agents: [1, 2].map((k) => ({ id: `b${k}`, role: 'builder', label: `Builder ${k}`, cliType: 'claude', status: 'idle' })),
    },
    status: 'configuring', wizardStep: 'launch', tasks: [], createdAt: 1, startedAt: null, completedAt: null,
  };
  const WS = 'ws-bounds-cards';
  const stored = {
    'workspace-command-grid-workspaces': { state: { workspaces: [{ id: WS, name: 'cards', workingDirectory: folder, createdAt: 1, lastUsed: 1, slots: [] }], activeWorkspaceId: WS }, version: 0 },
    'quorvelle-product-sessions': { state: { sessions: [{ id: 'cards-session', workspaceId: WS, product: 'quorswarm', name: 'Cards', snapshot: {} }], active: { quorswarm: 'cards-session' } }, version: 0 },
    'quorvelle-swarm': { state: { swarm, swarmHistory: [], swarmSessionId: null, swarmPath: null }, version: 2 },
  };
  const app = await startApp(binary, { env: { ...fileSecretStore(root), PATH: `${fakeBin}:${process.env.PATH}` } });
  const s = app.session;
  const rowsText = (label) => s.execute(`return document.querySelector(arguments[0] + ' .xterm-rows')?.textContent ?? ''`, [card(label)]);
  const sendKey = async (text) => {
    const found = await s.request('POST', '/element', { using: 'css selector', value: `${card('Builder 2')} textarea.xterm-helper-textarea` });
    await s.request('POST', `/element/${Object.values(found)[0]}/value`, { text });
  };
  const cardEcho = async () => {
    const key = `got${++n}x`;
    await watch(s, card('Builder 2'), key, key);
    const t0 = Date.now();
    await sendKey(key);
    const at = await drawnAt(s, key);
    return at === null ? null : at - t0;
  };
  try {
    await waitFor(() => s.execute('return !!document.querySelector(\'button[aria-label="Notifications"]\')'), { what: 'the frame' });
    await openSwarmOver(s, { folder, stored, rect: { width: 1400, height: 900 } });
    const launch = Object.values(await waitFor(() => s.request('POST', '/element', { using: 'xpath', value: "//button[normalize-space(.)='Launch swarm']" }),
      { what: 'the launch step', timeout: 60000 }))[0];
    await s.request('POST', `/element/${launch}/click`, {});
    await waitFor(async () => (await rowsText('Builder 2')).includes('ready') && (await rowsText('Builder 1')).includes('printing'),
      { what: 'both agents running', timeout: 120000 });
    let count = 0;
    const printed = (name) => {
      writeFileSync(join(flags, name), '');
      return `printed-${++count}.`;
    };
    await part({ s, cardEcho, printed, rowsText });
  } finally {
    await stopApp(app);
  }
}

console.log(`output bounds: the quiet terminal's echo while another takes costly output (each echo is judged below)`);
if (only('marks')) await withPanes(marks);
if (only('streams')) for (const [name, command] of streams) await withPanes(stream(name, command));
if (only('cards')) await cards();
if (only('bursts')) {
  await panesBursts();
  await cardsBursts();
}
const missed = results.filter(([, ms]) => ms === null || ms > ECHO_MS);
console.log(`  every echo within ${ECHO_MS} ms: ${missed.length ? `NOT met (${missed.length} of ${results.length})` : 'met'}`);
const slow = results.filter(([, , longest]) => longest === null || longest > KEY_MAX_MS);
console.log(`  every key's echo within ${KEY_MAX_MS / 1000} s, in every round: ${slow.length ? `NOT met (${slow.map(([what]) => what).join('; ')})` : 'met'}`);
const late = lastLines.filter(([, ms]) => ms === null || ms > DONE_MS);
if (lastLines.length) console.log(`  pane 1's last line within ${DONE_MS / 1000} s of each print: ${late.length ? `NOT met (${late.map(([name, ms]) => `${name} ${fmt(ms)}`).join(', ')})` : 'met'}`);
if (bursted.length) {
  const slow = bursted.filter(([, , longest]) => longest === null || longest > KEY_MAX_MS);
  const late = bursted.filter(([, , , doneMs]) => doneMs === null || doneMs > DONE_MS);
  console.log(`  bursts into new terminals, every key within ${KEY_MAX_MS} ms: ${slow.length ? `NOT met (${slow.length} of ${bursted.length})` : 'met'}`);
  console.log(`  bursts into new terminals, each last line within ${DONE_MS / 1000} s: ${late.length ? `NOT met (${late.length} of ${bursted.length})` : 'met'}`);
}
if (existsSync(root)) console.log(`  (scratch files in ${root})`);
