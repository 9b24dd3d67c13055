// A small WebDriver client over plain HTTP for the end-to-end tests: starts
// WebKitWebDriver on a free loopback port and drives the real program.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, existsSync, chmodSync, mkdirSync, rmSync, readdirSync, symlinkSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { MARK, fileMark } from './leftovers.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Keys typed through the window's keyboard into whatever has the focus. */
export async function pressKeys(session, text) {
  const actions = [];
  for (const ch of text) actions.push({ type: 'keyDown', value: ch }, { type: 'keyUp', value: ch });
  await session.request('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  await session.request('DELETE', '/actions');
}

/** Presses a chord through the window's keyboard, wherever the focus is. */
export async function pressChord(session, modifiers, key) {
  const actions = [
    ...modifiers.map((value) => ({ type: 'keyDown', value })), { type: 'keyDown', value: key },
    { type: 'keyUp', value: key }, ...[...modifiers].reverse().map((value) => ({ type: 'keyUp', value })),
  ];
  await session.request('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  await session.request('DELETE', '/actions');
}

// Temporary folders of a test process (program homes, project folders): removed
// when the process ends, unless QV_E2E_KEEP is set. A program still ending
// may write into one meanwhile: the removal is tried again, and a folder
// left behind does not fail the tests that passed.
const scratchDirs = [];
process.on('exit', () => {
  if (process.env.QV_E2E_KEEP) return;
  for (const dir of scratchDirs) {
    try {
      rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (e) {
      console.error(`left ${dir}: ${e.message}`);
    }
  }
});
export function scratchDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  scratchDirs.push(dir);
  return dir;
}

/** The programs by which the product finds and starts the agent CLIs (its CLI table and the chat providers). */
export const AGENT_CLI_PROGRAMS = ['claude', 'codex', 'gemini', 'opencode', 'cursor-agent', 'droid', 'copilot', 'kilo'];

// The folders of links made by withoutMachineClis, one per list of folders.
const toolFolders = new Map();

/**
 * `path` with the folders outside the temporary folder (the machine's: /usr/bin,
 * /usr/local/bin, ...) replaced by one folder of links to their programs but the
 * agent CLIs; a test's own folders of stand-ins stay. So a CLI installed on the
 * machine is never found by the program under test: each test decides which
 * CLIs exist.
 */
export function withoutMachineClis(path) {
  const parts = (path ?? '').split(':').filter((p) => p !== '');
  const own = (p) => p.startsWith(`${tmpdir()}/`);
  const machine = parts.filter((p) => !own(p));
  const key = machine.join(':');
  if (machine.length > 0 && !toolFolders.has(key)) {
    const dir = scratchDir('qv-e2e-tools-');
    const linked = new Set(AGENT_CLI_PROGRAMS);
    for (const folder of machine) {
      let names = [];
      try {
        names = readdirSync(folder);
      } catch {
        continue;
      }
      for (const name of names) {
        if (linked.has(name)) continue;
        linked.add(name);
        symlinkSync(join(folder, name), join(dir, name));
      }
    }
    toolFolders.set(key, dir);
  }
  const out = [];
  for (const p of parts) {
    const entry = own(p) ? p : toolFolders.get(key);
    if (!out.includes(entry)) out.push(entry);
  }
  return out.join(':');
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

// Waits until the signed-in application frame shows: its title bar's
// notifications button is on every page.
export function frameShown(session, what = 'the signed-in application frame') {
  return waitFor(() => session.execute('return !!document.querySelector(\'button[aria-label="Notifications"]\')'), { what });
}

// Polls `fn` until it returns a truthy value or the deadline passes. The
// deadline only ends a wait that hangs: what the tests wait for comes within
// a second or two on an idle machine, and on two cores each carrying a busy
// loop the program's first frame alone took over 30 s.
export async function waitFor(fn, { timeout = 120000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    await sleep(interval);
  }
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  async request(method, path, body) {
    const res = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) {
      const err = new Error(`${json.value.error}: ${json.value.message}`);
      err.webdriver = json.value.error;
      throw err;
    }
    return json.value;
  }

  // The window paints only when something in it changes, and the engine
  // answers a screenshot after its next paint: an idle page would never
  // answer. A one-pixel, nearly transparent element keeps it painting until
  // the screenshot is taken.
  async screenshot() {
    await this.execute(`
      const el = document.createElement('div');
      el.id = 'qv-e2e-repaint';
      el.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0.01';
      document.body.appendChild(el);
      let on = false;
      const until = Date.now() + 10000;
      (function tick() {
        if (!el.isConnected || Date.now() > until) return el.remove();
        el.style.background = (on = !on) ? '#000' : '#fff';
        requestAnimationFrame(tick);
      })();`);
    try {
      return await this.request('GET', '/screenshot');
    } finally {
      await this.execute("document.getElementById('qv-e2e-repaint')?.remove()");
    }
  }

  title() {
    return this.request('GET', '/title');
  }
  url() {
    return this.request('GET', '/url');
  }
  windowHandle() {
    return this.request('GET', '/window');
  }
  windowHandles() {
    return this.request('GET', '/window/handles');
  }
  switchTo(handle) {
    return this.request('POST', '/window', { handle });
  }
  execute(script, args = []) {
    return this.request('POST', '/execute/sync', { script, args });
  }
  // Runs `body` (an async function's source taking no arguments) in the page
  // and returns {value} or {error} as the page saw it.
  async run(body) {
    const script = `const done = arguments[arguments.length - 1];
      (${body})().then((value) => done({ value: value === undefined ? null : value }),
                       (error) => done({ error: typeof error === 'string' ? error : String(error && error.message || error) }));`;
    return this.request('POST', '/execute/async', { script, args: [] });
  }
  // Invokes a command through the page bridge primitive.
  invoke(cmd, args = {}) {
    return this.run(`() => window.__QUORVELLE_IPC__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`);
  }
}

// Starts WebKitWebDriver and a session on the program. The program runs
// through a small wrapper that records its exit code. `home` reuses the home
// folder of an earlier run (a restart of the program); `env` adds variables
// to the program's environment.
// Ends the program under test if it outlived its driver (a program left
// running keeps the driver's output pipes, and so the test run, open).
async function endProgram(pidFile, binary) {
  if (!existsSync(pidFile)) return;
  const pid = Number(readFileSync(pidFile, 'utf8').trim());
  const ours = () => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === binary;
    } catch {
      return false;
    }
  };
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    if (!ours()) return;
    try {
      process.kill(pid, signal);
    } catch {
      return;
    }
    for (let i = 0; i < 40 && ours(); i++) await sleep(50);
  }
}

