// Helpers for tests that drive the page's terminals through WebDriver.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { waitFor } from './webdriver.mjs';

// The emulator's visible rows as plain lines.
export async function screenLines(session, terminalId) {
  return session.execute(
    `const rows = document.querySelector('[data-terminal-id="' + arguments[0] + '"] .xterm-rows');
     return rows ? Array.from(rows.children, (r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()) : null;`,
    [terminalId],
  );
}

export async function typeInto(session, terminalId, text) {
  const found = await session.request('POST', '/element', {
    using: 'css selector',
    value: `[data-terminal-id="${terminalId}"] textarea.xterm-helper-textarea`,
  });
  await session.request('POST', `/element/${Object.values(found)[0]}/value`, { text });
}

export async function waitForLine(session, terminalId, match, what) {
  return waitFor(async () => {
    const lines = (await screenLines(session, terminalId)) ?? [];
    return lines.find((l) => (typeof match === 'string' ? l === match : match.test(l)));
  }, { what, timeout: 45000 });
}

// A shell may drop keys typed before it first reads its terminal: wait for its prompt.
export async function waitForPrompt(session, terminalId) {
  await waitFor(async () => ((await screenLines(session, terminalId)) ?? []).some((l) => l.trim() !== ''), {
    what: `the prompt of ${terminalId}`, timeout: 45000,
  });
}

// Closes the window the way the close dialog confirms it: the window holds a
// plain close back while terminals run, and the program must not outlive the test.
export async function stopApp(app) {
  try {
    await app.session.invoke('window_confirm_close');
    await waitFor(() => app.exitCode() !== null, { what: 'the program to exit', timeout: 20000 });
  } catch {
    // Already gone, or it did not exit: the driver's stop below ends the session.
  }
  await app.stop();
}


// Stores a workspace `id` named `name` with one shell slot ("slot-1") in
// `folder` and shows it, as the page does after a restart.
export async function openStoredWorkspace(session, folder, { id, name }) {
  const workspace = {
    id, name, workingDirectory: folder, createdAt: 1, lastUsed: 1,
    slots: [{ id: 'slot-1', title: 'Shell', status: 'idle', workingDirectory: folder, command: '', isPinned: false }],
  };
  await session.execute(
    `localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
     location.hash = '#/workspace/' + arguments[1];`,
    [{ state: { workspaces: [workspace], activeWorkspaceId: id }, version: 0 }, id],
  );
  // The stores read local storage when the page loads.
  await session.request('POST', '/refresh', {});
}

export async function liveTerminals(session) {
  return (await session.invoke('terminal_list')).value;
}

/**
 * Clicks `button` (1 left, 2 middle, 3 right, as X numbers them) with the real
 * X pointer (xdotool) at the middle of the page's element `selector`. Where
 * the page sits on the screen is read from a motion of the pointer over the
 * window.
 */
export async function xClick(session, selector, button) {
  const box = await session.execute(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect();
     return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`, [selector]);
  const { x, y, width, height } = await session.request('GET', '/window/rect');
  await session.execute(`window.__qvPageOnScreen = null;
    window.addEventListener('mousemove', (e) => { window.__qvPageOnScreen = [e.screenX - e.clientX, e.screenY - e.clientY]; },
      { once: true });`);
  // Two moves: a move to where the pointer already is reports no motion.
  for (const step of [0, 9]) {
    execFileSync('xdotool', ['mousemove', String(Math.round(x + width / 2) + step), String(Math.round(y + height / 2) + step)]);
  }
  const [dx, dy] = await waitFor(() => session.execute('return window.__qvPageOnScreen'), { what: 'the page to see the pointer' });
  execFileSync('xdotool', ['mousemove', String(box.x + dx), String(box.y + dy), 'click', String(button)]);
}

/** Clicks `button` with the real X pointer at the middle of the terminal's screen (see `xClick`). */
export async function xClickTerminal(session, terminalId, button) {
  await xClick(session, `[data-terminal-id="${terminalId}"] .xterm-screen`, button);
}

/** Gives the program's window the X keyboard focus, as a click on its title would. */
export function focusWindow(pid) {
  const found = spawnSync('timeout', ['20', 'xdotool', 'search', '--sync', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' });
  const window = found.stdout.split('\n')[0];
  assert.match(window, /^\d+$/, `no window of ${pid}: ${found.stderr}`);
  const r = spawnSync('xdotool', ['windowfocus', '--sync', window], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

/** Real key presses on the X display, `delay` ms apart: xdotool key names such as ctrl+shift+p, u, Return, Q. */
export function xKeys(keys, delay = 15) {
  const r = spawnSync('xdotool', ['key', '--delay', String(delay), ...keys], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

/** What the X selection (clipboard or primary) holds, as xclip reads it; null without an owner. */
export function selectionText(selection) {
  try {
    return execFileSync('xclip', ['-o', '-selection', selection], { encoding: 'utf8', timeout: 5000, stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return null;
  }
}

/**
 * Makes xclip the owner of the X selection (clipboard or primary) with
 * `text`. It offers only X's text targets (UTF8_STRING, STRING, TEXT), no
 * text/plain, as xsel and xterm do.
 */
export async function offerWithXclip(text, selection = 'clipboard') {
  const owner = spawn('xclip', ['-selection', selection, '-quiet'], { stdio: ['pipe', 'ignore', 'ignore'] });
  owner.stdin.end(text);
  await waitFor(() => selectionText(selection) === text, { what: `xclip to own the ${selection} selection` });
  return owner;
}
