// Closing the window while forty terminals run shells that ignore the
// hangup: the confirmation answers at once, the page keeps answering while
// they are stopped, the window closes once they are gone, and nothing of
// theirs is left running. Closing while the start-up checks run ends their
// helpers. Panes the close ended (a sleep, a job deaf to the hangup, an
// editor, a pane of a workspace shown earlier) come back idle at the next
// start, none shown as stopped. Cancel pressed while Close's kills run takes
// nothing back: the dialog stays until the window goes.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { screenLines, stopApp } from './terminal.mjs';
import { frameShown, scratchDir, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
// The terminals' shell (each test file runs in a process of its own).
process.env.SHELL = '/bin/sh';

// Processes of the sessions led by `leaders` that have not ended (zombies aside).
function stillRunning(leaders) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    const [state, , pgrp, session] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (state === 'Z' || state === 'X') continue;
    const pid = Number(name);
    if (leaders.some((l) => l === pid || l === Number(pgrp) || l === Number(session))) out.push(pid);
  }
  return out;
}

describe('closing with terminals that ignore the hangup', () => {
  let app;
  before(async () => {
    app = await startApp(binary);
    // The page ends the terminals of an earlier load before its shell shows:
    // terminals are started only once the shell is there.
    await frameShown(app.session, 'the start page');
  });
  after(async () => app && app.stop());

  it('stops them off the window thread and closes once they are gone', async () => {
    const leaders = [];
    for (let i = 0; i < 40; i++) {
      const r = await app.session.invoke('terminal_create', { id: `deaf-${i}`, command: "trap '' HUP TERM; sleep 600 &" });
      assert.equal(r.value && r.value.success, true, JSON.stringify(r));
      leaders.push(r.value.pid);
    }
    await waitFor(() => stillRunning(leaders).length >= 2 * leaders.length, { what: 'every shell and its job' });

    assert.deepEqual(await app.session.invoke('window_confirm_close'), { value: null });
    const asked = performance.now();
    assert.equal(await app.session.execute('return 6 * 7'), 42);
    const roundTrip = performance.now() - asked;

    const code = await waitFor(() => app.exitCode() !== null, { what: 'the program to exit' }).then(() => app.exitCode());
    assert.equal(code, 0, app.log());
    assert.deepEqual(stillRunning(leaders), []);
    // For the record (bench/stop_all_bench.cpp holds the figure): the
    // driver's round trip, its own overhead included.
    console.log(`# script call during stop-all answered in ${roundTrip.toFixed(1)} ms`);
  });
});

// Live `sleep` processes whose environment holds `entry` (zombies aside).
function sleepersWith(entry) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const state = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0];
      if (state === 'Z' || state === 'X') continue;
      if (!readFileSync(`/proc/${name}/cmdline`, 'utf8').startsWith('sleep\0')) continue;
      if (readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(entry)) out.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

describe('closing while the start-up checks run', () => {
  it('ends the helpers it started instead of leaving them running', async () => {
    // A package manager that never answers: the shell's start-up version checks are still running at the close.
    const bin = scratchDir('qv-e2e-bin-');
    writeFileSync(join(bin, 'npm'), '#!/bin/sh\nexec sleep 600\n');
    chmodSync(join(bin, 'npm'), 0o755);
    const app = await startApp(binary, { env: { PATH: `${bin}:${process.env.PATH}` } });
    try {
      const entry = `HOME=${app.home}`;
      await waitFor(() => sleepersWith(entry).length > 0, { what: 'the version checks running', timeout: 60000 });
      // With nothing to stop the window goes at once, and the script call may lose its answer with it.
      await app.session.invoke('window_confirm_close').catch(() => {});
      await waitFor(() => app.exitCode() !== null, { what: 'the program to exit' });
      await waitFor(() => sleepersWith(entry).length === 0, { what: 'no helper left running', timeout: 5000 });
    } finally {
      await app.stop();
    }
  });
});

// Processes whose arguments are exactly `argv` and whose environment holds `entry` (zombies aside).
function processesWith(entry, argv) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const state = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0];
      if (state === 'Z' || state === 'X') continue;
      const args = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').slice(0, -1);
      if (args.length !== argv.length || !args.every((a, i) => a === argv[i])) continue;
      if (readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(entry)) out.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
