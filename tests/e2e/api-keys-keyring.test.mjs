// Settings → API Keys on a real gnome-keyring:
// - locked when the program starts: the saved key is listed from the first
//   moment (by the key list, which needs no keyring) while the keyring waits
//   for its unlock prompt, and once the user answers the prompt the tab shows
//   the key's name without being left;
// - locked when a key is saved: the form says to answer the keyring's prompt
//   while it is up, and a user who answers it after several seconds gets the
//   key saved;
// - stopped (SIGSTOP) while a key is saved: the save is reported as not
//   answered yet, never as failed, the key is listed as waiting, and once the
//   keyring goes on the tab shows it saved;
// - changes an earlier run left unanswered: said as not checked while the
//   keyring is locked and as not made once it is looked at; "Set key" gives
//   the entry the keyring lacks its value; Dismiss takes only the tab's lines;
//   the Remote tab says its line while the keyring is stopped, follows its
//   check, and its Dismiss takes only the line shown;
// - a close with many changes waiting for a stopped keyring: the question and
//   "Closing…" fit the window, their buttons take real clicks, and the text
//   names the tab where the next start lists each kind of change.
//
// The keyring runs on a private session bus with gcr's prompter on the test
// display; the prompt is answered with real X keys (xdotool), as a user does.
// Screenshots of the states (dark and light) go to <build>/e2e-artifacts.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { stopApp } from './terminal.mjs';
import { frameShown, scratchDir, sleep, startApp, waitFor } from './webdriver.mjs';
import { xClickAt } from './xinput.mjs';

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

/** The pid of the process that owns `name` on the bus (gdbus prints "(uint32 1234,)"). */
const busPid = (bus, name) =>
  Number(/\(uint32 (\d+),\)/.exec(run(bus, ['gdbus', 'call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', name]))?.[1]);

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

/** The user at the unlock prompt: closes it (Escape), until the prompt is gone. */
async function closeAtPrompt() {
  const window = await waitFor(promptWindow, { timeout: 60000, what: "the keyring's unlock prompt" });
  await waitFor(() => {
    if (!promptWindow()) return true;
    spawnSync('xdotool', ['windowfocus', '--sync', window], { timeout: 10000 });
    spawnSync('xdotool', ['key', 'Escape'], { timeout: 10000 });
    return waitFor(() => !promptWindow(), { timeout: 5000, what: 'the prompt to close' }).then(() => true, () => false);
  }, { timeout: 60000, interval: 200, what: 'the unlock prompt closed' });
}

async function openApiKeys(session) {
  await waitFor(async () => (await session.execute('return document.readyState')) === 'complete', { what: 'the page' });
  await session.execute(`window.location.hash = arguments[0]`, ['/settings/apikeys']);
  await waitFor(() => session.execute('return !!document.querySelector(".qv-settings__header")'), { what: 'the settings page' });
}

/**
 * Opens API Keys with a watch on the tab installed first: every count it shows
 * and whether it ever says there are no keys, from its first render on.
 */
async function openApiKeysWatched(session) {
  await waitFor(async () => (await session.execute('return document.readyState')) === 'complete', { what: 'the page' });
  await session.execute(`
    const seen = window.__qvSeen = { counts: [], empty: false };
    const look = () => {
      const badge = document.querySelector('.qv-settings__content .qv-badge');
      const count = badge ? badge.textContent.trim() : null;
      if (count !== null && seen.counts[seen.counts.length - 1] !== count) seen.counts.push(count);
      if (document.body.textContent.includes('No saved keys yet')) seen.empty = true;
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    window.location.hash = arguments[0];`, ['/settings/apikeys']);
  await waitFor(() => session.execute('return !!document.querySelector(".qv-settings__header")'), { what: 'the settings page' });
}

/**
 * What the tab shows: the count, the key names read, the lines not read, the lines of keys the keyring holds no
 * value for, and whether it says there are none.
 */
const shown = (session) => session.execute(`
  const text = (e) => e.textContent.trim();
  return {
    count: text(document.querySelector('.qv-settings__content .qv-badge')),
    names: Array.from(document.querySelectorAll('ul.qv-api-key-list:not([aria-label^="Not "]) .qv-api-key-line__name'), text),
    unread: Array.from(document.querySelectorAll('ul[aria-label="Not read from the keyring"] .qv-api-key-line__date'), text),
    missing: Array.from(document.querySelectorAll('ul[aria-label="Not in the keyring"] .qv-api-key-line__date'), text),
    empty: document.body.textContent.includes('No saved keys yet'),
    header: text(document.querySelector('.qv-settings__header p')),
  };`);

/** The add form and the lines around it, as the user sees them. */
const form = (session) => session.execute(`
  const text = (e) => (e ? e.textContent.trim() : null);
  return {
    open: !!document.querySelector('form[aria-label="Add API key"]'),
    prompt: text(document.querySelector('[data-testid="keyring-prompt"]')),
    button: text(document.querySelector('form[aria-label="Add API key"] button[type=submit]')),
    alert: text(document.querySelector('.qv-settings-error[role=alert]')),
    status: text(document.querySelector('.qv-settings-status[role=status]')),
  };`);

async function find(session, selector) {
  const found = await session.request('POST', '/element', { using: 'css selector', value: selector });
  return Object.values(found)[0];
}
const el = (session, selector) => waitFor(() => find(session, selector), { what: selector });
const click = async (session, selector) => session.request('POST', `/element/${await el(session, selector)}/click`, {});
const type = async (session, selector, text) => session.request('POST', `/element/${await el(session, selector)}/value`, { text });

/** Types a key into the add form and presses Save key, as the user does. */
async function saveFromForm(session, name, key) {
  await click(session, '.qv-settings-group-heading button.qv-button--primary');
  await type(session, 'input[placeholder="e.g. Personal account"]', name);
  await type(session, '#qv-api-key-value', key);
  await click(session, 'form[aria-label="Add API key"] button[type=submit]');
}

