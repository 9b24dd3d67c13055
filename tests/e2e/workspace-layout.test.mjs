// The workspace page's layout in the real window: editor tabs that overflow
// their strip answer real X clicks on every part of a tab and of its close
// button, and the tab of a file opened from Quick open is scrolled into view;
// with the Files panel, the editor and two terminal panes shown, each pane
// keeps 40 columns down to a half-screen window, nothing overlaps down to the
// smallest window, and a side panel that gave way shows when its button is
// pressed. Screenshots go to <build>/e2e-artifacts.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { liveTerminals, screenLines, stopApp, typeInto, waitForLine, waitForPrompt } from './terminal.mjs';
import { frameShown, scratchDir, startApp, waitFor } from './webdriver.mjs';
import { focusWindow, xClickAt, xKeys } from './xinput.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const artifacts = join(dirname(binary), 'e2e-artifacts');

const ENTER = '\uE007';
const WS = 'workspace-layout-e2e';
const SLOTS = ['slot-1', 'slot-2'];
const FILES = Array.from({ length: 17 }, (_, i) => `tab-${String(i + 1).padStart(2, '0')}.ts`);

// In the page: the strip's visible area and every tab's box (its name button and its close button).
const STRIP = `const strip = document.querySelector('.qv-editor__tabs');
  const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
  const s = strip.getBoundingClientRect();
  return {
    view: { left: s.left + strip.clientLeft, right: s.left + strip.clientLeft + strip.clientWidth,
      top: s.top + strip.clientTop, bottom: s.top + strip.clientTop + strip.clientHeight },
    overflows: strip.scrollWidth > strip.clientWidth,
    tabs: Array.from(strip.querySelectorAll('.qv-editor__tab'), (t) => ({
      name: t.querySelector('[role=tab]').getAttribute('aria-label'), selected: t.hasAttribute('data-selected'),
      tab: box(t.querySelector('[role=tab]')), close: box(t.querySelector('button[aria-label^="Close "]')),
    })),
  };`;

const inside = (b, view) => b.left >= view.left - 0.5 && b.right <= view.right + 0.5 && b.top >= view.top - 0.5 && b.bottom <= view.bottom + 0.5;

// In the page: what overlaps. Panels must lie side by side inside the window; the items of every panel
// header and terminal pane header (grip, title, status, buttons) inside their header and clear of each other.
const OVERLAPS = `const box = (e) => e.getBoundingClientRect();
  const shown = (e) => e.getClientRects().length > 0;
  const name = (e) => e.getAttribute('aria-label') || e.className.baseVal || e.className || e.tagName;
  const cross = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  const out = [];
  const panels = Array.from(document.querySelectorAll('.qv-workspace-page > [data-panel]')).filter(shown);
  panels.forEach((p, i) => {
    const r = box(p);
    if (r.left < -0.5 || r.right > innerWidth + 0.5) out.push(p.dataset.panel + ' panel outside the window: ' + r.left + '..' + r.right);
    for (const q of panels.slice(i + 1)) if (cross(r, box(q))) out.push(p.dataset.panel + ' panel over ' + q.dataset.panel);
  });
  for (const header of document.querySelectorAll('.qv-panel__header, .qv-dock:not([hidden]) .qv-slot-pane__header')) {
    if (!shown(header)) continue;
    const h = box(header);
    const items = Array.from(header.children).flatMap((c) => c.matches('.qv-panel__actions, .qv-slot-pane__actions') ? Array.from(c.children) : [c])
      .filter((c) => shown(c) && !c.matches('.qv-titlebar__divider'));
    items.forEach((item, i) => {
      const r = box(item);
      if (r.left < h.left - 1 || r.right > h.right + 1) out.push(name(item) + ' outside its header ' + r.left + '..' + r.right + ' of ' + h.left + '..' + h.right);
      for (const other of items.slice(i + 1)) if (cross(r, box(other))) out.push(name(item) + ' over ' + name(other));
    });
  }
  return out;`;

