// A swarm of twelve in the real window, stopped, then seen again after the
// program closed and started again on the same home. Each agent is a fake
// `claude` that prints one line; the two scouts then end by themselves, the
// others wait for input until the Stop ends them. After the Stop every agent
// the Stop ended shows the same exit line. After the restart the back end
// keeps no swarm and no output: each card says that its agent's earlier
// output is no longer kept, and none says the agent printed nothing.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { stopApp } from './terminal.mjs';
import { click, launchFromWizard, swarmSessionState } from './swarm-page.mjs';
import { frameShown, freePort, scratchDir, startWithFileSecrets, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const artifacts = join(dirname(binary), 'e2e-artifacts');
const root = realpathSync(scratchDir('qv-e2e-swarm-restart-'));
const project = join(root, 'project');
const fakeBin = join(root, 'bin');
mkdirSync(project);
mkdirSync(fakeBin);

writeFileSync(join(fakeBin, 'claude'), `#!/usr/bin/env node
const name = process.env.SWARM_AGENT_NAME;
process.stdout.write('work of ' + name + '\\r\\n');
if (name.startsWith('Scout')) process.exit(0);
process.stdin.setRawMode(true);
process.stdin.on('data', () => {});
`);
chmodSync(join(fakeBin, 'claude'), 0o755);
process.env.PATH = `${fakeBin}:${process.env.PATH}`;

const WS = 'workspace-swarm-restart-e2e';
const SESSION = 'session-swarm-restart-e2e';
const ROSTER = [
  ...[1, 2].map((n) => [`c${n}`, 'coordinator', `Coordinator ${n}`]),
  ...[1, 2, 3, 4, 5, 6].map((n) => [`b${n}`, 'builder', `Builder ${n}`]),
  ...[1, 2].map((n) => [`s${n}`, 'scout', `Scout ${n}`]),
  ...[1, 2].map((n) => [`r${n}`, 'reviewer', `Reviewer ${n}`]),
];
const LABELS = ROSTER.map(([, , label]) => label);
const STOPPED = LABELS.filter((l) => !l.startsWith('Scout'));
const OWN_END = LABELS.filter((l) => l.startsWith('Scout'));
const NO_OUTPUT = 'No output from this agent.';
const NOT_KEPT = "This agent's earlier output is no longer kept.";
const RECOVER_TEXT = 'This terminal session is no longer available.';

function seed(folder) {
  const swarm = {
    id: 'swarm-00000000-0000-4000-8000-000000000012',
    config: {
      name: '', directory: folder, mission: '',
      agents: ROSTER.map(([id, role, label]) => ({ id, role, label, cliType: 'claude', status: 'idle' })),
      skills: [], contextFiles: [],
    },
    status: 'configuring', wizardStep: 'mission', tasks: [], createdAt: 1, startedAt: null, completedAt: null,
  };
  return swarmSessionState({ ws: WS, session: SESSION, folder, swarm });
}

const card = (label) => `[data-testid="swarm-agent-card"][data-label="${label}"]`;
/**
 * The card's terminal rows as text (trimmed), or null when it shows no terminal. The card is
 * scrolled into view first: a terminal out of view draws once it comes into view.
 */
const cardRows = (session, label) => session.execute(
  `document.querySelector(arguments[0]).scrollIntoView({ block: 'nearest' });
   const rows = document.querySelector(arguments[0] + ' .xterm-rows');
   return rows ? Array.from(rows.children, (r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()) : null;`,
  [card(label)],
);
/** The sentences a card shows in place of a terminal. */
const cardText = (session, label) => session.execute(
  `return Array.from(document.querySelectorAll(arguments[0] + ' .qv-swarm-card__body p'), (p) => p.textContent).join(' | ');`,
  [card(label)]);
const exitLines = (rows) => (rows ?? []).filter((r) => r.startsWith('[Process exited with code'));

async function screenshot(session, name) {
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), Buffer.from(await session.screenshot(), 'base64'));
}

describe('swarm cards across a stop and a restart', () => {
  let app;
  let missing = null;
  let home;

  before(async () => {
    ({ app, missing } = await startWithFileSecrets(binary, root, { settings: { 'mcp.port': await freePort() } }));
    if (missing) return;
    home = app.home;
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
    await launchFromWizard(s, { mission: 'Print and wait', total: ROSTER.length, name: 'Twelve' });
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log());
    if (app) await stopApp(app);
  });

  it('after Stop, every agent the Stop ended shows the same exit line', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    for (const label of LABELS) {
      await waitFor(async () => ((await cardRows(s, label)) ?? []).some((r) => r.includes(`work of ${label}`)),
        { what: `the output of ${label}`, timeout: 60000 }).catch(async (e) => {
        await screenshot(s, 'swarm-restart-before-stop.png');
        throw new Error(`${e.message}: ${JSON.stringify(await cardRows(s, label))}`);
      });
    }
    for (const label of OWN_END) {
      await waitFor(async () => exitLines(await cardRows(s, label)).length > 0, { what: `the end of ${label}` });
    }
    await click(s, "//button[@aria-label='Stop swarm execution']");
    await waitFor(() => s.execute(`return document.body.textContent.includes(arguments[0])`, [RECOVER_TEXT]),
      { what: 'the stopped swarm' });
    const shown = {};
    await waitFor(async () => {
      for (const label of STOPPED) shown[label] = exitLines(await cardRows(s, label));
      return STOPPED.every((label) => shown[label].length > 0);
    }, { what: 'an exit line on every stopped card', timeout: 20000 }).catch(async (e) => {
      await screenshot(s, 'swarm-restart-after-stop.png');
      throw new Error(`${e.message}: ${JSON.stringify(shown)}`);
    });
    await screenshot(s, 'swarm-restart-after-stop.png');
    assert.deepEqual(new Set(STOPPED.map((label) => JSON.stringify(shown[label]))).size, 1, JSON.stringify(shown));
    assert.deepEqual(exitLines(await cardRows(s, OWN_END[0])), ['[Process exited with code 0]']);
  });

  it("after a restart, each card says its agent's earlier output is no longer kept, never that it printed nothing", async (t) => {
    if (missing) return t.skip(missing);
    await stopApp(app);
    ({ app, missing } = await startWithFileSecrets(binary, root, { home }));
    const s = app.session;
    await frameShown(s, 'the frame after the restart');
    await s.request('POST', '/window/rect', { width: 1600, height: 1000 });
    await s.execute(`location.hash = '#/quorswarm';`);
    await waitFor(() => s.execute(`return document.body.textContent.includes(arguments[0])`, [RECOVER_TEXT]),
      { what: 'the ended swarm after the restart' });
    const said = {};
    await waitFor(async () => {
      for (const label of LABELS) said[label] = await cardText(s, label);
      return LABELS.every((label) => said[label] === NOT_KEPT);
    }, { what: 'the sentence on every card', timeout: 10000 }).catch(async (e) => {
      await screenshot(s, 'swarm-restart-after-restart.png');
      throw new Error(`${e.message}: ${JSON.stringify(said)}`);
    });
    await screenshot(s, 'swarm-restart-after-restart.png');
    assert.equal(await s.execute(`return document.body.innerText.includes(arguments[0])`, [NO_OUTPUT]), false);
  });
});
