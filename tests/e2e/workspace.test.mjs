// The workspace page in the real window with the real terminal back end: a
// stored workspace in a granted folder starts a real shell, keys reach it and
// its output reaches the emulator, sizes follow the window, the exit line
// shows, a flood waits in the pseudo-terminal while the page is behind, a
// split leaves the first terminal alone and shows one clean prompt of its
// own, and a restart brings the workspace and its terminal back.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, realpathSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { liveTerminals, screenLines, stopApp, typeInto, waitForLine, waitForPrompt, openStoredWorkspace } from './terminal.mjs';
import { frameShown, scratchDir, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const ENTER = '\uE007';
const WORKSPACE_ID = 'workspace-e2e';
// 68 characters: more than a split pane of a 1200 px window shows on a row, fewer than 80.
const PROMPT = `one-clean-prompt-${'0123456789'.repeat(5)}>`;

// The pid of the process whose arguments are exactly `argv`, or null.
function findProcess(argv) {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const args = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').slice(0, -1);
      if (args.length === argv.length && args.every((a, i) => a === argv[i])) return Number(name);
    } catch {
      // Gone meanwhile.
    }
  }
  return null;
}

// Bytes a process has read so far, or null once it is gone.
function readCharCount(pid) {
  try {
    return Number(/^rchar: (\d+)$/m.exec(readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);
  } catch {
    return null;
  }
}

describe('workspace terminals', () => {
  let app;
  let home;
  const folder = realpathSync(scratchDir('qv-e2e-project-'));

  before(async () => {
    app = await startApp(binary);
    home = app.home;
    await waitFor(async () => (await app.session.execute('return document.readyState')) === 'complete', { what: 'the page' });
    // The page shows the workspace only to a signed-in user (a local build signs in by itself).
    const status = await app.session.invoke('auth_get_status');
    assert.equal(status.error, undefined, 'this build has no sign-in commands');
    await frameShown(app.session, 'the signed-in application frame');
    assert.deepEqual(await app.session.invoke('dialog_register_directory', { dirPath: folder }), { value: { success: true } });
    await openStoredWorkspace(app.session, folder, { id: WORKSPACE_ID, name: 'e2e' });
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
  });

  it('runs a real shell whose output reaches the emulator', async () => {
    await waitFor(async () => (await screenLines(app.session, 'slot-1')) !== null, { what: 'the terminal view' });
    await waitFor(async () => (await liveTerminals(app.session)).includes('slot-1'), { what: 'the back-end terminal' });
    await waitForPrompt(app.session, 'slot-1');
    await typeInto(app.session, 'slot-1', `echo hello${ENTER}`);
    await waitForLine(app.session, 'slot-1', 'hello', 'the echoed line');
    await typeInto(app.session, 'slot-1', `pwd${ENTER}`);
    await waitForLine(app.session, 'slot-1', folder, 'the working folder');
  });

  it('leaves a flood in the pseudo-terminal while the page holds deliveries', async () => {
    const file = join(folder, 'flood.txt');
    const lineText = 'flood line '.padEnd(79, 'x');
    const size = 24 * 1024 * 1024;
    writeFileSync(file, (lineText + '\n').repeat(Math.ceil(size / (lineText.length + 1))));
    await app.session.execute('window.__releaseFlood = window.__QUORVELLE_IPC__.hold();');
    try {
      await typeInto(app.session, 'slot-1', `cat ${file}; echo flood-done${ENTER}`);
      // The reader stops once the window's queue is full, so `cat` waits on the terminal.
      const cat = await waitFor(() => findProcess(['cat', file]), { what: 'the cat process' });
      await new Promise((r) => setTimeout(r, 2000));
      const read = readCharCount(cat);
      assert.ok(read !== null && read < size / 2, `cat read ${read} of ${size} bytes while the page held deliveries`);
    } finally {
      await app.session.execute('window.__releaseFlood(); delete window.__releaseFlood;');
    }
    await waitForLine(app.session, 'slot-1', 'flood-done', 'the end of the flood');
  });

  it('sends the new size when the window is resized', async () => {
    const sizes = [];
    for (const [width, height] of [[1000, 700], [1500, 1000]]) {
      await app.session.request('POST', '/window/rect', { width, height });
      // Wait for the emulator's grid to settle at the new size.
      let rows = 0;
      await waitFor(async () => {
        const lines = await screenLines(app.session, 'slot-1');
        const stable = lines && lines.length === rows;
        rows = lines ? lines.length : 0;
        return stable;
      }, { what: 'the emulator to fit', interval: 500 });
      const tag = `size-${sizes.length}`;
      await typeInto(app.session, 'slot-1', `clear; echo ${tag} $(stty size)${ENTER}`);
      const line = await waitForLine(app.session, 'slot-1', new RegExp(`^${tag} \\d+ \\d+$`), 'the stty size answer');
      const [sttyRows, sttyCols] = line.split(' ').slice(1).map(Number);
      assert.equal(sttyRows, rows, `stty rows at ${width}x${height}`);
      sizes.push([sttyRows, sttyCols]);
    }
    assert.ok(sizes[1][0] > sizes[0][0] && sizes[1][1] > sizes[0][1], `sizes grew: ${JSON.stringify(sizes)}`);
  });

  it('splitting a pane starts one new terminal, leaves the first one running and shows one clean prompt', async () => {
    // A prompt wider than the new pane and narrower than a default 80 columns (no blank in it, so
    // that its wrapped rows read back whole): drawn at 80 columns and then told the pane's width,
    // the shell would leave its first drawing, cut, above the prompt.
    writeFileSync(join(home, '.bashrc'), `PS1='${PROMPT}'\n`);
    await app.session.request('POST', '/window/rect', { width: 1200, height: 800 });
    await waitForPrompt(app.session, 'slot-1');
    await typeInto(app.session, 'slot-1', `echo before-split${ENTER}`);
    await waitForLine(app.session, 'slot-1', 'before-split', 'the marker line');
    await app.session.execute(
      `document.querySelector('#slot-panel-slot-1 [aria-label="Split pane horizontally"]').click();`,
    );
    const splitId = await waitFor(async () => (await liveTerminals(app.session)).find((id) => id.startsWith('slot-1-s')), {
      what: 'the split terminal',
    });
    await waitForPrompt(app.session, splitId);
    // Keys typed into the new pane reach its own shell.
    await typeInto(app.session, splitId, `echo in-split${ENTER}`);
    await waitForLine(app.session, splitId, 'in-split', 'the line in the split pane');
    // The new pane shows one whole prompt before the command: no prompt drawn at another width stays
    // above it. (The rows of a prompt wider than the pane, which the shell wraps, read as one.)
    const lines = (await screenLines(app.session, splitId)).filter((l) => l !== '');
    assert.ok(lines.indexOf('in-split') >= 2, `the prompt wider than the pane: ${JSON.stringify(lines)}`);
    const before = lines.slice(0, lines.indexOf('in-split')).join('');
    assert.equal(before, `${PROMPT}echo in-split`, `the split pane shows ${JSON.stringify(lines)}`);
    unlinkSync(join(home, '.bashrc'));
    assert.ok(!(await screenLines(app.session, 'slot-1')).includes('in-split'));
    // The first terminal kept its screen: it was not created again.
    assert.ok((await screenLines(app.session, 'slot-1')).includes('before-split'));
    assert.deepEqual((await liveTerminals(app.session)).sort(), ['slot-1', splitId].sort());
  });

  it('shows the exit line when the shell exits', async () => {
    await typeInto(app.session, 'slot-1', `exit 2${ENTER}`);
    await waitForLine(app.session, 'slot-1', '[Process exited with code 2]', 'the exit line');
    await waitFor(async () => app.session.execute(
      `return document.querySelector('#slot-panel-slot-1').textContent.includes('Stopped')`,
    ), { what: 'the stopped status' });
    await waitFor(async () => !(await liveTerminals(app.session)).includes('slot-1'), { what: 'the terminal to end' });
  });

  it('restores the workspace after a restart and starts its terminal again', async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app.log(), 'exit code', app.exitCode());
    await stopApp(app);
    app = await startApp(binary, { home });
    await frameShown(app.session, 'the application frame');
    await app.session.execute(`location.hash = '#/workspace/${WORKSPACE_ID}'`);
    await waitFor(async () => (await screenLines(app.session, 'slot-1')) !== null, { what: 'the restored terminal view' });
    await waitFor(async () => (await liveTerminals(app.session)).includes('slot-1'), { what: 'the restored terminal' });
    await waitForPrompt(app.session, 'slot-1');
    await typeInto(app.session, 'slot-1', `echo again${ENTER}`);
    await waitForLine(app.session, 'slot-1', 'again', 'output after the restart');
  });
});
