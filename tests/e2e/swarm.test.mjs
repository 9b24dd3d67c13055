// A swarm in the real window: the wizard (its folder picked with Browse)
// launches two agents in a temporary project; each agent is a fake `claude`
// (first on PATH) that reads its prompt file, mails the other agent through
// `qv-mail` and checks its own inbox. Their output shows in their cards, their
// mail in the chat; when both end they show done and the swarm is completed.
// A second run of three agents fills the card grid, shows what the operator
// sends in the chat once per message, and after Stop keeps each card's output
// with its agent stopped (a screenshot goes to <build>/e2e-artifacts); it
// leaves no agent process.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { button, click, element, openSwarmOver, swarmSessionState, type } from './swarm-page.mjs';
import { frameShown, freePort, scratchDir, startWithFileSecrets, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const artifacts = join(dirname(binary), 'e2e-artifacts');
const root = realpathSync(scratchDir('qv-e2e-swarm-'));
const project = join(root, 'project');
const fakeBin = join(root, 'bin');
mkdirSync(project);
mkdirSync(fakeBin);
// Agents wait for this file before they exit, so the test can watch them run.
const release = join(project, 'release-agents');

// The fake agent CLI: one of its arguments is the back end's one-line brief
// naming the prompt file (the MCP wiring adds its own options around it).
writeFileSync(join(fakeBin, 'claude'), `#!/usr/bin/env node
const { execFileSync } = require('child_process');
const fs = require('fs');
const brief = process.argv.slice(2).find((a) => /Read the file (.+?) and follow/.test(a));
const promptPath = /Read the file (.+?) and follow/.exec(brief)[1];
const prompt = fs.readFileSync(promptPath, 'utf8');
const me = process.env.SWARM_AGENT_NAME;
const other = /Other agents in this swarm:\\n  - "([^"]+)"/.exec(prompt)[1];
console.log('FAKE-AGENT ' + me + ' read ' + prompt.split('\\n')[0]);
execFileSync('qv-mail', ['send', '--to', other, '--body', 'hello from ' + me], { stdio: 'inherit' });
const inbox = require('path').join(require('path').dirname(promptPath), 'inbox', me);
const until = Date.now() + 60000;
while ((!fs.existsSync(inbox) || fs.readdirSync(inbox).filter((n) => n.endsWith('.json')).length === 0) && Date.now() < until) {
  execFileSync('sleep', ['0.2']);
}
console.log(execFileSync('qv-mail', ['check'], { encoding: 'utf8' }).trim().split('\\n').join(' / '));
while (!fs.existsSync(${JSON.stringify(release)})) execFileSync('sleep', ['0.2']);
console.log('FAKE-AGENT ' + me + ' done');
`);
chmodSync(join(fakeBin, 'claude'), 0o755);
process.env.PATH = `${fakeBin}:${process.env.PATH}`;

const WS = 'workspace-swarm-e2e';
const SESSION = 'session-swarm-e2e';

function agent(id, role, label) {
  return { id, role, label, cliType: 'claude', status: 'idle' };
}

/** The stored state of a workspace with a live, configuring swarm session on the mission step, its folder blank. */
function seed(folder) {
  const skills = [];
  const swarm = {
    id: 'swarm-00000000-0000-4000-8000-000000000001',
    config: {
      name: '', directory: '', mission: '',
      agents: [agent('c1', 'coordinator', 'Coordinator 1'), agent('b1', 'builder', 'Builder 1')],
      skills, contextFiles: [],
    },
    status: 'configuring', wizardStep: 'mission', tasks: [], createdAt: 1, startedAt: null, completedAt: null,
  };
  return swarmSessionState({ ws: WS, session: SESSION, folder, swarm });
}

/**
 * The visible text of an agent's card terminal without any white space: the
 * card is narrow, so lines wrap at any character.
 */
async function cardText(session, label) {
  const text = await session.execute(
    `const card = document.querySelector('[data-testid="swarm-agent-card"][data-label="' + arguments[0] + '"]');
     // What the user sees: an ended agent's picture of its output until its widget has drawn, then the widget's rows.
     const rows = card && (card.querySelector('.qv-swarm-picture') ?? card.querySelector('.xterm-rows'));
     return rows ? Array.from(rows.children, (r) => r.textContent.replace(/\\u00a0/g, ' ')).join('\\n') : '';`,
    [label],
  );
  return text.replace(/\s+/g, '');
}
const squeeze = (text) => text.replace(/\s+/g, '');
const cardStatus = (session, label) => session.execute(
  `const card = document.querySelector('[data-testid="swarm-agent-card"][data-label="' + arguments[0] + '"]');
   const chip = card && card.querySelector('[data-testid="swarm-agent-status"]');
   return chip ? chip.textContent : null;`,
  [label],
);
const savedSwarm = async (session) => JSON.parse(await session.execute(`return localStorage.getItem('quorvelle-swarm')`)).state;
/** The chat's messages as [sender, recipients, body]. */
const chatRows = (session) => session.execute(
  `return Array.from(document.querySelectorAll('[data-testid="swarm-chat-message"]'), (m) => [
     m.querySelector('strong').textContent,
     (m.querySelector('[data-testid="swarm-chat-recipients"]') || { textContent: '' }).textContent,
     m.querySelector('.qv-swarm-msg__body').textContent]);`,
);
/** Picks an option of a select by its value, as the user's choice would. */
const choose = (session, label, value) => session.execute(
  `const el = document.querySelector('select[aria-label="' + arguments[0] + '"]');
   Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, arguments[1]);
   el.dispatchEvent(new Event('change', { bubbles: true }));`,
  [label, value],
);

/** Pids of processes whose arguments mention `needle`. */
function processesWith(needle) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/cmdline`, 'utf8').includes(needle)) out.push(Number(name));
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

async function stopApp(app) {
  try {
    await app.session.invoke('window_confirm_close');
    await waitFor(() => app.exitCode() !== null, { what: 'the program to exit', timeout: 20000 });
  } catch {
    // Already gone.
  }
  await app.stop();
}

describe('swarm launch and run view', () => {
  let app;
  let missing = null;

  before(async () => {
    // Agents are wired to the MCP server with a token from the credential
    // store: a file-backed store of the test's own. The server listens on a
    // port of the test's own: on the default one, another program on the
    // machine may already listen, and a launch without the server shows its
    // notice in the run view's banner, in place of the ended session.
    ({ app, missing } = await startWithFileSecrets(binary, root,
      { env: { QV_E2E_PICKED_FOLDER: project }, settings: { 'mcp.port': await freePort() } }));
    if (missing) return;
    await frameShown(app.session, 'the frame');
    await waitFor(async () => (await app.session.invoke('mcp_status')).value?.running === true, { what: 'the MCP server' });
    await openSwarmOver(app.session, { folder: project, stored: seed(project) });
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) {
      console.error(app?.log());
      try {
        console.error(await app.session.execute('return document.body.innerText'));
        console.error(await app.session.execute(`return localStorage.getItem('quorvelle-swarm')`));
      } catch {
        // The page is gone.
      }
    }
    if (app) await stopApp(app);
  });

  it('launches two agents from the wizard; output, mail, done and completed show', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    await waitFor(() => s.execute(`return !!document.querySelector('textarea.qv-swarm-mission')`), { what: 'the mission step' });
    // The blank folder field shows an instruction, no example command; Browse fills in the chosen folder.
    assert.equal(await s.execute(`return document.body.textContent.includes('cd ../')`), false);
    // A folder that exists but is not granted yet is not called missing: the launch grants it.
    const ungranted = realpathSync(scratchDir('qv-e2e-ungranted-'));
    await type(s, "//input[contains(@class,'qv-swarm-folder')]", ungranted);
    await waitFor(() => s.execute(`return document.body.textContent.includes(arguments[0])`,
      ['Directory exists · access is granted for this session when the swarm launches']), { what: 'the ungranted folder hint' });
    assert.equal(await s.execute(`return document.body.textContent.includes('Directory not found')`), false);
    await click(s, "//button[@aria-label='Browse for directory']");
    await waitFor(async () => (await s.execute(`return document.querySelector('.qv-swarm-row input').value`)) === project,
      { what: 'the picked folder in the field' });
    await type(s, "//textarea[contains(@class,'qv-swarm-mission')]", 'Say hello to each other');
    await waitFor(() => s.execute(`return document.body.textContent.includes('Directory exists')`), { what: 'the folder hint' });
    await click(s, button('Next'));
    await waitFor(() => s.execute(`return document.body.textContent.includes('2 total')`), { what: 'the roster step' });
    await click(s, button('Next'));
    await type(s, "//input[@placeholder='e.g. Quorvelle v2.0 feature sprint']", 'Hello swarm');
    const launchButton = await element(s, button('Launch swarm'));
    assert.equal(await s.request('GET', `/element/${launchButton}/attribute/aria-describedby`), 'swarm-launch-autonomy-warning');
    await s.request('POST', `/element/${launchButton}/click`, {});

    await waitFor(async () => (await cardText(s, 'Coordinator 1')).includes(squeeze('FAKE-AGENT Coordinator 1 read [QUORSWARM AGENT: Coordinator 1]')),
      { what: 'the coordinator output', timeout: 60000 });
    await waitFor(async () => (await cardText(s, 'Builder 1')).includes(squeeze('FAKE-AGENT Builder 1 read [QUORSWARM AGENT: Builder 1]')),
      { what: 'the builder output', timeout: 60000 });
    await waitFor(async () => (await cardText(s, 'Builder 1')).includes(squeeze('From: Coordinator 1 | Type: message / hello from Coordinator 1')),
      { what: 'the builder reading its mail', timeout: 60000 });
    await waitFor(async () => (await cardText(s, 'Coordinator 1')).includes(squeeze('hello from Builder 1')), { what: 'the coordinator reading its mail', timeout: 60000 });
    assert.equal(await cardStatus(s, 'Coordinator 1'), 'Planning');
    assert.equal(await cardStatus(s, 'Builder 1'), 'Building');

    await click(s, "//button[starts-with(normalize-space(.),'Chat')]");
    await waitFor(async () => {
      const bodies = await s.execute(`return Array.from(document.querySelectorAll('[data-testid="swarm-chat-message"] .qv-swarm-msg__body'), (e) => e.textContent)`);
      return bodies.includes('hello from Coordinator 1') && bodies.includes('hello from Builder 1');
    }, { what: 'both messages in the chat', timeout: 30000 });

    writeFileSync(release, '');
    await click(s, "//button[starts-with(normalize-space(.),'Terminals')]");
    await waitFor(async () => (await cardStatus(s, 'Coordinator 1')) === 'Done' && (await cardStatus(s, 'Builder 1')) === 'Done',
      { what: 'both agents done', timeout: 60000 });
    await waitFor(async () => (await savedSwarm(s)).swarm.status === 'completed', { what: 'the swarm completed', timeout: 30000 });
    await waitFor(() => s.execute(`return document.body.textContent.includes('Ended')`), { what: 'the Ended state' });
  });

  it('three agents: the grid fills the width, operator messages show once, and Stop keeps each card readable', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    const labels = ['Coordinator 1', 'Builder 1', 'Builder 2'];
    // A wide page: room for more card columns than there are agents.
    await s.request('POST', '/window/rect', { width: 1800, height: 1100 });
    // The next agents keep running until stopped.
    rmSync(release, { force: true });
    await click(s, button('Set up again'));
    await waitFor(() => s.execute(`return !!Array.from(document.querySelectorAll('button')).find((b) => b.textContent === 'Launch swarm')`),
      { what: 'the launch step' });
    await click(s, "//button[contains(@class,'qv-swarm-steps__step') and contains(normalize-space(.),'Roster')]");
    await click(s, button('Add agent'));
    await waitFor(() => s.execute(`return document.body.textContent.includes('3 total')`), { what: 'three agents' });
    await click(s, button('Next'));
    await click(s, button('Launch swarm'));
    await waitFor(async () => (await savedSwarm(s)).swarm.status === 'running', { what: 'the second swarm running', timeout: 60000 });
    const swarmId = (await savedSwarm(s)).swarmSessionId;
    await waitFor(() => processesWith(swarmId).length >= 3, { what: 'three agent processes', timeout: 60000 });
    for (const label of labels) {
      await waitFor(async () => (await cardText(s, label)).includes(squeeze(`FAKE-AGENT ${label} read`)), { what: `${label}'s output`, timeout: 60000 });
    }

    // The cards share the whole width of the grid.
    const fill = await s.execute(
      `const grid = document.querySelector('.qv-swarm-grid__cards').getBoundingClientRect();
       const cards = Array.from(document.querySelectorAll('[data-testid="swarm-agent-card"]'), (c) => c.getBoundingClientRect());
       return { grid: grid.width, left: grid.left, right: grid.right, cardsRight: Math.max(...cards.map((c) => c.right)), rows: new Set(cards.map((c) => Math.round(c.top))).size };`,
    );
    assert.ok(fill.grid >= 4 * 360, `a grid wide enough for four columns: ${JSON.stringify(fill)}`);
    assert.equal(fill.rows, 1);
    assert.ok(fill.right - fill.cardsRight <= 1, `cards end at the grid's right edge: ${JSON.stringify(fill)}`);

    // Chat: its composer, and the command bar under it for the terminals; a message to one agent and one to
    // all, each shown once with its recipients.
    await click(s, "//button[starts-with(normalize-space(.),'Chat')]");
    assert.deepEqual(await s.execute(
      `return Array.from(document.querySelectorAll('textarea[placeholder="Direct the Swarm..."]')).filter((e) => e.offsetParent !== null)
        .map((e) => e.getAttribute('aria-label'))`), ['Message to the swarm', 'Command for the agents']);
    await waitFor(() => s.execute(`return !!document.querySelector('select[aria-label="Recipient"] option[value="Builder 2"]')`), { what: 'the recipients' });
    const sendMail = async (to, text) => {
      await choose(s, 'Recipient', to);
      await type(s, "//textarea[@aria-label='Message to the swarm']", text);
      await type(s, "//textarea[@aria-label='Message to the swarm']", '\uE007');
      await waitFor(async () => (await s.execute(`return document.querySelector('textarea[aria-label="Message to the swarm"]').value`)) === '',
        { what: 'the sent message to clear' });
    };
    await sendMail('Builder 2', 'please report');
    await sendMail('@all', 'all hands');
    // A line typed into one agent's terminal through the command bar.
    await click(s, "//button[starts-with(normalize-space(.),'Terminals')]");
    await choose(s, 'Command target', 'Builder 1');
    await type(s, "//textarea[@data-testid='swarm-command-input']", 'typed order');
    await type(s, "//textarea[@data-testid='swarm-command-input']", '\uE007');
    // The real Builder 2 read the operator's mail.
    await waitFor(async () => (await cardText(s, 'Builder 2')).includes(squeeze('From: @operator | Type: message / please report')),
      { what: 'Builder 2 reading the operator message', timeout: 60000 });
    await click(s, "//button[starts-with(normalize-space(.),'Chat')]");
    await waitFor(async () => {
      const mine = (await chatRows(s)).filter((r) => r[0] === 'You');
      return JSON.stringify(mine) === JSON.stringify([
        ['You', '→ Builder 2', 'please report'], ['You', '→ All Agents', 'all hands'], ['You', '→ Builder 1', 'typed order'],
      ]);
    }, { what: 'each operator message once with its recipients', timeout: 30000 });
    // The activity line reads apart.
    await click(s, "//button[normalize-space(.)='Activity']");
    const activity = await s.execute(`return document.querySelector('aside[aria-label="Activity"] li').innerText`);
    assert.match(activity, /Operator\s+Running\s+\d/);

    await click(s, "//button[starts-with(normalize-space(.),'Terminals')]");
    await waitFor(() => s.execute(`const b = document.querySelector('[aria-label="Stop swarm execution"]'); return !!b && !b.disabled`),
      { what: 'the Stop button', timeout: 30000 });
    await click(s, "//button[@aria-label='Stop swarm execution']");
    await waitFor(async () => (await savedSwarm(s)).swarm.status === 'completed', { what: 'the stopped swarm completed' });
    await waitFor(() => processesWith(swarmId).length === 0, { what: 'no agent process left', timeout: 30000 });
    await waitFor(() => s.execute(`return document.body.textContent.includes('This terminal session is no longer available')`),
      { what: 'the ended session', timeout: 30000 });
    // Each agent is stopped, not failed, and its card keeps its output; the ended session is said once.
    await waitFor(async () => {
      for (const label of labels) if ((await cardStatus(s, label)) !== 'Stopped') return false;
      return true;
    }, { what: 'every agent stopped' });
    for (const label of labels) assert.ok((await cardText(s, label)).includes(squeeze(`FAKE-AGENT ${label} read`)), label);
    assert.ok((await cardText(s, 'Builder 2')).includes(squeeze('please report')));
    assert.equal(await s.execute(`return document.body.innerText.split('This terminal session is no longer available').length - 1`), 1);
    const png = await s.screenshot();
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'swarm-stopped-three-agents.png'), Buffer.from(png, 'base64'));
    assert.ok(existsSync(join(project, '.quorvelle', 'swarms', swarmId, 'bin', 'qv-mail.cjs')));
  });
});
