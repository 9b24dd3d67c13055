// One terminal's output with a huge count cannot hang the window: a scroll
// up by 2,147,483,647 lines (`printf '\e[2147483647S'`, 13 bytes), which the
// terminal widget would do one line at a time for many minutes, is done as
// the screen shows it, and another terminal's echo is drawn right after.
// In a workspace with two panes, and in two agent cards, live and after the
// page loads again and the cards show the agents' kept output.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { screenLines, stopApp, typeInto, waitForPrompt } from './terminal.mjs';
import { launchFromWizard, showStoredSwarm, swarmSessionState } from './swarm-page.mjs';
import { frameShown, scratchDir, startApp, startWithFileSecrets, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const ENTER = '\uE007';
// Far more than the page needs on a loaded machine (about a second), far less
// than the widget doing every step of the count (about 24 minutes).
const DRAWN_MS = 120000;
const HUGE_SCROLL = '\\033[2147483647S';

describe('a huge count in one terminal', () => {
  let app;
  const folder = realpathSync(scratchDir('qv-e2e-terminal-counts-'));
  const s = () => app.session;

  before(async () => {
    app = await startApp(binary, { env: { SHELL: '/bin/sh' } });
    await frameShown(s(), 'the signed-in application frame');
    assert.deepEqual(await s().invoke('dialog_register_directory', { dirPath: folder }), { value: { success: true } });
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
  });

  it("leaves the other pane's echo drawn at once, and scrolls its own screen as the widget does", { timeout: 4 * DRAWN_MS }, async () => {
    const slot = (id, title) => ({ id, title, status: 'idle', workingDirectory: folder, command: '', isPinned: false });
    const workspace = { id: 'ws-counts', name: 'counts', workingDirectory: folder, createdAt: 1, lastUsed: 1, slots: [slot('slot-1', 'One'), slot('slot-2', 'Two')] };
    await s().execute(`localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
      location.hash = '#/workspace/ws-counts';`, [{ state: { workspaces: [workspace], activeWorkspaceId: 'ws-counts' }, version: 0 }]);
    await s().request('POST', '/refresh', {});
    for (const id of ['slot-1', 'slot-2']) await waitForPrompt(s(), id);

    await typeInto(s(), 'slot-1', `printf '${HUGE_SCROLL}'; echo one-$((6*7))${ENTER}`);
    await typeInto(s(), 'slot-2', `echo two-$((6*7))${ENTER}`);
    await waitFor(async () => ((await screenLines(s(), 'slot-2')) ?? []).includes('two-42'),
      { what: "pane 2's echo drawn", timeout: DRAWN_MS });
    const one = await waitFor(async () => {
      const lines = (await screenLines(s(), 'slot-1')) ?? [];
      return lines.includes('one-42') && lines;
    }, { what: "pane 1's echo after the scroll", timeout: DRAWN_MS });
    // The scroll took every line off the screen, the typed command's too (into no scrollback):
    // nothing is left above the echo.
    assert.deepEqual(one.slice(0, one.indexOf('one-42')).filter((l) => l !== ''), []);
  });
});

describe('a huge count in one agent card', () => {
  const root = realpathSync(scratchDir('qv-e2e-card-counts-'));
  const project = join(root, 'project');
  const fakeBin = join(root, 'bin');
  const logs = join(root, 'logs');
  for (const dir of [project, fakeBin, logs]) mkdirSync(dir);
  // Builder 1 scrolls by the largest count and says so; Builder 2 echoes the keys it is sent.
  writeFileSync(join(fakeBin, 'claude'), `#!/usr/bin/env node
const fs = require('fs');
const name = process.env.SWARM_AGENT_NAME;
fs.appendFileSync(${JSON.stringify(logs)} + '/' + name.replace(/ /g, '_'), 'started\\n');
process.stdin.setRawMode(true);
process.stdin.on('data', (b) => process.stdout.write(b.toString().replace(/\\r/g, '\\r\\n')));
process.stdout.write(name === 'Builder 1' ? 'before\\r\\n\\x1b[2147483647Sflood-done\\r\\n' : 'ready\\r\\n');
`);
  chmodSync(join(fakeBin, 'claude'), 0o755);
  const started = (label) => existsSync(join(logs, label.replace(/ /g, '_')));
  const card = (label) => `[data-testid="swarm-agent-card"][data-label="${label}"]`;
  const cardRows = (label) => app.session.execute(
    `const rows = document.querySelector(arguments[0] + ' .xterm-rows');
     return rows ? Array.from(rows.children, (r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()) : [];`, [card(label)]);
  let app;
  let missing = null;

  before(async () => {
    ({ app, missing } = await startWithFileSecrets(binary, root, { env: { PATH: `${fakeBin}:${process.env.PATH}` } }));
    if (missing) return;
    await frameShown(app.session, 'the frame');
    await app.session.request('POST', '/window/rect', { width: 1400, height: 900 });
    await app.session.invoke('dialog_register_directory', { dirPath: project });
    const swarm = {
      id: 'swarm-00000000-0000-4000-8000-000000000092',
      config: {
        name: '', directory: project, mission: '', skills: [], contextFiles: [],
        agents: [1, 2].map((n) => ({ id: `b${n}`, role: 'builder', label: `Builder ${n}`, cliType: 'claude', status: 'idle' })),
      },
      status: 'configuring', wizardStep: 'mission', tasks: [], createdAt: 1, startedAt: null, completedAt: null,
    };
    await showStoredSwarm(app.session, swarmSessionState({ ws: 'ws-card-counts', session: 'session-card-counts', folder: project, swarm }));
    await launchFromWizard(app.session, { mission: 'Count', total: 2, name: 'Counts' });
    await waitFor(() => started('Builder 1') && started('Builder 2'), { what: 'both agents running', timeout: 60000 });
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log());
    if (app) await stopApp(app);
  });

  it("leaves the other card's echo drawn at once, live and from the kept output", { timeout: 6 * DRAWN_MS }, async (t) => {
    if (missing) return t.skip(missing);
    const shows = (label, line) => waitFor(async () => (await cardRows(label)).includes(line),
      { what: `${label}'s card showing ${JSON.stringify(line)}`, timeout: DRAWN_MS });
    await shows('Builder 2', 'ready');
    const textarea = Object.values(await app.session.request('POST', '/element', {
      using: 'css selector', value: `${card('Builder 2')} textarea.xterm-helper-textarea`,
    }))[0];
    await app.session.request('POST', `/element/${textarea}/value`, { text: 'got x42' });
    await shows('Builder 2', 'got x42');
    await shows('Builder 1', 'flood-done');
    const flooded = await cardRows('Builder 1');
    assert.deepEqual(flooded.slice(0, flooded.indexOf('flood-done')).filter((l) => l !== ''), [], 'the scroll cleared the card');

    // The page again: each card shows its agent's kept output, the scroll in it done as the screen shows it.
    await app.session.request('POST', '/refresh', {});
    await shows('Builder 2', 'got x42');
    await shows('Builder 1', 'flood-done');
    const again = await cardRows('Builder 1');
    assert.deepEqual(again.slice(0, again.indexOf('flood-done')).filter((l) => l !== ''), []);
  });
});
