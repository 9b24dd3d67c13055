// A workspace terminal running bash in the real window: the shell's own
// Ctrl+letter keys reach it (end of input, line start and end, history,
// interrupt, quoted insert, forward-char) while the application's and the
// terminal's own actions answer to Ctrl+Shift there (copy, paste, search);
// the search box is a text field and takes its highlight away when it
// closes; pane shortcuts pressed outside the terminals act on the active
// pane; a clipboard that only X's text targets offer (xclip) pastes there,
// bracketed where the program asks; a middle click pastes the primary
// selection of any owner (xsel, xclip, the window itself) and Ctrl+Shift+V
// the clipboard, each once; the pane shows the theme's own background up to
// its edges in every theme; and the process keeps the program's name. Screenshots
// of the search, a new pane's title and a canvas terminal in a dark and a
// light theme go to <build>/e2e-artifacts.
import { execFileSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { decodePng } from './png.mjs';
import {
  liveTerminals, offerWithXclip, screenLines, selectionText, stopApp, typeInto, waitForLine, waitForPrompt, openStoredWorkspace,
  xClickTerminal,
} from './terminal.mjs';
import { frameShown, pressChord as chord, scratchDir, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const artifacts = join(dirname(binary), 'e2e-artifacts');

const ENTER = '\uE007';
const ESCAPE = '\uE00C';
const CTRL = '\uE009';
const SHIFT = '\uE008';
const INSERT = '\uE016';
// A modifier key in typed text toggles that modifier.
const ctrl = (letter) => `${CTRL}${letter}${CTRL}`;
const ctrlShift = (letter) => `${CTRL}${SHIFT}${letter}${SHIFT}${CTRL}`;
const WORKSPACE_ID = 'workspace-keys-e2e';
const THEME_KEY = 'workspace-command-grid-settings';
// Every theme and its terminal background, the theme's own background.
const THEMES = {
  'quorvelle-dark': '#0b0b10',
  'tokyo-night': '#1a1b26',
  catppuccin: '#1e1e2e',
  nordic: '#2e3440',
  dracula: '#282a36',
  'quorvelle-light': '#f6f6f9',
  'catppuccin-latte': '#eff1f5',
  'solarized-light': '#fdf6e3',
  'github-light': '#ffffff',
};

async function shellReady(session) {
  await waitFor(async () => (await liveTerminals(session)).includes('slot-1'), { what: 'the back-end terminal' });
  await waitForPrompt(session, 'slot-1');
}

/** Keys sent to the element `css` matches, as WebDriver types them. */
async function keysTo(session, css, text) {
  const found = await session.request('POST', '/element', { using: 'css selector', value: css });
  await session.request('POST', `/element/${Object.values(found)[0]}/value`, { text });
}

/** Waits for a line of slot-1; a failure tells what the terminal shows. */
async function expectLine(session, text, what) {
  try {
    await waitForLine(session, 'slot-1', text, what);
  } catch (e) {
    throw new Error(`${e.message}; the terminal shows ${JSON.stringify(await screenLines(session, 'slot-1'))}`);
  }
}

const lineCount = async (session, text) => ((await screenLines(session, 'slot-1')) ?? []).filter((l) => l === text).length;


const SEARCH_BOX = '[data-terminal-id="slot-1"] input[aria-label="Search terminal content"]';
const searchShown = (session) => session.execute('return !!document.querySelector(arguments[0])', [SEARCH_BOX]);
/** How many rectangles the emulator draws for its selection (0: nothing selected). */
const selectionParts = (session, id = 'slot-1') => session.execute(
  `const layer = document.querySelector('[data-terminal-id="' + arguments[0] + '"] .xterm-selection');
   return layer ? layer.children.length : -1;`, [id]);

/** How many search marks the emulator shows. */
const searchMarks = (session) => session.execute('return document.querySelectorAll(\'[data-terminal-id="slot-1"] .xterm-decoration\').length');

/** Selects the start of the screen row showing `text` by dragging the mouse across it. */
async function selectRow(session, text) {
  const at = await session.execute(
    `const rows = Array.from(document.querySelectorAll('[data-terminal-id="slot-1"] .xterm-rows > div'));
     const row = rows.find((r) => r.textContent.replace(/\u00a0/g, ' ').trimEnd() === arguments[0]);
     if (!row) return null;
     const r = row.getBoundingClientRect();
     return { x: Math.round(r.left + 2), y: Math.round(r.top + r.height / 2) };`, [text]);
  assert.ok(at, `a row showing ${text}`);
  const move = (x) => ({ type: 'pointerMove', duration: 20, origin: 'viewport', x, y: at.y });
  await session.request('POST', '/actions', {
    actions: [{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [move(at.x), { type: 'pointerDown', button: 0 }, move(at.x + 30), move(at.x + 60), { type: 'pointerUp', button: 0 }],
    }],
  });
  await session.request('DELETE', '/actions');
  await waitFor(async () => (await selectionParts(session)) > 0, { what: `a selection on the row ${text}` });
}

/** Selects the word `text` shown on a row of slot-1 with a double click on it. */
async function selectWord(session, text) {
  const at = await session.execute(
    `const rows = Array.from(document.querySelectorAll('[data-terminal-id="slot-1"] .xterm-rows > div'));
     const row = rows.find((r) => r.textContent.replace(/\u00a0/g, ' ').trimEnd() === arguments[0]);
     if (!row) return null;
     const r = row.getBoundingClientRect();
     return { x: Math.round(r.left + 3), y: Math.round(r.top + r.height / 2) };`, [text]);
  assert.ok(at, `a row showing ${text}`);
  const click = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
  await session.request('POST', '/actions', {
    actions: [{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [{ type: 'pointerMove', duration: 0, origin: 'viewport', x: at.x, y: at.y }, ...click, ...click],
    }],
  });
  await session.request('DELETE', '/actions');
}

/** Puts `text` on the clipboard from the page. */
async function setClipboard(session, text) {
  const r = await session.run(`() => navigator.clipboard.writeText(${JSON.stringify(text)})`);
  assert.deepEqual(r, { value: null }, 'the clipboard took the text');
}

/** Makes xsel the owner of the primary selection with `text` (xsel forks and stays as the owner). */
async function offerPrimaryWithXsel(text) {
  execFileSync('xsel', ['--primary', '--input'], { input: text, timeout: 5000 });
  await waitFor(() => selectionText('primary') === text, { what: 'xsel to own the primary selection' });
}

describe('terminal keys', () => {
  let app;
  const folder = realpathSync(scratchDir('qv-e2e-keys-'));

  before(async () => {
    // bash with its line editor, whatever shell runs the tests.
    app = await startApp(binary, { env: { SHELL: '/bin/bash' } });
    await frameShown(app.session, 'the signed-in application frame');
    assert.deepEqual(await app.session.invoke('dialog_register_directory', { dirPath: folder }), { value: { success: true } });
    await openStoredWorkspace(app.session, folder, { id: WORKSPACE_ID, name: 'keys' });
    await shellReady(app.session);
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
  });

  it('keeps the program name on the process', () => {
    const comm = readFileSync(`/proc/${app.pid()}/comm`, 'utf8').trim();
    assert.equal(comm, basename(binary).slice(0, 15));
  });

  it("leaves the shell's Ctrl+letter keys to the shell", async () => {
    const s = app.session;
    // Ctrl+A and Ctrl+E move to the start and the end of the line.
    await typeInto(s, 'slot-1', `echo abc${ctrl('a')}${ctrl('e')}X${ENTER}`);
    await expectLine(s, 'abcX', 'the line edited at its end');
    // Ctrl+P fetches the previous command from the history.
    await typeInto(s, 'slot-1', `clear${ENTER}`);
    await typeInto(s, 'slot-1', `echo hist-$((6*7))${ENTER}`);
    await expectLine(s, 'hist-42', 'the first run');
    await typeInto(s, 'slot-1', `${ctrl('p')}${ENTER}`);
    await waitFor(async () => (await lineCount(s, 'hist-42')) === 2, { what: 'the command run again from the history' });
    assert.equal(await s.execute('return !!document.querySelector(\'[aria-label="Quick Open"]\')'), false, 'quick open stayed shut');
    // Ctrl+D ends cat's input instead of splitting the pane.
    await typeInto(s, 'slot-1', `cat; echo cat-ended-$((1+1))${ENTER}`);
    await typeInto(s, 'slot-1', ctrl('d'));
    await expectLine(s, 'cat-ended-2', 'cat ending at Ctrl+D');
    assert.deepEqual(await liveTerminals(s), ['slot-1'], 'no pane was split off');
  });

  it('reaches the actions with Ctrl+Shift and the same letter in a terminal', async () => {
    const s = app.session;
    await typeInto(s, 'slot-1', ctrlShift('p'));
    await waitFor(() => s.execute('return !!document.querySelector(\'[aria-label="Quick Open"]\')'), { what: 'quick open' });
    await keysTo(s, '[aria-label="Quick Open"] input', '\uE00C');
    await waitFor(async () => !(await s.execute('return !!document.querySelector(\'[aria-label="Quick Open"]\')')),
      { what: 'quick open to close' });
    // Split right: Ctrl+D stays with the shell and Ctrl+Shift+D is Split down, so it is Ctrl+Shift+R, as the pane menu says.
    const splitOf = async (slot) => (await liveTerminals(s)).find((id) => id.startsWith(`${slot}-s`));
    await typeInto(s, 'slot-1', ctrlShift('r'));
    const split = await waitFor(() => splitOf('slot-1'), { what: 'the pane split by Ctrl+Shift+R' });
    // Side by side: the separator between the two resizes columns.
    assert.equal(await s.execute('return document.querySelector(\'#slot-panel-slot-1 [role="separator"]\')?.getAttribute("aria-label")'), 'Resize columns');
    await waitForPrompt(s, split);
    await typeInto(s, split, ctrlShift('w'));
    await waitFor(async () => !(await splitOf('slot-1')), { what: 'the split closed again' });
  });

  it('leaves Ctrl+F to the shell (forward-char) and opens no search box', async () => {
    const s = app.session;
    await typeInto(s, 'slot-1', `clear${ENTER}`);
    // Ctrl+A to the start, five times Ctrl+F past "echo ", then the X lands before the argument.
    await typeInto(s, 'slot-1', `echo abc${ctrl('a')}${ctrl('f').repeat(5)}X${ENTER}`);
    await expectLine(s, 'Xabc', 'the argument edited after five forward-chars');
    assert.equal(await searchShown(s), false, 'no search box opened');
  });

  it('interrupts on Ctrl+C while text is selected', async () => {
    const s = app.session;
    await typeInto(s, 'slot-1', `clear${ENTER}`);
    await typeInto(s, 'slot-1', `echo select-me; sleep 300; echo sleep-ended${ENTER}`);
    await expectLine(s, 'select-me', 'the line to select');
    await selectRow(s, 'select-me');
    await typeInto(s, 'slot-1', ctrl('c'));
    // The shell runs the next command only once sleep has ended: well before its 300 s when interrupted.
    await typeInto(s, 'slot-1', `echo after-$((3*3))${ENTER}`);
    await expectLine(s, 'after-9', 'a command run after the interrupt');
    assert.equal(await lineCount(s, 'sleep-ended'), 0, 'the interrupted list did not go on');
  });

  it('leaves Ctrl+V to the program (block selection in vim) and pastes on Ctrl+Shift+V and Shift+Insert', async () => {
    const s = app.session;
    const file = join(folder, 'block.txt');
    writeFileSync(file, 'a1\nb2\nc3\nd4\n');
    // A plain Ctrl+V that pasted would put this into the file.
    await setClipboard(s, 'clip-$((6*7))');
    await typeInto(s, 'slot-1', `clear${ENTER}`);
    await typeInto(s, 'slot-1', `vim -u NONE -i NONE -n block.txt; echo vim-ended-$((4+4))${ENTER}`);
    await expectLine(s, 'c3', 'vim showing the file');
    // Ctrl+V j j d: the block of the first column of three lines goes.
    await typeInto(s, 'slot-1', `${ctrl('v')}jjd${ESCAPE}:wq${ENTER}`);
    await expectLine(s, 'vim-ended-8', 'vim to end');
    assert.equal(readFileSync(file, 'utf8'), '1\n2\n3\nd4\n');

    await typeInto(s, 'slot-1', `clear${ENTER}`);
    await typeInto(s, 'slot-1', `echo A-${ctrlShift('v')}-B-${SHIFT}${INSERT}${SHIFT}${ENTER}`);
    await expectLine(s, 'A-clip-42-B-clip-42', 'the clipboard pasted twice into the command');
  });

  it('pastes a clipboard that xclip owns on Shift+Insert and Ctrl+Shift+V, bracketed where the program asks', async () => {
    const s = app.session;
    const owner = await offerWithXclip('from-xclip 42');
    try {
      // Each paste shows in the terminal's echo before the line is ended.
      const pasteBoth = async (echoed) => {
        await typeInto(s, 'slot-1', `${SHIFT}${INSERT}${SHIFT}`);
        await waitFor(async () => (await lineCount(s, echoed)) === 1, { what: 'the text pasted with Shift+Insert' });
        await typeInto(s, 'slot-1', ENTER);
        await typeInto(s, 'slot-1', ctrlShift('v'));
        await waitFor(async () => (await lineCount(s, echoed)) === 2, { what: 'the text pasted with Ctrl+Shift+V' });
        await typeInto(s, 'slot-1', `${ENTER}${ctrl('d')}`);
      };
      await typeInto(s, 'slot-1', `clear${ENTER}`);
      await typeInto(s, 'slot-1', `cat > plain.txt; echo plain-done-$((2+3))${ENTER}`);
      await pasteBoth('from-xclip 42');
      await expectLine(s, 'plain-done-5', 'cat to end');
      assert.equal(readFileSync(join(folder, 'plain.txt'), 'utf8'), 'from-xclip 42\nfrom-xclip 42\n');

      // A program that turns bracketed paste on gets each paste between its markers.
      await typeInto(s, 'slot-1', `clear${ENTER}`);
      await typeInto(s, 'slot-1',
        `printf '\\e[?2004hready-%d\\n' 7; cat > bracketed.txt; printf '\\e[?2004l'; echo bracketed-done-$((3+4))${ENTER}`);
      await expectLine(s, 'ready-7', 'bracketed paste turned on');
      await pasteBoth('^[[200~from-xclip 42^[[201~');
      await expectLine(s, 'bracketed-done-7', 'cat to end');
      const bracketed = '\x1b[200~from-xclip 42\x1b[201~\n';
      assert.equal(readFileSync(join(folder, 'bracketed.txt'), 'utf8'), bracketed + bracketed);
    } finally {
      owner.kill();
    }
  });

  it('pastes the primary selection on a middle click from every owner, once, and the clipboard on Ctrl+Shift+V', async () => {
    const s = app.session;
    const clipboard = await offerWithXclip('CLIPBOARD-text');
    let primaryOwner;
    try {
      await typeInto(s, 'slot-1', `clear${ENTER}`);
      // Text selected in the terminal itself: the window (a GTK program) owns the primary selection.
      await typeInto(s, 'slot-1', `echo gtk-$((8*8))-owned${ENTER}`);
      await expectLine(s, 'gtk-64-owned', 'a line to select');
      await selectWord(s, 'gtk-64-owned');
      await waitFor(() => selectionText('primary') === 'gtk-64-owned', { what: 'the selection to become the primary one' });
      await typeInto(s, 'slot-1', `cat > middle.txt; echo middle-done-$((5+6))${ENTER}`);
      // Each paste shows in cat's echo before its line is ended (`shown`: the rows showing it then).
      const middleClickPastes = async (text, shown = 1) => {
        await xClickTerminal(s, 'slot-1', 2);
        await waitFor(async () => (await lineCount(s, text)) === shown, { what: `${text} pasted by the middle click` })
          .catch(async (e) => {
            throw new Error(`${e.message}; the terminal shows ${JSON.stringify(await screenLines(s, 'slot-1'))}`);
          });
        await typeInto(s, 'slot-1', ENTER);
      };
      // The echo's output shows it once already.
      await middleClickPastes('gtk-64-owned', 2);
      await offerPrimaryWithXsel('PRIMARY-xsel');
      await middleClickPastes('PRIMARY-xsel');
      primaryOwner = await offerWithXclip('PRIMARY-xclip', 'primary');
      await middleClickPastes('PRIMARY-xclip');
      assert.equal(selectionText('clipboard'), 'CLIPBOARD-text', 'the clipboard kept its text');
      await typeInto(s, 'slot-1', ctrlShift('v'));
      await waitFor(async () => (await lineCount(s, 'CLIPBOARD-text')) === 1, { what: 'the clipboard pasted with Ctrl+Shift+V' });
      await typeInto(s, 'slot-1', `${ENTER}${ctrl('d')}`);
      await expectLine(s, 'middle-done-11', 'cat to end');
      // Each paste once, and never the clipboard on a middle click.
      assert.equal(readFileSync(join(folder, 'middle.txt'), 'utf8'), 'gtk-64-owned\nPRIMARY-xsel\nPRIMARY-xclip\nCLIPBOARD-text\n');
    } finally {
      clipboard.kill();
      primaryOwner?.kill();
    }
  });

  it("keeps every shortcut out of the terminal's search box, opened with Ctrl+Shift+F, and unmarks the match on Escape", async () => {
    const s = app.session;
    await typeInto(s, 'slot-1', `clear${ENTER}echo hist-found${ENTER}`);
    await expectLine(s, 'hist-found', 'a line to find');
    await typeInto(s, 'slot-1', ctrlShift('f'));
    await waitFor(() => s.execute(`return document.activeElement === document.querySelector(arguments[0])`, [SEARCH_BOX]),
      { what: 'the search box focused' });
    await keysTo(s, SEARCH_BOX, `hist${ctrl('d')}${ctrlShift('d')}`);
    await waitFor(() => s.execute(`return document.querySelector(arguments[0]).value === 'hist'`, [SEARCH_BOX]), { what: 'the typed query' })
      .catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify(await s.execute('return document.querySelector(arguments[0]).value', [SEARCH_BOX]))}`);
      });
    assert.deepEqual(await liveTerminals(s), ['slot-1'], 'no pane was split off');
    await waitFor(async () => (await searchMarks(s)) > 0, { what: 'the match marked' });
    await keysTo(s, SEARCH_BOX, ESCAPE);
    await waitFor(async () => !(await searchShown(s)), { what: 'the search box to close' });
    assert.equal(await searchMarks(s), 0, 'no match left marked');
    // Nor marked again when the terminal is drawn anew at another size.
    const rows = () => s.execute('return document.querySelectorAll(\'[data-terminal-id="slot-1"] .xterm-rows > div\').length');
    const before = await rows();
    const { width, height } = await s.request('GET', '/window/rect');
    await s.request('POST', '/window/rect', { width: width - 200, height: height - 200 });
    // The emulator draws its selection again as it takes its new size.
    await waitFor(async () => (await rows()) !== before, { what: 'the terminal at its new size' });
    assert.equal(await searchMarks(s), 0, 'no match marked after a resize');
  });

  it("paints the theme's terminal background up to the pane edges in every theme, dark and light", async () => {
    const s = app.session;
    await s.request('POST', '/window/rect', { width: 1400, height: 900 });
    mkdirSync(artifacts, { recursive: true });
    for (const [id, background] of Object.entries(THEMES)) {
      await s.execute(`localStorage.setItem(${JSON.stringify(THEME_KEY)},
        JSON.stringify({ state: { theme: { id: arguments[0] }, darkThemeId: arguments[1] ? arguments[0] : 'quorvelle-dark',
          lightThemeId: arguments[1] ? 'quorvelle-light' : arguments[0] }, version: 0 }));`,
      [id, !id.includes('light')]);
      await s.request('POST', '/refresh', {});
      await waitFor(async () => (await s.execute('return document.documentElement.dataset.themeId')) === id, { what: `the ${id} theme` });
      await shellReady(s);
      await s.execute('document.activeElement && document.activeElement.blur()');
      // The terminal area: the pane inside its one-pixel border.
      const rect = await s.execute(`const r = document.querySelector('[data-terminal-id="slot-1"]').getBoundingClientRect();
        return { left: Math.ceil(r.left), top: Math.ceil(r.top), right: Math.floor(r.right) - 1, bottom: Math.floor(r.bottom) - 1,
          ratio: window.devicePixelRatio };`);
      assert.equal(rect.ratio, 1);
      const png = Buffer.from(await s.screenshot(), 'base64');
      writeFileSync(join(artifacts, `terminal-${id}.png`), png);
      const image = decodePng(png);
      const wrong = [];
      // The two bottom rows and the two right columns of the terminal area.
      for (let x = rect.left; x <= rect.right; x++) {
        for (const y of [rect.bottom, rect.bottom - 1]) if (image.at(x, y) !== background) wrong.push([x, y, image.at(x, y)]);
      }
      for (let y = rect.top + 40; y <= rect.bottom; y++) {
        for (const x of [rect.right, rect.right - 1]) if (image.at(x, y) !== background) wrong.push([x, y, image.at(x, y)]);
      }
      assert.deepEqual(wrong.slice(0, 5), [], `${id}: ${wrong.length} edge pixels differ from ${background}`);
    }
  });

  it('acts on the active pane with pane shortcuts pressed outside the terminals', async () => {
    const s = app.session;
    const splitOf = async (slot) => (await liveTerminals(s)).find((id) => id.startsWith(`${slot}-s`));
    const outside = () => s.execute('document.activeElement && document.activeElement.blur()');
    await shellReady(s);
    // Nothing focused: the first pane is the active one.
    await outside();
    await chord(s, [CTRL], 'd');
    await waitFor(() => splitOf('slot-1'), { what: 'a split of the first pane' });
    await outside();
    await chord(s, [CTRL, SHIFT], 'w');
    await waitFor(async () => !(await splitOf('slot-1')), { what: 'the split closed again' });

    // A new pane takes the focus and so becomes the active one; clicking the first's title makes that active again.
    await outside();
    await chord(s, [CTRL], 'n');
    const added = await waitFor(async () => (await liveTerminals(s)).find((id) => id !== 'slot-1'), { what: 'a new pane' });
    assert.equal(await s.execute('return !!document.querySelector(\'[aria-label="Terminal: Terminal"]\')'), true, 'the new pane titled Terminal');
    await waitFor(() => s.execute(`return document.querySelector('#slot-panel-${added}').hasAttribute('data-active-pane')`),
      { what: 'the new pane active' });
    const title = await s.request('POST', '/element', { using: 'css selector', value: '#slot-panel-slot-1 .qv-slot-pane__title' });
    await s.request('POST', `/element/${Object.values(title)[0]}/click`, {});
    assert.equal(await s.execute('return document.activeElement.closest(".qv-slot-pane") === null'), true, 'the focus outside the panes');
    await chord(s, [CTRL], 'd');
    await waitFor(() => splitOf('slot-1'), { what: 'a split of the clicked pane' });
    assert.equal(await splitOf(added), undefined, 'the other pane was not split');
    await outside();
    await chord(s, [CTRL, SHIFT], 'w');
    await waitFor(async () => !(await splitOf('slot-1')), { what: 'the split closed again' });
  });

  it("keeps a canvas terminal's text off the pane's frame, as in a workspace pane", async () => {
    const s = app.session;
    const terminal = { id: 'canvas-term-keys-0', x: 40, y: 40, width: 600, height: 400, zIndex: 1, title: 'Terminal 1', cwd: folder };
    await s.execute(`localStorage.setItem('quorvelle-canvas', JSON.stringify(arguments[0])); location.hash = '#/didevidido';`,
      [{ state: { terminals: [terminal], config: { directory: folder, terminalCount: 1 }, nextZIndex: 2, agentBindings: {}, minimizedPanes: {} }, version: 0 }]);
    await s.request('POST', '/refresh', {});
    await waitFor(async () => (await liveTerminals(s)).includes(terminal.id), { what: 'the canvas terminal' });
    await waitForPrompt(s, terminal.id);
    // From the pane's outer edge to the first text column, and from its body's edge (the frame's inside).
    const gaps = await s.execute(`const pane = document.querySelector('[data-canvas-terminal="' + arguments[0] + '"]');
      const rows = pane.querySelector('.xterm-rows').getBoundingClientRect();
      const body = pane.querySelector('.qv-canvas-pane__body').getBoundingClientRect();
      return { left: rows.left - body.left, top: rows.top - body.top };`, [terminal.id]);
    assert.ok(gaps.left >= 4 && gaps.top >= 2, `the text starts ${JSON.stringify(gaps)} px inside the frame`);
  });
});
