// A program's terminal queries answered by the page's emulator, in a
// workspace terminal of the real window running bash: a program that asks and
// exits at once leaves nothing at the shell's prompt (the answers come back
// after it ended, and bash's line editor would run them with the next Enter),
// and a program that waits for its answer gets it. A program asking without
// pause in one pane leaves the other pane's keys drawn, and still gets the
// answer to a real query after its flood.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  focusWindow, liveTerminals, openStoredWorkspace, screenLines, stopApp, typeInto, waitForLine, waitForPrompt, xClickTerminal, xKeys,
} from './terminal.mjs';
import { frameShown, scratchDir, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const ENTER = '\uE007';
// The bound on each wait beside the flood: far above what the window should take (under a second).
const BOUND_MS = 30000;

/** Waits for a line of slot-1; a failure tells what the terminal shows. */
async function expectLine(session, match, what) {
  try {
    return await waitForLine(session, 'slot-1', match, what);
  } catch (e) {
    throw new Error(`${e.message}; the terminal shows ${JSON.stringify(await screenLines(session, 'slot-1'))}`);
  }
}

describe('answers to terminal queries', () => {
  let app;
  const folder = realpathSync(scratchDir('qv-e2e-answers-'));

  before(async () => {
    app = await startApp(binary, { env: { SHELL: '/bin/bash' } });
    await frameShown(app.session, 'the signed-in application frame');
    assert.deepEqual(await app.session.invoke('dialog_register_directory', { dirPath: folder }), { value: { success: true } });
    await openStoredWorkspace(app.session, folder, { id: 'workspace-answers-e2e', name: 'answers' });
    await waitFor(async () => (await liveTerminals(app.session)).includes('slot-1'), { what: 'the back-end terminal' });
    await waitForPrompt(app.session, 'slot-1');
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
  });

  it("leaves nothing at the prompt from a program that asked and exited at once", async () => {
    const s = app.session;
    await typeInto(s, 'slot-1', `clear${ENTER}`);
    // Device attributes and the background colour, asked by a job that ends right away.
    await typeInto(s, 'slot-1', `sh -c 'printf "\\033[c\\033]11;?\\007"'; echo asked-$((2+3))${ENTER}`);
    // The emulator answered while it parsed the queries, before it showed this line; keys typed
    // from now on reach the terminal after those answers.
    await expectLine(s, 'asked-5', 'the line after the queries');
    await typeInto(s, 'slot-1', `echo clean-$((6*7))${ENTER}`);
    await expectLine(s, 'clean-42', 'the command typed after the answers');
    const lines = await screenLines(s, 'slot-1');
    assert.ok(lines.some((l) => /[#$] echo clean-\$\(\(6\*7\)\)$/.test(l)), `the command line as typed: ${JSON.stringify(lines)}`);
    assert.ok(!lines.some((l) => l.includes('1;2c') || l.includes('rgb:')), `no answer at the prompt: ${JSON.stringify(lines)}`);
  });

  it('answers a program that waits for its answer', async () => {
    const s = app.session;
    await typeInto(s, 'slot-1', `clear${ENTER}`);
    await typeInto(s, 'slot-1', `sh -c 'stty raw -echo; printf "\\033[c"; head -c 7 | od -An -tx1; stty sane'; echo done-$((4+4))${ENTER}`);
    await expectLine(s, /1b 5b 3f 31 3b 32 63/, 'the answer the program read');
    await expectLine(s, /done-8$/, 'the program ended');
  });

  it("draws another pane's keys while a program asks without pause, and answers that program's real query after", async () => {
    const s = app.session;
    // Prints device-attributes queries (ESC [ c), 3 MiB at a time, until told to stop, while it reads
    // its answers (each ends in "c") and notes how many came; then asks where the cursor is and
    // prints what it got.
    const flood = join(folder, 'flood.js');
    writeFileSync(flood, `const fs = require('fs');
const { spawn } = require('child_process');
const dir = process.argv[2];
process.stdin.setRawMode(true);
let answers = 0;
let tail = '';
const noted = setInterval(() => fs.writeFileSync(dir + '/answers', String(answers)), 100);
process.stdin.on('data', (b) => {
  const text = b.toString('latin1');
  for (let i = text.indexOf('c'); i >= 0; i = text.indexOf('c', i + 1)) answers++;
  const cursor = /\\x1b\\[(\\d+);(\\d+)R/.exec(tail + text);
  tail = text.slice(-16);
  if (!cursor) return;
  clearInterval(noted);
  process.stdout.write('\\r\\nanswered ' + answers + ', cursor at ' + cursor[1] + ';' + cursor[2] + '\\r\\n');
  process.exit(0);
});
const more = () => {
  if (fs.existsSync(dir + '/stop')) return process.stdout.write('\\x1b[6n');
  spawn('sh', ['-c', 'yes "$(printf "\\\\033[c")" | tr -d "\\\\n" | head -c 3145728'], { stdio: ['ignore', 'inherit', 'inherit'] })
    .on('exit', more);
};
more();
`);
    const slot = (id) => ({ id, title: 'Shell', status: 'idle', workingDirectory: folder, command: '', isPinned: false });
    const workspace = {
      id: 'workspace-answers-panes-e2e', name: 'panes', workingDirectory: folder, createdAt: 1, lastUsed: 1, slots: [slot('slot-1'), slot('slot-2')],
    };
    await s.execute(
      `localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
       location.hash = '#/workspace/' + arguments[1];`,
      [{ state: { workspaces: [workspace], activeWorkspaceId: workspace.id }, version: 0 }, workspace.id],
    );
    await s.request('POST', '/refresh', {});
    for (const id of ['slot-1', 'slot-2']) await waitForPrompt(s, id);
    const answered = () => (existsSync(join(folder, 'answers')) ? Number(readFileSync(join(folder, 'answers'), 'utf8')) : 0);
    await s.invoke('terminal_write', { id: 'slot-1', data: `clear; ${process.execPath} ${flood} ${folder}\r` });
    // The flood is under way: answers reach the program.
    await waitFor(() => answered() > 10000, { what: 'answers to reach the flooding program', timeout: BOUND_MS });
    focusWindow(app.pid());
    await xClickTerminal(s, 'slot-2', 1);
    for (const word of ['one', 'two', 'three']) {
      const typed = `beside${word}`;
      xKeys([...typed]);
      await waitFor(async () => ((await screenLines(s, 'slot-2')) ?? []).some((l) => l.endsWith(typed)), {
        what: `${typed} drawn in pane 2 beside the flood of queries`, timeout: BOUND_MS,
      });
      xKeys(['ctrl+u']);
    }
    writeFileSync(join(folder, 'stop'), '');
    const line = await waitForLine(s, 'slot-1', /^answered \d+, cursor at \d+;\d+$/, "the flooding program's real query answered");
    assert.ok(Number(/^answered (\d+)/.exec(line)[1]) > 10000, line);
    await typeInto(s, 'slot-1', `echo after-$((2+2))${ENTER}`);
    await waitForLine(s, 'slot-1', 'after-4', 'the shell after the flood');
    const lines = await screenLines(s, 'slot-1');
    assert.ok(lines.some((l) => /[#$] echo after-\$\(\(2\+2\)\)$/.test(l)), `the command line as typed: ${JSON.stringify(lines)}`);
  });
});
