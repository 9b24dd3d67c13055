// The application frame in the real window: boot as the local account,
// kept-alive pages across navigation, the theme across a restart, the close
// dialog, and screenshots of the main window in a dark and a light theme.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { frameShown, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const artifacts = join(process.cwd(), 'test-artifacts');
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const THEME_KEY = 'workspace-command-grid-settings';

async function click(session, css) {
  const el = await waitFor(() => session.request('POST', '/element', { using: 'css selector', value: css }),
    { what: css });
  await session.request('POST', `/element/${el[ELEMENT]}/click`, {});
}

const shellShown = (session) =>
  frameShown(session, 'the application shell');

async function screenshot(session, name) {
  await session.request('POST', '/window/rect', { width: 1600, height: 1000 });
  // No hover or focus hint in the picture: pointer to the middle, focus dropped.
  await session.request('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
    actions: [{ type: 'pointerMove', duration: 0, origin: 'viewport', x: 800, y: 600 }] }] });
  await session.execute('document.activeElement && document.activeElement.blur()');
  // The page's own content too: a page still loading shows only its spinner.
  await waitFor(() => session.execute(`return document.fonts.status === 'loaded' && !document.querySelector('[role="tooltip"]')
    && document.querySelector('[aria-label="Quorvelle home"]').textContent.includes('v')
    && !document.querySelector('.qv-page-loading')`), { what: 'a settled window' });
  const png = await session.screenshot();
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), Buffer.from(png, 'base64'));
}

// The page reaches the shell only when the back end answers the sign-in
// status (as the local account when no account service is configured).
async function signInAvailable(session) {
  const r = await session.invoke('auth_get_status');
  return !(typeof r.error === 'string' && r.error.endsWith(' not found'));
}

describe('application frame', () => {
  let app;
  let available = true;
  before(async () => {
    app = await startApp(binary);
    await waitFor(async () => (await app.session.execute('return document.readyState')) === 'complete', { what: 'the page' });
    available = await signInAvailable(app.session);
  });
  after(async () => app && app.stop());
  // Every build has the sign-in commands (a local build signs in by itself):
  // a build without them fails here instead of skipping the checks.
  const inShell = (fn) => async () => {
    assert.ok(available, 'this build has no sign-in commands (auth_get_status is missing)');
    await fn();
  };

  it('boots to the shell as the local account', inShell(async () => {
    await shellShown(app.session);
    const r = await app.session.execute(`return {
      signIn: !!document.querySelector('form[aria-label="Sign in"]'),
      brand: document.querySelector('[aria-label="Quorvelle home"]').textContent,
      theme: document.documentElement.dataset.themeId,
      font: getComputedStyle(document.body).fontFamily }`);
    assert.equal(r.signIn, false);
    assert.match(r.brand, /^Quorvelle/);
    assert.equal(r.theme, 'quorvelle-dark');
    assert.match(r.font, /^Inter/);
  }));

  it('keeps a kept-alive page and its DOM while another route shows', inShell(async () => {
    // The chat page is kept alive and has no route logic of its own, so it
    // shows the host mechanism alone.
    const s = app.session;
    const page = '[data-host="chat"] [data-page="ChatPage"]';
    await s.execute(`location.hash = '/chat'`);
    await waitFor(() => s.execute(`return !!document.querySelector('${page}')`), { what: 'the chat page' });
    await s.execute(`document.querySelector('${page}').dataset.e2eMark = 'kept'`);
    await s.execute(`location.hash = '/settings'`);
    await waitFor(() => s.execute(`return !!document.querySelector('[data-page="SettingsPage"]')`), { what: 'settings' });
    assert.equal(await s.execute(`return document.querySelector('[data-host="chat"]').hidden`), true);
    await click(s, 'button[aria-label="Go to home screen"]');
    await s.execute(`location.hash = '/chat'`);
    await waitFor(() => s.execute(`return document.querySelector('[data-host="chat"]').hidden === false`),
      { what: 'the chat page again' });
    assert.equal(await s.execute(`return document.querySelector('${page}').dataset.e2eMark`), 'kept');
  }));

  it('writes screenshots of the main window in a dark and a light theme', inShell(async () => {
    const s = app.session;
    await s.execute(`location.hash = '/'`);
    await screenshot(s, 'main-window-dark.png');
    await s.execute(`localStorage.setItem(${JSON.stringify(THEME_KEY)},
      JSON.stringify({ state: { theme: { id: 'quorvelle-light' }, darkThemeId: 'quorvelle-dark', lightThemeId: 'quorvelle-light' }, version: 0 }));
      location.reload();`);
    await shellShown(s);
    assert.equal(await s.execute('return document.documentElement.dataset.themeId'), 'quorvelle-light');
    await screenshot(s, 'main-window-light.png');
  }));

  it('asks before closing and closes on confirm', inShell(async () => {
    const s = app.session;
    const created = await s.invoke('terminal_create', { id: 'slot-e2e', command: 'sleep 600' });
    const running = created.value && created.value.success === true ? 1 : 0;
    await click(s, 'button[aria-label="Close window"]');
    const text = await waitFor(() => s.execute(`const d = document.querySelector('[role="alertdialog"]');
      return d && d.textContent`), { what: 'the close dialog' });
    assert.match(text, /Close Application\?/);
    assert.match(text, new RegExp(`${running} terminals? still running`));
    try {
      await click(s, '[role="alertdialog"] .qv-button--danger');
    } catch {
      // The window may be gone before the click is answered.
    }
    await waitFor(() => app.exitCode() !== null, { what: 'the program to exit' });
    assert.equal(app.exitCode(), 0, app.log());
  }));
});

