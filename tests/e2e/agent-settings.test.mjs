// The agent and MCP settings in the real window, with stand-in agent CLIs and
// npm on PATH: the Agents tab lists the CLIs with their versions and installs
// one through npm; the MCP Servers tab shows the running server, regenerates
// its token (the official SDK client is then refused with the old one) and
// syncs an added server into the seven agent CLI configuration files.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { stopApp } from './terminal.mjs';
import { frameShown, scratchDir, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const sdk = new URL('../node/node_modules/@modelcontextprotocol/sdk/dist/esm/client/', import.meta.url);
const { Client } = await import(new URL('index.js', sdk));
const { StreamableHTTPClientTransport } = await import(new URL('streamableHttp.js', sdk));

const root = realpathSync(scratchDir('qv-e2e-agents-'));
const bin = join(root, 'bin');
const marks = join(root, 'marks');
for (const d of [bin, marks]) mkdirSync(d);

function script(name, body) {
  writeFileSync(join(bin, name), `#!/bin/sh\n${body}`);
  chmodSync(join(bin, name), 0o755);
}
const versionOnly = (version) => `case "$1" in --version) echo '${version}' ;; *) exit 0 ;; esac\n`;
// Six of the seven CLIs are installed; gemini comes with the install below.
script('claude', versionOnly('1.0.30 (Claude Code)'));
script('codex', versionOnly('codex-cli 0.20.0'));
script('opencode', versionOnly('0.5.1'));
script('cursor-agent', versionOnly('2025.09.1'));
script('droid', versionOnly('0.9.0'));
script('copilot', versionOnly('0.0.330'));
// npm: "view" answers a release; "install" records its environment and
// then its arguments (the file the test waits for, renamed into place whole),
// waits for the test's go-ahead, then puts gemini on PATH.
script('npm', `case "$1" in
  view) echo '9.9.9' ;;
  install)
    env > '${marks}/npm.env'
    printf '%s\\n' "$@" > '${marks}/npm.argv.part'
    mv '${marks}/npm.argv.part' '${marks}/npm.argv'
    while [ ! -e '${marks}/go' ]; do sleep 0.1; done
    printf '#!/bin/sh\\necho 3.1.4\\n' > '${bin}/gemini'
    chmod 755 '${bin}/gemini'
    ;;
esac
`);

const env = {
  PATH: `${bin}:/usr/local/bin:/usr/bin:/bin`,
  SECRET_BACKEND: 'file',
  SECRET_FILE_TEST_PATH: join(root, 'test.keyring'),
  SECRET_FILE_TEST_PASSWORD: 'quorvelle-e2e-agents',
  QV_E2E_MARKER: 'agents-e2e',
};

async function element(session, xpath, what) {
  return waitFor(async () => {
    const found = await session.request('POST', '/elements', { using: 'xpath', value: xpath });
    return found.length > 0 ? Object.values(found[0])[0] : null;
  }, { what });
}
const click = async (session, xpath, what) => session.request('POST', `/element/${await element(session, xpath, what)}/click`, {});
const textOf = (session, xpath) =>
  session.execute(
    'const n = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue; return n ? n.textContent : null',
    [xpath],
  );
const pageText = (session) => session.execute('return document.body.innerText');
const cliRow = (key) => `//div[@data-cli='${key}']`;

async function openSettings(session, tab) {
  await frameShown(session, 'the signed-in frame');
  await session.execute('window.location.hash = arguments[0]', [`/settings/${tab}`]);
  await waitFor(() => session.execute('return !!document.querySelector(".qv-settings__header")'), { what: 'the settings page' });
}

// A port nobody listens on now (the fixed default may be taken by another run).
function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function connect(url, token) {
  const client = new Client({ name: 'quorvelle-e2e', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  return { client, connected: client.connect(transport) };
}

describe('agent and MCP settings in the real window', () => {
  let app;
  before(async () => {
    app = await startApp(binary, { env });
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
  });

  it('lists the agent CLIs with their versions and installs one through npm', async () => {
    const { session } = app;
    await openSettings(session, 'agents');
    await waitFor(async () => (await textOf(session, cliRow('claude')))?.includes('Installed · v1.0.30'), { what: 'claude 1.0.30' });
    assert.match(await textOf(session, cliRow('codex')), /Installed · v0\.20\.0/);
    assert.match(await textOf(session, cliRow('gemini')), /Not installed/);
    assert.match(await textOf(session, cliRow('cursor')), /Vendor installer/);

    await click(session, "//button[normalize-space()='Check now']", 'Check now');
    await waitFor(async () => (await pageText(session)).includes('4 updates available'), { what: 'the update badge' });
    assert.match(await textOf(session, cliRow('claude')), /Update available · v9\.9\.9/);

    await click(session, "//button[@aria-label='Install Gemini CLI']", 'Install Gemini CLI');
    await waitFor(async () => (await textOf(session, "//button[@aria-label='Install Gemini CLI']")) === 'Installing…', { what: 'Installing…' });
    await waitFor(() => existsSync(join(marks, 'npm.argv')), { what: 'npm to start' });
    assert.equal(readFileSync(join(marks, 'npm.argv'), 'utf8'), 'install\n-g\n@google/gemini-cli@latest\n');
    assert.match(readFileSync(join(marks, 'npm.env'), 'utf8'), /^QV_E2E_MARKER=agents-e2e$/m);
    assert.equal(await textOf(session, "//button[@aria-label='Install Gemini CLI']"), 'Installing…');
    writeFileSync(join(marks, 'go'), '');
    await waitFor(async () => (await textOf(session, cliRow('gemini')))?.includes('Installed · v3.1.4'), { what: 'gemini installed' });
  });

  it('shows the running server and regenerates its token: the old one is refused with 401', async () => {
    const { session } = app;
    await openSettings(session, 'mcpServers');
    // Stop and start the server from the tab on a port of this run's own.
    const port = await freePort();
    assert.deepEqual(await session.invoke('config_set', { key: 'mcp.port', value: port }), { value: { success: true } });
    await waitFor(async () => /tools · (Running|Stopped)/.test(await pageText(session)), { what: 'the server status' });
    if (/tools · Running/.test(await pageText(session))) {
      await click(session, "//button[normalize-space()='Stop']", 'Stop');
      await waitFor(async () => /tools · Stopped/.test(await pageText(session)), { what: 'the stopped server' });
    }
    await click(session, "//button[normalize-space()='Start']", 'Start');
    await waitFor(async () => /tools · Running/.test(await pageText(session)), { what: 'the running server' });
    const before = (await session.invoke('mcp_connection_info')).value;
    assert.equal(before.success, true);
    assert.equal(new URL(before.url).port, String(port));
    await waitFor(async () => (await pageText(session)).includes(before.url), { what: 'the URL' });
    assert.ok(!(await pageText(session)).includes(before.token), 'the token stays hidden');

    const first = connect(before.url, before.token);
    await first.connected;
    await first.client.close();

    await click(session, "//button[normalize-space()='Regenerate token…']", 'Regenerate token…');
    await click(session, "//button[normalize-space()='Yes, regenerate']", 'Yes, regenerate');
    await waitFor(async () => (await pageText(session)).includes('Token regenerated. Update QUORVELLE_MCP_TOKEN for your agents.'),
      { what: 'the regenerated line' });
    const afterInfo = await waitFor(async () => {
      const info = (await session.invoke('mcp_connection_info')).value;
      return info?.success && info.token !== before.token ? info : null;
    }, { what: 'the new token' });

    const old = connect(afterInfo.url, before.token);
    await assert.rejects(old.connected, (err) => err?.code === 401);
    await old.client.close();
    const fresh = connect(afterInfo.url, afterInfo.token);
    await fresh.connected;
    assert.ok((await fresh.client.listTools()).tools.length > 0);
    await fresh.client.close();
  });

  it('syncs an added server into the seven agent CLI configuration files of the home folder', async () => {
    const { session } = app;
    await openSettings(session, 'mcpServers');
    await click(session, "//button[normalize-space()='Add server']", 'Add server');
    const url = 'http://127.0.0.1:9/mcp';
    const field = await element(session, "//form[@aria-label='Add MCP server']//input[@placeholder='https://mcp.example.com/mcp']", 'the URL field');
    await session.request('POST', `/element/${field}/value`, { text: url });
    const name = await element(session, "//form[@aria-label='Add MCP server']//input[@placeholder='e.g. Docs search']", 'the name field');
    await session.request('POST', `/element/${name}/value`, { text: 'Docs' });
    await click(session, "//form[@aria-label='Add MCP server']//button[normalize-space()='Add']", 'Add');
    await waitFor(async () => /Agent CLIs: 7 updated\./.test(await pageText(session)), { what: 'the sync summary' });

    const home = app.home;
    const files = [
      join(home, '.claude.json'),
      join(home, '.codex', 'config.toml'),
      join(home, '.gemini', 'settings.json'),
      join(home, '.config', 'opencode', 'opencode.json'),
      join(home, '.cursor', 'mcp.json'),
      join(home, '.factory', 'mcp.json'),
      join(home, '.copilot', 'mcp-config.json'),
    ];
    for (const f of files) {
      assert.ok(existsSync(f), `${f} was written`);
      assert.ok(readFileSync(f, 'utf8').includes(url), `${f} names the server`);
    }
  });
});
