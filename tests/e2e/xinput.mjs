// Real X input for the end-to-end tests: key presses and pointer clicks made
// with xdotool on the test display, as a user's keyboard and mouse make them.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { waitFor } from './webdriver.mjs';

// The window found for a program's pid: a program keeps its window, and a test gives it the focus often.
const windowOf = new Map();

/** Gives the program's window the X keyboard focus, as a click on its title would. */
export function focusWindow(pid) {
  const known = windowOf.get(pid);
  if (known && spawnSync('xdotool', ['windowfocus', '--sync', known], { encoding: 'utf8' }).status === 0) return;
  windowOf.delete(pid);
  const found = spawnSync('timeout', ['20', 'xdotool', 'search', '--sync', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' });
  const window = found.stdout.split('\n')[0];
  assert.match(window, /^\d+$/, `no window of ${pid}: ${found.stderr}`);
  const r = spawnSync('xdotool', ['windowfocus', '--sync', window], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  windowOf.set(pid, window);
}

/** Real key presses on the X display, `delay` ms apart: xdotool key names such as ctrl+shift+p, u, Return, Q. */
export function xKeys(keys, delay = 15) {
  const r = spawnSync('xdotool', ['key', '--delay', String(delay), ...keys], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

/** Where the page's top-left corner is on the screen, read from a motion of the pointer over the window. */
async function pageOnScreen(session) {
  const { x, y, width, height } = await session.request('GET', '/window/rect');
  await session.execute(`window.__qvPageOnScreen = null;
    window.addEventListener('mousemove', (e) => { window.__qvPageOnScreen = [e.screenX - e.clientX, e.screenY - e.clientY]; },
      { once: true });`);
  // Two moves: a move to where the pointer already is reports no motion.
  for (const step of [0, 9]) {
    execFileSync('xdotool', ['mousemove', String(Math.round(x + width / 2) + step), String(Math.round(y + height / 2) + step)]);
  }
  return waitFor(() => session.execute('return window.__qvPageOnScreen'), { what: 'the page to see the pointer' });
}

/** Where a point of the page ({x, y} in page pixels) is on the X screen, for the real X pointer. */
export async function screenPoint(session, { x, y }) {
  const [dx, dy] = await pageOnScreen(session);
  return [Math.round(x + dx), Math.round(y + dy)];
}

/** Clicks `button` (1 left, 2 middle, 3 right, as X numbers them) with the real X pointer at the page's point (x, y). */
export async function xClickAt(session, x, y, button = 1) {
  const [sx, sy] = await screenPoint(session, { x, y });
  // A window reaching past the display's edge (there is no window manager to keep it in) cannot be clicked there.
  const [screenWidth, screenHeight] = execFileSync('xdotool', ['getdisplaygeometry'], { encoding: 'utf8' }).trim().split(/\s+/).map(Number);
  assert.ok(sx >= 0 && sy >= 0 && sx < screenWidth && sy < screenHeight, `the page's point (${x}, ${y}) is off the display at (${sx}, ${sy})`);
  execFileSync('xdotool', ['mousemove', String(sx), String(sy), 'click', String(button)]);
}
