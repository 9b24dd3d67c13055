// The real window under Xvfb, driven through WebKitWebDriver: title, page
// bridge, command round trips, permission refusals and the close flow.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

describe('main window', () => {
  let app;
  before(async () => {
    app = await startApp(binary);
    await waitFor(async () => (await app.session.execute('return document.readyState')) === 'complete', {
      what: 'the start page',
    });
  });
  after(async () => app && app.stop());

  it('shows the embedded start page titled Quorvelle', async () => {
    assert.equal(await app.session.title(), 'Quorvelle');
    assert.match(await app.session.url(), /^quorvelle:\/\/localhost\/index\.html$/);
  });

  it('has a frozen IPC object that pages cannot replace', async () => {
    const r = await app.session.run(`async () => {
      const ipc = window.__QUORVELLE_IPC__;
      window.__QUORVELLE_IPC__ = null;
      return { frozen: Object.isFrozen(ipc), same: window.__QUORVELLE_IPC__ === ipc,
               enumerable: Object.keys(window).includes('__QUORVELLE_IPC__'),
               kinds: [typeof ipc.invoke, typeof ipc.listen] };
    }`);
    assert.deepEqual(r.value, { frozen: true, same: true, enumerable: false, kinds: ['function', 'function'] });
  });

  it('installs window.desktopAPI with its marker hidden from enumeration', async (t) => {
    const present = await app.session.execute('return typeof window.desktopAPI');
    if (present !== 'object') {
      t.skip('this build embeds no front end with the page bridge');
      return;
    }
    const r = await app.session.execute(`
      const api = window.desktopAPI;
      const marker = Symbol.for('quorvelle.desktopBridge');
      const d = Object.getOwnPropertyDescriptor(api, marker);
      return { marker: api[marker], enumerable: d.enumerable, writable: d.writable, configurable: d.configurable,
               keys: Object.keys(api), json: JSON.stringify(api).includes('desktopBridge') };`);
    assert.equal(r.marker, true);
    assert.equal(r.enumerable, false);
    assert.equal(r.writable, false);
    assert.equal(r.configurable, false);
    assert.deepEqual(r.keys, ['chat', 'terminal', 'window', 'system', 'storage', 'dialog', 'secrets', 'account', 'file',
      'update', 'app', 'auth', 'swarm', 'mcp', 'config', 'agentCli']);
    assert.equal(r.json, false);
  });

  it('round-trips settings through config_set and config_get', async () => {
    assert.deepEqual(await app.session.invoke('config_get', { key: 'mcp.port' }), { value: 3847 });
    assert.deepEqual(await app.session.invoke('config_set', { key: 'appearance.reduceMotion', value: true }),
      { value: { success: true } });
    assert.deepEqual(await app.session.invoke('config_get', { key: 'appearance.reduceMotion' }), { value: true });
  });

  it('rejects unknown and refused commands with the shell texts', async () => {
    assert.deepEqual(await app.session.invoke('no_such_command'), { error: 'Command no_such_command not allowed by ACL' });
    assert.deepEqual(await app.session.invoke('plugin:window|minimize'),
      { error: 'Command plugin:window|minimize not allowed by ACL' });
    assert.deepEqual(await app.session.invoke('plugin:event|emit', { event: 'x' }),
      { error: 'Command plugin:event|emit not allowed by ACL' });
    // The title bar's double click is one of the four shell commands the page may call.
    assert.deepEqual(await app.session.invoke('plugin:window|internal_toggle_maximize'), { value: null });
    // An argument the command cannot decode is the dispatcher's rejection.
    const r = await app.session.invoke('window_open_external', {});
    assert.deepEqual(r, { error: 'invalid args `url` for command `window_open_external`: command window_open_external missing required key url' });
  });

  it('answers the version and system commands', async () => {
    assert.deepEqual(await app.session.invoke('app_get_version'), { value: '1.7.1' });
    const info = (await app.session.invoke('system_get_info')).value;
    assert.deepEqual(Object.keys(info), ['platform', 'arch', 'version']);
    assert.equal(info.platform, 'linux');
  });

  // A store that waits on a prompt nobody answers would hold every start of
  // the program under test; the session's keyring must never be started.
  it('keeps secrets in the store of its own home, which answers at once', async () => {
    const state = () => app.session.invoke('secrets_status').then((r) => r.value?.credentialStore?.state);
    await waitFor(async () => (await state()) === 'available', { what: 'an available credential store' });
    assert.deepEqual(await app.session.invoke('secrets_save', { key: 'e2e-probe', value: 'kept' }),
      { value: { success: true } });
    assert.ok(existsSync(join(app.home, '.local/share/keyrings/test.keyring')));
    const owner = spawnSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
      '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.secrets'],
    { encoding: 'utf8' });
    assert.equal(owner.stdout.trim(), '(false,)', owner.stderr);
  });

  it('delivers events in order to listeners and stops after unlisten', async () => {
    const r = await app.session.run(`async () => {
      const ipc = window.__QUORVELLE_IPC__;
      const seen = [];
      const stop = await ipc.listen('app:close-request', (p) => seen.push(p.runningCount));
      await ipc.invoke('window_close');
      await ipc.invoke('window_close');
      const until = Date.now() + 20000;
      while (seen.length < 2 && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
      stop();
      await ipc.invoke('window_close');
      await new Promise((r) => setTimeout(r, 300));
      return seen;
    }`);
    assert.deepEqual(r.value, [0, 0]);
  });

  it('keeps events queued while the page holds deliveries, then delivers them in order', async () => {
    const r = await app.session.run(`async () => {
      const ipc = window.__QUORVELLE_IPC__;
      const seen = [];
      const stop = await ipc.listen('app:close-request', (p) => seen.push(p.runningCount));
      const releaseA = ipc.hold();
      const releaseB = ipc.hold();
      await ipc.invoke('window_close');
      await ipc.invoke('window_close');
      await new Promise((r) => setTimeout(r, 500));
      const whileHeld = seen.length;
      releaseA();
      releaseA();
      await new Promise((r) => setTimeout(r, 300));
      const afterOne = seen.length;
      releaseB();
      const until = Date.now() + 20000;
      while (seen.length < 2 && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
      stop();
      return { whileHeld, afterOne, seen, frozen: Object.isFrozen(ipc) && typeof ipc.hold === 'function' };
    }`);
    assert.deepEqual(r.value, { whileHeld: 0, afterOne: 0, seen: [0, 0], frozen: true });
  });

  it('keeps the dictation widget to its own commands', async () => {
    const main = await app.session.windowHandle();
    assert.deepEqual(await app.session.invoke('voice_show_widget'), { value: null });
    const handles = await waitFor(async () => {
      const h = await app.session.windowHandles();
      return h.length === 2 ? h : null;
    }, { what: 'the widget window' });
    const widget = handles.find((h) => h !== main);
    await app.session.switchTo(widget);
    await waitFor(async () => (await app.session.url()).includes('quorvoice=widget'), { what: 'the widget page' });
    await waitFor(async () => (await app.session.execute('return typeof window.__QUORVELLE_IPC__')) === 'object',
      { what: 'the widget bridge' });
    assert.deepEqual(await app.session.invoke('config_set', { key: 'mcp.port', value: 1 }),
      { error: 'Command config_set not allowed by ACL' });
    // Dictation is off by default: idle, with no error; this build has no voice cloud, and says so.
    assert.deepEqual(await app.session.invoke('voice_get_status'),
      { value: { state: 'idle', level: 0, error: null, unavailable: 'voice cloud is not configured' } });
    assert.deepEqual(await app.session.invoke('voice_show_widget'), { error: 'Command voice_show_widget not allowed by ACL' });
    await app.session.switchTo(main);
  });

  it('closes on window_confirm_close after app:close-request with runningCount 0', async () => {
    const r = await app.session.run(`async () => {
      const ipc = window.__QUORVELLE_IPC__;
      const got = new Promise((resolve) => ipc.listen('app:close-request', (p) => resolve(p)));
      await ipc.invoke('window_close');
      const payload = await got;
      // Confirm once this script has answered: the window goes away with it.
      setTimeout(() => ipc.invoke('window_confirm_close'), 300);
      return payload;
    }`);
    assert.deepEqual(r.value, { runningCount: 0 });
    const code = await waitFor(() => app.exitCode() !== null, { what: 'the program to exit' }).then(() => app.exitCode());
    assert.equal(code, 0, app.log());
  });
});