// The program's settings file under a home folder.
export const settingsFile = (home) => join(home, '.local', 'share', 'dev.quorvelle.app', 'config.json');

// `env` adds variables to the program's environment (QV_E2E_PICKED_FOLDER
// answers the folder chooser in debug builds); `settings` are written to its
// settings file before it starts. The credential store is
// libsecret's file store in the home folder (so a restart on the same home
// finds what the first run kept): the session's keyring would put up its
// "choose password" prompt on the test display, which nobody answers, and
// every call to the store would wait on it. A test passes its own SECRET_*
// variables to use another store.
export async function startApp(binary, { home: reuseHome, env: extraEnv = {}, settings } = {}) {
  const dir = scratchDir('qv-e2e-');
  const home = reuseHome ?? join(dir, 'home');
  if (!reuseHome) mkdirSync(home);
  if (settings) {
    mkdirSync(dirname(settingsFile(home)), { recursive: true });
    writeFileSync(settingsFile(home), JSON.stringify(settings));
  }
  const keyrings = join(home, '.local/share/keyrings');
  mkdirSync(keyrings, { recursive: true });
  const exitFile = join(dir, 'exit-code');
  const pidFile = join(dir, 'pid');
  const startFile = join(dir, 'started');
  const wrapper = join(dir, 'quorvelle-under-test');
  // The driver starts (and on teardown kills) this wrapper, not the program:
  // the program's pid is written down so stop() can end it too.
  writeFileSync(wrapper,
    `#!/bin/sh\ndate +%s%N > "${startFile}"\n"${binary}" "$@" &\nchild=$!\necho $child > "${pidFile}"\nwait $child\necho $? > "${exitFile}"\n`);
  chmodSync(wrapper, 0o755);
  const port = await freePort();
  const machine = { ...process.env };
  // npm's global prefix names a folder of CLIs (see withoutMachineClis).
  delete machine.NPM_CONFIG_PREFIX;
  delete machine.npm_config_prefix;
  const env = {
    ...machine,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    NO_COLOR: '1',
    ...fileSecretStore(keyrings),
    ...extraEnv,
    // Inherited by every process of the program: what is left of it after
    // the file's tests is found by it (see leftovers.mjs).
    [MARK]: fileMark,
  };
  env.PATH = withoutMachineClis(env.PATH);
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  driver.stdout.on('data', (d) => (log += d));
  driver.stderr.on('data', (d) => (log += d));
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${base}/status`)).ok, { what: 'WebKitWebDriver' });
  const res = await fetch(`${base}/session`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: wrapper, args: [] } } },
    }),
  });
  const json = await res.json();
  if (!json.value || !json.value.sessionId) {
    driver.kill('SIGKILL');
    throw new Error(`no WebDriver session: ${JSON.stringify(json)}\n${log}`);
  }
  const session = new Session(base, json.value.sessionId);
  return {
    session,
    home,
    log: () => log,
    exitCode: () => (existsSync(exitFile) ? Number(readFileSync(exitFile, 'utf8').trim()) : null),
    // The program's pid, and the wall-clock time (ms since the epoch) just before it was started.
    pid: () => (existsSync(pidFile) ? Number(readFileSync(pidFile, 'utf8').trim()) : null),
    startedAt: () => (existsSync(startFile) ? Number(readFileSync(startFile, 'utf8').trim()) / 1e6 : null),
    async stop() {
      try {
        await fetch(`${base}/session/${session.id}`, { method: 'DELETE' });
      } catch {
        // the program may already be gone
      }
      driver.kill('SIGTERM');
      await sleep(200);
      driver.kill('SIGKILL');
      await endProgram(pidFile, binary);
    },
  };
}

// A credential store in a file of the test's own under `dir`, for programs
// whose agents read their MCP token from the store.
export function fileSecretStore(dir) {
  return {
    SECRET_BACKEND: 'file', SECRET_FILE_TEST_PATH: join(dir, 'test.keyring'),
    SECRET_FILE_TEST_PASSWORD: 'quorvelle-e2e-keyring',
  };
}

// Starts the program with that store and waits for its page. `missing` says
// why this build cannot run the test (it has no sign-in commands), or is null.
export async function startWithFileSecrets(binary, dir, { env = {}, ...options } = {}) {
  const app = await startApp(binary, { ...options, env: { ...fileSecretStore(dir), ...env } });
  await waitFor(async () => (await app.session.execute('return document.readyState')) === 'complete', { what: 'the page' });
  const status = await app.session.invoke('auth_get_status');
  return { app, missing: status.error ? `this build has no sign-in commands (${status.error})` : null };
}
