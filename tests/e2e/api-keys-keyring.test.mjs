// Settings → API Keys on a real gnome-keyring whose login keyring is locked
// when the program starts: the saved key is listed (by the key list, which
// needs no keyring) while the keyring waits for its unlock prompt, and once the
// user answers the prompt the tab shows the key's name without being left.
//
// The keyring runs on a private session bus with gcr's prompter on the test
// display; the prompt is answered with real X keys (xdotool), as a user does.
// Screenshots of both states go to <build>/e2e-artifacts.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { stopApp } from './terminal.mjs';
import { scratchDir, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const artifacts = join(dirname(binary), 'e2e-artifacts');
const PASSWORD = 'qvE2Ekeyring7';
const root = scratchDir('qv-e2e-keyring-bus-');
const keyringHome = join(root, 'keyring-home');
const runtime = join(root, 'run');
mkdirSync(keyringHome);
mkdirSync(runtime, { mode: 0o700 });

/** Runs a command on the private bus; its output, or a thrown error naming it. */
function run(bus, argv, input) {
  const r = spawnSync(argv[0], argv.slice(1), {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus, HOME: keyringHome, XDG_DATA_HOME: join(keyringHome, 'data'), XDG_RUNTIME_DIR: runtime },
    input, encoding: 'utf8', timeout: 30000,
  });
  if (r.status !== 0) throw new Error(`${argv.join(' ')} failed (${r.status}): ${r.stderr}`);
  return r.stdout;
}

/** A session bus of the test's own (the prompter, activated on it, shows on DISPLAY); its address and pid. */
function startBus() {
  const out = spawnSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1'], { encoding: 'utf8', timeout: 30000 });
  const [address, pid] = out.stdout.trim().split('\n');
  if (!address || !Number(pid)) throw new Error(`no private bus: ${out.stderr}`);
  return { address, pid: Number(pid) };
}

const busPid = (bus, name) =>
  Number(/\d+/.exec(run(bus, ['gdbus', 'call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', name]))?.[0]);

const lockLogin = (bus) => run(bus, ['gdbus', 'call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets',
  '--method', 'org.freedesktop.Secret.Service.Lock', "['/org/freedesktop/secrets/collection/login']"]);

/** The keyring's visible prompt window, or null. */
function promptWindow() {
  const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', 'Keyring'], { encoding: 'utf8', timeout: 10000 });
  return r.status === 0 ? r.stdout.trim().split('\n')[0] || null : null;
}

/** The user at the unlock prompt: focuses it and types the password, until the prompt is gone. */
async function unlockAtPrompt() {
  const window = await waitFor(promptWindow, { timeout: 60000, what: "the keyring's unlock prompt" });
  await waitFor(() => {
    if (!promptWindow()) return true;
    spawnSync('xdotool', ['windowfocus', '--sync', window], { timeout: 10000 });
    // Whatever a try before left in the field is replaced.
    spawnSync('xdotool', ['key', 'ctrl+a'], { timeout: 10000 });
    spawnSync('xdotool', ['type', '--delay', '40', PASSWORD], { timeout: 30000 });
    spawnSync('xdotool', ['key', 'Return'], { timeout: 10000 });
    return waitFor(() => !promptWindow(), { timeout: 5000, what: 'the prompt to close' }).then(() => true, () => false);
  }, { timeout: 60000, interval: 200, what: 'the keyring unlocked at its prompt' });
}

async function openApiKeys(session) {
  await waitFor(async () => (await session.execute('return document.readyState')) === 'complete', { what: 'the page' });
  await session.execute(`window.location.hash = arguments[0]`, ['/settings/apikeys']);
  await waitFor(() => session.execute('return !!document.querySelector(".qv-settings__header")'), { what: 'the settings page' });
}

/** What the tab shows: the count, the key names read, the lines not read, and whether it says there are none. */
const shown = (session) => session.execute(`
  const text = (e) => e.textContent.trim();
  return {
    count: text(document.querySelector('.qv-settings__content .qv-badge')),
    names: Array.from(document.querySelectorAll('ul.qv-api-key-list:not([aria-label="Not read from the keyring"]) .qv-api-key-line__name'), text),
    unread: Array.from(document.querySelectorAll('ul[aria-label="Not read from the keyring"] .qv-api-key-line__date'), text),
    empty: document.body.textContent.includes('No saved keys yet'),
    header: text(document.querySelector('.qv-settings__header p')),
  };`);

async function screenshot(session, name) {
  await session.execute('document.activeElement && document.activeElement.blur()');
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), Buffer.from(await session.screenshot(), 'base64'));
}

describe('API keys on a keyring locked at start', () => {
  let bus;
  let app;
  let home;
  const appEnv = () => ({ DBUS_SESSION_BUS_ADDRESS: bus.address, SECRET_BACKEND: 'service' });

  before(() => {
    bus = startBus();
    run(bus.address, ['gnome-keyring-daemon', '--daemonize', '--unlock', '--components=secrets'], PASSWORD);
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
    if (bus) {
      for (const pid of [busPid(bus.address, 'org.freedesktop.secrets'), bus.pid]) {
        try {
          if (pid) process.kill(pid, 'SIGTERM');
        } catch {
          // already gone
        }
      }
    }
  });

  it('lists the saved key while the keyring waits, and shows its name once the prompt is answered', async () => {
    app = await startApp(binary, { env: appEnv() });
    home = app.home;
    const saved = await app.session.invoke('secrets_save', {
      key: 'apikey-0e2e0000-0000-4000-8000-000000000001',
      value: JSON.stringify({ name: 'Locked E2E key', provider: 'openai', key: 'sk-e2e-locked-0123456789', createdAt: Date.now() }),
    });
    assert.deepEqual(saved.value, { success: true });
    await stopApp(app);
    app = null;
    lockLogin(bus.address);

    app = await startApp(binary, { home, env: appEnv() });
    const { session } = app;
    await openApiKeys(session);
    // The keyring waits for its prompt: the key is listed, not hidden.
    await waitFor(async () => {
      const s = await shown(session);
      return s.count === '1' && s.unread.length === 1 && !s.empty;
    }, { timeout: 30000, what: 'the saved key listed while the keyring waits' });
    const waiting = await shown(session);
    assert.deepEqual(waiting.names, []);
    assert.equal(waiting.unread[0], 'Its name, provider and key show once the keyring answers.');
    assert.equal(waiting.header, 'Provider keys for AI agents — the keyring has not answered yet.');
    await screenshot(session, 'api-keys-keyring-waiting.png');

    await unlockAtPrompt();
    // The tab follows the keyring on its own: no leaving Settings and coming back.
    await waitFor(async () => (await shown(session)).names.includes('Locked E2E key'),
      { timeout: 30000, what: "the key's name once the keyring answered" });
    const read = await shown(session);
    assert.equal(read.count, '1');
    assert.deepEqual(read.unread, []);
    assert.equal(read.empty, false);
    assert.equal(read.header, 'Provider keys for AI agents — stored encrypted.');
    assert.equal(await session.execute('return document.querySelector("[aria-label=\'Masked API key\']").textContent'), '•••• 6789');
    await screenshot(session, 'api-keys-keyring-unlocked.png');
  });
});
