// One terminal's output with thousands of combining marks on one character
// cannot freeze the window: a cell keeps a bounded number of them, so drawing
// it costs the page little, and a repeat of such a cell copies the bounded
// cell. Pane 1 prints `a` with 20,000 U+0301 (40 KB), then `a` with 5,000 and
// a repeat of it 2,000 times (`ESC [ 2000 b`): pane 2's echo is drawn after it.
// Nor can output that changes the widget's options every few bytes: 1 MiB of
// the cursor's blink set and reset is taken in about as fast as 1 MiB of
// plain text in the same pane of the same run, where each change had the
// widget measure its cell and write its style sheets again (over a minute
// for the MiB).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { screenLines, stopApp, typeInto, waitForPrompt } from './terminal.mjs';
import { frameShown, scratchDir, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const ENTER = '\uE007';
// Far more than the page needs on a loaded machine; a window drawing every mark held for minutes.
const DRAWN_MS = 120000;
// What the page's widgets keep on a cell (MAX_CELL_MARKS in frontend/src/terminal/widgetBounds.ts).
const KEPT_MARKS = 32;
// The most 1 MiB of blink changes may take against 1 MiB of plain text: far more than the page
// needs, far less than the widget telling its renderer of each change took (over a minute, against
// a few seconds for the plain text).
const BLINK_RATIO = 8;
const ACUTE = '\u0301';

describe('combining marks in one terminal', () => {
  let app;
  const folder = realpathSync(scratchDir('qv-e2e-terminal-marks-'));
  const s = () => app.session;

  before(async () => {
    writeFileSync(join(folder, 'blink.txt'), `${'\x1b[?12h\x1b[?12l'.repeat(1024 * 1024 / 12)}\x1b[?12h`);
    writeFileSync(join(folder, 'plain.txt'), `${'plain text '.repeat(7)}\r\n`.repeat(1024 * 1024 / 79));
    writeFileSync(join(folder, 'marks.txt'), `a${ACUTE.repeat(20000)}\r\na${ACUTE.repeat(5000)}\x1b[2000b\r\n`);
    app = await startApp(binary, { env: { SHELL: '/bin/sh' } });
    await frameShown(s(), 'the signed-in application frame');
    assert.deepEqual(await s().invoke('dialog_register_directory', { dirPath: folder }), { value: { success: true } });
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
  });

  it("leaves the other pane's echo drawn, and keeps a bounded number of marks on each cell", { timeout: 4 * DRAWN_MS }, async () => {
    const slot = (id, title) => ({ id, title, status: 'idle', workingDirectory: folder, command: '', isPinned: false });
    const workspace = { id: 'ws-marks', name: 'marks', workingDirectory: folder, createdAt: 1, lastUsed: 1, slots: [slot('slot-1', 'One'), slot('slot-2', 'Two')] };
    await s().execute(`localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
      location.hash = '#/workspace/ws-marks';`, [{ state: { workspaces: [workspace], activeWorkspaceId: 'ws-marks' }, version: 0 }]);
    await s().request('POST', '/refresh', {});
    for (const id of ['slot-1', 'slot-2']) await waitForPrompt(s(), id);

    await typeInto(s(), 'slot-1', `cat marks.txt; echo one-$((6*7))${ENTER}`);
    await typeInto(s(), 'slot-2', `echo two-$((6*7))${ENTER}`);
    await waitFor(async () => ((await screenLines(s(), 'slot-2')) ?? []).includes('two-42'),
      { what: "pane 2's echo drawn", timeout: DRAWN_MS });
    const one = await waitFor(async () => {
      const lines = (await screenLines(s(), 'slot-1')) ?? [];
      return lines.includes('one-42') && lines;
    }, { what: "pane 1's echo after the marks", timeout: DRAWN_MS });
    // The repeat's copies fill whole rows, each cell `a` with the kept marks.
    const cell = `a${ACUTE.repeat(KEPT_MARKS)}`;
    const rows = one.filter((l) => l.startsWith('a'));
    assert.ok(rows.length >= 2, `rows of copies in ${JSON.stringify(one.map((l) => l.length))}`);
    for (const row of rows) assert.equal(row.replaceAll(cell, ''), '', 'every cell of a row of copies is the bounded cell');
  });

  it("draws output that sets and resets the cursor's blink without end about as fast as plain text", { timeout: 8 * DRAWN_MS }, async () => {
    /** How long pane 1 takes from the command to its echo after `file`. */
    const takeIn = async (file, mark) => {
      const began = performance.now();
      await typeInto(s(), 'slot-1', `clear; cat ${file}; echo ${mark}-$((6*7))${ENTER}`);
      await waitFor(async () => ((await screenLines(s(), 'slot-1')) ?? []).includes(`${mark}-42`),
        { what: `pane 1's echo after ${file}`, timeout: 2 * DRAWN_MS });
      return performance.now() - began;
    };
    // The plain text before and after, the slower of the two the reference.
    const before = await takeIn('plain.txt', 'before');
    const blink = await takeIn('blink.txt', 'blink');
    const after = await takeIn('plain.txt', 'after');
    const plain = Math.max(before, after);
    console.log(`# 1 MiB in pane 1: plain text ${before.toFixed(0)} and ${after.toFixed(0)} ms, blink changes ${blink.toFixed(0)} ms`);
    assert.ok(blink < BLINK_RATIO * plain,
      `1 MiB of blink changes took ${blink.toFixed(0)} ms, over ${BLINK_RATIO} times plain text's ${plain.toFixed(0)} ms`);
    await typeInto(s(), 'slot-2', `echo three-$((6*7))${ENTER}`);
    await waitFor(async () => ((await screenLines(s(), 'slot-2')) ?? []).includes('three-42'), { what: "pane 2's echo", timeout: DRAWN_MS });
  });
});
