// "Add workspace" in the real window: the folder chooser is answered through
// its test hook (QV_E2E_PICKED_FOLDER, debug builds), the page reads the
// chooser's {canceled, filePaths} reply and opens the new workspace, and a
// terminal started there has the size of its view from the start, without
// the window being resized (it once kept 24 80 because its size was sent
// before the terminal existed).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { realpathSync } from 'node:fs';
import { basename, join } from 'node:path';
import { liveTerminals, screenLines, stopApp, typeInto, waitForLine, waitForPrompt } from './terminal.mjs';
import { frameShown, scratchDir, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const ENTER = '\uE007';

describe('add workspace', () => {
  let app;
  const first = realpathSync(scratchDir('qv-e2e-first-'));
  const picked = realpathSync(scratchDir('qv-e2e-picked-'));

  before(async () => {
    app = await startApp(binary, { env: { QV_E2E_PICKED_FOLDER: picked } });
    await frameShown(app.session, 'the signed-in application frame');
    // The workspace page needs one workspace to show its sidebar; it has no terminals.
    const workspace = { id: 'workspace-first', name: 'first', workingDirectory: first, createdAt: 1, lastUsed: 1, slots: [] };
    await app.session.execute(
      `localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
       location.hash = '#/workspace/workspace-first';`,
      [{ state: { workspaces: [workspace], activeWorkspaceId: 'workspace-first' }, version: 0 }],
    );
    await app.session.request('POST', '/refresh', {});
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
  });

  it('opens the chosen folder as a new workspace', async () => {
    const element = (using, value, what) => waitFor(async () => {
      const found = await app.session.request('POST', '/elements', { using, value });
      return found.length > 0 ? Object.values(found[0])[0] : null;
    }, { what });
    // The sidebar's add menu, then its "Add workspace" entry.
    const menu = await element('css selector', 'button[aria-label="Add workspace or SSH connection"]', "the sidebar's add button");
    await app.session.request('POST', `/element/${menu}/click`, {});
    const entry = await element('xpath', "//*[@role='menuitem'][contains(., 'Add workspace')]", 'the Add workspace entry');
    await app.session.request('POST', `/element/${entry}/click`, {});
    const stored = await waitFor(async () => {
      const record = JSON.parse(await app.session.execute("return localStorage.getItem('workspace-command-grid-workspaces')"));
      return record.state.workspaces.find((w) => w.workingDirectory === picked) ?? null;
    }, { what: 'the new workspace' });
    assert.equal(stored.name, basename(picked));
    await waitFor(async () => (await app.session.execute('return location.hash')) === `#/workspace/${stored.id}`, {
      what: 'the new workspace shown',
    });
  });

  it('starts a new terminal at the size of its view', async () => {
    const before = await liveTerminals(app.session);
    // Ctrl+N: a new terminal in the workspace shown.
    await app.session.execute(
      "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'n', code: 'KeyN', ctrlKey: true, bubbles: true, cancelable: true }))",
    );
    const id = await waitFor(async () => (await liveTerminals(app.session)).find((t) => !before.includes(t)), {
      what: 'the new terminal',
    });
    await waitForPrompt(app.session, id);
    await typeInto(app.session, id, `cd .; echo started-in $(pwd)${ENTER}`);
    await waitForLine(app.session, id, `started-in ${picked}`, 'the working folder');
    const rows = (await screenLines(app.session, id)).length;
    await typeInto(app.session, id, `clear; echo size $(stty size)${ENTER}`);
    const line = await waitForLine(app.session, id, /^size \d+ \d+$/, 'the stty size answer');
    const [sttyRows, sttyCols] = line.split(' ').slice(1).map(Number);
    assert.equal(sttyRows, rows, `stty says ${sttyRows} ${sttyCols}; the view has ${rows} rows`);
    assert.notDeepEqual([sttyRows, sttyCols], [24, 80], 'the terminal kept the default size');
    // The variables the program sets for its web engine stay with the engine.
    await typeInto(app.session, id,
      `echo "engine-vars:\${WEBKIT_WEB_RENDER_DEVICE_FILE-unset}:\${WEBKIT_DISABLE_DMABUF_RENDERER-unset}:\${GDK_GL-unset}"${ENTER}`);
    await waitForLine(app.session, id, 'engine-vars:unset:unset:unset', 'the shell without the web engine\'s variables');
  });
});
