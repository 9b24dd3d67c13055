// A page that loads again while the launch is still starting agents. The
// launch runs in the page: here it comes to its fourth agent after
// Coordinator 1 and Builder 1 started and Reviewer 1 failed, its CLI not
// being installed, and the back end's start of that fourth agent is held
// (it reads ~/.npmrc, a FIFO meanwhile, when it looks up the agents' PATH).
// Then the page loads again, and carries the launch on: it asks for the
// fourth agent again while its first start is still under way. Every card
// must end as after a launch that ran to its end: the agents started before
// the reload and those the launch had not reached show their output,
// Reviewer 1 says why it did not start, the swarm runs, and no agent was
// started twice.
//
// Then a second swarm whose agents end while the page is away: its page
// loads again with the record it kept before two builders ended (one with
// code 0, one with 3), while its launch still had agents to start, three of
// which print nothing. After the reload, and after another, each card says
// what the back end knows: the ended builders read Done and Error, every
// running agent is at work (none left Waiting), and the header's live count
// is the number of agents the swarm's status says run.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  chmodSync, closeSync, constants, existsSync, linkSync, mkdirSync, openSync, readFileSync, realpathSync, renameSync,
  writeFileSync,
} from 'node:fs';
import { dirname, join } from 'node:path';
import { stopApp } from './terminal.mjs';
import { launchFromWizard, openSwarmOver, showStoredSwarm, swarmSessionState } from './swarm-page.mjs';
import { frameShown, freePort, scratchDir, startWithFileSecrets, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const artifacts = join(dirname(binary), 'e2e-artifacts');
const root = realpathSync(scratchDir('qv-e2e-swarm-reload-launch-'));
const project = join(root, 'project');
const fakeBin = join(root, 'bin');
const home = join(root, 'home');
mkdirSync(project);
mkdirSync(fakeBin);
mkdirSync(home);
// One line per start of an agent's CLI, its label.
const starts = join(root, 'starts');

// Each agent notes its start, prints one line and waits for input. `codex` is not installed.
writeFileSync(join(fakeBin, 'claude'), `#!/usr/bin/env node
require('fs').appendFileSync(${JSON.stringify(starts)}, process.env.SWARM_AGENT_NAME + '\\n');
process.stdout.write('work of ' + process.env.SWARM_AGENT_NAME + '\\r\\n');
process.stdin.setRawMode(true);
process.stdin.on('data', () => {});
`);
chmodSync(join(fakeBin, 'claude'), 0o755);
process.env.PATH = `${fakeBin}:${process.env.PATH}`;

const WS = 'workspace-swarm-reload-launch-e2e';
const SESSION = 'session-swarm-reload-launch-e2e';
// In launch order; the launch is held once it comes to the fourth.
const ROSTER = [
  ['c1', 'coordinator', 'Coordinator 1', 'claude'],
  ['r1', 'reviewer', 'Reviewer 1', 'codex'],
  ['b1', 'builder', 'Builder 1', 'claude'],
  ['b2', 'builder', 'Builder 2', 'claude'],
  ['b3', 'builder', 'Builder 3', 'claude'],
  ['s1', 'scout', 'Scout 1', 'claude'],
];
const HELD_AT = 4;
const HELD = ROSTER[HELD_AT - 1][2];
const STARTED = ROSTER.filter(([, , , cli]) => cli === 'claude').map(([, , label]) => label);
const NOT_STARTED = 'Reviewer 1';

function seed(folder) {
  const swarm = {
    id: 'swarm-00000000-0000-4000-8000-000000000006',
    config: {
      name: '', directory: folder, mission: '',
      agents: ROSTER.map(([id, role, label, cliType]) => ({ id, role, label, cliType, status: 'idle' })),
      skills: [], contextFiles: [],
    },
    status: 'configuring', wizardStep: 'mission', tasks: [], createdAt: 1, startedAt: null, completedAt: null,
  };
  return swarmSessionState({ ws: WS, session: SESSION, folder, swarm });
}

// Every agent start in the back end reads ~/.npmrc (the npm prefix's bin
// folder is on the agents' PATH). While it is a FIFO, that read waits for a
// writer: the start is held after its checks, before its process starts.
const npmrc = join(home, '.npmrc');
const holdLink = join(root, 'npmrc-hold');
function holdAgentStarts() {
  execFileSync('mkfifo', [npmrc]);
  linkSync(npmrc, holdLink);
}
function releaseAgentStarts() {
  writeFileSync(`${npmrc}.new`, '');
  renameSync(`${npmrc}.new`, npmrc);
  // A writer that comes and goes ends the held reads, which find the file empty.
  try {
    closeSync(openSync(holdLink, constants.O_WRONLY | constants.O_NONBLOCK));
  } catch (e) {
    if (e.code !== 'ENXIO') throw e;  // no start was waiting on it
  }
}
const startsOf = (label) => (existsSync(starts) ? readFileSync(starts, 'utf8').split('\n') : []).filter((l) => l === label).length;

const card = (label) => `[data-testid="swarm-agent-card"][data-label="${label}"]`;
/** What each card shows: its terminal's text, the sentences it shows instead, and its state. */
const cards = (session) => session.execute(
  `const out = {};
   for (const el of document.querySelectorAll('[data-testid="swarm-agent-card"]')) {
     // What the user sees: an ended agent's picture of its output until its widget has drawn, then the widget's rows.
     const rows = el.querySelector('.qv-swarm-picture') ?? el.querySelector('.xterm-rows');
     out[el.dataset.label] = {
       terminal: rows ? rows.textContent.replace(/\\u00a0/g, ' ') : null,
       notice: Array.from(el.querySelectorAll('.qv-swarm-card__body p'), (p) => p.textContent).join(' | '),
       status: el.querySelector('[data-testid="swarm-agent-status"]')?.textContent ?? null,
     };
   }
   return out;`);

async function screenshot(session, name) {
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), Buffer.from(await session.screenshot(), 'base64'));
}

