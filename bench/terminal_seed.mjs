// The flood and the workspace terminal the terminal benchmarks share.
import { mkdtempSync, realpathSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitFor } from '../tests/e2e/webdriver.mjs';

export const MARKER = '__FLOOD_END__';

// One deterministic line; a page builds the same text from its source for its reference run.
export const line = (i) => String(i).padStart(8, '0') + ' the quick brown fox jumps over the lazy dog 0123456789 \x1b[32mgreen\x1b[0m';

// Writes `mib` MiB of lines into flood.txt in a fresh folder.
export function writeFlood(mib) {
  const lineCount = Math.ceil((mib * 1024 * 1024) / (line(0).length + 1));
  const folder = realpathSync(mkdtempSync(join(tmpdir(), 'qv-bench-')));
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
