// The workspace page stays mounted behind the other pages. While it is
// hidden its shortcuts do nothing and its Quick Open does not show over the
// page in front. And after a restart, no workspace shows terminals as
// running that no longer exist.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { realpathSync } from 'node:fs';
import { stopApp } from './terminal.mjs';
import { frameShown, scratchDir, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
process.env.SHELL = '/bin/sh';

const CTRL = '\uE009';
const slot = (id, status) => ({ id, title: id, status, workingDirectory: '', command: '', isPinned: false });
const workspace = (id, folder, slots) => ({ id, name: id, workingDirectory: folder, slots, createdAt: 0, lastUsed: 0 });

// Writes the stored workspaces and loads the page again, as a restart does (the page asks for the live terminals as it loads).
async function reloadWith(app, workspaces) {
  const stored = JSON.stringify({ state: { workspaces, activeWorkspaceId: workspaces[0].id }, version: 0 });
  await app.session.execute(
    `localStorage.setItem('workspace-command-grid-workspaces', arguments[0]); location.hash = '#/'; setTimeout(() => location.reload(), 0);`,
    [stored],
  );
  await waitFor(
    () => app.session.execute(`return document.readyState === 'complete' && !!document.querySelector('[data-card="space"] .qv-card__status')`),
    { what: 'the start page after the reload' },
  );
}

describe('the workspace page behind another page', () => {
  let app;
  const folder = realpathSync(scratchDir('qv-e2e-hidden-'));
  const go = (path) => app.session.execute(`location.hash = '#${path}'`);
  const shown = (css) => app.session.execute(`const el = document.querySelector(arguments[0]); return !!el && el.getClientRects().length > 0;`, [css]);
  const quickOpen = '[role=dialog][aria-label="Quick Open"]';
  const pressCtrl = async (key) => {
    await app.session.execute('document.activeElement?.blur()');
    await app.session.request('POST', '/actions', {
      actions: [{
        type: 'key', id: 'keyboard',
        actions: [{ type: 'keyDown', value: CTRL }, { type: 'keyDown', value: key }, { type: 'keyUp', value: key }, { type: 'keyUp', value: CTRL }],
      }],
    });
    await app.session.request('DELETE', '/actions');
  };

  before(async () => {
    app = await startApp(binary);
    await frameShown(app.session, 'the start page');
    await reloadWith(app, [workspace('workspace-hidden', folder, [])]);
  });
  after(async () => app && stopApp(app));

  it('ignores Ctrl+P while Chat shows, and hides its open Quick Open with it', async () => {
    await go('/workspace');
    await waitFor(() => shown('[aria-label="Quick open file search"]'), { what: 'the workspace page' });
    await go('/chat');
    await waitFor(() => shown('textarea[aria-label="Message"]'), { what: 'the chat page' });
    await pressCtrl('p');
    assert.equal(await app.session.execute(`return document.querySelectorAll(arguments[0]).length`, [quickOpen]), 0,
      'Ctrl+P on Chat opens no Quick Open');

    // Opened on its own page, it stays there.
    await go('/workspace');
    await waitFor(() => shown('[aria-label="Quick open file search"]'), { what: 'the workspace page again' });
    await pressCtrl('p');
    await waitFor(() => shown(quickOpen), { what: 'Quick Open on the workspace page' });
    await go('/chat');
    await waitFor(() => shown('textarea[aria-label="Message"]'), { what: 'the chat page again' });
    assert.equal(await shown(quickOpen), false, 'Quick Open does not show over Chat');
    await go('/workspace');
    await waitFor(() => shown(quickOpen), { what: 'Quick Open back with its page' });
  });
});

describe('terminal status after a restart', () => {
  let app;
  before(async () => {
    app = await startApp(binary);
    await frameShown(app.session, 'the start page');
  });
  after(async () => app && stopApp(app));

  it('shows no terminal running in any workspace when none is live', async () => {
    // As the earlier run left them: the close marked only the active workspace's slots idle.
    await reloadWith(app, [
      workspace('workspace-a', '', [slot('slot-a', 'idle')]),
      workspace('workspace-b', '', [slot('slot-b', 'running')]),
    ]);
    assert.deepEqual((await app.session.invoke('terminal_list')).value, []);
    const status = () => app.session.execute(`return document.querySelector('[data-card="space"] .qv-card__status').textContent`);
    await waitFor(async () => /2 workspaces/.test(await status()), { what: 'the QuorSpace card' });
    assert.equal(await status(), 'Idle2 workspaces');
    const stored = JSON.parse(await app.session.execute(`return localStorage.getItem('workspace-command-grid-workspaces')`)).state;
    assert.deepEqual(stored.workspaces.map((w) => w.slots.map((s) => s.status)), [['idle'], ['idle']]);
  });
});