describe('a reload during a launch', () => {
  let app;
  let missing = null;

  before(async () => {
    // The npm prefix is read from ~/.npmrc only when the environment does not name it.
    ({ app, missing } = await startWithFileSecrets(binary, root, {
      home, env: { NPM_CONFIG_PREFIX: '', npm_config_prefix: '' }, settings: { 'mcp.port': await freePort() },
    }));
    if (missing) return;
    const s = app.session;
    await frameShown(s, 'the frame');
    await openSwarmOver(s, { folder: project, stored: seed(project), rect: { width: 1600, height: 1000 } });
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log());
    if (existsSync(holdLink)) releaseAgentStarts();
    if (app) await stopApp(app);
  });

  it('shows every agent the launch started or could not start, starts those it had not reached, and none twice', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    await waitFor(() => s.execute(`return !!document.querySelector('textarea.qv-swarm-mission')`), { what: 'the mission step' });
    // The page's spawn call for the fourth agent waits for the test, which holds agent starts first.
    await s.execute(
      `const swarm = window.desktopAPI.swarm;
       const spawn = swarm.spawnAgent;
       window.__qvSpawns = [];
       swarm.spawnAgent = (options) => {
         window.__qvSpawns.push(options.label);
         if (window.__qvSpawns.length !== arguments[0]) return spawn(options);
         return new Promise((resolve, reject) => { window.__qvPass = () => { spawn(options).then(resolve, reject); }; });
       };`, [HELD_AT]);
    await launchFromWizard(s, { mission: 'Print and wait', total: ROSTER.length, name: 'Six' });
    await waitFor(async () => (await s.execute('return window.__qvSpawns.length')) >= HELD_AT,
      { what: 'the launch at its fourth agent', timeout: 60000 });
    holdAgentStarts();
    await s.execute('window.__qvPass()');
    await s.request('POST', '/refresh', {});
    // The page loaded again asks for the fourth agent while its first start is held: the second call
    // waits for the first (before, it started a second agent that replaced the first).
    await waitFor(() => app.log().includes(`[Swarm] Agent ${HELD} is already being started`),
      { what: `the second start of ${HELD} waiting for the first`, timeout: 60000 });
    releaseAgentStarts();

    let shown = {};
    await waitFor(async () => {
      shown = await cards(s);
      return STARTED.every((label) => shown[label]?.terminal?.includes(`work of ${label}`)) &&
        shown[NOT_STARTED]?.notice.includes('codex is not installed');
    }, { what: 'every card with its agent or its error', timeout: 60000 }).catch(async (e) => {
      await screenshot(s, 'swarm-reload-launch.png');
      throw new Error(`${e.message}: ${JSON.stringify(shown)}`);
    });
    await screenshot(s, 'swarm-reload-launch.png');
    assert.equal(shown[NOT_STARTED].terminal, null);
    assert.notEqual(shown[NOT_STARTED].status, 'Waiting');
    // The launch ends as one that was not cut short: the swarm runs, the failure is named.
    const record = () => s.execute(`return JSON.parse(localStorage.getItem('quorvelle-swarm')).state.swarm`);
    await waitFor(async () => (await record()).status === 'running', { what: 'the swarm running' });
    assert.ok(await s.execute(`return document.body.textContent.includes(arguments[0])`,
      ['5 started, 1 failed. Reviewer 1: codex is not installed']));
    // Each agent was started once: those the launch reached before the reload by it (the held one too),
    const agents = (await record()).config.agents;
    assert.deepEqual(agents.map((a) => [a.label, a.terminalId !== undefined]),
      ROSTER.map(([, , label, cli]) => [label, cli === 'claude']));
    // and none twice (an agent started again would have printed its line twice into the same copy).
    shown = await cards(s);
    for (const label of STARTED) assert.equal(shown[label].terminal.split(`work of ${label}`).length - 1, 1, JSON.stringify(shown[label]));
    const spawnedLines = (label) => app.log().split(`[Swarm] Spawned agent ${label} (`).length - 1;
    assert.deepEqual(STARTED.map((label) => [label, startsOf(label), spawnedLines(label)]), STARTED.map((label) => [label, 1, 1]));
  });
});