describe('theme across a restart', () => {
  it('comes back after the program restarts', async () => {
    const first = await startApp(binary);
    let home;
    try {
      await waitFor(async () => (await first.session.execute('return document.readyState')) === 'complete', { what: 'the page' });
      assert.ok(await signInAvailable(first.session), 'this build has no sign-in commands (auth_get_status is missing)');
      await shellShown(first.session);
      await first.session.execute(`localStorage.setItem(${JSON.stringify(THEME_KEY)},
        JSON.stringify({ state: { theme: { id: 'github-light' }, darkThemeId: 'nordic', lightThemeId: 'github-light' }, version: 0 }))`);
      home = first.home;
    } finally {
      await first.stop();
    }
    const second = await startApp(binary, { home });
    try {
      await shellShown(second.session);
      assert.equal(await second.session.execute('return document.documentElement.dataset.themeId'), 'github-light');
    } finally {
      await second.stop();
    }
  });
});

describe('graphics drivers', () => {
  // The window never draws with GL; GTK probes the GL driver when it is the
  // first program of an X session (it then keeps the answer on the root
  // window). Removing that answer makes this start the first one.
  it('leaves the GL driver out of the program, even on the first start in an X session', async () => {
    execFileSync('xprop', ['-root', '-remove', 'GDK_VISUALS']);
    const app = await startApp(binary);
    try {
      await waitFor(async () => (await app.session.execute('return document.readyState')) === 'complete', { what: 'the page' });
      await shellShown(app.session);
      const maps = readFileSync(`/proc/${app.pid()}/maps`, 'utf8');
      const drivers = [...new Set(maps.split('\n').map((l) => l.split(/\s+/)[5] ?? '')
        .filter((f) => /libGLX_mesa|libEGL_mesa|_dri\.so|libLLVM/.test(f)))];
      assert.deepEqual(drivers, []);
    } finally {
      await app.stop();
    }
  });
});

describe('web engine', () => {
  // The program's other children (a shell, the CLIs' version checks) come and go: any of them, or a
  // thread, may end between the listing and the reads below.
  const read = (path) => {
    try {
      return readFileSync(path, 'utf8');
    } catch {
      return null;
    }
  };
  const tasks = (pid) => {
    try {
      return readdirSync(`/proc/${pid}/task`);
    } catch {
      return [];
    }
  };
  const children = (pid) => tasks(pid)
    .flatMap((t) => (read(`/proc/${pid}/task/${t}/children`) ?? '').split(' ').filter(Boolean).map(Number));
  const webProcesses = (pid) => children(pid).filter((c) => (read(`/proc/${c}/comm`) ?? '').startsWith('WebKitWebProces'));

  it("runs the page in a web process that loaded the program's extension and maps the events buffer", async () => {
    const app = await startApp(binary);
    try {
      await waitFor(async () => (await app.session.execute('return document.readyState')) === 'complete', { what: 'the page' });
      await shellShown(app.session);
      const web = webProcesses(app.pid());
      assert.ok(web.length > 0, 'no web process');
      for (const pid of web) {
        const maps = read(`/proc/${pid}/maps`);
        assert.ok(maps !== null, `web process ${pid} ended`);
        const files = maps.split('\n').map((l) => l.split(/\s+/)[5] ?? '');
        assert.ok(files.some((f) => f.endsWith('/web-process/libquorvelle-web-process.so')),
          `web process ${pid} did not load the extension`);
        // The page takes its events through the buffer it shares with the program.
        assert.ok(files.includes('/memfd:quorvelle-events'), `web process ${pid} does not map the events buffer`);
      }
    } finally {
      await app.stop();
    }
  });
});
