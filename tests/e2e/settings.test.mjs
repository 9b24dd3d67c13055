// The settings page in the real window: an API key saved to the credential
// store (libsecret's file backend, read back with secret-tool) and removed; a
// key list that cannot be read (a FIFO in its place) said so, not shown empty;
// a theme and colour mode, a recorded shortcut and the default shell found
// again after a restart.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { realpathSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { frameShown, scratchDir, settingsFile, startApp, waitFor } from './webdriver.mjs';
import { liveTerminals, stopApp, typeInto, waitForLine, waitForPrompt } from './terminal.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const F7 = '\uE037';
const ENTER = '\uE007';

async function find(session, using, value) {
  const found = await session.request('POST', '/element', { using, value });
  return Object.values(found)[0];
}
const el = (session, selector, what = selector) =>
  waitFor(() => find(session, 'css selector', selector), { what });
const button = (session, text, what = text) =>
  waitFor(() => find(session, 'xpath', `//button[normalize-space()=${JSON.stringify(text)}]`), { what });
const click = (session, id) => session.request('POST', `/element/${id}/click`, {});
const type = (session, id, text) => session.request('POST', `/element/${id}/value`, { text });

async function pressKey(session, key) {
  await session.request('POST', '/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
  });
}

async function openSettings(session, tab) {
  await waitFor(async () => (await session.execute('return document.readyState')) === 'complete', { what: 'the page' });
  await session.execute(`window.location.hash = arguments[0]`, [`/settings/${tab}`]);
  await waitFor(() => session.execute('return !!document.querySelector(".qv-settings__header")'), { what: 'the settings page' });
}

function secretTool(env, id) {
  const r = spawnSync('secret-tool', ['lookup', 'service', 'dev.quorvelle.app', 'username', `secret:apikey-${id}`], {
    env: { ...process.env, ...env },
    encoding: 'utf8',
  });
  return r.status === 0 ? r.stdout : null;
}