/** The theme of the next page load (the page is loaded again). */
async function useTheme(session, id) {
  await session.execute(`localStorage.setItem('workspace-command-grid-settings', JSON.stringify(arguments[0]));`,
    [{ state: { theme: { id }, darkThemeId: 'quorvelle-dark', lightThemeId: 'quorvelle-light' }, version: 0 }]);
  await session.request('POST', '/refresh', {});
  await frameShown(session);
  assert.equal(await session.execute('return document.documentElement.dataset.themeId'), id);
}

async function screenshot(session, name) {
  await session.execute('document.activeElement && document.activeElement.blur()');
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), Buffer.from(await session.screenshot(), 'base64'));
}

describe('API keys on a keyring locked at start', () => {
  let bus;
  let app;
  let home;
  // The keyring daemon while a test holds it stopped.
  let daemon = 0;
  let stopped = false;
  const appEnv = () => ({ DBUS_SESSION_BUS_ADDRESS: bus.address, SECRET_BACKEND: 'service' });

  before(() => {
    bus = startBus();
    run(bus.address, ['gnome-keyring-daemon', '--daemonize', '--unlock', '--components=secrets'], PASSWORD);
  });
  after(async () => {
    if (stopped) process.kill(daemon, 'SIGCONT');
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

  it('lists the saved keys from the first moment while the keyring waits, shows them once the prompt is answered, and one it holds no value for as such', async () => {
    app = await startApp(binary, { env: appEnv() });
    home = app.home;
    const saved = await app.session.invoke('secrets_save', {
      key: 'apikey-0e2e0000-0000-4000-8000-000000000001',
      value: JSON.stringify({ name: 'Locked E2E key', provider: 'openai', key: 'sk-e2e-locked-0123456789', createdAt: Date.now() }),
    });
    assert.deepEqual(saved.value, { success: true });
    await stopApp(app);
    app = null;
    // A name the keyring holds no value for, as a save that never reached it leaves behind.
    const list = join(home, '.local/share/dev.quorvelle.app/secrets-index.json');
    const names = [...JSON.parse(readFileSync(list, 'utf8')), 'apikey-0e2e0000-0000-4000-8000-000000000002'].sort();
    writeFileSync(list, JSON.stringify(names, null, 2));
    lockLogin(bus.address);

    app = await startApp(binary, { home, env: appEnv() });
    const { session } = app;
    await openApiKeysWatched(session);
    // The keyring waits for its prompt: the keys are listed, not hidden.
    await waitFor(async () => {
      const s = await shown(session);
      return s.count === '2' && s.unread.length === 2 && !s.empty;
    }, { timeout: 30000, what: 'the saved keys listed while the keyring waits' });
    // From the first moment: the list needs no keyring, so the tab never counted 0 nor said there were no keys
    // while the reads waited for the keyring.
    const seen = await session.execute('return window.__qvSeen');
    assert.deepEqual(seen, { counts: ['2'], empty: false });
    const answers = 'Its name, provider and key show once the keyring answers.';
    await waitFor(async () => (await shown(session)).unread.every((line) => line === answers),
      { timeout: 30000, what: 'the lines saying the keyring has not answered' });
    const waiting = await shown(session);
    assert.deepEqual(waiting.names, []);
    assert.equal(waiting.header, 'Provider keys for AI agents — the keyring has not answered yet.');
    await screenshot(session, 'api-keys-keyring-waiting-dark.png');

    await unlockAtPrompt();
    // The tab follows the keyring on its own: no leaving Settings and coming back.
    await waitFor(async () => (await shown(session)).names.includes('Locked E2E key'),
      { timeout: 30000, what: "the key's name once the keyring answered" });
    const missing = "The keyring does not hold this key's value: remove it, or set its key again.";
    await waitFor(async () => (await shown(session)).missing[0] === missing, { what: 'the key without a value said as such' });
    const read = await shown(session);
    assert.equal(read.count, '2');
    assert.deepEqual(read.unread, []);
    assert.deepEqual(read.missing, [missing]);
    assert.equal(read.empty, false);
    // The tab asks the store again once the values came.
    await waitFor(async () => (await shown(session)).header === 'Provider keys for AI agents — stored encrypted.',
      { timeout: 30000, what: 'the header once the keyring answered' });
    assert.equal(await session.execute('return document.querySelector("[aria-label=\'Masked API key\']").textContent'), '•••• 6789');
    await screenshot(session, 'api-keys-keyring-unlocked-dark.png');
    assert.deepEqual((await session.execute('return window.__qvSeen')).empty, false);

    // It can be removed: the keyring has nothing to delete, the list drops the name.
    await click(session, 'button[aria-label="Remove Saved key"]');
    await click(session, '.qv-api-key-line__confirm button.qv-button--danger');
    await waitFor(async () => (await form(session)).status === 'Removed Saved key.', { what: 'the key without a value removed' });
    assert.deepEqual((await shown(session)).missing, []);
    assert.equal((await shown(session)).count, '1');
    assert.deepEqual((await session.invoke('secrets_list')).value, ['apikey-0e2e0000-0000-4000-8000-000000000001']);
  });

  it('saves a key whose save the user answers at the unlock prompt after several seconds, saying meanwhile to answer it', async () => {
    const { session } = app;
    await useTheme(session, 'quorvelle-light');
    await openApiKeys(session);
    await waitFor(async () => (await shown(session)).names.length === 1, { what: 'the key read' });
    // Locked once the page has read the keys: the prompt that comes up is the save's own.
    lockLogin(bus.address);
    await saveFromForm(session, 'Prompt E2E key', 'sk-e2e-prompt-0123456789');
    const savedAt = Date.now();
    await waitFor(async () => (await form(session)).prompt === "Answer the keyring's password prompt to save this key",
      { timeout: 60000, what: "the form saying to answer the keyring's prompt" });
    await waitFor(promptWindow, { timeout: 60000, what: "the keyring's unlock prompt" });
    await screenshot(session, 'api-keys-save-at-prompt-light.png');
    // The user takes a while to type the password: all along the save waits, never reported as failed.
    while (Date.now() - savedAt < 5000) {
      const f = await form(session);
      assert.equal(f.alert, '', 'the save was reported failed while the prompt was up');
      assert.equal(f.open, true);
      assert.equal(f.button, 'Saving...');
      await sleep(200);
    }
    await unlockAtPrompt();
    await waitFor(async () => (await form(session)).status === 'API key saved securely.', { timeout: 30000, what: 'the key saved' });
    const done = await form(session);
    assert.deepEqual([done.open, done.prompt, done.alert], [false, null, '']);
    await waitFor(async () => (await shown(session)).names.includes('Prompt E2E key'), { what: 'the key listed' });

    // The reply, the key list and the keyring agree.
    const listed = (await session.invoke('secrets_list')).value.filter((n) => n.startsWith('apikey-'));
    const name = listed.find((n) => n !== 'apikey-0e2e0000-0000-4000-8000-000000000001');
    assert.equal(listed.length, 2);
    const held = JSON.parse(run(bus.address, ['secret-tool', 'lookup', 'service', 'dev.quorvelle.app', 'username', `secret:${name}`]));
    assert.equal(held.name, 'Prompt E2E key');
    assert.equal(held.key, 'sk-e2e-prompt-0123456789');
    await screenshot(session, 'api-keys-saved-after-prompt-light.png');
  });

  it('lists a save the stopped keyring leaves unanswered as waiting, never as failed, and shows it saved once it goes on', async () => {
    const { session } = app;
    await useTheme(session, 'quorvelle-dark');
    await openApiKeys(session);
    await waitFor(async () => (await shown(session)).names.length === 2, { what: 'the two keys read' });
    daemon = busPid(bus.address, 'org.freedesktop.secrets');
    assert.match(readFileSync(`/proc/${daemon}/cmdline`, 'utf8'), /gnome-keyring-daemon/);
    process.kill(daemon, 'SIGSTOP');
    stopped = true;
    await saveFromForm(session, 'Stalled E2E key', 'sk-e2e-stalled-0123456789');
    await waitFor(async () => (await form(session)).status === 'The keyring has not answered; the key is saved if it answers.',
      { timeout: 60000, what: 'the save reported as not answered yet' });
    const pending = await form(session);
    assert.deepEqual([pending.open, pending.alert], [false, '']);
    const line = () => session.execute(`
      const name = Array.from(document.querySelectorAll('.qv-api-key-line__name')).find((e) => e.textContent === 'Stalled E2E key');
      return name ? name.closest('li').textContent : null;`);
    assert.match(await line(), /Waiting for the keyring to save it/);
    assert.equal((await shown(session)).count, '3');
    await screenshot(session, 'api-keys-save-unanswered-dark.png');

    process.kill(daemon, 'SIGCONT');
    stopped = false;
    // The tab follows the write on its own.
    await waitFor(async () => (await form(session)).status === 'API key saved securely.', { timeout: 60000, what: 'the key saved once the keyring went on' });
    await waitFor(async () => !/Waiting for the keyring/.test(await line()), { what: 'the line no longer waiting' });
    assert.equal((await form(session)).alert, '');
    const listed = (await session.invoke('secrets_list')).value.filter((n) => n.startsWith('apikey-'));
    assert.equal(listed.length, 3);
    const held = listed
      .map((n) => spawnSync('secret-tool', ['lookup', 'service', 'dev.quorvelle.app', 'username', `secret:${n}`], {
        env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address }, encoding: 'utf8', timeout: 30000,
      }).stdout)
      .filter((v) => v && JSON.parse(v).name === 'Stalled E2E key');
    assert.equal(held.length, 1);
    await screenshot(session, 'api-keys-saved-after-stall-dark.png');
  });

  it('closing while a save waits for the stopped keyring says so, waits for it, and the next start reports one left unanswered only if the keyring does not hold it', async () => {
    /** What the close dialog says, or null while none shows. */
    const closeDialog = (session) => session.execute(`
      const d = document.querySelector('[role=alertdialog]');
      return d ? { title: d.querySelector('h2, [id$=title]')?.textContent ?? '', text: d.textContent } : null;`);
    const closeWith = async (name) => {
      const { session } = app;
      await openApiKeys(session);
      await waitFor(async () => (await shown(session)).count !== null, { what: 'the keys listed' });
      process.kill(daemon, 'SIGSTOP');
      stopped = true;
      await saveFromForm(session, name, `sk-e2e-${name.replace(/\W/g, '')}-0123456789`);
      await waitFor(async () => (await form(session)).status === 'The keyring has not answered; the key is saved if it answers.',
        { timeout: 60000, what: 'the save reported as not answered yet' });
      await click(session, 'button[aria-label="Close window"]');
      const asked = await waitFor(() => closeDialog(session), { what: 'the close question' });
      // No terminal runs: the question speaks of the change, by the name the user gave the key.
      assert.ok(asked.text.includes(`1 change is still waiting for the keyring to answer (API key \u201c${name}\u201d).`), asked.text);
      assert.ok(asked.text.includes('Closing waits up to 30 seconds for it'), asked.text);
      assert.ok(!/terminal/.test(asked.text), asked.text);
      await screenshot(session, 'close-with-keyring-change-dark.png');
      await click(session, '[role=alertdialog] button.qv-button--danger');
      await waitFor(async () => /Waiting for the keyring to answer 1 change/.test((await closeDialog(session))?.text ?? ''),
        { timeout: 30000, what: 'the dialog saying the close waits for the keyring' });
    };

    // The keyring goes on during the close's wait: the window closes once it has answered, and the key is kept.
    daemon = busPid(bus.address, 'org.freedesktop.secrets');
    await closeWith('Close E2E key');
    const continued = Date.now();
    process.kill(daemon, 'SIGCONT');
    stopped = false;
    await waitFor(() => app.exitCode() !== null, { timeout: 30000, what: 'the program to exit once the keyring answered' });
    assert.ok(Date.now() - continued < 25000, 'the close waited on after the keyring answered');
    assert.equal(app.exitCode(), 0, app.log());
    await app.stop();
    app = await startApp(binary, { home, env: appEnv() });
    await openApiKeys(app.session);
    await waitFor(async () => (await shown(app.session)).names.includes('Close E2E key'), { timeout: 30000, what: 'the key kept' });
    assert.equal(await app.session.execute('return document.body.textContent.includes("Not answered before Quorvelle closed")'), false);

    // The keyring stays stopped past the close's wait. The next start looks at the keyring (without a prompt) and
    // reports the save only when the keyring does not hold the value asked.
    const names0 = (await app.session.invoke('secrets_list')).value;
    await closeWith('Lost E2E key');
    await waitFor(() => app.exitCode() !== null, { timeout: 60000, what: 'the program to exit once the close stopped waiting' });
    await app.stop();
    process.kill(daemon, 'SIGCONT');
    stopped = false;
    // The entries of keys saved since the list was read before the close (the Lost key's, once the keyring has it).
    const lostEntries = () => {
      // secret-tool prints the attributes on its standard error.
      const r = spawnSync('secret-tool', ['search', '--all', 'service', 'dev.quorvelle.app'], {
        env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address, HOME: keyringHome, XDG_RUNTIME_DIR: runtime },
        encoding: 'utf8', timeout: 30000,
      });
      return `${r.stdout}\n${r.stderr}`.split('\n').filter((l) => l.startsWith('attribute.username = secret:apikey-'))
        .map((l) => l.slice('attribute.username = '.length)).filter((user) => !names0.some((k) => user === `secret:${k}`));
    };
    const reportOf = (session) => session.execute(`
      const report = document.querySelector('[data-testid=unfinished-report]');
      return report ? report.textContent : null;`);
    // The stopped keyring may still take the save it was sent before the program ended: then it holds exactly what
    // was asked, the next start finds so (without a prompt) and reports nothing. If it never takes it, the next start
    // says the save was not made and what to do.
    const took = await waitFor(() => lostEntries().length > 0, { timeout: 20000, what: 'the keyring taking the late save' })
      .then(() => true, () => false);
    app = await startApp(binary, { home, env: appEnv() });
    await openApiKeys(app.session);
    if (took) {
      await waitFor(async () => (await shown(app.session)).names.includes('Lost E2E key'), { timeout: 30000, what: 'the late save listed' });
      // Given a few of the tab's status rounds to look at the keyring: no line says the save may not have been made.
      await sleep(7000);
      assert.equal(await reportOf(app.session), null);
      assert.equal(existsSync(join(home, '.local/share/dev.quorvelle.app/keyring-unfinished.json')), false,
        'the record of the change is gone once the keyring was seen holding it');
    } else {
      const report = await waitFor(() => reportOf(app.session), { timeout: 30000, what: 'the report of the change never made' });
      assert.ok(report.includes('API key \u201cLost E2E key\u201d: its save was not made (the keyring does not hold what was saved). Set its key again.'), report);
    }
    await screenshot(app.session, 'api-keys-unanswered-before-close-dark.png');
  });

  it('a logout (SIGTERM) while saves wait for the stopped keyring ends the program at once, and the next start names every save it did not make', async () => {
    const count = 40;
    const keyOf = (i) => `apikey-0e2e0000-0000-4000-8000-1000000000${String(i).padStart(2, '0')}`;
    const nameOf = (i) => `Logout E2E key ${i}`;
    try {
      daemon = busPid(bus.address, 'org.freedesktop.secrets');
      process.kill(daemon, 'SIGSTOP');
      stopped = true;
      // The page sends the saves at once, as the tab would for many keys.
      await app.session.execute(`
        window.__qvBurst = [];
        for (const [key, name] of arguments[0])
          window.__QUORVELLE_IPC__.invoke('secrets_save', { key, value: JSON.stringify({ name, provider: 'openai', key: 'sk-' + key, createdAt: Date.now() }) })
            .then((r) => window.__qvBurst.push(r), (e) => window.__qvBurst.push(String(e)));`,
      [Array.from({ length: count }, (_, i) => [keyOf(i), nameOf(i)])]);
      const replies = await waitFor(async () => {
        const got = await app.session.execute('return window.__qvBurst');
        return got.length === count ? got : null;
      }, { timeout: 120000, what: 'every save answered' });
      assert.ok(replies.every((r) => r.pending === true), JSON.stringify(replies[0]));
      // What logging out of the desktop sends.
      process.kill(app.pid(), 'SIGTERM');
      await waitFor(() => app.exitCode() !== null, { timeout: 30000, what: 'the program to end on SIGTERM' });
      await app.stop();
      process.kill(daemon, 'SIGCONT');
      stopped = false;
      app = await startApp(binary, { home, env: appEnv() });
      // Each save is held by the keyring as asked (it may take those it was sent before the end), or named in the
      // next start's report, once the keyring was looked at.
      const unfinished = await waitFor(async () => {
        const u = (await app.session.invoke('secrets_status')).value.unfinished;
        return u.every((line) => line.checked) ? u : null;
      }, { timeout: 60000, what: "the next start's look at the keyring" });
      for (let i = 0; i < count; i++) {
        const held = spawnSync('secret-tool', ['lookup', 'service', 'dev.quorvelle.app', 'username', `secret:${keyOf(i)}`], {
          env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address, HOME: keyringHome, XDG_RUNTIME_DIR: runtime },
          encoding: 'utf8', timeout: 30000,
        }).stdout;
        const line = unfinished.find((u) => u.entry === `secret:${keyOf(i)}`);
        if (held) {
          assert.equal(line, undefined, `${nameOf(i)} is held, yet reported`);
          continue;
        }
        assert.ok(line, `${nameOf(i)} is neither held nor reported: its save was lost`);
        assert.equal(line.label, `API key \u201c${nameOf(i)}\u201d`);
      }
    } finally {
      // The tab is left as it was found for the cases after this one, whatever happened here.
      if (stopped) process.kill(daemon, 'SIGCONT');
      stopped = false;
      if (!app || app.exitCode() !== null) {
        if (app) await app.stop();
        app = await startApp(binary, { home, env: appEnv() });
      }
      for (let i = 0; i < count; i++) await app.session.invoke('secrets_delete', { key: keyOf(i) });
      await app.session.invoke('secrets_dismiss_unfinished', { entries: Array.from({ length: count }, (_, i) => `secret:${keyOf(i)}`) });
    }
  });

  it('the Remote tab says why it cannot read the keyring (its prompt, a stopped keyring), follows it, and then shows the connection it holds', async () => {
    const { session } = app;
    const url = 'https://mcp.e2e.example/mcp';
    assert.deepEqual((await session.invoke('mcp_remote_save', { url, token: 'e2e-remote-token', enabled: true })).value,
      { configured: true, url });
    const remote = () => session.execute(`
      const root = document.querySelector('.qv-settings__content');
      if (!root) return null;
      const badge = root.querySelector('[data-testid=remote-badge]');
      const prompt = root.querySelector('[data-testid=keyring-prompt]');
      const failed = root.querySelector('[data-testid=remote-read-failed]');
      return { badge: badge ? badge.textContent : null, prompt: prompt ? prompt.textContent : null,
        failed: failed ? failed.textContent : null, text: root.textContent, seen: window.__qvRemoteSeen ?? [] };`);
    const openRemote = async () => {
      await session.execute(`window.location.hash = '#/settings/apikeys'`);
      await sleep(300);
      await session.execute(`
        const seen = window.__qvRemoteSeen = [];
        new MutationObserver(() => {
          const b = document.querySelector('[data-testid=remote-badge]');
          if (b && seen[seen.length - 1] !== b.textContent) seen.push(b.textContent);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
        window.location.hash = '#/settings/remote';`);
    };

    // Locked: opening the tab reads the connection, which puts up the keyring's unlock prompt.
    lockLogin(bus.address);
    await openRemote();
    await waitFor(async () => (await remote())?.prompt === "Answer the keyring's password prompt to read the connection.",
      { timeout: 60000, what: 'the tab saying to answer the prompt' });
    // Being read, or not read: never "Not configured".
    assert.ok(['Reading…', 'Not read'].includes((await remote()).badge), (await remote()).badge);
    await screenshot(session, 'remote-keyring-prompt-dark.png');
    await unlockAtPrompt();
    await waitFor(async () => (await remote()).text.includes(`Configured: ${url}`), { timeout: 30000, what: 'the connection once unlocked' });
    assert.ok(!(await remote()).seen.includes('Not configured'), JSON.stringify((await remote()).seen));

    // Stopped: the read is not answered; said as such, and the truth once the keyring goes on.
    daemon = busPid(bus.address, 'org.freedesktop.secrets');
    process.kill(daemon, 'SIGSTOP');
    stopped = true;
    await openRemote();
    await waitFor(async () => (await remote())?.failed?.startsWith('The keyring has not answered yet'),
      { timeout: 60000, what: 'the tab saying the keyring has not answered' });
    assert.equal((await remote()).badge, 'Not read');
    await screenshot(session, 'remote-keyring-stopped-dark.png');
    process.kill(daemon, 'SIGCONT');
    stopped = false;
    await waitFor(async () => (await remote()).text.includes(`Configured: ${url}`), { timeout: 60000, what: 'the connection once the keyring went on' });
    assert.ok(!(await remote()).seen.includes('Not configured'), JSON.stringify((await remote()).seen));
    await session.invoke('mcp_remote_save', { url: '', token: '', enabled: false });
  });

  it('reports the changes an earlier run left unanswered by what is known of each, sets the key of one not made, and dismisses only its own lines', async () => {
    await stopApp(app);
    app = null;
    // What a close with four changes unanswered leaves (its record holds no digest: no save can be found made),
    // and the key list holding the two keys' names, as an unanswered save leaves it.
    const data = join(home, '.local/share/dev.quorvelle.app');
    const setId = 'apikey-0e2e0000-0000-4000-8000-0000000000a1';
    const dismissId = 'apikey-0e2e0000-0000-4000-8000-0000000000a2';
    writeFileSync(join(data, 'keyring-unfinished.json'), JSON.stringify([
      { user: `secret:${setId}`, label: 'API key \u201cSet E2E key\u201d', action: 'save', at: 1700000000000 },
      { user: `secret:${dismissId}`, label: 'API key \u201cDismissed E2E key\u201d', action: 'save', at: 1700000001000 },
      { user: 'mcp:token', label: 'the MCP token', action: 'save', at: 1700000002000 },
      { user: 'mcp:hosted-connection', label: 'the Remote MCP connection', action: 'save', at: 1700000003000 },
    ], null, 2));
    const list = join(data, 'secrets-index.json');
    writeFileSync(list, JSON.stringify([...JSON.parse(readFileSync(list, 'utf8')), setId, dismissId].sort(), null, 2));
    const keysBefore = JSON.parse(readFileSync(list, 'utf8'));
    lockLogin(bus.address);

    app = await startApp(binary, { home, env: appEnv() });
    const { session } = app;
    await openApiKeys(session);
    const report = () => session.execute(`
      const r = document.querySelector('[data-testid=unfinished-report]');
      const lines = (label) => Array.from(r?.querySelectorAll('ul[aria-label="' + label + '"] li') ?? [], (li) => li.textContent);
      return r ? { text: r.textContent, notHeld: lines('Not held as asked'), unchecked: lines('Not checked yet') } : null;`);
    // Locked: nothing could be checked, and the card says so, never that the keyring does not hold them.
    const unchecked = await waitFor(async () => {
      const r = await report();
      return r?.unchecked.length === 2 ? r : null;
    }, { timeout: 30000, what: 'the report of the changes not checked yet' });
    assert.deepEqual(unchecked.notHeld, []);
    assert.ok(unchecked.text.includes('whether the keyring holds them could not be checked yet'), unchecked.text);
    assert.ok(!unchecked.text.includes('does not hold them as asked'), unchecked.text);
    // The token's and the connection's lines are their own tabs'.
    assert.ok(!/MCP token|Remote MCP connection/.test(unchecked.text), unchecked.text);
    await screenshot(session, 'api-keys-unanswered-unchecked-dark.png');

    await unlockAtPrompt();
    const checked = await waitFor(async () => {
      const r = await report();
      return r?.notHeld.length === 2 && r.unchecked.length === 0 ? r : null;
    }, { timeout: 60000, what: 'the changes checked once the keyring is unlocked' });
    assert.ok(checked.text.includes('and the keyring does not hold them as asked'), checked.text);
    assert.ok(!checked.text.includes('could not be checked yet'), checked.text);
    assert.ok(checked.notHeld[0].includes('API key \u201cSet E2E key\u201d: its save was not made (the keyring does not hold what was saved). Set its key again.'),
      checked.notHeld[0]);
    await waitFor(async () => (await shown(session)).missing.length === 2, { what: 'the two keys without a value' });
    await screenshot(session, 'api-keys-unanswered-checked-dark.png');

    // Set key gives that entry its value: the line of the report and the key without a value settle, no key is added.
    await click(session, '[data-testid=unfinished-report] button[aria-label="Set the key of API key \u201cSet E2E key\u201d"]');
    assert.equal(await session.execute('return document.querySelector(\'form[aria-label="Set API key"] input[placeholder="e.g. Personal account"]\').value'),
      'Set E2E key');
    await type(session, '#qv-api-key-value', 'sk-e2e-set-0123456789');
    await screenshot(session, 'api-keys-set-key-dark.png');
    await click(session, 'form[aria-label="Set API key"] button[type=submit]');
    await waitFor(async () => (await form(session)).status === 'API key saved securely.', { timeout: 30000, what: 'the key set' });
    await waitFor(async () => (await report())?.notHeld.length === 1, { what: 'the line of the key set gone' });
    assert.match((await report()).notHeld[0], /Dismissed E2E key/);
    const after = await shown(session);
    assert.ok(after.names.includes('Set E2E key'), JSON.stringify(after));
    assert.equal(after.missing.length, 1);
    assert.deepEqual((await session.invoke('secrets_list')).value, keysBefore);
    const held = JSON.parse(run(bus.address, ['secret-tool', 'lookup', 'service', 'dev.quorvelle.app', 'username', `secret:${setId}`]));
    assert.deepEqual([held.name, held.key], ['Set E2E key', 'sk-e2e-set-0123456789']);

    // Dismiss takes the card's line only: the MCP tab and the Remote tab still say theirs.
    await click(session, '[data-testid=unfinished-report] .qv-button-group button');
    await waitFor(async () => (await report()) === null, { what: 'the report dismissed' });
    const left = (await session.invoke('secrets_status')).value.unfinished.map((u) => u.entry);
    assert.deepEqual(left, ['mcp:token', 'mcp:hosted-connection']);
    await session.execute(`window.location.hash = '#/settings/mcpServers'`);
    await waitFor(() => session.execute('return !!document.querySelector("[data-testid=mcp-token-not-kept]")'), { timeout: 30000, what: "the MCP tab's note" });
    await session.execute(`window.location.hash = '#/settings/remote'`);
    await waitFor(() => session.execute('return !!document.querySelector("[data-testid=remote-unfinished]")'), { timeout: 30000, what: "the Remote tab's note" });
    await session.invoke('secrets_dismiss_unfinished', { entries: ['mcp:token', 'mcp:hosted-connection'] });
    for (const id of [setId, dismissId]) await session.invoke('secrets_delete', { key: id });
  });

  it('after its unlock prompt was closed the Remote tab offers Disconnect, which shows the prompt again and removes the connection', async () => {
    const { session } = app;
    const url = 'https://mcp.e2e.example/mcp';
    assert.deepEqual((await session.invoke('mcp_remote_save', { url, token: 'e2e-remote-token', enabled: true })).value,
      { configured: true, url });
    const remote = () => session.execute(`
      const root = document.querySelector('.qv-settings__content');
      if (!root) return null;
      const badge = root.querySelector('[data-testid=remote-badge]');
      const buttons = Array.from(root.querySelectorAll('button'), (b) => b.textContent.trim());
      return { badge: badge ? badge.textContent : null, buttons, text: root.textContent };`);
    // Locked: opening the tab reads the connection, which puts up the unlock prompt; the user closes it.
    lockLogin(bus.address);
    await session.execute(`window.location.hash = '#/settings/apikeys'`);
    await sleep(300);
    await session.execute(`window.location.hash = '#/settings/remote'`);
    await closeAtPrompt();
    // Not read, and the removal the refusal speaks of is offered, beside Save.
    await waitFor(async () => {
      const r = await remote();
      return r?.badge === 'Not read' && r.buttons.includes('Disconnect future sessions');
    }, { timeout: 60000, what: 'Disconnect offered while the connection could not be read' });
    assert.ok((await remote()).buttons.includes('Save connection'));
    assert.ok(!(await remote()).text.includes('Not configured'));
    await screenshot(session, 'remote-prompt-closed-dark.png');
    const found = await session.request('POST', '/element',
      { using: 'xpath', value: "//button[normalize-space()='Disconnect future sessions']" });
    await session.request('POST', `/element/${Object.values(found)[0]}/click`, {});
    // The removal shows the prompt again; answered, the connection is gone.
    await unlockAtPrompt();
    await waitFor(async () => {
      const r = await remote();
      return r.badge === 'Not configured' && r.text.includes('Connection removed for future sessions.');
    }, { timeout: 60000, what: 'the connection removed once the prompt was answered' });
    assert.ok(!(await remote()).buttons.includes('Disconnect future sessions'));
    const status = (await session.invoke('mcp_remote_status')).value;
    assert.equal(status.configured, false);
    assert.equal(status.url, '');
    await screenshot(session, 'remote-disconnected-after-prompt-dark.png');
  });

  /** The close dialog as laid out: whether it and its buttons lie inside the window, and what a click there hits. */
  const closeLayout = (session) => session.execute(`
    const d = document.querySelector('[role=alertdialog]');
    if (!d) return null;
    const inView = (r) => r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
    const buttons = Array.from(d.querySelectorAll('footer button'), (b) => {
      const r = b.getBoundingClientRect();
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      const hit = document.elementFromPoint(x, y);
      return { name: b.textContent.trim(), inView: inView(r), hit: !!hit && b.contains(hit), x, y, disabled: b.disabled };
    });
    const r = d.getBoundingClientRect();
    return { inView: inView(r), height: Math.round(r.height), viewport: innerHeight, buttons,
      title: d.querySelector('h2').textContent, text: d.textContent };`);

  /** The dialog fits the window and each of its buttons is where a click lands on it. */
  function assertFits(layout, what) {
    assert.ok(layout, `${what}: no dialog`);
    assert.ok(layout.inView, `${what}: the dialog is ${layout.height} px tall in a ${layout.viewport}-px window`);
    assert.deepEqual(layout.buttons.map((b) => b.name), ['Cancel', 'Close'], what);
    for (const b of layout.buttons) assert.ok(b.inView && b.hit, `${what}: ${b.name} cannot be reached (${JSON.stringify(b)})`);
  }

  it('the close question with many changes waiting for a stopped keyring fits the window, says where each kind is listed, and takes real clicks', async () => {
    const { session } = app;
    await useTheme(session, 'quorvelle-dark');
    await session.request('POST', '/window/rect', { x: 0, y: 0, width: 1280, height: 800 });
    daemon = busPid(bus.address, 'org.freedesktop.secrets');
    process.kill(daemon, 'SIGSTOP');
    stopped = true;
    // Many keys saved at once with long names, the Remote connection and a new MCP token: none is answered. Each
    // reply says so once the keyring has not answered it for a while; they are waited for outside the page's script.
    const keys = 60;
    await session.execute(`
      const ipc = window.__QUORVELLE_IPC__;
      const calls = Array.from({ length: ${keys} }, (_, i) => ipc.invoke('secrets_save', {
        key: 'apikey-0e2e0000-0000-4000-8000-' + String(900000 + i).padStart(12, '0'),
        value: JSON.stringify({ name: 'Close dialog key ' + i + ' with a name long enough to wrap its line', provider: 'openai',
          key: 'sk-e2e-close-many-' + i + '-0123456789', createdAt: Date.now() }),
      }));
      calls.push(ipc.invoke('mcp_remote_save', { url: 'https://mcp.e2e.example/mcp', token: 'e2e-remote-token', enabled: true }));
      calls.push(ipc.invoke('mcp_rotate_token'));
      const replies = window.__qvReplies = [];
      calls.forEach((c, i) => c.then((v) => { replies[i] = v && v.pending === true ? 'pending' : JSON.stringify(v); },
        (e) => { replies[i] = 'rejected: ' + String(e); }));`);
    const replies = await waitFor(async () => {
      const r = await session.execute('return window.__qvReplies');
      return r.filter((v) => v !== null && v !== undefined).length === keys + 2 ? r : null;
    }, { timeout: 180000, interval: 500, what: 'the replies of the saves the stopped keyring left unanswered' });
    assert.deepEqual(replies.slice(0, keys + 1).filter((r) => r !== 'pending'), []);
    const waiting = keys + 2;

    await click(session, 'button[aria-label="Close window"]');
    const asked = await waitFor(() => closeLayout(session), { what: 'the close question' });
    assert.equal(asked.title, 'Close Application?');
    assertFits(asked, 'the question at 1280×800');
    assert.ok(asked.text.includes(`${waiting.toLocaleString('en-US')} changes are still waiting for the keyring to answer (`), asked.text);
    assert.ok(asked.text.includes(` and ${(waiting - 10).toLocaleString('en-US')} more). Closing waits up to 30 seconds for them;`), asked.text);
    assert.ok(asked.text.includes('which lists those not made in Settings: the keys under API Keys, the MCP token under MCP Servers ' +
      'and the Remote MCP connection under Remote.'), asked.text);
    await screenshot(session, 'close-many-keyring-changes-1280x800-dark.png');
    // Cancel with the mouse: the dialog goes and nothing closes.
    await xClickAt(session, asked.buttons[0].x, asked.buttons[0].y);
    await waitFor(async () => (await closeLayout(session)) === null, { what: 'the question cancelled' });
    assert.equal(app.exitCode(), null);

    // 1000 px tall, light.
    await session.request('POST', '/window/rect', { x: 0, y: 0, width: 1600, height: 1000 });
    await useTheme(session, 'quorvelle-light');
    await click(session, 'button[aria-label="Close window"]');
    const again = await waitFor(() => closeLayout(session), { what: 'the close question again' });
    assertFits(again, 'the question at 1600×1000');
    await screenshot(session, 'close-many-keyring-changes-1600x1000-light.png');
    await xClickAt(session, again.buttons[1].x, again.buttons[1].y);
    const closing = await waitFor(async () => {
      const l = await closeLayout(session);
      return l?.title === 'Closing…' && l.text.includes('Waiting for the keyring to answer') ? l : null;
    }, { timeout: 30000, what: 'the dialog saying the close waits for the keyring' });
    assert.ok(closing.text.includes(`Waiting for the keyring to answer ${waiting.toLocaleString('en-US')} changes (`), closing.text);
    assert.ok(closing.inView, `"Closing…" is ${closing.height} px tall in a ${closing.viewport}-px window`);
    for (const b of closing.buttons) assert.ok(b.inView && b.disabled, JSON.stringify(b));
    await screenshot(session, 'closing-many-keyring-changes-1600x1000-light.png');
    process.kill(daemon, 'SIGCONT');
    stopped = false;
    await waitFor(() => app.exitCode() !== null, { timeout: 90000, what: 'the program to exit once the keyring answered' });
    await app.stop();
    app = null;
  });

  const data = () => join(home, '.local/share/dev.quorvelle.app');
  /** The record of unanswered changes holding only these lines; no instance's own file beside it. */
  function recordOnly(lines) {
    for (const f of readdirSync(data())) if (/^keyring-unfinished-.*\.json$/.test(f)) rmSync(join(data(), f));
    writeFileSync(join(data(), 'keyring-unfinished.json'), JSON.stringify(lines, null, 2));
  }
  const recordLines = () => {
    const file = join(data(), 'keyring-unfinished.json');
    if (!existsSync(file)) return [];
    const j = JSON.parse(readFileSync(file, 'utf8'));
    return Array.isArray(j) ? j : j.changes;
  };
  const remoteLine = (at) => ({ user: 'mcp:hosted-connection', label: 'the Remote MCP connection', action: 'save', at });
  const remoteNote = (session) => session.execute(`
    const n = document.querySelector('[data-testid=remote-unfinished]');
    const b = document.querySelector('[data-testid=remote-badge]');
    return { note: n ? n.textContent : null, badge: b ? b.textContent : null,
      text: document.querySelector('.qv-settings__content')?.textContent ?? '' };`);
  async function openRemoteTab(session) {
    await waitFor(async () => (await session.execute('return document.readyState')) === 'complete', { what: 'the page' });
    await session.execute(`window.location.hash = '#/settings/remote'`);
    await waitFor(() => session.execute('return !!document.querySelector("[data-testid=remote-badge]")'), { what: 'the Remote tab' });
  }

  it("the Remote tab says an earlier run's unanswered change while the keyring is stopped and follows its check without being left", async () => {
    // A case before that failed may have left the keyring stopped and the program running.
    if (stopped) process.kill(daemon, 'SIGCONT');
    stopped = false;
    if (app) await stopApp(app);
    const at = 1700000005000;
    recordOnly([remoteLine(at)]);
    daemon = busPid(bus.address, 'org.freedesktop.secrets');
    process.kill(daemon, 'SIGSTOP');
    stopped = true;
    app = await startApp(binary, { home, env: appEnv() });
    const { session } = app;
    await openRemoteTab(session);
    // Not read: the line is said all the same, as not checked yet.
    const unread = await waitFor(async () => {
      const r = await remoteNote(session);
      return r.badge === 'Not read' && r.note ? r : null;
    }, { timeout: 60000, what: "the Remote line while the keyring is stopped" });
    assert.ok(unread.note.includes('Whether it was made is checked once the keyring can be read.'), unread.note);
    // Save is not offered while the keyring does not answer, also with the URL and token typed, and a line says why.
    await type(session, 'input[placeholder="https://your-server.example.com/mcp"]', 'https://mcp.e2e.example/mcp');
    await type(session, 'input[placeholder="Server token"]', 'e2e-remote-token');
    const saveWhy = await waitFor(() => session.execute(`
      const why = document.querySelector('[data-testid=remote-save-waits]');
      const save = Array.from(document.querySelectorAll('.qv-settings__content button')).find((b) => b.textContent.trim() === 'Save connection');
      return why && save ? { why: why.textContent, disabled: save.disabled } : null;`), { timeout: 30000, what: 'why Save is not offered' });
    assert.deepEqual(saveWhy, { why: 'The keyring has not answered yet: saving the connection is offered once it answers.', disabled: true });
    await screenshot(session, 'remote-unfinished-keyring-stopped-light.png');
    process.kill(daemon, 'SIGCONT');
    stopped = false;
    // The keyring goes on: the connection is read and the line is checked, on the tab as it is.
    const read = await waitFor(async () => {
      const r = await remoteNote(session);
      return r.text.includes('Configured: https://mcp.e2e.example/mcp') && r.note && !r.note.includes('is checked once') ? r : null;
    }, { timeout: 60000, what: 'the line checked once the keyring went on' });
    // The record holds no digest of the value asked: it cannot be found made.
    assert.ok(read.note.includes('was not kept'), read.note);
    await screenshot(session, 'remote-unfinished-checked-light.png');
  });

  it("the Remote tab's Dismiss takes only the line shown: a newer change another instance recorded meanwhile is reported by the next start", async () => {
    if (stopped) process.kill(daemon, 'SIGCONT');
    stopped = false;
    const { session } = app;
    await waitFor(async () => (await remoteNote(session)).note !== null, { timeout: 60000, what: 'the line shown' });
    // Another Quorvelle on this data folder ends meanwhile with a newer change of the connection unanswered.
    const newerAt = 1700000009000;
    recordOnly([remoteLine(newerAt)]);
    const found = await session.request('POST', '/element', { using: 'css selector', value: '[data-testid=remote-unfinished] button' });
    await session.request('POST', `/element/${Object.values(found)[0]}/click`, {});
    await waitFor(async () => (await remoteNote(session)).note === null, { what: 'the line dismissed' });
    await sleep(1000);
    assert.deepEqual(recordLines().filter((l) => l.user === 'mcp:hosted-connection').map((l) => l.at), [newerAt]);
    await stopApp(app);
    app = await startApp(binary, { home, env: appEnv() });
    await openRemoteTab(app.session);
    const next = await waitFor(async () => (await remoteNote(app.session)).note, { timeout: 60000, what: "the newer change's line at the next start" });
    assert.match(next, /connection/);
    const left = (await app.session.invoke('secrets_status')).value.unfinished.filter((u) => u.entry === 'mcp:hosted-connection');
    assert.deepEqual(left.map((u) => u.at), [newerAt]);
    await app.session.invoke('secrets_dismiss_unfinished', { entries: [{ entry: 'mcp:hosted-connection', at: newerAt }] });
  });
});
