// The local MCP server's port held by another program, in the real window:
// the failed automatic start reaches the title bar's notifications once and
// the MCP tab with its reason and what to do; a restored `claude` terminal
// says in its pane that it runs without the server, and why. A swarm whose
// CLI is not installed is said so on the roster step, and its launch fails
// for each agent with "<program> is not installed", leaving no shell behind.
// Screenshots of both in a dark and a light theme go to <build>/e2e-artifacts.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { button, click, swarmSessionState } from './swarm-page.mjs';
import { stopApp } from './terminal.mjs';
import { frameShown, freePort, scratchDir, startWithFileSecrets, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const artifacts = join(dirname(binary), 'e2e-artifacts');
const root = realpathSync(scratchDir('qv-e2e-mcp-failure-'));
const home = join(root, 'home');
const project = join(root, 'project');
const fakeBin = join(root, 'bin');
for (const dir of [home, project, fakeBin]) mkdirSync(dir);

// A fake `claude` that says how it was started and stays.
writeFileSync(join(fakeBin, 'claude'), '#!/bin/sh\necho "FAKE-CLAUDE $#"\nexec sleep 600\n');
chmodSync(join(fakeBin, 'claude'), 0o755);
// Only the fake CLI and the system's programs: no real agent CLI is found.
process.env.PATH = `${fakeBin}:/usr/local/bin:/usr/bin:/bin`;

const WS = 'workspace-mcp-failure-e2e';
const THEMES = { dark: 'quorvelle-dark', light: 'quorvelle-light' };
const themeState = (id) => ({ state: { theme: { id }, darkThemeId: THEMES.dark, lightThemeId: THEMES.light }, version: 0 });

/** A workspace with one `claude` terminal (restored when the page loads) and a swarm on its roster step. */
function seed() {
  const agent = (id, role, label) => ({ id, role, label, cliType: 'claude', status: 'idle' });
  const swarm = {
    id: 'swarm-00000000-0000-4000-8000-00000000000a',
    config: {
      name: 'Missing CLI', directory: project, mission: 'Build it',
      agents: [agent('c1', 'coordinator', 'Coordinator 1'), agent('b1', 'builder', 'Builder 1'), agent('b2', 'builder', 'Builder 2')],
      skills: [], contextFiles: [],
    },
    status: 'configuring', wizardStep: 'roster', tasks: [], createdAt: 1, startedAt: null, completedAt: null,
  };
  const state = swarmSessionState({ ws: WS, session: 'session-mcp-failure-e2e', folder: project, swarm });
  state['workspace-command-grid-workspaces'].state.workspaces[0].slots = [
    { id: 'slot-claude', title: 'Claude', status: 'idle', workingDirectory: project, command: 'claude', isPinned: false },
  ];
  return state;
}

/** The visible text of a terminal without white space: a long line wraps at any character. */
const squeezedScreen = async (session, selector) => (await session.execute(
  `const rows = document.querySelector(arguments[0] + ' .xterm-rows');
   return rows ? Array.from(rows.children, (r) => r.textContent).join('') : '';`, [selector])).replace(/\s+/g, '');
const squeeze = (text) => text.replace(/\s+/g, '');

async function screenshot(session, name) {
  await session.execute('document.activeElement && document.activeElement.blur()');
  const png = await session.screenshot();
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), Buffer.from(png, 'base64'));
}

async function showTheme(session, theme) {
  await session.execute(`localStorage.setItem('workspace-command-grid-settings', JSON.stringify(arguments[0]))`, [themeState(theme)]);
  await session.request('POST', '/refresh', {});
  await frameShown(session);
  await waitFor(async () => (await session.execute('return document.documentElement.dataset.themeId')) === theme, { what: theme });
}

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

