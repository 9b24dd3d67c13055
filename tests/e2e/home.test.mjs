// A new user's first minute in the real window: the home page, a folder
// picked for a new workspace (the debug build answers the chooser with
// QV_E2E_PICKED_FOLDER), a session of two terminals, the sidebar's rename,
// pin and close, and the workspace found again after a restart. Screenshots
// of the home page at 900, 1199 and 1200 px go to <build>/e2e-artifacts.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { frameShown, scratchDir, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const artifacts = join(dirname(binary), 'e2e-artifacts');

const ENTER = '\uE007';

const xpathText = (tag, text, extra = '') => `//${tag}[normalize-space()=${JSON.stringify(text)}${extra}]`;

async function find(session, using, value) {
  const found = await session.request('POST', '/element', { using, value });
  return Object.values(found)[0];
}
const css = (session, selector) => find(session, 'css selector', selector);
const xpath = (session, expr) => find(session, 'xpath', expr);

async function click(session, element) {
  await session.request('POST', `/element/${element}/click`, {});
}
async function clickWhenThere(session, using, value, what) {
  const el = await waitFor(() => find(session, using, value), { what });
  await click(session, el);
}
async function typeText(session, element, text) {
  await session.request('POST', `/element/${element}/value`, { text });
}
async function replaceText(session, element, text) {
  await session.request('POST', `/element/${element}/clear`, {});
  await typeText(session, element, text);
}

// Opens the context menu of the element matched by `selector` at its centre.
async function contextMenu(session, selector) {
  await session.execute(
    `const el = document.querySelector(arguments[0]);
     const r = el.getBoundingClientRect();
     el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2,
       clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 }));`,
    [selector],
  );
}

async function screenLines(session, terminalId) {
  return session.execute(
    `const rows = document.querySelector('[data-terminal-id="' + arguments[0] + '"] .xterm-rows');
     return rows ? Array.from(rows.children, (r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()) : null;`,
    [terminalId],
  );
}

async function storedWorkspaces(session) {
  const raw = await session.execute(`return localStorage.getItem('workspace-command-grid-workspaces')`);
  return raw ? JSON.parse(raw).state : { workspaces: [] };
}

async function liveTerminals(session) {
  return (await session.invoke('terminal_list')).value;
}

async function stopApp(app) {
  try {
    await app.session.invoke('window_confirm_close');
    await waitFor(() => app.exitCode() !== null, { what: 'the program to exit', timeout: 20000 });
  } catch {
    // Already gone: the driver's stop below ends the session.
  }
  await app.stop();
}

async function signedInFrame(session) {
  await waitFor(async () => (await session.execute('return document.readyState')) === 'complete', { what: 'the page' });
  const status = await session.invoke('auth_get_status');
  if (status.error) return `this build has no sign-in commands (${status.error})`;
  await frameShown(session, 'the signed-in application frame');
  return null;
}

// Sizes the window so that the page is `width` px wide and saves a screenshot.
async function shootAt(session, width, name) {
  const chrome = await session.execute('return window.outerWidth - window.innerWidth');
  await session.request('POST', '/window/rect', { width: width + chrome, height: 900 });
  await waitFor(async () => (await session.execute('return window.innerWidth')) === width, { what: `a page ${width} px wide` });
  // The grid follows the resize events; give the last one time to arrive and render.
  let columns;
  let same = 0;
  await waitFor(async () => {
    const now = await session.execute(
      `const g = document.querySelector('nav[aria-label="Modules"]'); return g && window.innerWidth + ':' + g.dataset.columns;`,
    );
    same = now === columns ? same + 1 : 0;
    columns = now;
    return same >= 5;
  }, { what: 'the module grid to settle', interval: 100 });
  assert.equal(columns.split(':')[0], String(width));
  columns = columns.split(':')[1];
  const png = await session.screenshot();
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), Buffer.from(png, 'base64'));
  return Number(columns);
}

