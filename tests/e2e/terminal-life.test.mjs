// What lives how long, and what the page shows of it: a reload ends the
// terminals of the page's earlier views and none that an MCP client made; the
// counts on the home card and in the close dialog agree with what the pages
// list; and an agent whose card shows before it is started still gets the
// card's size when the page is slow.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { stopApp } from './terminal.mjs';
import { swarmSessionState } from './swarm-page.mjs';
import { freePort, frameShown, scratchDir, sleep, startWithFileSecrets, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
process.env.SHELL = '/bin/sh';

const sdk = new URL('../node/node_modules/@modelcontextprotocol/sdk/dist/esm/client/', import.meta.url);
const { Client } = await import(new URL('index.js', sdk));
const { StreamableHTTPClientTransport } = await import(new URL('streamableHttp.js', sdk));

const artifacts = join(dirname(binary), 'e2e-artifacts');
const root = realpathSync(scratchDir('qv-e2e-terminal-life-'));
const project = join(root, 'project');
const fakeBin = join(root, 'bin');
const logs = join(root, 'logs');
for (const dir of [project, fakeBin, logs]) mkdirSync(dir);

// An agent CLI that notes every size its terminal has and prints a line as wide as it.
writeFileSync(join(fakeBin, 'claude'), `#!/usr/bin/env node
const fs = require('fs');
const log = ${JSON.stringify(logs)} + '/' + process.env.SWARM_AGENT_NAME.replace(/ /g, '_') + '.log';
const size = () => {
  const { rows, columns } = process.stdout;
  fs.appendFileSync(log, 'size ' + rows + ' ' + columns + '\\n');
  process.stdout.write('size ' + rows + ' ' + columns + '\\r\\n' + 'X'.repeat(columns) + '\\r\\n');
};
process.stdin.setRawMode(true);
process.stdin.resume();
process.stdout.on('resize', size);
size();
`);
chmodSync(join(fakeBin, 'claude'), 0o755);
process.env.PATH = `${fakeBin}:${process.env.PATH}`;

const WS = 'workspace-terminal-life-e2e';
const SESSION = 'session-terminal-life-e2e';
const LABELS = ['Builder 1', 'Builder 2', 'Builder 3'];
const card = (label) => `[data-testid="swarm-agent-card"][data-label="${label}"]`;
const sizesOf = (label) => {
  const file = join(logs, `${label.replace(/ /g, '_')}.log`);
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter((l) => l.startsWith('size ')) : [];
};

/** The stored state of a workspace whose swarm session runs the back-end swarm `swarmId`. */
function runningSwarm(swarmId, name) {
  const state = swarmSessionState({
    ws: WS, session: SESSION, folder: project,
    swarm: {
      id: 'swarm-00000000-0000-4000-8000-000000000003',
      config: {
        name, directory: project, mission: 'm', skills: [], contextFiles: [],
        agents: LABELS.map((label, i) => ({ id: `b${i}`, role: 'builder', label, cliType: 'claude', status: 'idle' })),
      },
      status: 'running', wizardStep: 'launch', tasks: [], createdAt: 1, startedAt: 2, completedAt: null,
    },
  });
  const swarmPath = join(project, '.quorvelle', 'swarms', swarmId);
  state['quorvelle-swarm'].state = { ...state['quorvelle-swarm'].state, swarmSessionId: swarmId, swarmPath };
  return state;
}

const THEMES = { dark: 'quorvelle-dark', light: 'quorvelle-light' };
const themeSettings = (id) => ({ state: { theme: { id }, darkThemeId: THEMES.dark, lightThemeId: THEMES.light }, version: 0 });

/** Writes the stored state and loads the page again at `hash`. */
async function reloadWith(session, stored, hash) {
  await session.execute(
    `for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, JSON.stringify(v));
     location.hash = arguments[1];`,
    [stored, hash],
  );
  await session.request('POST', '/refresh', {});
  await frameShown(session, 'the frame after the reload');
}

async function screenshot(session, name) {
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, `${name}.png`), Buffer.from(await session.screenshot(), 'base64'));
}

const swarmCardText = (session) =>
  session.execute(`return document.querySelector('[data-card="swarm"] .qv-card__status')?.textContent ?? ''`);

