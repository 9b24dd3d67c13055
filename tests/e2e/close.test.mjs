// Closing the window while forty terminals run shells that ignore the
// hangup: the confirmation answers at once, the page keeps answering while
// they are stopped, the window closes once they are gone, and nothing of
// theirs is left running.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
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
