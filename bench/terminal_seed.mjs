// The flood and the workspace terminal the terminal benchmarks share.
import { realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { scratchDir, waitFor } from '../tests/e2e/webdriver.mjs';

export const MARKER = '__FLOOD_END__';

// One deterministic line; a page builds the same text from its source for its reference run.
export const line = (i) => String(i).padStart(8, '0') + ' the quick brown fox jumps over the lazy dog 0123456789 \x1b[32mgreen\x1b[0m';

// Writes `mib` MiB of lines into flood.txt in a fresh folder, removed when the
// benchmark ends (with the peer's profile beside it).
export function writeFlood(mib) {
  const lineCount = Math.ceil((mib * 1024 * 1024) / (line(0).length + 1));
  const folder = realpathSync(scratchDir('qv-bench-'));
  const file = join(folder, 'flood.txt');
  writeFileSync(file, Array.from({ length: lineCount }, (_, i) => line(i)).join('\n') + '\n');
  return { folder, file, lineCount };
}

// Opens a workspace on `folder` with one shell terminal in the window of
// `session` and waits for the terminal and the page's benchmark probe.
export async function openBenchTerminal(session, folder) {
  await waitFor(async () => session.execute('return !!document.querySelector(\'button[aria-label="Notifications"]\')'), { what: 'the frame' });
  await session.invoke('dialog_register_directory', { dirPath: folder });
  const workspace = {
    id: 'workspace-bench', name: 'bench', workingDirectory: folder, createdAt: 1, lastUsed: 1,
    slots: [{ id: 'slot-1', title: 'Shell', status: 'idle', workingDirectory: folder, command: '', isPinned: false }],
  };
  await session.execute(
    `localStorage.setItem('quorvelle.bench', '1');
     localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
     location.hash = '#/workspace/workspace-bench';`,
    [{ state: { workspaces: [workspace], activeWorkspaceId: 'workspace-bench' }, version: 0 }],
  );
  await session.request('POST', '/refresh', {});
  await waitFor(async () => session.execute('return !!window.__quorvelleTerminalBench && !!document.querySelector(".xterm-helper-textarea")'),
    { what: 'the terminal and the probe', timeout: 60000 });
}

// A page script that watches a flood in the terminal's rows: `window.__flood`
// gets the time the first flood line and the row `marker` were shown, the row
// before the marker, the page's worst event-loop lag and the frames drawn.
export const watchFloodScript = (marker) => `
  window.__flood = { lag: 0, end: 0, first: 0, frames: 0 };
  const frame = () => {
    if (window.__flood.end) return;
    window.__flood.frames++;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  let expected = performance.now() + 10;
  window.__flood.timer = setInterval(() => {
    const now = performance.now();
    window.__flood.lag = Math.max(window.__flood.lag, now - expected);
    expected = now + 10;
  }, 10);
  const rows = document.querySelector('.xterm-rows');
  window.__flood.observer = new MutationObserver(() => {
    if (window.__flood.end) return;
    const texts = Array.from(rows.children, (r) => r.textContent.replace(/\\u00a0/g, ' ').trim());
    if (!window.__flood.first && texts.some((t) => /^\\d{8} the quick/.test(t))) window.__flood.first = performance.now();
    const at = texts.indexOf('${marker}');
    if (at < 0) return;
    window.__flood.end = performance.now();
    window.__flood.before = at > 0 ? texts[at - 1] : '';
  });
  window.__flood.observer.observe(rows, { childList: true, subtree: true, characterData: true });`;

/**
 * Adds a field that takes the probe's key presses during the floods; the page
 * notes in `window.__keys` how long after each input event its handler ran.
 * Returns the field's driver element id.
 */
export async function addKeyProbe(s) {
  await s.execute(`const field = document.createElement('input');
    field.id = 'qv-bench-keys';
    field.style.cssText = 'position:fixed;right:0;bottom:0;width:40px;z-index:9999';
    document.body.appendChild(field);
    window.__keys = [];
    field.addEventListener('keydown', (e) => window.__keys.push(performance.now() - e.timeStamp));`);
  return Object.values(await s.request('POST', '/element', { using: 'css selector', value: '#qv-bench-keys' }))[0];
}