describe('home page and session setup as a new user', () => {
  let app;
  let missing = null;
  const folder = realpathSync(scratchDir('qv-e2e-first-minute-'));

  before(async () => {
    app = await startApp(binary, { env: { QV_E2E_PICKED_FOLDER: folder } });
    missing = await signedInFrame(app.session);
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
  });

  it('starts on the home page with every module and the column count of its width', async (t) => {
    if (missing) return t.skip(missing);
    await waitFor(async () => app.session.execute('return location.hash === "" || location.hash === "#/"'), { what: 'the home route' });
    const cards = await waitFor(async () => {
      const names = await app.session.execute(
        `return Array.from(document.querySelectorAll('nav[aria-label="Modules"] [data-card]'), (c) => c.dataset.card)`,
      );
      return names.length > 0 && names;
    }, { what: 'the module cards' });
    assert.deepEqual(cards, ['space', 'swarm', 'voice', 'canvas', 'memory', 'board', 'cloud']);
    assert.equal(await shootAt(app.session, 900, 'home-900.png'), 2);
    assert.equal(await shootAt(app.session, 1199, 'home-1199.png'), 2);
    assert.equal(await shootAt(app.session, 1200, 'home-1200.png'), 3);
  });

  it('picks a folder, starts two terminals and types into both', async (t) => {
    if (missing) return t.skip(missing);
    await click(app.session, await css(app.session, '[data-card="space"]'));
    await clickWhenThere(app.session, 'xpath', xpathText('button', 'Create workspace from folder'), 'the setup page');
    await waitFor(() => xpath(app.session, '//*[@role="dialog"]//h2[normalize-space()="New session"]'), { what: 'the New session dialog' });
    await click(app.session, await xpath(app.session, '//*[@role="radiogroup" and @aria-label="How many"]/button[normalize-space()="2"]'));
    await click(app.session, await xpath(app.session, xpathText('button', 'Launch Terminal')));

    const ws = await waitFor(async () => {
      const { workspaces } = await storedWorkspaces(app.session);
      return workspaces.find((w) => w.workingDirectory === folder && w.slots.length === 2);
    }, { what: 'the workspace with two terminals' });
    assert.equal(ws.name, basename(folder));
    await waitFor(async () => (await app.session.execute('return location.hash')) === `#/workspace/${ws.id}`, { what: 'the workspace page' });
    const ids = ws.slots.map((s) => s.id);
    for (const id of ids) {
      await waitFor(async () => (await liveTerminals(app.session)).includes(id), { what: `terminal ${id}`, timeout: 45000 });
      await waitFor(async () => ((await screenLines(app.session, id)) ?? []).some((l) => l.trim() !== ''), {
        what: `the prompt of ${id}`, timeout: 45000,
      });
    }
    for (const [i, id] of ids.entries()) {
      const input = await css(app.session, `[data-terminal-id="${id}"] textarea.xterm-helper-textarea`);
      await typeText(app.session, input, `echo typed-into-${i}${ENTER}`);
      await waitFor(async () => ((await screenLines(app.session, id)) ?? []).includes(`typed-into-${i}`), {
        what: `the echo in terminal ${i}`, timeout: 45000,
      });
    }
  });

  it('renames, pins and closes from the sidebar', async (t) => {
    if (missing) return t.skip(missing);
    const { workspaces } = await storedWorkspaces(app.session);
    const ws = workspaces.find((w) => w.workingDirectory === folder);
    const ids = ws.slots.map((s) => s.id);
    await click(app.session, await css(app.session, '[aria-label="Go to home screen"]'));
    const sidebar = 'aside[aria-label="Workspace sidebar"]';
    await waitFor(() => css(app.session, `${sidebar} [aria-label="Collapse ${ws.name}"]`), { what: 'the workspace in the sidebar' });

    // Rename the workspace through its menu.
    await contextMenu(app.session, `${sidebar} .qv-ws__line`);
    await clickWhenThere(app.session, 'xpath', '//*[@role="menu"]//button[normalize-space()="Rename…"]', 'the workspace menu');
    const nameField = await waitFor(() => xpath(app.session, '//label[span[normalize-space()="Workspace name"]]/input'), { what: 'the name field' });
    await replaceText(app.session, nameField, 'First minute');
    await click(app.session, await xpath(app.session, xpathText('button', 'Save name')));
    await waitFor(() => css(app.session, `${sidebar} [aria-label="Collapse First minute"]`), { what: 'the new name' });

    // Pin it: it moves to the Pinned section.
    await contextMenu(app.session, `${sidebar} .qv-ws__line`);
    await clickWhenThere(app.session, 'xpath', '//*[@role="menu"]//button[normalize-space()="Pin to Top"]', 'Pin to Top');
    await waitFor(() => css(app.session, `${sidebar} section[aria-label="Pinned"] [aria-label="Collapse First minute"]`), { what: 'the pinned row' });

    // Rename the terminal session, then close it with both its terminals.
    await contextMenu(app.session, `${sidebar} .qv-session-row`);
    await clickWhenThere(app.session, 'xpath', '//*[@role="menu" and @aria-label="Session actions"]//button[normalize-space()="Rename Session…"]', 'the session menu');
    const sessionField = await waitFor(() => xpath(app.session, '//label[span[normalize-space()="Session name"]]/input'), { what: 'the session name field' });
    await replaceText(app.session, sessionField, 'Pair');
    await click(app.session, await xpath(app.session, xpathText('button', 'Save name')));
    await waitFor(() => xpath(app.session, `//aside//span[@class="qv-session-row__name" and normalize-space()="Pair"]`), { what: 'the renamed session' });

    await contextMenu(app.session, `${sidebar} .qv-session-row`);
    await clickWhenThere(app.session, 'xpath', '//*[@role="menu"]//button[normalize-space()="Close Session (2 panes)"]', 'Close Session');
    await waitFor(async () => {
      const live = await liveTerminals(app.session);
      return ids.every((id) => !live.includes(id));
    }, { what: 'both terminals to end' });
    await waitFor(async () => !(await app.session.execute('return !!document.querySelector("aside .qv-session-row")')), {
      what: 'the session row to go',
    });
  });

  it('finds the workspace where it was after a restart', async (t) => {
    if (missing) return t.skip(missing);
    const home = app.home;
    await stopApp(app);
    app = await startApp(binary, { home, env: { QV_E2E_PICKED_FOLDER: folder } });
    assert.equal(await signedInFrame(app.session), null);
    const sidebar = 'aside[aria-label="Workspace sidebar"]';
    await waitFor(() => css(app.session, `${sidebar} section[aria-label="Pinned"] [aria-label="Collapse First minute"]`), {
      what: 'the pinned workspace after the restart',
    });
    const { workspaces } = await storedWorkspaces(app.session);
    assert.deepEqual(workspaces.map((w) => [w.name, w.workingDirectory, w.isPinned, w.slots.length]), [['First minute', folder, true, 0]]);
  });
});
