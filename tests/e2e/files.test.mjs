// The Files panel and the code editor in the real window, on a temporary
// folder granted through the folder chooser's test hook: a file opened from
// the tree is edited and saved with Ctrl+S, an outside change shows the
// notice once, quick open finds the file (also the one typed in full among
// 400 names that match it), a real click anywhere on an editor tab selects
// it, a binary file opens read-only, a content search over a folder holding
// a 50 MiB file finishes while the page keeps answering, and closing the
// window with unsaved edits asks first.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { closeSync, mkdirSync, openSync, readFileSync, realpathSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { stopApp } from './terminal.mjs';
import { frameShown, scratchDir, sleep, startApp, waitFor } from './webdriver.mjs';
import { focusWindow, xClickAt, xKeys } from './xinput.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const CTRL = '\uE009';
const RELEASE = '\uE000';
const NOTICE = 'File changed on disk. You have unsaved changes.';
// Sends the window-manager close (WM_DELETE_WINDOW) to the program's windows.
const closeWindowTool = join(dirname(binary), 'tests', 'qv-close-window');

// A text file of `mib` MiB whose every line matches `word`.
function writeBigText(path, mib, word) {
  const line = `${word} ${'x'.repeat(1024 - word.length - 2)}\n`;
  const block = Buffer.from(line.repeat(1024));
  const fd = openSync(path, 'w');
  for (let i = 0; i < mib; i++) writeSync(fd, block);
  closeSync(fd);
}