async function click(session, css) {
  const el = await waitFor(() => session.request('POST', '/element', { using: 'css selector', value: css }), { what: css });
  await session.request('POST', `/element/${el[ELEMENT]}/click`, {});
}

// The stored slots' statuses by title, and the sidebar's session rows (title and dot) as the page shows them.
const storedStatuses = (session) => session.execute(`
  const stored = JSON.parse(localStorage.getItem('workspace-command-grid-workspaces') || 'null');
  return Object.fromEntries((stored?.state?.workspaces ?? []).flatMap((w) => w.slots.map((s) => [s.title, s.status])));`);
const sidebarDots = (session) => session.execute(`
  return Array.from(document.querySelectorAll('.qv-session-row'), (row) => [
    row.querySelector('.qv-session-row__name')?.textContent,
    (row.querySelector('.qv-status')?.className.match(/qv-status--(\\w+)/) ?? [])[1],
  ]).filter(([name, dot]) => name && dot);`);

describe('panes ended by the close', () => {
  // Three panes of a shown workspace, each its own session: a sleep (ends on the
  // hangup), a job that ignores the hangup and the terminate signal (killed
  // after the grace) and an editor (ends with a status of its own), plus a pane
  // of a workspace shown earlier, which only the back end's stop-all ends.
  const PANES = [
    ['Terminal 1', 'sleep 1000', ['sleep', '1000']],
    ['Terminal 2', "trap '' HUP TERM; sleep 1001", ['sleep', '1001']],
    ['Terminal 3', 'vim -n src/util.py', ['vim', '-n', 'src/util.py']],
  ];
  const EARLIER = ['Earlier', 'sleep 1002', ['sleep', '1002']];

  it('come back idle after the program starts again, with no pane shown as stopped', async () => {
    const folder = realpathSync(scratchDir('qv-e2e-close-panes-'));
    mkdirSync(join(folder, 'src'));
    writeFileSync(join(folder, 'src', 'util.py'), 'def util():\n    return 42\n');
    const slot = (i, [title, command], sessionId) => ({
      id: `slot-close-${i}`, sessionId, title, status: 'idle', workingDirectory: folder, command, isPinned: false,
    });
    const shown = {
      id: 'workspace-close-shown', name: 'Shown', workingDirectory: folder, createdAt: 1, lastUsed: 2,
      slots: PANES.map((p, i) => slot(i + 1, p, `session-close-${i + 1}`)),
      // The editor's session shows (the others run hidden), so its screen can be read.
      activeSessionId: 'session-close-3',
    };
    const earlier = {
      id: 'workspace-close-earlier', name: 'Earlier', workingDirectory: folder, createdAt: 1, lastUsed: 1,
      slots: [slot(9, EARLIER, 'session-close-9')],
    };

    let app = await startApp(binary);
    const home = app.home;
    const entry = `HOME=${home}`;
    try {
      const s = app.session;
      await frameShown(s, 'the application frame');
      assert.deepEqual(await s.invoke('dialog_register_directory', { dirPath: folder }), { value: { success: true } });
      await s.execute(
        `localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
         location.hash = '#/workspace/workspace-close-earlier';`,
        [{ state: { workspaces: [shown, earlier], activeWorkspaceId: earlier.id }, version: 0 }],
      );
      await s.request('POST', '/refresh', {});
      await frameShown(s, 'the application frame after the reload');
      await waitFor(() => processesWith(entry, EARLIER[2]).length === 1,
        { what: 'the earlier workspace\'s pane', timeout: 60000 });
      // The earlier workspace stays mounted, hidden, with its terminal running.
      await s.execute(`location.hash = '#/workspace/workspace-close-shown'`);
      for (const [title, , argv] of PANES) {
        await waitFor(() => processesWith(entry, argv).length === 1, { what: `the program of ${title}`, timeout: 60000 });
      }
      // The editor has read its file and waits for keys.
      await waitFor(async () => ((await screenLines(s, 'slot-close-3')) ?? []).some((l) => l.includes('util.py')),
        { what: 'the editor showing its file', timeout: 60000 });

      await click(s, 'button[aria-label="Close window"]');
      await waitFor(() => s.execute(`return !!document.querySelector('[role="alertdialog"]')`), { what: 'the close question' });
      try {
        await click(s, '[role="alertdialog"] .qv-button--danger');
      } catch {
        // The window may be gone before the click is answered.
      }
      await waitFor(() => app.exitCode() !== null, { what: 'the program to exit' });
      assert.equal(app.exitCode(), 0, app.log());
      for (const [title, , argv] of [...PANES, EARLIER]) assert.deepEqual(processesWith(entry, argv), [], title);
    } finally {
      await app.stop();
    }

    app = await startApp(binary, { home });
    try {
      const s = app.session;
      await frameShown(s, 'the application frame after the restart');
      assert.deepEqual(await storedStatuses(s), {
        'Terminal 1': 'idle', 'Terminal 2': 'idle', 'Terminal 3': 'idle', Earlier: 'idle',
      });
      const dots = await waitFor(async () => {
        const rows = await sidebarDots(s);
        return rows.length === 4 && rows;
      }, { what: 'the sidebar\'s four session rows' });
      assert.deepEqual(Object.fromEntries(dots), {
        'Terminal 1': 'idle', 'Terminal 2': 'idle', 'Terminal 3': 'idle', Earlier: 'idle',
      });
    } finally {
      await stopApp(app);
    }
  });
});

