// Where the keys go and what the terminal shows over its text, in the real
// window: a file chosen in Quick open or as a content-search hit takes the
// next key in the editor (at the hit's match), also keys typed as real X key
// presses 15 ms apart right after the Enter that chose it, before the file
// or even its rows are there, and every key of a stream typed while the file
// opens, over many tries (the editor hidden, shown, and shown with the page
// held up while the file is read); Cancel in the editor's Discard question
// gives the keys back to the text, so Ctrl+S saves; Quick open closed with
// Escape gives the keys back to the terminal it was opened from; the terminal
// search marks only the matched text, every matching line while Enter
// steps through them with the current one apart, and keeps the current
// match clear of its box; the pane's split buttons sit beside the
// terminal's text, not over it. Screenshots of the search in a dark and a
// light theme go to <build>/e2e-artifacts.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import {
  liveTerminals, openStoredWorkspace, screenLines, stopApp, typeInto, waitForLine, waitForPrompt,
} from './terminal.mjs';
import { frameShown, pressChord as chord, pressKeys as keys, scratchDir, startApp, waitFor } from './webdriver.mjs';
import { focusWindow, screenPoint, xKeys } from './xinput.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const artifacts = join(dirname(binary), 'e2e-artifacts');

const ENTER = '\uE007';
const ESCAPE = '\uE00C';
const CTRL = '\uE009';
const SHIFT = '\uE008';
const THEME_KEY = 'workspace-command-grid-settings';
const TERMINAL = '[data-terminal-id="slot-1"]';

const focused = (session) => session.execute(`const a = document.activeElement;
  return a === document.body ? 'body' : a.closest('${TERMINAL}') ? 'terminal' : a.closest('.cm-editor') ? 'editor'
    : (a.getAttribute('aria-label') || a.tagName);`);

/** The editor's lines as shown. */
const editorLines = (session) => session.execute(
  'return Array.from(document.querySelectorAll(".cm-content .cm-line"), (l) => l.textContent)');

/** The editor's cursor as its status bar shows it. */
const editorCursor = (session) => session.execute(
  'return Array.from(document.querySelectorAll(".qv-editor__status span"), (e) => e.textContent).filter((t) => /^(Ln|Col) /.test(t)).join(" ")');
// The status bar follows the editor's cursor at the page's next render, after the editor shows the text.
async function cursorReads(session, expected, message) {
  await waitFor(async () => (await editorCursor(session)) === expected, { what: `the cursor at ${expected}`, timeout: 5000 }).catch(() => {});
  assert.equal(await editorCursor(session), expected, message);
}

async function shellReady(session) {
  await waitFor(async () => (await liveTerminals(session)).includes('slot-1'), { what: 'the back-end terminal' });
  await waitForPrompt(session, 'slot-1');
}