describe('workspace layout', () => {
  let app;
  const folder = realpathSync(scratchDir('qv-e2e-layout-'));
  for (const name of FILES) writeFileSync(join(folder, name), `export const name = "${name}";\n`);

  const s = () => app.session;
  const strip = () => s().execute(STRIP);
  const selectedTab = () => s().execute('return document.querySelector(".qv-editor__tab[data-selected] [role=tab]")?.getAttribute("aria-label") ?? null');
  const panelShown = (panel) => s().execute(`const p = document.querySelector('[data-panel="${panel}"]'); return !!p && !p.hidden;`);
  const setWindow = async (width, height) => {
    // At the display's corner: the display is 1920x1200, and a window reaching past its edge cannot be clicked there.
    await s().request('POST', '/window/rect', { x: 0, y: 0, width, height });
    // Settled: the same panes' widths and the same screen rows twice running.
    let last = '';
    await waitFor(async () => {
      const now = JSON.stringify(await s().execute(`return [innerWidth, innerHeight,
        Array.from(document.querySelectorAll('.qv-dock:not([hidden]) [data-slot-id]'), (p) => p.getBoundingClientRect().width)]`))
        + JSON.stringify(await Promise.all(SLOTS.map((id) => screenLines(s(), id).then((l) => l?.length))));
      const same = now === last;
      last = now;
      return same;
    }, { what: `the window at ${width}x${height}`, interval: 400 });
  };

  before(async () => {
    app = await startApp(binary, { env: { SHELL: '/bin/bash' } });
    await frameShown(s(), 'the signed-in application frame');
    assert.deepEqual(await s().invoke('dialog_register_directory', { dirPath: folder }), { value: { success: true } });
    const slots = SLOTS.map((id) => ({
      id, sessionId: 'session-layout', title: 'Shell', status: 'idle', workingDirectory: folder, command: '', isPinned: false,
    }));
    const workspace = { id: WS, name: 'layout', workingDirectory: folder, createdAt: 1, lastUsed: 1, slots, activeSessionId: 'session-layout' };
    await s().execute(`localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
      location.hash = '#/workspace/' + arguments[1];`, [{ state: { workspaces: [workspace], activeWorkspaceId: WS }, version: 0 }, WS]);
    await s().request('POST', '/refresh', {});
    for (const id of SLOTS) {
      await waitFor(async () => (await liveTerminals(s())).includes(id), { what: `the terminal ${id}` });
      await waitForPrompt(s(), id);
    }
    await s().request('POST', '/window/rect', { x: 0, y: 0, width: 1920, height: 1200 });
    await waitFor(() => s().execute('const b = document.querySelector(\'button[aria-label="Files"]\'); if (!b || b.disabled) return false; b.click(); return true;'),
      { what: 'the Files button' });
    for (const name of FILES) {
      await waitFor(() => s().execute(`const row = document.querySelector('[role=treeitem][data-path$="/${name}"]');
        if (row) row.click(); return !!row;`), { what: `the ${name} row` });
      await waitFor(async () => (await selectedTab()) === name, { what: `${name} open in the editor` });
    }
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
  });

  it('answers a real click anywhere on a tab and on its close button while the tabs overflow, and shows the tab opened last', async () => {
    const { view, overflows, tabs } = await strip();
    assert.equal(overflows, true, 'more tabs than the strip shows');
    const last = tabs.find((t) => t.selected);
    assert.equal(last?.name, FILES.at(-1));
    assert.ok(inside(last.tab, view) && inside(last.close, view), `the tab opened last ${JSON.stringify(last)} in the strip ${JSON.stringify(view)}`);
    // Every tab in view shows whole above the strip's scrollbar: nothing lies over its lower part.
    const inView = tabs.filter((t) => inside({ ...t.tab, top: view.top, bottom: view.top }, view) && inside({ ...t.close, top: view.top, bottom: view.top }, view));
    for (const t of inView) assert.ok(t.tab.bottom <= view.bottom + 0.5 && t.close.bottom <= view.bottom + 0.5, `${t.name} reaches under the strip's edge: ${JSON.stringify(t)} ${JSON.stringify(view)}`);
    const [a, b, c] = inView.filter((t) => !t.selected);
    assert.ok(c, `three tabs in view besides the selected one: ${inView.map((t) => t.name)}`);
    const at = (r, fy) => [(r.left + r.right) / 2, r.top + (r.bottom - r.top) * fy];
    const clicks = [
      { what: 'the middle of a tab', point: at(a.tab, 0.5), done: async () => (await selectedTab()) === a.name },
      { what: 'the lower part of a tab', point: at(b.tab, 0.85), done: async () => (await selectedTab()) === b.name },
      { what: 'the middle of a close button', point: at(c.close, 0.5),
        done: async () => !(await strip()).tabs.some((t) => t.name === c.name) },
    ];
    for (const { what, point, done } of clicks) {
      await xClickAt(s(), ...point);
      await waitFor(done, { what: `the click on ${what} (${point.map(Math.round)}) answered`, timeout: 10000 });
    }
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'editor-tabs-overflow.png'), Buffer.from(await s().screenshot(), 'base64'));
  });

  it('scrolls the tab of a file chosen in Quick open into view, where a real click on its close button closes it', async () => {
    // The user scrolls the strip back to its start: the last tabs are out of sight.
    await s().execute('document.querySelector(".qv-editor__tabs").scrollLeft = 0');
    const before = await strip();
    const target = before.tabs.filter((t) => !t.selected && t.tab.left >= before.view.right).at(-1)?.name;
    assert.ok(target, `a tab out of sight: ${JSON.stringify(before)}`);
    // A real click on the editor panel's title (the keys then go to the page, not to a text field), then Ctrl+P.
    const title = await s().execute('const r = document.querySelector(\'[data-panel="editor"] .qv-panel__title\').getBoundingClientRect(); return [r.left + 10, (r.top + r.bottom) / 2];');
    await xClickAt(s(), ...title);
    focusWindow(app.pid());
    xKeys(['ctrl+p']);
    await waitFor(() => s().execute('return document.activeElement?.getAttribute("aria-label") === "File search"'), { what: 'Quick open' });
    xKeys(target.replace('.ts', '').split('').map((ch) => (ch === '-' ? 'minus' : ch)), 30);
    await waitFor(() => s().execute('return document.querySelector(".qv-quick-open [role=option] .qv-quick-open__name")?.textContent === arguments[0]', [target]),
      { what: `${target} listed first` });
    xKeys(['Return']);
    await waitFor(async () => (await selectedTab()) === target, { what: `${target} selected` });
    let shown;
    await waitFor(async () => {
      const now = await strip();
      shown = now.tabs.find((t) => t.name === target);
      return inside(shown.tab, now.view) && inside(shown.close, now.view);
    }, { what: `${target}'s tab in view`, timeout: 10000 }).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(shown)}`));
    await xClickAt(s(), (shown.close.left + shown.close.right) / 2, (shown.close.top + shown.close.bottom) / 2);
    await waitFor(async () => !(await strip()).tabs.some((t) => t.name === target), { what: `${target} closed by the click`, timeout: 10000 });
  });

  // The sizes of a desktop, a laptop, a half screen and less than the window allows (it stays at its smallest,
  // 800x600, where two panes across and the editor at its least width leave each pane about half of 40 columns).
  const SIZES = [
    { width: 1920, height: 1200, columns: 40 },
    { width: 1280, height: 800, columns: 40 },
    { width: 1100, height: 760, columns: 40 },
    { width: 640, height: 480, columns: 20, smallest: true },
  ];
  it('keeps 40 columns in each terminal pane beside the editor down to a half-screen window, 20 in the smallest, and nothing overlaps', async () => {
    assert.ok(await panelShown('editor') && await panelShown('files'), 'the editor and Files shown');
    mkdirSync(artifacts, { recursive: true });
    for (const { width, height, columns, smallest } of SIZES) {
      await setWindow(width, height);
      const size = `${width}x${height}`;
      const problems = await s().execute(OVERLAPS);
      assert.deepEqual(problems, [], `at ${size}`);
      assert.equal(await panelShown('editor'), true, `the editor shown at ${size}`);
      const panes = await s().execute(`return Array.from(document.querySelectorAll('.qv-dock:not([hidden]) [data-slot-id]'),
        (p) => p.getBoundingClientRect().width)`);
      writeFileSync(join(artifacts, `workspace-layout-${size}.png`), Buffer.from(await s().screenshot(), 'base64'));
      if (smallest) {
        const [w, h] = await s().execute('return [innerWidth, innerHeight]');
        assert.ok(w >= 800 && h >= 600, `the window went down to ${w}x${h}`);
      }
      // A line of `columns` characters fits on one row of each pane, and the shell is told as many columns.
      for (const id of SLOTS) {
        const tag = `cols-${width}`;
        await typeInto(s(), id, `clear; printf '%0${columns}d\\n' 0; echo ${tag} $(stty size)${ENTER}`);
        const line = await waitForLine(s(), id, new RegExp(`^${tag} \\d+ \\d+$`), `the size in ${id} at ${size}`);
        const rows = await screenLines(s(), id);
        assert.ok(rows.includes('0'.repeat(columns)), `${id} at ${size} (${Math.round(panes[SLOTS.indexOf(id)])} px) wraps ${columns} characters: ${JSON.stringify(rows.slice(0, 4))}`);
        assert.ok(Number(line.split(' ')[2]) >= columns, `${id} at ${size}: the shell sees ${line}`);
      }
    }
  });

  it('shows a side panel that gave way when its button is pressed, until the window has room for it again', async () => {
    await setWindow(1100, 760);
    assert.equal(await panelShown('files'), false, 'Files gave way to the terminals');
    const widthOf = (panel) => s().execute(`return document.querySelector('[data-panel="${panel}"]').getBoundingClientRect().width`);
    const terminals = await widthOf('terminals');
    await s().execute('document.querySelector(\'button[aria-label="Files"]\').click()');
    await waitFor(() => panelShown('files'), { what: 'the Files panel shown by its button' });
    assert.ok(await widthOf('terminals') < terminals, 'the terminals made room for it');
    assert.equal(await panelShown('workspaces'), false, 'the sidebar still gives way');
    assert.deepEqual(await s().execute(OVERLAPS), []);
    writeFileSync(join(artifacts, 'workspace-layout-files-asked-for.png'), Buffer.from(await s().screenshot(), 'base64'));
    // A wide window has room for every panel; narrowed again, Files gives way as before.
    await setWindow(1920, 1200);
    assert.ok(await panelShown('workspaces') && await panelShown('files'), 'every panel in a wide window');
    await setWindow(1100, 760);
    assert.equal(await panelShown('files'), false, 'Files gave way again');
    assert.equal(await widthOf('terminals'), terminals);
  });
});
