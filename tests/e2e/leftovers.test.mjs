// The check that runs after every file: what a file leaves running of the
// program (marked processes wherever they moved, a stopped one, anything
// still below the file's process) is reported and ended; another run's
// processes and one that ends within the grace are not.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { test } from 'node:test';
import { MARK, checkNothingLeft, fileMark, findLeft } from './leftovers.mjs';
import { waitFor } from './webdriver.mjs';

// The marked processes, and those below this one, running `sleep <seconds>`
// (each case picks its own numbers).
const sleeping = (seconds) => findLeft(() => true, process.pid).filter((p) => p.command === `sleep ${seconds}`);

test('what a file leaves is reported and ended, another run\'s is left alone', async () => {
  const marked = { ...process.env, [MARK]: fileMark };
  // Moved to a session of its own, its parent gone: only the mark finds it.
  spawn('sh', ['-c', 'setsid sleep 7101 >/dev/null 2>&1 &'], { env: marked, stdio: 'ignore' });
  // Stopped, as a process frozen by an interrupted kill is.
  const stopped = spawn('sleep', ['7102'], { env: marked, stdio: 'ignore', detached: true });
  // Without the mark, but still below the file's process.
  spawn('sleep', ['7103'], { stdio: 'ignore' });
  // Another run's (a layer beside this one on the machine).
  const other = { ...process.env, [MARK]: 'another-run/some.test.mjs/1' };
  spawn('sh', ['-c', 'setsid sleep 7104 >/dev/null 2>&1 &'], { env: other, stdio: 'ignore' });
  process.kill(stopped.pid, 'SIGSTOP');
  await waitFor(() => [7101, 7102, 7103, 7104].every((s) => sleeping(s).length === 1) && sleeping(7102)[0].state === 'T',
    { what: 'the four sleeps, one stopped' });

  await assert.rejects(checkNothingLeft({ grace: 300 }), (e) => {
    assert.match(e.message, /leftovers\.test\.mjs left 3 process\(es\) of the program running/);
    for (const s of [7101, 7102, 7103]) assert.match(e.message, new RegExp(`: sleep ${s}\\n`));
    assert.match(e.message, /pid \d+ \(parent \d+, state T\): sleep 7102/);
    assert.doesNotMatch(e.message, /sleep 7104/);
    assert.match(e.message, /\(they were killed\)$/);
    return true;
  });
  await waitFor(() => [7101, 7102, 7103].every((s) => sleeping(s).length === 0), { what: 'the three to be gone' });
  const others = sleeping(7104);
  assert.equal(others.length, 1, 'another run\'s process is left running');
  process.kill(others[0].pid, 'SIGKILL');
});

test('a process that ends within the grace is not reported', async () => {
  spawn('sh', ['-c', 'setsid sleep 1 >/dev/null 2>&1 &'], { env: { ...process.env, [MARK]: fileMark }, stdio: 'ignore' });
  await waitFor(() => findLeft((mark) => mark === fileMark).length > 0, { what: 'the marked sleep' });
  await checkNothingLeft({ grace: 15000 });
});