describe('settings in the real window', () => {
  const keyring = join(scratchDir('qv-e2e-keyring-'), 'test.keyring');
  // The login shell is sh, so a terminal running bash shows that the chosen default was used.
  const secrets = {
    SECRET_BACKEND: 'file', SECRET_FILE_TEST_PATH: keyring, SECRET_FILE_TEST_PASSWORD: 'quorvelle-e2e-keyring', SHELL: '/bin/sh',
  };
  const folder = realpathSync(scratchDir('qv-e2e-shell-'));
  let app;
  let home;

  before(async () => {
    app = await startApp(binary, { env: secrets });
    home = app.home;
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
  });

  it('adds an API key that secret-tool finds, and removes it', async () => {
    const { session } = app;
    await openSettings(session, 'apikeys');
    await click(session, await el(session, 'button.qv-button--primary:not([aria-label])', 'Add key'));
    await type(session, await el(session, 'input[placeholder="e.g. Personal account"]'), 'E2E key');
    await type(session, await el(session, '#qv-api-key-value'), 'sk-e2e-0123456789');
    await click(session, await button(session, 'Save key'));
    await waitFor(() => session.execute('return document.body.textContent.includes("API key saved securely.")'), { what: 'the saved line' });

    const names = (await session.invoke('secrets_list')).value.filter((n) => n.startsWith('apikey-'));
    assert.equal(names.length, 1);
    const id = names[0].slice('apikey-'.length);
    const stored = JSON.parse(secretTool(secrets, id));
    assert.deepEqual(Object.keys(stored), ['name', 'provider', 'key', 'createdAt']);
    assert.equal(stored.key, 'sk-e2e-0123456789');
    assert.equal(stored.provider, 'openai');
    const masked = await session.execute('return document.querySelector("[aria-label=\'Masked API key\']").textContent');
    assert.equal(masked, '•••• 6789');

    await click(session, await el(session, 'button[aria-label="Remove E2E key"]'));
    await click(session, await el(session, '.qv-api-key-line__confirm button.qv-button--danger'));
    await waitFor(() => session.execute('return document.body.textContent.includes("Removed E2E key.")'), { what: 'the removed line' });
    assert.equal(secretTool(secrets, id), null);
  });

  it('says why a key list it cannot read shows no keys, in place of "No saved keys yet"', async () => {
    const { session } = app;
    const list = join(dirname(settingsFile(home)), 'secrets-index.json');
    const text = (part) => session.execute('return document.body.textContent.includes(arguments[0])', [part]);
    // Settings is opened anew, so the tab reads the list again.
    const reopen = async () => {
      await session.execute(`window.location.hash = '#/'`);
      await waitFor(() => session.execute('return !document.querySelector(".qv-settings__header")'), { what: 'settings closed' });
      await openSettings(session, 'apikeys');
    };
    rmSync(list, { force: true });
    // A FIFO nothing writes to: a read that opened it would wait for good.
    assert.equal(spawnSync('mkfifo', [list]).status, 0);
    try {
      await reopen();
      await waitFor(() => text(`${list} is a FIFO, not a plain file`), { what: "the list's reason" });
      assert.ok(await text('The saved keys could not be listed'));
      assert.equal(await text('No saved keys yet'), false);
    } finally {
      rmSync(list, { force: true });
    }
    await reopen();
    await waitFor(() => text('No saved keys yet'), { what: 'the empty list once the FIFO is gone' });
    assert.equal(await text('The saved keys could not be listed'), false);
  });

  it('records a shortcut that then works', async () => {
    const { session } = app;
    await openSettings(session, 'shortcuts');
    await click(session, await el(session, 'button[aria-label="Change QuorMemory shortcut"]'));
    await pressKey(session, F7);
    await waitFor(() => session.execute('return document.body.textContent.includes("Shortcut saved.")'), { what: 'the saved line' });
    await session.execute('document.activeElement && document.activeElement.blur()');
    await pressKey(session, F7);
    await waitFor(async () => (await session.execute('return window.location.hash')) === '#/quormemory', { what: 'F7 to open QuorMemory' });
  });

  it('keeps the theme, the colour mode and the default shell after a restart', async () => {
    let { session } = app;
    await openSettings(session, 'appearance');
    await click(session, await el(session, 'button[aria-label="Dracula"]'));
    await waitFor(async () => (await session.execute('return document.documentElement.dataset.themeId')) === 'dracula', { what: 'Dracula' });
    await click(session, await el(session, '[role=radiogroup][aria-label="Color mode"] [role=radio][aria-checked=false]', 'the Light mode'));
    await waitFor(async () => (await session.execute('return document.documentElement.dataset.themeId')) === 'quorvelle-light', { what: 'light mode' });

    await openSettings(session, 'terminal');
    const select = await el(session, 'select[aria-label="Default shell"]');
    await click(session, select);
    await click(session, await el(session, 'select[aria-label="Default shell"] option[value="bash"]'));
    await waitFor(async () => (await session.invoke('config_get', { key: 'terminal.defaultShell' })).value === 'bash', { what: 'the saved shell' });

    await stopApp(app);
    app = await startApp(binary, { home, env: secrets });
    session = app.session;
    await openSettings(session, 'appearance');
    assert.equal(await session.execute('return document.documentElement.dataset.themeId'), 'quorvelle-light');
    assert.equal(await session.execute('return document.querySelector("button[aria-label=Dracula]").getAttribute("aria-pressed")'), 'true');
    await openSettings(session, 'terminal');
    await waitFor(async () => (await session.execute('return document.querySelector("select[aria-label=\'Default shell\']").value')) === 'bash',
      { what: 'the shell after the restart' });
    await openSettings(session, 'shortcuts');
    const shown = await session.execute('return document.querySelector("button[aria-label=\'Change QuorMemory shortcut\']").textContent');
    assert.equal(shown, 'F7');
  });

  it('opens new terminals in the chosen default shell', async () => {
    const { session } = app;
    const workspace = { id: 'workspace-shell', name: 'shell', workingDirectory: folder, createdAt: 1, lastUsed: 1, slots: [] };
    await session.execute(
      `localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
       location.hash = '#/workspace/workspace-shell';`,
      [{ state: { workspaces: [workspace], activeWorkspaceId: 'workspace-shell' }, version: 0 }],
    );
    await session.request('POST', '/refresh', {});
    await frameShown(session, 'the workspace page');
    const before = await liveTerminals(session);
    await session.execute(
      "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'n', code: 'KeyN', ctrlKey: true, bubbles: true, cancelable: true }))",
    );
    const id = await waitFor(async () => (await liveTerminals(session)).find((t) => !before.includes(t)), { what: 'the new terminal' });
    await waitForPrompt(session, id);
    await typeInto(session, id, `echo "shell-is-$(basename -- "$0")"${ENTER}`);
    await waitForLine(session, id, 'shell-is-bash', 'bash as the shell');
  });
});