// Agents of the second swarm run `gemini`: builders print a line, the others
// print nothing; each ends when told to, "x" with code 0, "e" with code 3.
writeFileSync(join(fakeBin, 'gemini'), `#!/usr/bin/env node
const name = process.env.SWARM_AGENT_NAME;
if (name.startsWith('Builder')) process.stdout.write('work of ' + name + '\\r\\n');
process.stdin.setRawMode(true);
process.stdin.on('data', (d) => {
  const text = String(d);
  if (text.includes('x')) process.exit(0);
  if (text.includes('e')) process.exit(3);
});
`);
chmodSync(join(fakeBin, 'gemini'), 0o755);

describe('agents that end while the page is away', () => {
  const project2 = join(root, 'project-away');
  mkdirSync(project2);
  // In launch order; the launch is cut short by the reload at the fourth.
  const AWAY_ROSTER = [
    ['c1', 'coordinator', 'Coordinator 1'],
    ['b1', 'builder', 'Builder 1'],
    ['b2', 'builder', 'Builder 2'],
    ['s1', 'scout', 'Scout 1'],
    ['r1', 'reviewer', 'Reviewer 1'],
    ['b3', 'builder', 'Builder 3'],
  ];
  // What each card must read after the reload.
  const EXPECTED = {
    'Coordinator 1': 'Planning', 'Builder 1': 'Done', 'Builder 2': 'Error',
    'Scout 1': 'Planning', 'Reviewer 1': 'Reviewing', 'Builder 3': 'Building',
  };
  let app;
  let missing = null;

  before(async () => {
    ({ app, missing } = await startWithFileSecrets(binary, root, { settings: { 'mcp.port': await freePort() } }));
    if (missing) return;
    const s = app.session;
    await frameShown(s, 'the frame');
    await s.request('POST', '/window/rect', { width: 1600, height: 1000 });
    await s.invoke('dialog_register_directory', { dirPath: project2 });
    const swarm = {
      id: 'swarm-00000000-0000-4000-8000-00000000a6a6',
      config: {
        name: '', directory: project2, mission: '',
        agents: AWAY_ROSTER.map(([id, role, label]) => ({ id, role, label, cliType: 'gemini', status: 'idle' })),
        skills: [], contextFiles: [],
      },
      status: 'configuring', wizardStep: 'mission', tasks: [], createdAt: 1, startedAt: null, completedAt: null,
    };
    await showStoredSwarm(s, swarmSessionState({ ws: `${WS}-away`, session: `${SESSION}-away`, folder: project2, swarm }));
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log());
    if (app) await stopApp(app);
  });

  it("after a reload, and another, each card's state and the header's live count are what the back end knows", async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    await waitFor(() => s.execute(`return !!document.querySelector('textarea.qv-swarm-mission')`), { what: 'the mission step' });
    // The launch comes to the fourth agent and goes no further in this page.
    await s.execute(
      `const swarm = window.desktopAPI.swarm;
       const spawn = swarm.spawnAgent;
       window.__qvSpawns = [];
       swarm.spawnAgent = (options) => {
         window.__qvSpawns.push(options.label);
         return window.__qvSpawns.length < arguments[0] ? spawn(options) : new Promise(() => {});
       };`, [HELD_AT]);
    await launchFromWizard(s, { mission: 'Print and wait', total: AWAY_ROSTER.length, name: 'Away' });
    await waitFor(async () => (await s.execute('return window.__qvSpawns.length')) >= HELD_AT,
      { what: 'the launch at its fourth agent', timeout: 60000 });
    const stored = () => s.execute(`return JSON.parse(localStorage.getItem('quorvelle-swarm')).state`);
    // The page keeps the builders at work...
    const { swarmSessionId: swarmId } = await waitFor(async () => {
      const state = await stored();
      const agents = Object.fromEntries(state.swarm.config.agents.map((a) => [a.label, a]));
      return ['Builder 1', 'Builder 2'].every((l) => agents[l].status === 'building' && agents[l].terminalId) ? state : null;
    }, { what: 'the builders at work in the kept record', timeout: 60000 });
    // ...and then keeps nothing more: what it hears from here on is lost with it, as when the page goes
    // away before the builders end.
    await s.execute(
      `const set = Storage.prototype.setItem;
       Storage.prototype.setItem = function (key, value) { if (key !== 'quorvelle-swarm') set.call(this, key, value); };`);
    await s.invoke('swarm_write_agent', { swarmId, agentId: `${swarmId}--Builder_1`, data: 'x' });
    await s.invoke('swarm_write_agent', { swarmId, agentId: `${swarmId}--Builder_2`, data: 'e' });
    await waitFor(() => app.log().includes('[Swarm] Agent Builder 1 exited with code 0') &&
      app.log().includes('[Swarm] Agent Builder 2 exited with code 3'), { what: 'the builders ended' });

    for (const round of ['after the reload', 'after the second reload']) {
      await s.request('POST', '/refresh', {});
      let seen = {};
      await waitFor(async () => {
        const shown = await cards(s);
        const running = (await s.invoke('swarm_status', { swarmId })).value?.status?.activeAgents;
        const header = await s.execute(`return document.querySelector('.qv-swarm-run__head .qv-status__label')?.textContent ?? null`);
        seen = { statuses: Object.fromEntries(Object.entries(shown).map(([l, c]) => [l, c.status])), header, running };
        return Object.entries(EXPECTED).every(([label, status]) => seen.statuses[label] === status) && header === `${running} live`;
      }, { what: `every card's state ${round}`, timeout: 60000 }).catch(async (e) => {
        await screenshot(s, 'swarm-reload-away.png');
        throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
      });
      assert.equal(seen.running, 4, JSON.stringify(seen));
    }
    // The launch the reload cut short started the agents it had not reached, each once.
    await waitFor(async () => (await stored()).swarm.status === 'running', { what: 'the swarm running' });
  });
});
