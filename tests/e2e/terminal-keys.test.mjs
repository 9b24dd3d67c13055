// A workspace terminal running bash in the real window: the shell's own
// Ctrl+letter keys reach it (end of input, line start and end, history)
// while the application's actions answer to Ctrl+Shift there; the search box
// is a text field; the pane shows the theme's terminal background up to its
// edges in every light theme; and the process keeps the program's name.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { decodePng } from './png.mjs';
import { liveTerminals, screenLines, stopApp, typeInto, waitForLine, waitForPrompt } from './terminal.mjs';
import { frameShown, scratchDir, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const artifacts = join(dirname(binary), 'e2e-artifacts');

const ENTER = '\uE007';
const CTRL = '\uE009';
const SHIFT = '\uE008';
// A modifier key in typed text toggles that modifier.
const ctrl = (letter) => `${CTRL}${letter}${CTRL}`;
const ctrlShift = (letter) => `${CTRL}${SHIFT}${letter}${SHIFT}${CTRL}`;
const WORKSPACE_ID = 'workspace-keys-e2e';
const THEME_KEY = 'workspace-command-grid-settings';
// The light themes and their terminal backgrounds.
const LIGHT_THEMES = {
  'quorvelle-light': '#f6f6f9',
  'catppuccin-latte': '#eff1f5',
  'solarized-light': '#fdf6e3',
  'github-light': '#ffffff',
};

async function openStoredWorkspace(session, folder) {
  const workspace = {
    id: WORKSPACE_ID, name: 'keys', workingDirectory: folder, createdAt: 1, lastUsed: 1,
    slots: [{ id: 'slot-1', title: 'Shell', status: 'idle', workingDirectory: folder, command: '', isPinned: false }],
  };
  await session.execute(
    `localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
     location.hash = '#/workspace/${WORKSPACE_ID}';`,
    [{ state: { workspaces: [workspace], activeWorkspaceId: WORKSPACE_ID }, version: 0 }],
  );
  await session.request('POST', '/refresh', {});
}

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

describe('terminal keys', () => {
  let app;
  const folder = realpathSync(scratchDir('qv-e2e-keys-'));

  before(async () => {
    // bash with its line editor, whatever shell runs the tests.
    app = await startApp(binary, { env: { SHELL: '/bin/bash' } });
    await frameShown(app.session, 'the signed-in application frame');
    assert.deepEqual(await app.session.invoke('dialog_register_directory', { dirPath: folder }), { value: { success: true } });
    await openStoredWorkspace(app.session, folder);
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
  });

  it("keeps every shortcut out of the terminal's search box", async () => {
    const s = app.session;
    await typeInto(s, 'slot-1', ctrl('f'));
    const search = '[data-terminal-id="slot-1"] input[aria-label="Search terminal content"]';
    await waitFor(() => s.execute(`return document.activeElement === document.querySelector(arguments[0])`, [search]),
      { what: 'the search box focused' });
    await keysTo(s, search, `hist${ctrl('d')}${ctrlShift('d')}`);
    await waitFor(() => s.execute(`return document.querySelector(arguments[0]).value === 'hist'`, [search]), { what: 'the typed query' })
      .catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify(await s.execute('return document.querySelector(arguments[0]).value', [search]))}`);
      });
    assert.deepEqual(await liveTerminals(s), ['slot-1'], 'no pane was split off');
    await keysTo(s, search, '\uE00C');
  });

  it('paints the theme terminal background up to the pane edges in every light theme', async () => {
    const s = app.session;
    await s.request('POST', '/window/rect', { width: 1400, height: 900 });
    mkdirSync(artifacts, { recursive: true });
    for (const [id, background] of Object.entries(LIGHT_THEMES)) {
      await s.execute(`localStorage.setItem(${JSON.stringify(THEME_KEY)},
        JSON.stringify({ state: { theme: { id: arguments[0] }, darkThemeId: 'quorvelle-dark', lightThemeId: arguments[0] }, version: 0 }));`,
      [id]);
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
});