describe('keyboard focus and what covers the terminal', () => {
  let app;
  const folder = realpathSync(scratchDir('qv-e2e-focus-'));
  writeFileSync(join(folder, 'main.py'), 'import os\n\n\ndef main():\n    pass\n');
  writeFileSync(join(folder, 'notes.txt'), 'one\ntwo\nthree\nthe needle line\nfive\n');
  writeFileSync(join(folder, 'readme.md'), '# read me\n');
  // Files for Quick open typed at once: the delay between the keys, the query's keys, the file, its text.
  const typedAhead = [
    [15, ['u', 't', 'i', 'l'], 'util.ts', 'export const answer = 42;'],
    [60, ['t', 'o', 'o', 'l'], 'tool.ts', 'export const tool = 1;'],
    [120, ['k', 'i', 't'], 'kit.ts', 'export const kit = 2;'],
  ];
  for (const [, , name, text] of typedAhead) writeFileSync(join(folder, name), `${text}\n`);
  mkdirSync(join(folder, 'deep'));
  const pinFile = join(folder, 'deep', 'find.txt');
  writeFileSync(pinFile, 'first\n    call the haystackpin here\nlast\n');
  // Files chosen while keys are typed, one per try, each read from disk as it opens: by Quick open (its
  // index is kept for a while, so they are all there from the start) or as a search's only hit.
  // Lower case: with Shift, the lone Shift press could be the one lost, and nothing would show it.
  const HELD_KEYS = ['q', 'w', 'e', 'r', 't', 'space', 'y'];
  const HELD_TEXT = 'qwert y';
  const heldTries = [];
  for (const delay of [15, 60, 120]) {
    for (const way of ['quick open', 'search hit by Enter', 'search hit by click', 'search hit by click, a key before the release']) {
      for (const editor of ['closed', 'open', 'open, the page busy']) heldTries.push({ delay, way, editor, n: heldTries.length + 1 });
    }
  }
  mkdirSync(join(folder, 'held'));
  for (const { n } of heldTries) {
    writeFileSync(join(folder, 'held', `hk${n}q.txt`), `line ${n}\n`);
    writeFileSync(join(folder, 'held', `hit${n}.txt`), `first\n    call the pin${n}zq here\nlast\n`);
  }

  const click = async (css, what, using = 'css selector') => {
    const el = await waitFor(async () => {
      const found = await app.session.request('POST', '/elements', { using, value: css });
      return found.length > 0 ? Object.values(found[0])[0] : null;
    }, { what });
    await app.session.request('POST', `/element/${el}/click`, {});
  };

  /** Types `query` into the Search tab's field (shown first) and waits until its only hit is `hit` ("name:line"). */
  const searchForOneHit = async (query, hit, what) => {
    const s = app.session;
    // The panel and its tab opened unless an earlier try left them shown.
    if (!(await s.execute('return !!document.querySelector(\'input[aria-label="Search in files"]\')?.offsetParent'))) {
      if (!(await s.execute('return !!document.querySelector(".qv-files-panel")'))) await click('button[aria-label="Files"]', 'the Files button');
      await click("//button[@role='tab' and normalize-space(.)='Search']", 'the Search tab', 'xpath');
    }
    // Emptied and filled as typing would (the page sees each change), with the focus in the field, until the
    // field reads just the query: a key of an earlier try that went into the field is counted there, not
    // carried into this one. Set in one script: the query is not what is tested, the keys after the choice are.
    await waitFor(() => s.execute(`const field = document.querySelector('input[aria-label="Search in files"]');
      if (!field) return false;
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      field.focus();
      for (const value of ['', arguments[0]]) {
        set.call(field, value);
        field.dispatchEvent(new Event('input', { bubbles: true }));
      }
      return field.value === arguments[0];`, [query]), { what: `${query} typed into the search field` });
    await waitFor(() => s.execute('return Array.from(document.querySelectorAll(".qv-file-search__file"), (e) => e.textContent).join() === arguments[0]',
      [hit]), { what }).catch(async (e) => {
      throw new Error(`${e.message}: the field reads ${await s.execute('return document.querySelector(\'input[aria-label="Search in files"]\').value')}, the hits are ${
        await s.execute('return Array.from(document.querySelectorAll(".qv-file-search__file"), (e) => e.textContent).join()')}`);
    });
  };

  before(async () => {
    app = await startApp(binary, { env: { SHELL: '/bin/bash' } });
    await frameShown(app.session, 'the signed-in application frame');
    assert.deepEqual(await app.session.invoke('dialog_register_directory', { dirPath: folder }), { value: { success: true } });
    await openStoredWorkspace(app.session, folder, { id: 'workspace-focus-e2e', name: 'focus' });
    await shellReady(app.session);
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
  });

  it('gives the keys back to the terminal when Quick open, opened there with Ctrl+Shift+P, closes with Escape', async () => {
    const s = app.session;
    await typeInto(s, 'slot-1', `clear${ENTER}`);
    await waitFor(async () => (await focused(s)) === 'terminal', { what: 'the terminal focused' });
    await chord(s, [CTRL, SHIFT], 'p');
    await waitFor(async () => (await focused(s)) === 'File search', { what: 'the quick open field focused' });
    await keys(s, ESCAPE);
    await waitFor(() => s.execute('return !document.querySelector(".qv-quick-open__backdrop")'), { what: 'quick open closed' });
    assert.equal(await focused(s), 'terminal');
    await keys(s, `echo back-in-shell${ENTER}`);
    await waitForLine(s, 'slot-1', 'back-in-shell', 'the typed command answered').catch(async (e) => {
      throw new Error(`${e.message}; the terminal shows ${JSON.stringify(await screenLines(s, 'slot-1'))}`);
    });
  });

  it('opens the file chosen in Quick open with Ctrl+P, "mainpy", Enter, and the next key goes into it', async () => {
    const s = app.session;
    await s.execute('document.activeElement && document.activeElement.blur()');
    await chord(s, [CTRL], 'p');
    await waitFor(async () => (await focused(s)) === 'File search', { what: 'the quick open field focused' });
    await keys(s, 'mainpy');
    await waitFor(() => s.execute('return document.querySelector(".qv-quick-open [role=option] .qv-quick-open__name")?.textContent === "main.py"'),
      { what: 'main.py listed first' });
    await keys(s, ENTER);
    await waitFor(() => s.execute('return !!document.querySelector(\'[role=tab][aria-selected=true][aria-label="main.py"]\')'),
      { what: 'main.py open in the editor' });
    await waitFor(async () => (await focused(s)) === 'editor', { what: 'the editor focused' }).catch(async (e) => {
      throw new Error(`${e.message}: the focus is on ${await focused(s)}`);
    });
    await keys(s, 'Z');
    await waitFor(async () => (await editorLines(s))[0] === 'Zimport os', { what: 'the key typed into the file' }).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await editorLines(s))}`);
    });
  });

  it('opens the typed query\'s file when Enter comes before its rows do', async () => {
    const s = app.session;
    await s.execute('document.activeElement && document.activeElement.blur()');
    await chord(s, [CTRL], 'p');
    await waitFor(async () => (await focused(s)) === 'File search', { what: 'the quick open field focused' });
    // Typed at once: main.py, the recent file, is listed until the rows of "readmemd" come.
    await keys(s, `readmemd${ENTER}`);
    await waitFor(() => s.execute('return !!document.querySelector(\'[role=tab][aria-selected=true][aria-label="readme.md"]\')'),
      { what: 'readme.md open in the editor' }).catch(async (e) => {
      throw new Error(`${e.message}: the tab shown is ${await s.execute('return document.querySelector("[role=tab][aria-selected=true]")?.getAttribute("aria-label") ?? null')}`);
    });
    await waitFor(() => s.execute('return !document.querySelector(".qv-quick-open__backdrop")'), { what: 'quick open closed' });
  });

  it('opens a content-search hit at its line with the keys in the editor', async () => {
    const s = app.session;
    // Left open by a test that failed before choosing.
    if (await s.execute('return !!document.querySelector(".qv-quick-open__backdrop")')) await keys(s, ESCAPE);
    await click('button[aria-label="Files"]', 'the Files button');
    await click("//button[@role='tab' and normalize-space(.)='Search']", 'the Search tab', 'xpath');
    const input = await waitFor(async () => {
      const found = await s.request('POST', '/elements', { using: 'css selector', value: 'input[aria-label="Search in files"]' });
      return found.length > 0 ? Object.values(found[0])[0] : null;
    }, { what: 'the search field' });
    await s.request('POST', `/element/${input}/value`, { text: 'needle' });
    await click('.qv-file-search__result', 'the search hit');
    await waitFor(() => s.execute('return !!document.querySelector(\'[role=tab][aria-selected=true][aria-label="notes.txt"]\')'),
      { what: 'notes.txt open in the editor' });
    await waitFor(async () => (await focused(s)) === 'editor', { what: 'the editor focused' }).catch(async (e) => {
      throw new Error(`${e.message}: the focus is on ${await focused(s)}`);
    });
    await cursorReads(s, 'Ln 4 Col 5');
    await keys(s, 'Q');
    await waitFor(async () => (await editorLines(s))[3] === 'the Qneedle line', { what: 'the key typed at the hit' }).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await editorLines(s))}`);
    });
  });

  it('opens the file of Ctrl+Shift+P, a query, Return typed in a terminal as real keys 15, 60 and 120 ms apart, with the keys after Return in it', async () => {
    const s = app.session;
    for (const [delay, query, name, text] of typedAhead) {
      await typeInto(s, 'slot-1', `clear${ENTER}`);
      await waitFor(async () => (await focused(s)) === 'terminal', { what: 'the terminal focused' });
      focusWindow(app.pid());
      // At typing speed: Return comes before the query's rows, and QQQ before the file is read.
      xKeys(['ctrl+shift+p', ...query, 'Return', 'Q', 'Q', 'Q'], delay);
      await waitFor(() => s.execute('return !!document.querySelector(`[role=tab][aria-selected=true][aria-label^="${arguments[0]}"]`)', [name]),
        { what: `${name} open in the editor (${delay} ms)` }).catch(async (e) => {
        throw new Error(`${e.message}: the quick open field reads ${await s.execute('return document.querySelector(\'input[aria-label="File search"]\')?.value ?? null')}`);
      });
      await waitFor(async () => (await editorLines(s))[0] === `QQQ${text}`, { what: `QQQ typed into ${name} (${delay} ms)` }).catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify(await editorLines(s))}`);
      });
      await cursorReads(s, 'Ln 1 Col 4', `${delay} ms`);
      assert.equal(await focused(s), 'editor', `${delay} ms`);
      assert.equal(await s.execute('return !!document.querySelector(".qv-quick-open__backdrop")'), false, 'quick open closed');
      if (delay === 15) {
        mkdirSync(artifacts, { recursive: true });
        writeFileSync(join(artifacts, 'quick-open-typed-ahead.png'), Buffer.from(await s.screenshot(), 'base64'));
      }
    }
  });

  it('puts the caret on a content-search hit\'s match, with real keys typed right after Return there', async () => {
    const s = app.session;
    // Left open by a test that failed before choosing.
    if (await s.execute('return !!document.querySelector(".qv-quick-open__backdrop")')) await keys(s, ESCAPE);
    await searchForOneHit('haystackpin', 'find.txt:2', 'the one hit listed');
    await waitFor(async () => (await focused(s)) === 'Search in files', { what: 'the search field focused' });
    focusWindow(app.pid());
    xKeys(['Return', 'a', 'b']);
    await waitFor(async () => (await editorLines(s))[1] === '    call the abhaystackpin here', { what: 'the keys typed at the match' }).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await editorLines(s))}, the cursor at ${await editorCursor(s)} (the search field reads ${await s.execute('return document.querySelector(\'input[aria-label="Search in files"]\')?.value ?? null')})`);
    });
    await cursorReads(s, 'Ln 2 Col 16');
    assert.equal(await focused(s), 'editor');
    writeFileSync(join(artifacts, 'search-hit-typed-ahead.png'), Buffer.from(await s.screenshot(), 'base64'));
  });

  it('keeps every key typed right after choosing a file, in order: Quick open and a search hit by Enter and by click, keys 15, 60 and 120 ms apart, the editor closed, open, or open with the page busy', async () => {
    const s = app.session;
    const lost = [];
    // On a loaded machine the page can be held up just while the file is read: the reply and the keys
    // typed meanwhile then come one right after another. A busy loop in the page, run once the editor
    // shows "Loading...", stands in for that load in the tries that ask for it.
    await s.execute(`new MutationObserver(() => {
      const ms = window.__qvBusyOnce;
      if (!ms || document.querySelector('.qv-editor__overlay')?.textContent !== 'Loading...') return;
      window.__qvBusyOnce = 0;
      const end = performance.now() + ms;
      while (performance.now() < end);
    }).observe(document.body, { childList: true, subtree: true });`);
    for (const { delay, way, editor, n } of heldTries) {
      const what = `${way}, ${delay} ms, editor ${editor} (try ${n})`;
      await s.execute('window.__qvBusyOnce = arguments[0]', [editor.endsWith('busy') ? 300 : 0]);
      if (editor === 'closed' && await s.execute('return !!document.querySelector(\'.cm-editor\') && !document.querySelector(\'.cm-editor\').closest(\'[hidden]\')')) {
        // Pressed in the page: with many tabs open, the driver finds the button off its centre (see below).
        await s.execute('document.querySelector(\'button[aria-label="Close editor pane"]\').click()');
        // The tries leave their files modified: the question comes first.
        await waitFor(() => s.execute(`const d = document.querySelector('[role=alertdialog]');
          if (d) Array.from(d.querySelectorAll('button')).find((b) => b.textContent.trim() === 'Discard')?.click();
          return !d && !!document.querySelector('.cm-editor')?.closest('[hidden]');`), { what: `the editor closed (${what})` });
      }
      let line;
      let expected;
      if (way === 'quick open') {
        // The terminal's text field focused as a click on the terminal focuses it (typing into it through
        // the driver costs a round trip per key).
        await s.execute(`document.querySelector('${TERMINAL} textarea.xterm-helper-textarea').focus()`);
        await waitFor(async () => (await focused(s)) === 'terminal', { what: 'the terminal focused' });
        focusWindow(app.pid());
        xKeys(['ctrl+shift+p', ...`hk${n}q`, 'Return', ...HELD_KEYS], delay);
        [line, expected] = [0, `${HELD_TEXT}.line ${n}`];
      } else {
        await searchForOneHit(`pin${n}zq`, `hit${n}.txt:2`, `the one hit listed (${what})`);
        focusWindow(app.pid());
        if (way === 'search hit by Enter') {
          await waitFor(async () => (await focused(s)) === 'Search in files', { what: 'the search field focused' });
          xKeys(['Return', ...HELD_KEYS], delay);
        } else {
          const box = await s.execute(`const r = document.querySelector('.qv-file-search__result').getBoundingClientRect();
            return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`);
          const [x, y] = await screenPoint(s, box);
          // A key typed right after a click can reach the page before the button's release does: typed here
          // while the button is down, it always does.
          const press = way === 'search hit by click' ? ['click', '1']
            : ['mousedown', '1', 'key', '--delay', String(delay), HELD_KEYS[0], 'mouseup', '1'];
          const after = way === 'search hit by click' ? HELD_KEYS : HELD_KEYS.slice(1);
          const r = spawnSync('xdotool', ['mousemove', String(x), String(y), ...press, 'key', '--delay', String(delay), ...after],
            { encoding: 'utf8' });
          assert.equal(r.status, 0, r.stderr);
        }
        [line, expected] = [1, `    call the ${HELD_TEXT}.pin${n}zq here`];
      }
      // Once the file shows with the focus in it, one more key: when it is in the text, so is every key before it.
      const name = way === 'quick open' ? `hk${n}q.txt` : `hit${n}.txt`;
      await waitFor(() => s.execute('return !!document.querySelector(`[role=tab][aria-selected=true][aria-label^="${arguments[0]}"]`)', [name]),
        { what: `${name} open in the editor (${what})` });
      await waitFor(async () => (await focused(s)) === 'editor', { what: `the editor focused (${what})` }).catch(async (e) => {
        throw new Error(`${e.message}: the focus is on ${await focused(s)}`);
      });
      xKeys(['period']);
      const text = await waitFor(async () => {
        const l = (await editorLines(s))[line];
        return l?.includes('.') ? l : null;
      }, { what: `the last key in ${name} (${what})` });
      if (text !== expected) lost.push(`${what}: ${JSON.stringify(text)}`);
    }
    assert.deepEqual(lost, [], `keys lost in ${lost.length} of ${heldTries.length} tries`);
  });

  it('gives the keys back to the text after Cancel in "Discard unsaved changes?", so Ctrl+S then saves', async () => {
    const s = app.session;
    const path = await s.execute('return document.querySelector(".qv-editor__path")?.textContent ?? null');
    assert.ok(path, 'a file shown in the editor');
    const name = path.split('/').pop();
    await click('.cm-content', 'the editor');
    await keys(s, 'edited ');
    await waitFor(() => s.execute('return !!document.querySelector(`[role=tab][aria-label="${arguments[0]} (modified)"]`)', [name]),
      { what: 'the tab shown modified' });
    // Pressed as a click presses it (the button takes the focus first). With this many tabs open, the driver
    // finds the button's centre off the button in the scrolled tab bar and refuses a click on it.
    await s.execute('const b = document.querySelector(`button[aria-label="Close ${arguments[0]}"]`); b.focus(); b.click();', [name]);
    await waitFor(() => s.execute('return document.querySelector("[role=alertdialog]")?.textContent.includes(arguments[0]) ?? false',
      [`Discard unsaved changes to ${name}?`]), { what: 'the Discard question' });
    await click("//*[@role='alertdialog']//button[normalize-space(.)='Cancel']", 'Cancel', 'xpath');
    await waitFor(() => s.execute('return !document.querySelector("[role=alertdialog]")'), { what: 'the question closed' });
    focusWindow(app.pid());
    xKeys(['ctrl+s']);
    await waitFor(() => readFileSync(path, 'utf8').includes('edited '), { what: 'the file saved by Ctrl+S' }).catch(async (e) => {
      throw new Error(`${e.message}: the focus is on ${await focused(s)}`);
    });
    assert.equal(await focused(s), 'editor');
  });

  it("keeps the pane's split buttons beside the terminal's text", async () => {
    const s = app.session;
    const { tools, screen } = await s.execute(`const leaf = document.querySelector('${TERMINAL}').closest('.qv-split-leaf');
      const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
      return { tools: box(leaf.querySelector('.qv-split-tools')), screen: box(leaf.querySelector('.xterm-screen')) };`);
    const overlap = tools.left < screen.right && screen.left < tools.right && tools.top < screen.bottom && screen.top < tools.bottom;
    assert.equal(overlap, false, `the split buttons ${JSON.stringify(tools)} over the text ${JSON.stringify(screen)}`);
    // Shown, as under the pointer.
    await s.request('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [{ type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(screen.left + 100), y: Math.round(screen.top + 40) }] }] });
    await s.request('DELETE', '/actions');
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'split-tools.png'), Buffer.from(await s.screenshot(), 'base64'));
  });

  it('marks only the matched text, every matching line at every step with the current one apart, and keeps the current match clear of the search box', async () => {
    const s = app.session;
    mkdirSync(artifacts, { recursive: true });
    for (const theme of ['quorvelle-dark', 'quorvelle-light']) {
      await s.execute(`localStorage.setItem(${JSON.stringify(THEME_KEY)},
        JSON.stringify({ state: { theme: { id: arguments[0] }, darkThemeId: 'quorvelle-dark', lightThemeId: 'quorvelle-light' }, version: 0 }));`,
      [theme]);
      await s.request('POST', '/refresh', {});
      await waitFor(async () => (await s.execute('return document.documentElement.dataset.themeId')) === theme, { what: `the ${theme} theme` });
      await shellReady(s);
      // The match on the buffer's first row, which cannot scroll down from under the box; three more lower down.
      await typeInto(s, 'slot-1', `clear && echo mark-me and mark-me; echo two mark-me; seq 1 3; echo three mark-me; echo once mark-me${ENTER}`);
      await waitForLine(s, 'slot-1', 'once mark-me', 'the lines to search');
      await typeInto(s, 'slot-1', `${CTRL}${SHIFT}f${SHIFT}${CTRL}`);
      const field = `${TERMINAL} input[aria-label="Search terminal content"]`;
      await waitFor(() => s.execute('return document.activeElement === document.querySelector(arguments[0])', [field]),
        { what: 'the search field focused' });
      await keys(s, 'mark-me');
      await waitFor(async () => (await s.execute('return document.querySelector(arguments[0]).value', [field])) === 'mark-me',
        { what: 'the query typed' });
      const count = () => s.execute(`return document.querySelector('${TERMINAL} .qv-terminal-search__count').textContent`);
      await waitFor(async () => (await count()) === '1/4', { what: 'four matching lines' });
      // The marked text per colour and row, with the row's whole text. Compared as the assertion compares
      // it: the driver hands the page's objects back with their keys in an order of its own.
      const shows = async (expected, what) => {
        let marked = null;
        await waitFor(async () => {
          marked = await s.execute(`const out = [];
            const colours = { 'rgb(255, 138, 31)': 'current', 'rgb(242, 212, 92)': 'other' };
            for (const row of document.querySelectorAll('${TERMINAL} .xterm-rows > div')) {
              const text = { current: '', other: '' };
              for (const e of row.querySelectorAll('span')) {
                const kind = colours[getComputedStyle(e).backgroundColor];
                if (kind) text[kind] += e.textContent;
              }
              for (const kind of ['current', 'other']) {
                if (text[kind] !== '') out.push({ kind, text: text[kind], row: row.textContent.replace(/\u00a0/g, ' ').trimEnd() });
              }
            }
            return out;`);
          return isDeepStrictEqual(marked, expected);
        }, { what: 'the matches marked', timeout: 10000 }).catch(() => undefined);
        assert.deepEqual(marked, expected, `${theme}: ${what}`);
      };
      // Every matching line marked, the current one in its own colour.
      const rows = [['mark-memark-me', 'mark-me and mark-me'], ['mark-me', 'two mark-me'], ['mark-me', 'three mark-me'], ['mark-me', 'once mark-me']];
      const marks = (current) => rows.map(([text, row], i) => ({ kind: i === current ? 'current' : 'other', text, row }));
      await shows(marks(0), 'the first match current');
      // Enter steps on and round to the first again: the current colour goes with the current match, every other line keeps its mark.
      for (const current of [1, 2, 3, 0]) {
        await keys(s, ENTER);
        await waitFor(async () => (await count()) === `${current + 1}/4`, { what: `match ${current + 1} current` });
        await shows(marks(current), `match ${current + 1} of 4 current`);
        if (current === 1) writeFileSync(join(artifacts, `terminal-search-next-${theme}.png`), Buffer.from(await s.screenshot(), 'base64'));
      }
      // The box is out of the current match's way.
      const clear = await s.execute(`const box = document.querySelector('${TERMINAL} .qv-terminal-search').getBoundingClientRect();
        const row = Array.from(document.querySelectorAll('${TERMINAL} .xterm-rows > div'))
          .find((r) => r.textContent.replace(/\u00a0/g, ' ').trimEnd() === 'mark-me and mark-me').getBoundingClientRect();
        return box.bottom <= row.top || box.top >= row.bottom;`);
      assert.equal(clear, true, `${theme}: the search box covers the current match`);
      writeFileSync(join(artifacts, `terminal-search-${theme}.png`), Buffer.from(await s.screenshot(), 'base64'));
      await keys(s, ESCAPE);
      await waitFor(() => s.execute(`return !document.querySelector('${TERMINAL} .qv-terminal-search')`), { what: 'the search closed' });
      assert.equal(await s.execute(`return document.querySelectorAll('${TERMINAL} .xterm-decoration').length`), 0, 'no mark left');
    }
  });
});
