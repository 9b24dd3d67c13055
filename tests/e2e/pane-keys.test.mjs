// Panes and keys in the real window, with real X keys and clicks: the title
// bar's shell menu marks the shells this machine lacks; a pane whose shell
// could not start reads Failed in its header and in the sidebar, and is
// stored as an error; Escape restores a pane maximised from its menu or its
// button; after Ctrl+Shift+W closes a split, the next keys reach the pane's
// remaining terminal; on the swarm page Ctrl+B hides and shows the workspace
// sidebar and Escape restores a maximised agent card, also with the focus
// left on the page's body. Screenshots of the menu and the failed pane in a
// dark and a light theme go to <build>/e2e-artifacts.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { showStoredSwarm, swarmSessionState } from './swarm-page.mjs';
import {
  focusWindow, liveTerminals, screenLines, stopApp, waitForLine, waitForPrompt, xClick, xClickTerminal, xKeys,
} from './terminal.mjs';
import { frameShown, scratchDir, startApp, waitFor } from './webdriver.mjs';
import { xClickAt } from './xinput.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const artifacts = join(dirname(binary), 'e2e-artifacts');

const THEME_KEY = 'workspace-command-grid-settings';
const WS = 'workspace-pane-keys';
const NAMED_SHELLS = [['zsh', 'Zsh'], ['fish', 'Fish']];
/** The named shells this machine lacks, as the user's PATH finds them. */
const lacking = NAMED_SHELLS.filter(([program]) => spawnSync('sh', ['-c', `command -v ${program}`]).status !== 0);

const slot = (id, title, command, folder) => ({ id, title, status: 'idle', workingDirectory: folder, command, isPinned: false });