describe('terminal and agent lifetimes in the real window', () => {
  let app;
  let missing = null;
  let mcp;
  const list = async () => (await app.session.invoke('terminal_list')).value;
  const createSwarm = async (name) => {
    const r = await app.session.invoke('swarm_create', { options: { name, goal: 'g', workingDirectory: project, maxAgents: 3 } });
    assert.equal(r.value?.success, true, JSON.stringify(r));
    return r.value.swarmId;
  };

  before(async () => {
    ({ app, missing } = await startWithFileSecrets(binary, root));
    if (missing) return;
    const s = app.session;
    await frameShown(s, 'the frame');
    await s.request('POST', '/window/rect', { width: 1400, height: 900 });
    await s.invoke('dialog_register_directory', { dirPath: project });
    const port = await freePort();
    assert.deepEqual(await s.invoke('config_set', { key: 'mcp.port', value: port }), { value: { success: true } });
    await s.invoke('mcp_stop');
    const started = await s.invoke('mcp_start');
    assert.notEqual(started.value?.success, false, JSON.stringify(started));
    const info = (await s.invoke('mcp_connection_info')).value;
    assert.equal(info?.success, true, JSON.stringify(info));
    mcp = new Client({ name: 'quorvelle-e2e', version: '1.0.0' });
    await mcp.connect(new StreamableHTTPClientTransport(new URL(info.url), {
      requestInit: { headers: { Authorization: `Bearer ${info.token}` } },
    }));
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log());
    await mcp?.close().catch(() => {});
    if (app) await stopApp(app);
  });

  it('a reload ends the terminals of the earlier views and keeps the one an MCP client made', async (t) => {
    if (missing) return t.skip(missing);
    const made = await mcp.callTool({ name: 'terminal_create', arguments: { id: 'made-by-mcp', cwd: project, command: 'sleep 600' } });
    assert.ok(made.isError !== true && /"success":\s*true/.test(made.content?.[0]?.text ?? ''), JSON.stringify(made));
    // A view's terminal, as the page creates one.
    const view = await app.session.invoke('terminal_create', { id: 'view-of-earlier-load', command: 'sleep 600' });
    assert.equal(view.value?.success, true, JSON.stringify(view));
    assert.deepEqual((await list()).sort(), ['made-by-mcp', 'view-of-earlier-load']);

    await app.session.request('POST', '/refresh', {});
    await frameShown(app.session, 'the frame after the reload');
    await waitFor(async () => !(await list()).includes('view-of-earlier-load'), { what: 'the earlier view terminal ended' });
    // Ended at load, and still there a moment later: nothing ends it afterwards.
    await sleep(1000);
    assert.deepEqual(await list(), ['made-by-mcp']);
  });

  it('the home card and the close dialog count what agents started apart from what the pages list', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    // "Outer" is the workspace's swarm session; "Inner" an agent started through MCP, which no session lists.
    const outer = await createSwarm('Outer');
    const made = await mcp.callTool({ name: 'swarm_create', arguments: { name: 'Inner', goal: 'g', workingDirectory: project } });
    assert.ok(made.isError !== true && /"success":\s*true/.test(made.content?.[0]?.text ?? ''), JSON.stringify(made));
    const shots = [];
    for (const [look, id] of Object.entries(THEMES)) {
      await reloadWith(s, { ...runningSwarm(outer, 'Outer'), 'workspace-command-grid-settings': themeSettings(id) }, '#/');
      await waitFor(async () => (await s.execute('return document.documentElement.dataset.themeId')) === id, { what: `the ${look} theme` });
      await waitFor(async () => /running|started/.test(await swarmCardText(s)), { what: 'the swarm card status' });
      await screenshot(s, `terminal-life-home-${look}`);
      shots.push(await swarmCardText(s));
      // An agent opens a terminal through MCP (replacing the one of the round before): no workspace shows it.
      const opened = await mcp.callTool({ name: 'terminal_create', arguments: { id: 'opened-by-agent', cwd: project, command: 'sleep 600' } });
      assert.ok(/"success":\s*true/.test(opened.content?.[0]?.text ?? ''), JSON.stringify(opened));
      await s.invoke('window_close');
      await waitFor(() => s.execute(`return !!document.querySelector('[role=alertdialog]')`), { what: 'the close dialog' });
      await screenshot(s, `terminal-life-close-${look}`);
      shots.push(await s.execute(`return document.querySelector('[role=alertdialog]').textContent`));
      await s.execute(`Array.from(document.querySelectorAll('[role=alertdialog] button')).find((b) => b.textContent === 'Cancel').click()`);
      await waitFor(async () => !(await s.execute(`return !!document.querySelector('[role=alertdialog]')`)), { what: 'the dialog closed' });
    }
    for (const look of [0, 2]) {
      assert.equal(shots[look], 'Running1 running · Outer · 1 started by an agent');
      // With the one the MCP client made in the test above: both run, and no workspace shows them.
      assert.match(shots[look + 1], /^Close Application\?2 terminals still running, 2 of them opened by agents\. All processes will be terminated\./);
    }
  });

  it("gives each agent its card's size though its output comes before the page knows the swarm runs", async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    const swarmId = await createSwarm('Sizes');
    const folder = join(project, '.quorvelle', 'swarms', swarmId);
    for (const label of LABELS) writeFileSync(join(folder, `prompt-${label.replace(/ /g, '_')}-1700000000000.md`), 'Wait.\n');
    await reloadWith(s, { ...runningSwarm(swarmId, 'Sizes'), 'workspace-command-grid-settings': themeSettings(THEMES.dark) }, '#/');
    // As on a loaded machine: the run view shows, the agents start, and the page is too busy to ask
    // whether the swarm runs until the agents have printed what they print at their start. Their
    // output shows the cards before the swarm's first check answers.
    await s.execute(
      `const [swarmId, labels, folder] = arguments;
       const seen = new MutationObserver(() => {
         if (!document.querySelector('.qv-swarm-run')) return;
         seen.disconnect();
         for (const label of labels)
           window.__QUORVELLE_IPC__.invoke('swarm_spawn_agent', { options: { swarmId, label, role: 'builder', cliType: 'claude', workingDirectory: folder } });
         const end = performance.now() + 8000;
         while (performance.now() < end) {}
       });
       seen.observe(document.body, { childList: true, subtree: true });
       location.hash = '#/quorswarm';`,
      [swarmId, LABELS, project],
    );
    for (const label of LABELS) {
      let seen = '';
      await waitFor(async () => {
        const sizes = sizesOf(label);
        if (sizes.length === 0) return false;
        const [rows, cols] = sizes.at(-1).split(' ').slice(1).map(Number);
        const shown = await s.execute(
          `const rows = document.querySelector(arguments[0] + ' .xterm-rows');
           return rows ? Array.from(rows.children, (r) => r.textContent.replace(/\\u00a0/g, ' ')) : [];`, [card(label)]);
        seen = `agent ${rows}x${cols}, card ${shown.length} rows, sizes seen: ${sizes.join(', ')}`;
        return rows === shown.length && shown.some((r) => r.trimEnd() === 'X'.repeat(cols));
      }, { what: `the terminal of ${label} at its card's size`, timeout: 45000 }).catch((e) => {
        throw new Error(`${e.message} (${seen})`);
      });
    }
  });
});