describe('files and editor', () => {
  let app;
  const first = realpathSync(scratchDir('qv-e2e-first-'));
  const picked = realpathSync(scratchDir('qv-e2e-files-'));
  const hello = join(picked, 'hello.txt');
  writeFileSync(hello, 'hello\n');
  writeFileSync(join(picked, 'blob.bin'), Buffer.from([0x50, 0x4b, 0x00, 0x03, 0xff, 0xfe, 0x00, 0x41]));
  writeFileSync(join(picked, 'notes.md'), '# notes\nthe needle is here\n');
  // Over the back end's text-read limit: the search cannot read it and goes on without it.
  const big = join(picked, 'huge.log');
  writeBigText(big, 50, 'needle');
  // hk1q.txt … hk400q.txt: more than 100 of them match "hk2q.txt" besides hk2q.txt itself.
  mkdirSync(join(picked, 'many'));
  for (let n = 1; n <= 400; n++) writeFileSync(join(picked, 'many', `hk${n}q.txt`), `line ${n}\n`);

  const find = async (css, what) => waitFor(async () => {
    const found = await app.session.request('POST', '/elements', { using: 'css selector', value: css });
    return found.length > 0 ? Object.values(found[0])[0] : null;
  }, { what });
  const findText = async (xpath, what) => waitFor(async () => {
    const found = await app.session.request('POST', '/elements', { using: 'xpath', value: xpath });
    return found.length > 0 ? Object.values(found[0])[0] : null;
  }, { what });
  const click = (el) => app.session.request('POST', `/element/${el}/click`, {});
  const type = (el, text) => app.session.request('POST', `/element/${el}/value`, { text });
  const pageText = () => app.session.execute('return document.body.innerText');
  const editorText = () => app.session.execute('return document.querySelector(".cm-content")?.innerText ?? ""');
  const notices = async () => (await pageText()).split(NOTICE).length - 1;

  before(async () => {
    app = await startApp(binary, { env: { QV_E2E_PICKED_FOLDER: picked } });
    await frameShown(app.session, 'the signed-in application frame');
    const workspace = { id: 'workspace-first', name: 'first', workingDirectory: first, createdAt: 1, lastUsed: 1, slots: [] };
    await app.session.execute(
      `localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
       location.hash = '#/workspace/workspace-first';`,
      [{ state: { workspaces: [workspace], activeWorkspaceId: 'workspace-first' }, version: 0 }],
    );
    await app.session.request('POST', '/refresh', {});
    // The chooser's answer grants the folder and opens it as a workspace.
    await click(await find('button[aria-label="Add workspace or SSH connection"]', "the sidebar's add button"));
    await click(await findText("//*[@role='menuitem'][contains(., 'Add workspace')]", 'the Add workspace entry'));
    await waitFor(async () => (await app.session.execute('return location.hash')) !== '#/workspace/workspace-first', {
      what: 'the picked folder shown',
    });
    await click(await find('button[aria-label="Files"]', 'the Files button'));
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
    rmSync(big, { force: true });
  });

  it('opens a file from the tree, saves typed text with Ctrl+S, and warns once about an outside change', async () => {
    await click(await find('[role=treeitem][data-path$="/hello.txt"]', 'the hello.txt row'));
    await waitFor(async () => (await editorText()).includes('hello'), { what: 'the file in the editor' });
    const content = await find('.cm-content', 'the editor');
    await click(content);
    await type(content, 'typed ');
    await type(content, `${CTRL}s${RELEASE}`);
    await waitFor(async () => readFileSync(hello, 'utf8').includes('typed '), { what: 'the saved text on disk' });
    // The own save is no change on disk: two watch periods pass without a notice.
    await sleep(4500);
    assert.equal(await notices(), 0);

    await type(content, 'mine ');
    await sleep(50);
    writeFileSync(hello, 'changed outside\n');
    await waitFor(async () => (await notices()) === 1, { what: 'the disk notice' });
    await sleep(4500);
    assert.equal(await notices(), 1, 'the notice shows once');
    assert.ok((await editorText()).includes('mine '), 'unsaved edits are kept');
    await click(await findText("//button[normalize-space(.)='Reload from disk']", 'Reload from disk'));
    await waitFor(async () => (await editorText()).includes('changed outside'), { what: 'the reloaded text' });
  });

  it('quick open lists the file first for a short query', async () => {
    await app.session.execute(
      "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'p', code: 'KeyP', ctrlKey: true, bubbles: true, cancelable: true }))",
    );
    const input = await find('input[aria-label="File search"]', 'the quick open input');
    await type(input, 'hel');
    const firstName = await waitFor(async () => app.session.execute(
      'return document.querySelector(".qv-quick-open [role=option] .qv-quick-open__name")?.textContent ?? null'), {
      what: 'a quick open result',
    });
    assert.equal(firstName, 'hello.txt');
    await type(input, '\uE00C');
    await waitFor(async () => app.session.execute('return !document.querySelector(".qv-quick-open__backdrop")'), {
      what: 'quick open closed by Escape',
    });
  });

  it('quick open lists and opens the name typed in full among 400 names that match it', async () => {
    const s = app.session;
    // The keys go to the page, not to the editor's text.
    await s.execute('document.activeElement && document.activeElement.blur()');
    focusWindow(app.pid());
    xKeys(['ctrl+p']);
    await waitFor(() => s.execute('return document.activeElement?.getAttribute("aria-label") === "File search"'), { what: 'the quick open field focused' });
    // The rows of a query have come when the first one marks every typed character.
    const rowsFor = (query) => waitFor(() => s.execute(`const first = document.querySelector('.qv-quick-open [role=option]');
      if (document.querySelector('input[aria-label="File search"]')?.value !== arguments[0]) return null;
      if (!first || first.querySelectorAll('mark').length !== arguments[0].length) return null;
      return Array.from(document.querySelectorAll('.qv-quick-open [role=option] .qv-quick-open__name'), (e) => e.textContent);`, [query]),
    { what: `the rows of ${query}` });
    try {
      xKeys(['h', 'k', '2', 'q'], 30);
      const short = await rowsFor('hk2q');
      xKeys(['period', 't', 'x', 't'], 30);
      const full = await rowsFor('hk2q.txt');
      xKeys(['Return']);
      const opened = await waitFor(() => s.execute(
        'return document.querySelector(".qv-editor__tab[data-selected] [role=tab]")?.getAttribute("aria-label")?.match(/^hk\\d+q\\.txt/)?.[0] ?? null'),
      { what: 'a file of the 400 open in the editor' });
      assert.deepEqual({ hk2q: short[0], 'hk2q.txt': full[0], rows: full.length, opened },
        { hk2q: 'hk2q.txt', 'hk2q.txt': 'hk2q.txt', rows: 50, opened: 'hk2q.txt' }, `the rows of hk2q.txt: ${full.slice(0, 6).join(', ')} …`);
      await waitFor(async () => (await editorText()).startsWith('line 2\n'), { what: 'the text of hk2q.txt' });
    } finally {
      // Left open by a failure: closed, so the next tests find the page.
      if (await s.execute('return !!document.querySelector(".qv-quick-open__backdrop")')) xKeys(['Escape']);
    }
  });

  it('selects an editor tab from a real click on any point of it but its close button, the edge rows above and below the button too', async () => {
    const s = app.session;
    await click(await find('[role=treeitem][data-path$="/notes.md"]', 'the notes.md row'));
    const tabs = () => s.execute(`const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
      return Array.from(document.querySelectorAll('.qv-editor__tab'), (t) => ({
        name: t.querySelector('[role=tab]').getAttribute('aria-label'), selected: t.hasAttribute('data-selected'),
        tab: box(t), close: box(t.querySelector('button[aria-label^="Close "]')) }));`);
    const selected = async () => (await tabs()).find((t) => t.selected)?.name;
    await waitFor(async () => (await selected()) === 'notes.md', { what: 'notes.md open in the editor' });
    const names = (await tabs()).map((t) => t.name);
    // Real clicks at the middle of the close button's column: on the bottom row of a tab, under the button;
    // then on the top row of another, above it.
    for (const [name, edge] of [['hello.txt', 'bottom'], ['notes.md', 'top']]) {
      const t = (await tabs()).find((x) => x.name === name);
      assert.notEqual(await selected(), name);
      const y = edge === 'bottom' ? Math.ceil(t.tab.bottom) - 1 : Math.ceil(t.tab.top);
      assert.ok(edge === 'bottom' ? y >= t.close.bottom : y + 1 <= t.close.top, `the ${edge} row ${y} is clear of the close button ${JSON.stringify(t)}`);
      await xClickAt(s, (t.close.left + t.close.right) / 2, y);
      await waitFor(async () => (await selected()) === name, { what: `${name} selected by the click on its ${edge} row (${y})`, timeout: 10000 })
        .catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await tabs())}`));
    }
    assert.deepEqual((await tabs()).map((t) => t.name), names, 'no tab closed');
    // Every whole pixel of each tab hits its name button, or inside the close button's box that button.
    const misses = await s.execute(`const out = [];
      for (const t of document.querySelectorAll('.qv-editor__tab')) {
        const tab = t.querySelector('[role=tab]');
        const close = t.querySelector('button[aria-label^="Close "]');
        const r = t.getBoundingClientRect();
        const c = close.getBoundingClientRect();
        for (let y = Math.ceil(r.top); y + 1 <= r.bottom; y++) {
          for (let x = Math.ceil(r.left); x + 1 <= r.right; x++) {
            const hit = document.elementFromPoint(x, y);
            // Within a pixel of the close button's box (the page snaps boxes to whole pixels); inside it, its
            // rounded corners may show the tab through.
            const inClose = x > c.left - 1 && x < c.right + 1 && y > c.top - 1 && y < c.bottom + 1;
            if (!tab.contains(hit) && !(inClose && close.contains(hit))) {
              out.push([tab.getAttribute('aria-label'), x, y, hit ? hit.tagName + '.' + hit.className : null]);
            }
          }
        }
      }
      return out.length > 10 ? [...out.slice(0, 5), ...out.slice(-5), out.length + ' in all'] : out;`);
    assert.deepEqual(misses, [], 'points of a tab that neither select nor close it');
  });

  it('opens a binary file read-only', async () => {
    await click(await find('[role=treeitem][data-path$="/blob.bin"]', 'the blob.bin row'));
    await waitFor(async () => (await pageText()).includes('open read-only'), { what: 'the read-only notice' });
    const editable = await app.session.execute('return document.querySelector(".cm-content").getAttribute("contenteditable")');
    assert.equal(editable, 'false');
  });

  it('searches a folder holding a 50 MiB file to the end while the page keeps answering', async () => {
    await click(await findText("//button[@role='tab' and normalize-space(.)='Search']", 'the Search tab'));
    const query = await find('input[aria-label="Search in files"]', 'the search field');
    await type(query, 'needle');
    // The page answers while the search reads (the log is refused by the back end at its size limit).
    assert.equal(await app.session.execute('return 6 * 7'), 42);
    const status = await waitFor(async () => {
      const text = await app.session.execute('return document.querySelector(".qv-file-search__status")?.textContent ?? ""');
      return /^\d+ results? in \d+ files?\b/.test(text) ? text : null;
    }, { what: 'the finished search', timeout: 60000 });
    const results = await app.session.execute(
      'return Array.from(document.querySelectorAll(".qv-file-search__file"), (e) => e.textContent)');
    assert.deepEqual(results, ['notes.md:2'], status);
    assert.match(status, /^1 result in 1 file$/);
  });

  // Runs last: the window closes.
  it('asks before the window closes while the editor holds unsaved edits, and closes at once without them', async () => {
    await click(await find('[role=tab][aria-label="hello.txt"]', 'the hello.txt tab'));
    const content = await find('.cm-content', 'the editor');
    await waitFor(async () => (await editorText()).includes('changed outside'), { what: 'hello.txt shown' });
    await click(content);
    await type(content, 'unsaved ');
    await find('[role=tab][aria-label="hello.txt (modified)"]', 'the modified tab');
    // The page tells the back end on the change; give the call its round trip.
    await sleep(500);
    const systemClose = () => {
      const r = spawnSync(closeWindowTool, [String(app.pid())], { encoding: 'utf8' });
      assert.equal(r.status, 0, `${r.stderr}${r.error ?? ''}`);
    };

    systemClose();
    const question = await waitFor(
      () => app.session.execute('return document.querySelector("[role=alertdialog]")?.textContent ?? ""'), { what: 'the close question' });
    assert.match(question, /Close Application\?.*Unsaved changes in the editor will be lost\./);
    await sleep(500);
    assert.equal(app.exitCode(), null, 'the window stays open');
    await click(await findText("//button[normalize-space(.)='Cancel']", 'Cancel'));
    await waitFor(async () => app.session.execute('return !document.querySelector("[role=alertdialog]")'), { what: 'the dialog closed' });
    assert.ok((await editorText()).includes('unsaved '), 'the edits are kept');

    // Saved, nothing is left to ask about: the close goes through at once.
    await type(content, `${CTRL}s${RELEASE}`);
    await waitFor(async () => readFileSync(hello, 'utf8').includes('unsaved '), { what: 'the saved text on disk' });
    await find('[role=tab][aria-label="hello.txt"]', 'the saved tab');
    await sleep(500);
    systemClose();
    const code = await waitFor(() => app.exitCode() !== null, { what: 'the program to exit' }).then(() => app.exitCode());
    assert.equal(code, 0, app.log());
  });
});
