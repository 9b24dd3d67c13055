// Two real Quorvelle processes on one home and one MCP port: the first runs
// the server; the second cannot listen, and its MCP tab says that the port is
// this data folder's other Quorvelle's (with its process), what to do about
// it, and not to move the port in the settings file both read. The first
// keeps serving.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { realpathSync } from 'node:fs';
import { stopApp } from './terminal.mjs';
import { frameShown, freePort, scratchDir, startWithFileSecrets, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const root = realpathSync(scratchDir('qv-e2e-second-instance-'));

const mcpStatus = async (app) => (await app.session.invoke('mcp_status')).value;

describe('a second Quorvelle on the same data folder', () => {
  let first;
  let second;
  let missing = null;
  let port;

  before(async () => {
    port = await freePort();
    ({ app: first, missing } = await startWithFileSecrets(binary, root, { settings: { 'mcp.port': port } }));
    if (missing) return;
    await frameShown(first.session);
    await waitFor(async () => (await mcpStatus(first)).running === true, { what: "the first Quorvelle's MCP server", timeout: 60000 });
    ({ app: second } = await startWithFileSecrets(binary, root, { home: first.home }));
    await frameShown(second.session);
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(first?.log(), second?.log());
    if (second) await stopApp(second);
    if (first) await stopApp(first);
  });

  it("says the port is this data folder's other Quorvelle's, and the first keeps serving", async (t) => {
    if (missing) return t.skip(missing);
    const s = second.session;
    const failure = await waitFor(async () => (await mcpStatus(second)).startFailure, { what: 'the failed start of the second', timeout: 60000 });
    assert.equal(failure.error, `Could not listen on 127.0.0.1:${port}: Address already in use`);
    const advice = `Quorvelle is already running on this data folder (process ${first.pid()}), and its MCP server uses port ${port}. `
      + "Use that Quorvelle's window, or quit it, then press Start here. Setting another port in the settings file would move "
      + "that Quorvelle's port too: both read the same file.";
    assert.equal(failure.advice, advice);

    await s.execute(`location.hash = '#/settings/mcpServers'`);
    const shown = await waitFor(() => s.execute(`const e = document.querySelector('[data-testid="mcp-start-failure"]'); return e && e.textContent`),
      { what: 'the start failure on the MCP tab' });
    assert.ok(shown.includes(failure.error) && shown.includes(advice), shown);
    assert.ok(!shown.includes('Another program'), shown);

    const running = await mcpStatus(first);
    assert.deepEqual([running.running, running.url], [true, `http://127.0.0.1:${port}/mcp`]);
  });
});