describe('panes and keys', () => {
  let app;
  const folder = realpathSync(scratchDir('qv-e2e-pane-keys-'));
  const s = () => app.session;

  /** Stores one workspace with `slots` and shows it, as the page does after a restart. */
  const openWorkspace = async (slots) => {
    const workspace = { id: WS, name: 'keys', workingDirectory: folder, createdAt: 1, lastUsed: 1, slots };
    await s().execute(`localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
      location.hash = '#/workspace/' + arguments[1];`, [{ state: { workspaces: [workspace], activeWorkspaceId: WS }, version: 0 }, WS]);
    await s().request('POST', '/refresh', {});
    await waitFor(() => s().execute('return document.querySelectorAll(".qv-slot-pane").length === arguments[0]', [slots.length]),
      { what: `${slots.length} panes shown` });
  };
  const setTheme = async (id) => {
    const dark = !id.includes('light');
    await s().execute(`localStorage.setItem(arguments[0], JSON.stringify({ state: { theme: { id: arguments[1] },
      darkThemeId: arguments[2] ? arguments[1] : 'quorvelle-dark', lightThemeId: arguments[2] ? 'quorvelle-light' : arguments[1] }, version: 0 }));`,
    [THEME_KEY, id, dark]);
  };
  const shot = async (name) => {
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, name), Buffer.from(await s().screenshot(), 'base64'));
  };
  /** Clicks, with the real X pointer, the element `css` matches whose text is `text`. */
  const xClickText = async (css, text) => {
    const at = await waitFor(() => s().execute(`const el = Array.from(document.querySelectorAll(arguments[0]))
        .find((e) => e.textContent.trim() === arguments[1]);
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`, [css, text]), { what: `${text} shown` });
    await xClickAt(s(), at.x, at.y);
  };
  const cellHidden = (id) => s().execute('return document.querySelector(`[data-slot-id="${arguments[0]}"]`).hidden', [id]);
  const splitOf = async (id) => (await liveTerminals(s())).find((t) => t.startsWith(`${id}-s`));
  /** xdotool key names for plain text of letters, digits and spaces. */
  const keysOf = (text) => [...text].map((c) => (c === ' ' ? 'space' : c));

  before(async () => {
    // bash with its line editor, whatever shell runs the tests.
    app = await startApp(binary, { env: { SHELL: '/bin/bash' } });
    await frameShown(s(), 'the signed-in application frame');
    assert.deepEqual(await s().invoke('dialog_register_directory', { dirPath: folder }), { value: { success: true } });
    // At the display's corner: a window reaching past the display's edge cannot be clicked there.
    await s().request('POST', '/window/rect', { x: 0, y: 0, width: 1366, height: 768 });
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
  });

  it('marks the shells this machine lacks in the shell menu, and shows a shell that could not start as failed', async (t) => {
    if (lacking.length === 0) {
      t.skip('this machine has zsh and fish');
      return;
    }
    const [program, name] = lacking[0];
    for (const theme of ['quorvelle-dark', 'quorvelle-light']) {
      await setTheme(theme);
      // A workspace made with the shell where it was installed (or before the menu marked it).
      await openWorkspace([slot('slot-1', `${name} 1`, program, '')]);
      const pane = '#slot-panel-slot-1';
      await waitFor(() => s().execute(`return document.querySelector('${pane} [role="alert"]')?.textContent.includes(arguments[0])`,
        [`${name} is not installed`]), { what: 'the error panel' });
      const looks = () => s().execute(`const header = document.querySelector('${pane} .qv-slot-pane__header .qv-status');
        const row = Array.from(document.querySelectorAll('aside[aria-label="Workspace sidebar"] .qv-session-row'))
          .find((r) => r.textContent.includes(arguments[0]));
        const stored = JSON.parse(localStorage.getItem('workspace-command-grid-workspaces')).state.workspaces[0].slots[0].status;
        return { header: header && [header.className, header.textContent], row: row && [row.querySelector('.qv-status').className,
          row.querySelector('.qv-status').textContent], stored };`, [`${name} 1`]);
      await waitFor(async () => (await looks()).stored === 'error', { what: 'the slot stored as an error' });
      assert.deepEqual(await looks(), {
        header: ['qv-status qv-status--error', 'Failed'], row: ['qv-status qv-status--error', 'Failed'], stored: 'error',
      });
      assert.ok(!(await liveTerminals(s())).includes('slot-1'), 'no terminal runs for the slot');
      await shot(`pane-failed-shell-${theme.replace(/^quorvelle-/, '')}.png`);

      // The title bar's shell menu, opened with a real click, marks the shells this machine lacks.
      await xClick(s(), 'button[aria-label="Shell type options"]');
      const items = () => s().execute(`return Array.from(document.querySelectorAll('[role="menu"][aria-label="Shell type options"] [role="menuitem"]'),
        (i) => [i.getAttribute('aria-label'), i.getAttribute('aria-disabled') === 'true', i.textContent]);`);
      await waitFor(async () => (await items()).some(([, off]) => off), { what: 'the missing shells marked' });
      const got = await items();
      for (const [p, n] of NAMED_SHELLS) {
        const missing = lacking.some(([q]) => q === p);
        assert.deepEqual(got.find(([label]) => label === `Create workspace with ${n}`),
          [`Create workspace with ${n}`, missing, missing ? `${n}Not installed` : `${n}${n}`]);
      }
      assert.deepEqual(got.find(([label]) => label === 'Create workspace with Bash'), ['Create workspace with Bash', false, 'BashBash']);
      // Pressing a marked shell makes no workspace.
      await xClickText('[role="menu"] [role="menuitem"]', `${name}Not installed`);
      await shot(`shell-menu-missing-${theme.replace(/^quorvelle-/, '')}.png`);
      assert.equal(await s().execute('return JSON.parse(localStorage.getItem("workspace-command-grid-workspaces")).state.workspaces.length'), 1);
      xKeys(['Escape']);
      await waitFor(() => s().execute('return !document.querySelector(\'[role="menu"]\')'), { what: 'the menu closed' });
    }
  });

  it('restores a pane maximised from its menu or its button on Escape, with real keys', async () => {
    await setTheme('quorvelle-dark');
    await openWorkspace([slot('slot-1', 'One', '', folder), slot('slot-2', 'Two', '', folder)]);
    for (const id of ['slot-1', 'slot-2']) await waitForPrompt(s(), id);
    focusWindow(app.pid());
    for (const way of ['menu', 'button']) {
      if (way === 'menu') {
        await xClick(s(), '#slot-panel-slot-2 button[aria-label="Pane actions"]');
        await xClickText('[role="menu"][aria-label="Pane actions"] [role="menuitem"]', 'Maximize pane');
      } else {
        await xClick(s(), '#slot-panel-slot-2 button[aria-label="Maximize pane"]');
      }
      await waitFor(() => cellHidden('slot-1'), { what: `the pane maximised from its ${way}` });
      xKeys(['Escape']);
      await waitFor(async () => !(await cellHidden('slot-1')), { what: `Escape to restore the pane maximised from its ${way}` })
        .catch(async (e) => {
          throw new Error(`${e.message}: the focus is on ${await s().execute('return document.activeElement.getAttribute("aria-label") || document.activeElement.tagName')}`);
        });
    }
  });

  it('gives the next keys to the remaining terminal after Ctrl+Shift+W closes a split', async () => {
    await openWorkspace([slot('slot-1', 'One', '', folder), slot('slot-2', 'Two', '', folder)]);
    for (const id of ['slot-1', 'slot-2']) await waitForPrompt(s(), id);
    focusWindow(app.pid());
    await xClickTerminal(s(), 'slot-1', 1);
    // In a terminal the split key is Ctrl+Shift and its letter; the new split takes the keys.
    xKeys(['ctrl+shift+r']);
    const split = await waitFor(() => splitOf('slot-1'), { what: 'a split of the first pane' });
    await waitForPrompt(s(), split);
    await waitFor(() => s().execute('return !!document.activeElement.closest(`[data-terminal-id="${arguments[0]}"]`)', [split]),
      { what: 'the split focused' });
    xKeys(['ctrl+shift+w']);
    await waitFor(async () => !(await splitOf('slot-1')), { what: 'the split closed' });
    xKeys([...keysOf('echo back in pane'), 'Return']);
    await waitForLine(s(), 'slot-1', 'back in pane', 'the keys typed after the close').catch(async (e) => {
      throw new Error(`${e.message}; the focus is on ${await s().execute('return document.activeElement.tagName')}; the terminal shows ${
        JSON.stringify(await screenLines(s(), 'slot-1'))}`);
    });
    assert.deepEqual((await liveTerminals(s())).sort(), ['slot-1', 'slot-2']);
  });

  const agent = (id, role, label) => ({ id, role, label, cliType: 'claude', status: 'idle' });
  /** Shows the swarm page over a stored swarm of two agents that has ended. */
  const openSwarm = async () => {
    const swarm = {
      id: 'swarm-00000000-0000-4000-8000-00000000b4e1',
      config: {
        name: 'Keys', directory: folder, mission: 'look around',
        agents: [agent('c1', 'coordinator', 'Coordinator 1'), agent('b1', 'builder', 'Builder 1')], skills: [], contextFiles: [],
      },
      status: 'completed', wizardStep: 'mission', tasks: [], createdAt: 1, startedAt: 2, completedAt: 3,
    };
    const stored = swarmSessionState({ ws: WS, session: 'session-pane-keys', folder, swarm });
    await showStoredSwarm(s(), stored);
    await waitFor(async () => (await cards()).length === 2, { what: 'the agent cards' });
    focusWindow(app.pid());
  };
  const cards = () => s().execute('return Array.from(document.querySelectorAll(\'[data-testid="swarm-agent-card"]\'), (c) => c.dataset.label)');

  it('restores a maximised agent card on Escape, with the focus left on the page by a click on its text', async () => {
    await openSwarm();
    await xClick(s(), 'button[aria-label="Maximize Builder 1"]');
    await waitFor(async () => (await cards()).join() === 'Builder 1', { what: 'the card maximised' });
    // A click on the card's text, which takes no focus, leaves the focus on the page's body.
    await xClick(s(), '[data-testid="swarm-agent-card"] .qv-swarm-card__body');
    assert.equal(await s().execute('return document.activeElement === document.body'), true, 'the focus on the body');
    xKeys(['Escape']);
    await waitFor(async () => (await cards()).length === 2, { what: 'Escape to restore the card' }).catch(async (e) => {
      throw new Error(`${e.message}: the focus is on ${await s().execute('return document.activeElement.getAttribute("aria-label") || document.activeElement.tagName')}`);
    });
  });

  it('hides and shows the swarm page\'s workspace sidebar with Ctrl+B', async () => {
    await openSwarm();
    const sidebarShown = () => s().execute(`const aside = document.querySelector('[data-page="QuorSwarmPage"] aside[aria-label="Workspace sidebar"]');
      return !!aside && aside.getClientRects().length > 0;`);
    assert.equal(await sidebarShown(), true);
    await s().execute('document.activeElement && document.activeElement.blur()');
    xKeys(['ctrl+b']);
    await waitFor(async () => !(await sidebarShown()), { what: 'Ctrl+B to hide the sidebar' });
    xKeys(['ctrl+b']);
    await waitFor(() => sidebarShown(), { what: 'Ctrl+B to show the sidebar again' });
  });
});
