// A page that loads again while the launch is still starting agents. The
// launch runs in the page: here it is held at its fourth agent (the page's
// own spawn call for it is kept from the back end), after Coordinator 1 and
// Builder 1 started and Reviewer 1 failed, its CLI not being installed. Then
// the page loads again. Every card must end as after a launch that ran to its
// end: the agents started before the reload and those the launch had not
// reached show their output, Reviewer 1 says why it did not start, and the
// swarm runs.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { stopApp } from './terminal.mjs';
import { launchFromWizard, swarmSessionState } from './swarm-page.mjs';
import { frameShown, freePort, scratchDir, startWithFileSecrets, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const artifacts = join(dirname(binary), 'e2e-artifacts');
const root = realpathSync(scratchDir('qv-e2e-swarm-reload-launch-'));
const project = join(root, 'project');
const fakeBin = join(root, 'bin');
mkdirSync(project);
mkdirSync(fakeBin);

// Each agent prints one line and waits for input. `codex` is not installed.
writeFileSync(join(fakeBin, 'claude'), `#!/usr/bin/env node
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

const card = (label) => `[data-testid="swarm-agent-card"][data-label="${label}"]`;
/** What each card shows: its terminal's text, the sentences it shows instead, and its state. */
const cards = (session) => session.execute(
  `const out = {};
   for (const el of document.querySelectorAll('[data-testid="swarm-agent-card"]')) {
     const rows = el.querySelector('.xterm-rows');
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
    ({ app, missing } = await startWithFileSecrets(binary, root, { settings: { 'mcp.port': await freePort() } }));
    if (missing) return;
    const s = app.session;
    await frameShown(s, 'the frame');
    await s.request('POST', '/window/rect', { width: 1600, height: 1000 });
    await s.invoke('dialog_register_directory', { dirPath: project });
    await s.execute(
      `for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, JSON.stringify(v));
       location.hash = '#/quorswarm';`,
      [seed(project)],
    );
    await s.request('POST', '/refresh', {});
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log());
    if (app) await stopApp(app);
  });

  it('shows every agent the launch started or could not start, and starts those it had not reached', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    await waitFor(() => s.execute(`return !!document.querySelector('textarea.qv-swarm-mission')`), { what: 'the mission step' });
    // The page's spawn calls from the fourth on never reach the back end: the launch waits there.
    await s.execute(
      `const swarm = window.desktopAPI.swarm;
       const spawn = swarm.spawnAgent;
       window.__qvSpawns = [];
       swarm.spawnAgent = (options) => {
         window.__qvSpawns.push(options.label);
         return window.__qvSpawns.length < arguments[0] ? spawn(options) : new Promise(() => {});
       };`, [HELD_AT]);
    await launchFromWizard(s, { mission: 'Print and wait', total: ROSTER.length, name: 'Six' });
    await waitFor(async () => (await s.execute('return window.__qvSpawns.length')) >= HELD_AT,
      { what: 'the launch held at its fourth agent', timeout: 60000 });
    await s.request('POST', '/refresh', {});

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
    // Each agent was started once: Coordinator 1 and Builder 1 by the launch before the reload,
    const agents = (await record()).config.agents;
    assert.deepEqual(agents.map((a) => [a.label, a.terminalId !== undefined]),
      ROSTER.map(([, , label, cli]) => [label, cli === 'claude']));
    // and none twice (an agent started again would have printed its line twice into the same copy).
    shown = await cards(s);
    for (const label of STARTED) assert.equal(shown[label].terminal.split(`work of ${label}`).length - 1, 1, JSON.stringify(shown[label]));
  });
});
