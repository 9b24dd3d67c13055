// A program's terminal queries answered by the page's emulator, in a
// workspace terminal of the real window running bash: a program that asks and
// exits at once leaves nothing at the shell's prompt (the answers come back
// after it ended, and bash's line editor would run them with the next Enter),
// and a program that waits for its answer gets it.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { realpathSync } from 'node:fs';
import { liveTerminals, openStoredWorkspace, screenLines, stopApp, typeInto, waitForLine, waitForPrompt } from './terminal.mjs';
import { frameShown, scratchDir, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const ENTER = '\uE007';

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
});
