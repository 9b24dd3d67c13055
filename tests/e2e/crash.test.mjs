// After a rendering failure the error panel replaces the whole view, title
// bar included, of this frameless window. The window can still be closed
// while a terminal runs and the page had reported unsaved edits: the window
// manager's close goes through (no dialog is left to answer it), and the
// panel's own "Close window" closes it.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { stopApp } from './terminal.mjs';
import { frameShown, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
process.env.SHELL = '/bin/sh';
// Sends the window-manager close (WM_DELETE_WINDOW) to the program's windows.
const closeWindowTool = join(dirname(binary), 'tests', 'qv-close-window');

// Stored workspaces the pages cannot read: the home page fails to render.
const CORRUPT = JSON.stringify({
  state: { workspaces: [{ id: 'workspace-x', name: 'x', workingDirectory: '', slots: null, createdAt: 0, lastUsed: 0 }], activeWorkspaceId: 'workspace-x' },
  version: 0,
});

// Starts the program, breaks the page's rendering, then starts a terminal and reports unsaved edits.
async function crashedWithWork() {
  const app = await startApp(binary);
  await frameShown(app.session, 'the start page');
  await app.session.execute(
    `localStorage.setItem('workspace-command-grid-workspaces', arguments[0]); setTimeout(() => location.reload(), 0);`,
    [CORRUPT],
  );
  await waitFor(
    async () => (await app.session.execute('return document.querySelector("[role=alert]")?.textContent ?? ""')).includes('Something went wrong'),
    { what: 'the error panel' },
  );
  // Terminals of an earlier load end when the page loads: this one is started after the reload.
  const r = await app.session.invoke('terminal_create', { id: 'after-crash', command: 'sleep 600' });
  assert.equal(r.value && r.value.success, true, JSON.stringify(r));
  assert.deepEqual(await app.session.invoke('window_set_unsaved_edits', { unsaved: true }), { value: null });
  return app;
}

const exited = (app) => waitFor(() => app.exitCode() !== null, { what: 'the program to exit' }).then(() => app.exitCode());

describe('closing after a rendering failure', () => {
  let app;
  before(async () => {
    app = await crashedWithWork();
  });
  after(async () => app && stopApp(app));

  it('the window manager close goes through', async () => {
    const r = spawnSync(closeWindowTool, [String(app.pid())], { encoding: 'utf8' });
    assert.equal(r.status, 0, `${r.stderr}${r.error ?? ''}`);
    assert.equal(await exited(app), 0, app.log());
  });
});

describe('the error panel', () => {
  let app;
  before(async () => {
    app = await crashedWithWork();
  });
  after(async () => app && stopApp(app));

  it('closes the window with "Close window"', async () => {
    const found = await app.session.request('POST', '/elements', {
      using: 'xpath', value: "//*[@role='alert']//button[normalize-space(.)='Close window']",
    });
    assert.equal(found.length, 1, 'the panel has a Close window button');
    await app.session.request('POST', `/element/${Object.values(found[0])[0]}/click`, {});
    assert.equal(await exited(app), 0, app.log());
  });
});