describe('Cancel once Close is pressed', () => {
  // Panes deaf to the hangup and the terminate signal: each kill of Close waits out the grace, one after another.
  const DEAF = Array.from({ length: 8 }, (_, i) => [`Deaf ${i + 1}`, `trap '' HUP TERM; sleep ${1101 + i}`, ['sleep', `${1101 + i}`]]);

  it('takes nothing back: the dialog stays, saying it is closing, until the window goes', async () => {
    const folder = realpathSync(scratchDir('qv-e2e-close-cancel-'));
    const workspace = {
      id: 'workspace-close-cancel', name: 'Deaf', workingDirectory: folder, createdAt: 1, lastUsed: 2,
      slots: DEAF.map(([title, command], i) => ({
        id: `slot-deaf-${i + 1}`, sessionId: 'session-deaf', title, status: 'idle', workingDirectory: folder, command, isPinned: false,
      })),
      activeSessionId: 'session-deaf',
    };
    const app = await startApp(binary);
    const entry = `HOME=${app.home}`;
    try {
      const s = app.session;
      await frameShown(s, 'the application frame');
      assert.deepEqual(await s.invoke('dialog_register_directory', { dirPath: folder }), { value: { success: true } });
      await s.execute(
        `localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
         location.hash = '#/workspace/workspace-close-cancel';`,
        [{ state: { workspaces: [workspace], activeWorkspaceId: workspace.id }, version: 0 }],
      );
      await s.request('POST', '/refresh', {});
      await frameShown(s, 'the application frame after the reload');
      for (const [title, , argv] of DEAF) {
        await waitFor(() => processesWith(entry, argv).length === 1, { what: `the program of ${title}`, timeout: 60000 });
      }

      await click(s, 'button[aria-label="Close window"]');
      await waitFor(() => s.execute(`return !!document.querySelector('[role="alertdialog"]')`), { what: 'the close question' });
      const cancel = await s.request('POST', '/element', {
        using: 'xpath', value: `//*[@role='alertdialog']//button[normalize-space(.)='Cancel']`,
      });
      await click(s, '[role="alertdialog"] .qv-button--danger');
      // Pressed while the kills run: before, it hid the dialog and the window closed all the same.
      await s.request('POST', `/element/${cancel[ELEMENT]}/click`, {}).catch(() => {});
      const shown = await s.execute(`const d = document.querySelector('[role="alertdialog"]');
        return d ? [d.querySelector('.qv-dialog__title').textContent,
          Array.from(d.querySelectorAll('.qv-dialog__footer button'), (b) => b.disabled)] : null;`)
        .catch(() => 'the window is gone');
      console.log(`# after Cancel: ${JSON.stringify(shown)}`);
      assert.notEqual(shown, null, 'the dialog went while the window stayed');
      if (shown !== 'the window is gone') assert.deepEqual(shown, ['Closing…', [true, true]]);

      await waitFor(() => app.exitCode() !== null, { what: 'the program to exit' });
      assert.equal(app.exitCode(), 0, app.log());
      for (const [title, , argv] of DEAF) assert.deepEqual(processesWith(entry, argv), [], title);
    } finally {
      await app.stop();
    }
  });
});
