// A transcript dictated into the program's own window lands where its focus
// is: in a workspace terminal running cat it arrives as pasted input (a
// Ctrl+V there would be the terminal's quoted insert and leave the text on
// the clipboard only), and in a text field as typed text. The delivery is
// the one a push-to-talk dictation ends with (real clipboard, real X focus,
// real key events); only the microphone and the transcription are skipped,
// through the debug build's e2e_deliver_transcript.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { realpathSync } from 'node:fs';
import { screenLines, stopApp, typeInto, waitForLine, waitForPrompt, liveTerminals, openStoredWorkspace } from './terminal.mjs';
import { fileSecretStore, frameShown, scratchDir, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const ENTER = '\uE007';
const CTRL = '\uE009';
const SHIFT = '\uE008';
const ctrlShift = (letter) => `${CTRL}${SHIFT}${letter}${SHIFT}${CTRL}`;
const WORKSPACE_ID = 'workspace-dictation-e2e';
const SEARCH_BOX = '[data-terminal-id="slot-1"] input[aria-label="Search terminal content"]';

async function expectLines(session, text, count, what) {
  const matching = async () => ((await screenLines(session, 'slot-1')) ?? []).filter((l) => l === text).length;
  try {
    await waitFor(async () => (await matching()) === count, { what, timeout: 20000 });
  } catch (e) {
    throw new Error(`${e.message}; the terminal shows ${JSON.stringify(await screenLines(session, 'slot-1'))}`);
  }
}

const clipboardText = (session) => session.run('() => navigator.clipboard.readText()');

describe('dictation into the program window', () => {
  let app;
  const folder = realpathSync(scratchDir('qv-e2e-dictation-'));

  before(async () => {
    // A keyring prompt would hold the keyboard grab, and the paste keys with it.
    app = await startApp(binary, {
      env: { ...fileSecretStore(scratchDir('qv-e2e-dictation-store-')), SHELL: '/bin/bash', QV_E2E_VOICE_DELIVERY: '1' },
    });
    await frameShown(app.session, 'the signed-in application frame');
    assert.deepEqual(await app.session.invoke('dialog_register_directory', { dirPath: folder }), { value: { success: true } });
    await openStoredWorkspace(app.session, folder, { id: WORKSPACE_ID, name: 'dictation' });
    await waitFor(async () => (await liveTerminals(app.session)).includes('slot-1'), { what: 'the back-end terminal' });
    await waitForPrompt(app.session, 'slot-1');
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
  });

  it('pastes the transcript into a terminal running cat', async () => {
    const s = app.session;
    await typeInto(s, 'slot-1', `clear${ENTER}cat${ENTER}`);
    await waitFor(async () => (await screenLines(s, 'slot-1'))?.some((l) => l.endsWith('cat')), { what: 'cat started' });
    const delivered = await s.invoke('e2e_deliver_transcript', { text: 'hello from\r\nthe desk', target: 'focused-app' });
    assert.deepEqual(delivered, { value: null });
    // The terminal echoes the pasted line; Enter hands it to cat, which writes it again.
    await expectLines(s, 'hello from the desk', 1, 'the pasted line echoed');
    await typeInto(s, 'slot-1', ENTER);
    await expectLines(s, 'hello from the desk', 2, 'cat writing the line back');
    assert.deepEqual(await clipboardText(s), { value: 'hello from the desk' }, 'the clipboard keeps the text');
    // Ctrl+D ends cat: the terminal was left as it was.
    await typeInto(s, 'slot-1', `${CTRL}d${CTRL}echo cat-ended-$((2+2))${ENTER}`);
    await waitForLine(s, 'slot-1', 'cat-ended-4', 'the shell after cat');
  });

  it('inserts the transcript into a focused text field', async () => {
    const s = app.session;
    await typeInto(s, 'slot-1', ctrlShift('f'));
    await waitFor(() => s.execute('return document.activeElement === document.querySelector(arguments[0])', [SEARCH_BOX]),
      { what: 'the search box focused' });
    const delivered = await s.invoke('e2e_deliver_transcript', { text: 'dictated\twords', target: 'focused-app' });
    assert.deepEqual(delivered, { value: null });
    await waitFor(async () => (await s.execute('return document.querySelector(arguments[0]).value', [SEARCH_BOX])) === 'dictated words',
      { what: 'the text in the search box' }).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await s.execute('return document.querySelector(arguments[0]).value', [SEARCH_BOX]))}`);
    });
  });
});
