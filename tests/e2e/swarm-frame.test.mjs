// The QuorSwarm page's frame in the real window: the workspace sidebar beside
// the wizard and beside the run view, hidden and shown by real clicks on the
// button that says so, its settings, profile and workspace rows leading to
// their pages, and at half a screen still beside the page. Screenshots in the
// dark and light themes go to <build>/e2e-artifacts.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { showStoredSwarm, swarmSessionState } from './swarm-page.mjs';
import { stopApp, xClick } from './terminal.mjs';
import { frameShown, scratchDir, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const artifacts = join(dirname(binary), 'e2e-artifacts');

const WS = 'workspace-swarm-frame';
const SESSION = 'session-swarm-frame';

/** A swarm of two agents, configuring on the mission step, or past its launch (`status`) with no back-end session. */
function swarm(folder, status) {
  const agent = (id, role, label) => ({ id, role, label, cliType: 'claude', status: 'idle' });
  return {
    id: 'swarm-00000000-0000-4000-8000-00000000f4a3',
    config: {
      name: 'Frame', directory: folder, mission: 'look around',
      agents: [agent('c1', 'coordinator', 'Coordinator 1'), agent('b1', 'builder', 'Builder 1')], skills: [], contextFiles: [],
    },
    status, wizardStep: 'mission', tasks: [], createdAt: 1,
    startedAt: status === 'configuring' ? null : 2, completedAt: status === 'completed' ? 3 : null,
  };
}

describe('swarm page frame', () => {
  let app;
  const folder = realpathSync(scratchDir('qv-e2e-swarm-frame-'));
  const s = () => app.session;

  /** Shows the swarm page over the stored state of a swarm in `status`. */
  const openPage = async (status) => {
    const stored = swarmSessionState({ ws: WS, session: SESSION, folder, swarm: swarm(folder, status) });
    await showStoredSwarm(s(), stored);
    const face = status === 'configuring' ? '.qv-swarm-page' : '.qv-swarm-run';
    await waitFor(() => s().execute('return !!document.querySelector(\'[data-page="QuorSwarmPage"] \' + arguments[0])', [face]),
      { what: `the swarm page's ${status === 'configuring' ? 'wizard' : 'run view'}` });
  };
  /** The sidebar's box on the swarm page, or null; the page's box; the toggle's label. */
  const frame = () => s().execute(`const page = document.querySelector('[data-page="QuorSwarmPage"]');
    const aside = page && page.querySelector('aside[aria-label="Workspace sidebar"]');
    const box = (e) => { if (!e || e.getClientRects().length === 0) return null; const r = e.getBoundingClientRect();
      return { left: Math.round(r.left), right: Math.round(r.right), top: Math.round(r.top), bottom: Math.round(r.bottom) }; };
    return { sidebar: box(aside), content: box(page && page.querySelector('.qv-swarm-host')),
      toggle: page && page.querySelector('button[aria-label$="workspace sidebar"]')?.getAttribute('aria-label') };`);
  const path = () => s().execute('return location.hash.replace(/^#/, "")');
  const shot = async (name) => {
    await s().request('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [{ type: 'pointerMove', duration: 0, origin: 'viewport', x: 700, y: 5 }] }] });
    await waitFor(() => s().execute('return !document.querySelector(\'[role="tooltip"]\')'), { what: 'no tooltip' });
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, name), Buffer.from(await s().screenshot(), 'base64'));
  };
  const theme = async () => (await s().execute('return document.documentElement.dataset.themeId')).replace(/^quorvelle-/, '');

  before(async () => {
    app = await startApp(binary);
    await frameShown(s(), 'the signed-in application frame');
    assert.deepEqual(await s().invoke('dialog_register_directory', { dirPath: folder }), { value: { success: true } });
    // At the display's corner: the display is 1920x1200, and a window reaching past its edge cannot be clicked there.
    await s().request('POST', '/window/rect', { x: 0, y: 0, width: 1366, height: 768 });
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
  });

  for (const [status, face] of [['configuring', 'wizard'], ['completed', 'run view']]) {
    it(`holds the workspace sidebar beside the ${face}; its button hides and shows it`, async () => {
      await openPage(status);
      let now = await frame();
      assert.ok(now.sidebar && now.content, `the sidebar shown: ${JSON.stringify(now)}`);
      assert.equal(now.sidebar.left, 0);
      assert.ok(now.content.left >= now.sidebar.right - 1, `the page beside the sidebar: ${JSON.stringify(now)}`);
      assert.equal(now.toggle, 'Hide workspace sidebar');
      // In both themes, switched with the sidebar's own button.
      for (let i = 0; i < 2; i++) {
        await shot(`swarm-frame-${face.replace(' ', '-')}-${await theme()}.png`);
        const was = await theme();
        await xClick(s(), `[data-page="QuorSwarmPage"] button[aria-label="${was === 'dark' ? 'Switch to light mode' : 'Switch to dark mode'}"]`);
        await waitFor(async () => (await theme()) !== was, { what: 'the other theme' });
      }
      await xClick(s(), '[data-page="QuorSwarmPage"] button[aria-label="Hide workspace sidebar"]');
      await waitFor(async () => (now = await frame()).sidebar === null, { what: 'the sidebar hidden by its button' });
      assert.equal(now.toggle, 'Show workspace sidebar');
      assert.ok(now.content.left <= 1, `the page takes the row: ${JSON.stringify(now)}`);
      await xClick(s(), '[data-page="QuorSwarmPage"] button[aria-label="Show workspace sidebar"]');
      await waitFor(async () => (now = await frame()).sidebar !== null, { what: 'the sidebar shown by its button' });
      assert.equal(now.toggle, 'Hide workspace sidebar');
    });
  }

  it('leads from the sidebar to the settings, the profile and the workspace', async () => {
    await openPage('configuring');
    for (const [label, to] of [['Open settings', '/settings'], ['Open profile', '/settings/account']]) {
      await xClick(s(), `[data-page="QuorSwarmPage"] button[aria-label="${label}"]`);
      await waitFor(async () => (await path()) === to, { what: `${label} to ${to}` });
      await s().execute('location.hash = "#/quorswarm"');
      await waitFor(async () => (await frame()).sidebar !== null, { what: 'the swarm page again' });
    }
    await xClick(s(), '[data-page="QuorSwarmPage"] .qv-ws__main');
    await waitFor(async () => (await path()) === `/workspace/${WS}`, { what: 'the workspace row to its page' });
  });

  it('keeps the sidebar beside the wizard and the run view at half a screen', async () => {
    for (const [width, height] of [[960, 600], [960, 1080]]) {
      await s().request('POST', '/window/rect', { x: 0, y: 0, width, height });
      for (const [status, face] of [['configuring', 'wizard'], ['completed', 'run view']]) {
        await openPage(status);
        const now = await waitFor(async () => {
          const f = await frame();
          return f.sidebar && f.content && f.content.right <= width + 1 ? f : null;
        }, { what: `the ${face} at ${width}x${height}` });
        assert.ok(now.content.right - now.content.left >= 480, `room for the ${face} beside the sidebar: ${JSON.stringify(now)}`);
        await shot(`swarm-frame-${face.replace(' ', '-')}-${width}x${height}.png`);
      }
    }
  });
});
