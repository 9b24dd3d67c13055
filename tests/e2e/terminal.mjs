// Helpers for tests that drive the page's terminals through WebDriver.
import { execFileSync } from 'node:child_process';
import { screenPoint, waitFor } from './webdriver.mjs';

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
 * X pointer (xdotool) at the middle of the terminal's screen.
 */
export async function xClickTerminal(session, terminalId, button) {
  const box = await session.execute(
    `const r = document.querySelector('[data-terminal-id="' + arguments[0] + '"] .xterm-screen').getBoundingClientRect();
     return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`, [terminalId]);
  const [x, y] = await screenPoint(session, box);
  execFileSync('xdotool', ['mousemove', String(x), String(y), 'click', String(button)]);
}
