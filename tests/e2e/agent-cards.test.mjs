// The agent cards of a running swarm of six in the real window: the cards show
// while later agents are still being started. Each agent is a fake
// `claude` that puts its terminal in raw mode, logs every byte it receives
// and every size its terminal takes, prints its size with a line as wide as
// its terminal, and asks for the cursor position once. Its terminal has its
// card's size, and the card mounting again (Chat and back, Overview and back,
// maximise and restore) answers no query a second time. After the page loads
// again, each card shows its agent's earlier output, kept by the back end,
// also once the swarm was stopped.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { decodePng } from './png.mjs';
import { stopApp } from './terminal.mjs';
import { click, launchFromWizard, openSwarmOver, swarmSessionState } from './swarm-page.mjs';
import { frameShown, scratchDir, startWithFileSecrets, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const artifacts = join(dirname(binary), 'e2e-artifacts');
const root = realpathSync(scratchDir('qv-e2e-agent-cards-'));
const project = join(root, 'project');
const fakeBin = join(root, 'bin');
const logs = join(root, 'logs');
mkdirSync(project);
mkdirSync(fakeBin);
mkdirSync(logs);

writeFileSync(join(fakeBin, 'claude'), `#!/usr/bin/env node
const fs = require('fs');
const log = ${JSON.stringify(logs)} + '/' + process.env.SWARM_AGENT_NAME.replace(/ /g, '_') + '.log';
const note = (line) => fs.appendFileSync(log, line + '\\n');
process.stdin.setRawMode(true);
process.stdin.on('data', (b) => note('in ' + JSON.stringify(b.toString('latin1'))));
const size = () => {
  const { rows, columns } = process.stdout;
  note('size ' + rows + ' ' + columns);
  process.stdout.write('size ' + rows + ' ' + columns + '\\r\\n' + 'X'.repeat(columns) + '\\r\\n');
};
process.stdout.on('resize', size);
size();
process.stdout.write('\\x1b[6n');
note('asked');
`);
chmodSync(join(fakeBin, 'claude'), 0o755);
process.env.PATH = `${fakeBin}:${process.env.PATH}`;

const WS = 'workspace-agent-cards-e2e';
const SESSION = 'session-agent-cards-e2e';
// Enough agents that the cards show while later agents are still being started.
const ROSTER = [
  ['c1', 'coordinator', 'Coordinator 1'],
  ...[1, 2, 3, 4, 5].map((n) => [`b${n}`, 'builder', `Builder ${n}`]),
];
const LABELS = ROSTER.map(([, , label]) => label);
const agent = (id, role, label) => ({ id, role, label, cliType: 'claude', status: 'idle' });

function seed(folder) {
  const swarm = {
    id: 'swarm-00000000-0000-4000-8000-000000000002',
    config: {
      name: '', directory: folder, mission: '',
      agents: ROSTER.map(([id, role, label]) => agent(id, role, label)),
      skills: [], contextFiles: [],
    },
    status: 'configuring', wizardStep: 'mission', tasks: [], createdAt: 1, startedAt: null, completedAt: null,
  };
  return swarmSessionState({ ws: WS, session: SESSION, folder, swarm });
}
const card = (label) => `[data-testid="swarm-agent-card"][data-label="${label}"]`;
const NO_OUTPUT = 'No output from this agent.';
const RECOVER_TEXT = 'This terminal session is no longer available.';

const logOf = (label) => {
  const file = join(logs, `${label.replace(/ /g, '_')}.log`);
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter((l) => l !== '') : [];
};
/** Everything the agent received, as one text. */
const received = (label) => logOf(label).filter((l) => l.startsWith('in ')).map((l) => JSON.parse(l.slice(3))).join('');
/** Answers to a cursor-position query among the bytes received. */
const positionReports = (label) => received(label).match(/\x1b\[\d+;\d+R/g) ?? [];

/** The card's terminal rows as text. */
const cardRows = (session, label) => session.execute(
  `const rows = document.querySelector(arguments[0] + ' .xterm-rows');
   return rows ? Array.from(rows.children, (r) => r.textContent.replace(/\\u00a0/g, ' ')) : [];`,
  [card(label)],
);

/**
 * Waits until the agent's terminal has its card's size: the last size the
 * agent saw has the card's number of rows, and the line it printed as wide
 * as its terminal fills exactly one row of the card.
 */
async function sizedToCard(session, label) {
  let seen = '';
  await waitFor(async () => {
    const sizes = logOf(label).filter((l) => l.startsWith('size '));
    if (sizes.length === 0) return false;
    const [rows, cols] = sizes.at(-1).split(' ').slice(1).map(Number);
    const shown = await cardRows(session, label);
    seen = `agent ${rows}x${cols}, card ${shown.length} rows`;
    return rows === shown.length && shown.some((r) => r.trimEnd() === 'X'.repeat(cols));
  }, { what: `the terminal of ${label} at its card's size`, timeout: 30000 }).catch((e) => {
    throw new Error(`${e.message} (${seen})`);
  });
}

describe('agent cards', () => {
  let app;
  let missing = null;

  before(async () => {
    ({ app, missing } = await startWithFileSecrets(binary, root));
    if (missing) return;
    await frameShown(app.session, 'the frame');
    await openSwarmOver(app.session, { folder: project, stored: seed(project), rect: { width: 1400, height: 900 } });
    const s = app.session;
    await launchFromWizard(s, { mission: 'Show your terminals', total: ROSTER.length, name: 'Cards' });
    await waitFor(() => LABELS.every((label) => logOf(label).includes('asked')), { what: 'every agent running', timeout: 60000 });
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log());
    if (app) await stopApp(app);
  });

  it("gives each agent's terminal its card's size", async (t) => {
    if (missing) return t.skip(missing);
    for (const label of LABELS) await sizedToCard(app.session, label);
  });

  it('answers a query once, however often the card mounts again', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    await waitFor(() => positionReports('Builder 1').length >= 1, { what: 'the live answer' });
    const showsCard = () => s.execute(`return !!document.querySelector(arguments[0] + ' .xterm-rows')`, [card('Builder 1')]);
    for (const view of ['Chat', 'Terminals', 'Overview', 'Terminals']) {
      await click(s, `//button[starts-with(normalize-space(.),'${view}')]`);
      if (view === 'Terminals') await waitFor(showsCard, { what: 'the cards again' });
    }
    await click(s, "//button[@aria-label='Maximize Coordinator 1']");
    await waitFor(async () => !(await showsCard()), { what: 'the other card hidden' });
    await click(s, "//button[@aria-label='Restore Coordinator 1']");
    await waitFor(showsCard, { what: 'the card back' });
    // Once the card has shown its earlier output again, a typed line still arrives.
    await waitFor(async () => (await cardRows(s, 'Builder 1')).some((r) => r.startsWith('size ')), { what: 'the earlier output shown' });
    const found = await s.request('POST', '/element', { using: 'css selector', value: `${card('Builder 1')} textarea.xterm-helper-textarea` });
    await s.request('POST', `/element/${Object.values(found)[0]}/value`, { text: 'typed-by-user' });
    await waitFor(() => received('Builder 1').includes('typed-by-user'), { what: 'the typed text at the agent' });
    assert.deepEqual(positionReports('Builder 1').length, 1, `answers received: ${JSON.stringify(received('Builder 1'))}`);
    await sizedToCard(s, 'Builder 1');
  });

  it("paints the theme's terminal background up to the card edges in a light theme", async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    const background = '#f6f6f9';
    await s.execute(`localStorage.setItem('workspace-command-grid-settings', JSON.stringify({ state: { theme: { id: 'quorvelle-light' },
      darkThemeId: 'quorvelle-dark', lightThemeId: 'quorvelle-light' }, version: 0 }));`);
    await s.request('POST', '/refresh', {});
    await waitFor(() => s.execute(`return !!document.querySelector(arguments[0] + ' .xterm-rows')`, [card('Builder 1')]),
      { what: 'the cards after the reload' });
    await waitFor(async () => (await s.execute('return document.documentElement.dataset.themeId')) === 'quorvelle-light', { what: 'the light theme' });
    await s.execute('document.activeElement && document.activeElement.blur()');
    const rect = await s.execute(`const r = document.querySelector(arguments[0] + ' .qv-swarm-terminal').getBoundingClientRect();
      return { left: Math.ceil(r.left), top: Math.ceil(r.top), right: Math.floor(r.right) - 1, bottom: Math.floor(r.bottom) - 1 };`,
    [card('Builder 1')]);
    const png = Buffer.from(await s.screenshot(), 'base64');
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'agent-cards-quorvelle-light.png'), png);
    const image = decodePng(png);
    const wrong = [];
    // The card's rounded corners aside.
    for (let x = rect.left + 8; x <= rect.right - 8; x++) {
      for (const y of [rect.bottom, rect.bottom - 1]) if (image.at(x, y) !== background) wrong.push([x, y, image.at(x, y)]);
    }
    for (let y = rect.top; y <= rect.bottom - 8; y++) {
      for (const x of [rect.right, rect.right - 1]) if (image.at(x, y) !== background) wrong.push([x, y, image.at(x, y)]);
    }
    assert.deepEqual(wrong.slice(0, 5), [], `${wrong.length} edge pixels differ from ${background}`);
  });

  it("shows each agent's earlier output after the page loads again, answering none of its queries", async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    const answered = Object.fromEntries(LABELS.map((label) => [label, positionReports(label).length]));
    await s.request('POST', '/refresh', {});
    // Each agent printed its size and a full row, then asked for the cursor position, before the reload.
    for (const label of LABELS) {
      await waitFor(async () => {
        const rows = await cardRows(s, label);
        return rows.some((r) => r.startsWith('size ')) && rows.some((r) => /^X{20,}$/.test(r.trimEnd()));
      }, { what: `the earlier output of ${label} on its card`, timeout: 30000 });
    }
    // Typing still reaches the agent, and no answer of the emulator to the query written again does.
    const found = await s.request('POST', '/element', { using: 'css selector', value: `${card('Builder 2')} textarea.xterm-helper-textarea` });
    await s.request('POST', `/element/${Object.values(found)[0]}/value`, { text: 'after-reload' });
    await waitFor(() => received('Builder 2').includes('after-reload'), { what: 'the typed text at the agent' });
    for (const label of LABELS) {
      assert.equal(positionReports(label).length, answered[label], `${label} received ${JSON.stringify(received(label))}`);
    }
    // Stopped, the cards keep everything they showed, the output from before the reload included.
    await click(s, "//button[@aria-label='Stop swarm execution']");
    await waitFor(() => s.execute(`return document.body.textContent.includes('Ended')`), { what: 'the swarm ended' });
    for (const label of LABELS) {
      await waitFor(async () => (await cardRows(s, label)).some((r) => r.startsWith('size ')),
        { what: `the output of ${label} after the stop` });
    }
  });

  it("shows a stopped swarm's output on its cards after the page loads again", async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    if (!(await s.execute(`return document.body.textContent.includes('Ended')`))) {
      await click(s, "//button[@aria-label='Stop swarm execution']");
      await waitFor(() => s.execute(`return document.body.textContent.includes('Ended')`), { what: 'the swarm ended' });
    }
    await s.request('POST', '/refresh', {});
    await waitFor(() => s.execute(`return document.body.textContent.includes(arguments[0])`, [RECOVER_TEXT]),
      { what: 'the stopped swarm after the reload' });
    for (const label of LABELS) {
      await waitFor(async () => {
        const rows = await cardRows(s, label);
        return rows.some((r) => r.startsWith('size ')) && rows.some((r) => /^X{20,}$/.test(r.trimEnd()));
      }, { what: `the output of ${label} after the stop and the reload`, timeout: 30000 });
    }
    const blank = await s.execute(
      `return Array.from(document.querySelectorAll('[data-testid="swarm-agent-card"]'), (c) => c.textContent)
         .filter((t) => t.includes(arguments[0]))`, [NO_OUTPUT]);
    assert.deepEqual(blank, []);
  });
});