describe('the MCP port held by another program, and a CLI that is not installed', () => {
  let app;
  let missing = null;
  let port;
  let holder;

  before(async () => {
    port = await freePort();
    holder = createServer();
    await new Promise((resolve, reject) => holder.listen(port, '127.0.0.1', resolve).on('error', reject));
    ({ app, missing } = await startWithFileSecrets(binary, root, { home, settings: { 'mcp.port': port } }));
    if (missing) return;
    await frameShown(app.session);
    await app.session.request('POST', '/window/rect', { width: 1400, height: 900 });
    await app.session.invoke('dialog_register_directory', { dirPath: project });
    await app.session.execute(`for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, JSON.stringify(v));
      location.hash = '#/workspace/${WS}';`, [seed()]);
    await app.session.request('POST', '/refresh', {});
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log());
    if (app) await stopApp(app);
    holder?.close();
  });

  it('says why the server did not start: once in the title bar, in the MCP tab, and in a claude pane', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    const error = `Could not listen on 127.0.0.1:${port}: Address already in use`;

    // The restored claude terminal starts unwired and says so first.
    await waitFor(async () => (await squeezedScreen(s, '[data-terminal-id="slot-claude"]')).includes('FAKE-CLAUDE'),
      { what: 'the claude terminal', timeout: 45000 });
    const pane = await squeezedScreen(s, '[data-terminal-id="slot-claude"]');
    const line = squeeze(`[Quorvelle] claude runs without the local MCP server (no task board, messages or file claims): ${error}. See Settings → MCP Servers.`);
    assert.ok(pane.startsWith(line), pane);
    assert.equal(pane.split('[Quorvelle]').length - 1, 1, pane);

    // The title bar carries the failure once.
    const bell = `button[aria-label="Notifications"]`;
    await waitFor(() => s.execute(`return document.querySelector(arguments[0]).getAttribute('aria-disabled') === null`, [bell]),
      { what: 'the notification' });
    await s.execute(`document.querySelector(arguments[0]).click()`, [bell]);
    const items = await waitFor(async () => {
      const texts = await s.execute(`return Array.from(document.querySelectorAll('[role="menu"][aria-label="Notifications"] [role="menuitem"]'), (e) => e.textContent)`);
      return texts.length > 0 ? texts : null;
    }, { what: 'the notifications list' });
    assert.equal(items.length, 1, JSON.stringify(items));
    assert.ok(items[0].includes('The local MCP server did not start') && items[0].includes(error), items[0]);
    assert.match(items[0], new RegExp(`Another program is using port ${port}: stop it, then press Start; or quit Quorvelle, set another port in the settings file \\S*/config\\.json \\(create it holding \\{"mcp\\.port": (\\d+)\\} if it is missing, else add "mcp\\.port": \\1 to the object in it\\), and start Quorvelle again\\.`));
    await s.execute(`document.querySelector('[role="menu"][aria-label="Notifications"] [role="menuitem"]').click()`);

    // The MCP tab shows the failure with its reason and advice.
    await waitFor(() => s.execute(`return location.hash === '#/settings/mcpServers'`), { what: 'the MCP tab' });
    const failure = await waitFor(() => s.execute(`const e = document.querySelector('[data-testid="mcp-start-failure"]'); return e && e.textContent`),
      { what: 'the start failure on the MCP tab' });
    assert.ok(failure.includes('The server did not start when Quorvelle opened'), failure);
    assert.ok(failure.includes(error), failure);
    assert.ok(failure.includes(`Another program is using port ${port}`), failure);
    assert.equal(await s.execute(`return document.querySelector(arguments[0]).getAttribute('aria-disabled')`, [bell]), 'true');

    for (const [name, theme] of Object.entries(THEMES)) {
      await showTheme(s, theme);
      await s.execute(`location.hash = '#/settings/mcpServers'`);
      await waitFor(() => s.execute(`return !!document.querySelector('[data-testid="mcp-start-failure"]')`), { what: `the failure in ${name}` });
      // A reloaded page does not bring the dismissed notification back.
      assert.equal(await s.execute(`return document.querySelector(arguments[0]).getAttribute('aria-disabled')`, [bell]), 'true');
      await screenshot(s, `mcp-start-failure-${name}.png`);
    }
  });

  it('says on the roster step that the chosen CLI is not installed, and its launch leaves no shell in a card', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    const forAll = `//label[.//span[normalize-space(.)='CLI for all agents']]//select`;
    const chooseForAll = (value) => s.execute(
      `const el = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
       Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, arguments[1]);
       el.dispatchEvent(new Event('change', { bubbles: true }));`, [forAll, value]);
    for (const [name, theme] of Object.entries(THEMES)) {
      await showTheme(s, theme);
      await s.execute(`location.hash = '#/quorswarm'`);
      await waitFor(() => s.execute(`return document.body.textContent.includes('3 total')`), { what: 'the roster step' });
      await waitFor(() => s.execute(`return Array.from(document.querySelectorAll('option'), (o) => o.textContent).includes('All Cursor (not installed)')`),
        { what: 'the CLI check' });
      await chooseForAll('cursor');
      const warning = await waitFor(() => s.execute(`const e = document.querySelector('[data-testid="swarm-cli-missing"]'); return e && e.textContent`),
        { what: 'the roster warning' });
      assert.ok(warning.includes('Cursor is not installed: cursor-agent was not found.'), warning);
      await screenshot(s, `swarm-roster-cli-missing-${name}.png`);
    }

    await click(s, button('Next'));
    await click(s, button('Launch swarm'));
    const saved = async () => JSON.parse(await s.execute(`return localStorage.getItem('quorvelle-swarm')`)).state;
    await waitFor(async () => (await saved()).swarm.status === 'failed', { what: 'the failed launch', timeout: 60000 });
    const { swarm, swarmSessionId } = await saved();
    assert.deepEqual(swarm.config.agents.map((a) => a.status), ['error', 'error', 'error']);
    const banner = await s.execute(`return document.body.innerText`);
    assert.ok(banner.includes('0 started, 3 failed. Coordinator 1: cursor-agent is not installed'), banner.slice(0, 2000));
    const listed = (await s.invoke('swarm_list')).value.swarms.find((w) => w.id === swarmSessionId);
    assert.ok(!listed || (listed.state !== 'running' && listed.activeAgents === 0), JSON.stringify(listed));
    assert.deepEqual(processesWith(swarmSessionId), []);
  });
});
