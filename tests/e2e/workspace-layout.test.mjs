// The workspace page's layout in the real window: editor tabs that overflow
// their strip answer real X clicks on every part of a tab and of its close
// button, and the tab of a file opened from Quick open is scrolled into view;
// the side panels and the editor give way, one at a time and no more than
// needed, while the grid's panes would have fewer than 40 columns, with a cue
// naming what gave way: at half a screen with 1, 3, 5 and 9 panes no pane is
// under 40 columns while a panel could still give way, the sidebar stays at
// laptop sizes whatever the pane count, and a panel brought back is held while
// the others give way before it. Screenshots of laptop, desktop and
// half-screen sizes with 1, 5 and 9 panes in the dark and light themes go to
// <build>/e2e-artifacts.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { liveTerminals, screenLines, stopApp, typeInto, waitForLine, waitForPrompt, xClick } from './terminal.mjs';
import { frameShown, scratchDir, startApp, waitFor } from './webdriver.mjs';
import { focusWindow, xClickAt, xKeys } from './xinput.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const artifacts = join(dirname(binary), 'e2e-artifacts');

const ENTER = '\uE007';
const WS = 'workspace-layout-e2e';
const SLOTS = ['slot-1', 'slot-2'];
// More workspaces in the same folder, named by their pane count: "1 pane", "3 panes", "5 panes", "9 panes".
const GRIDS = [1, 3, 5, 9];
const gridId = (n) => `workspace-layout-${n}`;
const gridName = (n) => `${n} pane${n === 1 ? '' : 's'}`;
const gridSlots = (n) => Array.from({ length: n }, (_, i) => `grid-${n}-${i + 1}`);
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

// In the page: which panels show, their widths, the cue of what gave way, and the shown panes with their header's buttons.
const LAYOUT = `const el = (p) => document.querySelector('[data-panel="' + p + '"]');
  const width = (p) => { const e = el(p); return e && !e.hidden && e.getClientRects().length > 0 ? Math.round(e.getBoundingClientRect().width) : 0; };
  return {
    row: innerWidth, workspaces: width('workspaces'), files: width('files'), editor: width('editor'), terminals: width('terminals'),
    cue: Array.from(document.querySelectorAll('[data-gave-way]'), (e) => e.textContent),
    panes: Array.from(document.querySelectorAll('.qv-dock:not([hidden]) [data-slot-id]'), (p) => ({
      id: p.dataset.slotId, width: Math.round(p.getBoundingClientRect().width),
      buttons: ['Maximize pane', 'Close terminal'].filter((b) => p.querySelector('[aria-label="' + b + '"]')),
      rows: p.querySelector('.xterm-rows')?.children.length ?? 0,
    })),
  };`;

describe('workspace layout', () => {
  let app;
  const folder = realpathSync(scratchDir('qv-e2e-layout-'));
  for (const name of FILES) writeFileSync(join(folder, name), `export const name = "${name}";\n`);

  const s = () => app.session;
  const strip = () => s().execute(STRIP);
  const selectedTab = () => s().execute('return document.querySelector(".qv-editor__tab[data-selected] [role=tab]")?.getAttribute("aria-label") ?? null');
  const panelShown = (panel) => s().execute(`const p = document.querySelector('[data-panel="${panel}"]'); return !!p && !p.hidden;`);
  const layout = () => s().execute(LAYOUT);
  // Settled: the same panels, panes and screen rows twice running.
  const settled = async (what) => {
    let last = '';
    let now;
    await waitFor(async () => {
      now = await layout();
      const same = JSON.stringify(now) === last;
      last = JSON.stringify(now);
      return same;
    }, { what, interval: 400 });
    return now;
  };
  const setWindow = async (width, height) => {
    // At the display's corner: the display is 1920x1200, and a window reaching past its edge cannot be clicked there.
    await s().request('POST', '/window/rect', { x: 0, y: 0, width, height });
    return settled(`the window at ${width}x${height}`);
  };
  const press = (label) => s().execute(`document.querySelector('button[aria-label="${label}"]').click()`);
  /** The columns and rows the shell in a pane is told, as `stty size` prints them. */
  let asked = 0;
  const sttySize = async (id) => {
    const tag = `size-${++asked}`;
    await typeInto(s(), id, `clear; echo ${tag} $(stty size)${ENTER}`);
    const [, rows, columns] = (await waitForLine(s(), id, new RegExp(`^${tag} \\d+ \\d+$`), `the size in ${id}`)).split(' ').map(Number);
    return { rows, columns };
  };
  /**
   * Opens a workspace ("layout" or a pane count) with a real click on its row in the sidebar, or through its
   * route with `byRoute`; answers the point clicked.
   */
  const openWorkspace = async (which, { byRoute = false } = {}) => {
    const name = which === 'layout' ? 'layout' : gridName(which);
    const slots = which === 'layout' ? SLOTS : gridSlots(which);
    let point = null;
    if (byRoute) {
      await s().execute('location.hash = "#/workspace/" + arguments[0]', [which === 'layout' ? WS : gridId(which)]);
    } else {
      point = await s().execute(`const b = Array.from(document.querySelectorAll('.qv-ws__main')).find((e) => e.querySelector('.qv-ws__name')?.textContent === arguments[0]);
        if (!b || b.getClientRects().length === 0) return null;
        const r = b.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];`, [name]);
      assert.ok(point, `the sidebar shows the workspace ${name}`);
      await xClickAt(s(), ...point);
    }
    await waitFor(() => s().execute('return !!document.querySelector(\'.qv-dock:not([hidden]) [data-slot-id="\' + arguments[0] + \'"]\')', [slots[0]]),
      { what: `the panes of ${name}` });
    for (const id of slots) {
      await waitFor(async () => (await liveTerminals(s())).includes(id), { what: `the terminal ${id}` });
      await waitForPrompt(s(), id);
    }
    await settled(`the panes of ${name}`);
    return point;
  };
  const narrowest = (now) => now.panes.reduce((a, b) => (b.width < a.width ? b : a));
  const shot = async (name) => {
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, name), Buffer.from(await s().screenshot(), 'base64'));
  };

  before(async () => {
    app = await startApp(binary, { env: { SHELL: '/bin/bash' } });
    await frameShown(s(), 'the signed-in application frame');
    assert.deepEqual(await s().invoke('dialog_register_directory', { dirPath: folder }), { value: { success: true } });
    const slots = SLOTS.map((id) => ({
      id, sessionId: 'session-layout', title: 'Shell', status: 'idle', workingDirectory: folder, command: '', isPinned: false,
    }));
    const workspace = { id: WS, name: 'layout', workingDirectory: folder, createdAt: 1, lastUsed: 1, slots, activeSessionId: 'session-layout' };
    const grids = GRIDS.map((n) => ({
      id: gridId(n), name: gridName(n), workingDirectory: folder, createdAt: 1 + n, lastUsed: 1 + n, activeSessionId: `session-grid-${n}`,
      slots: gridSlots(n).map((id) => ({
        id, sessionId: `session-grid-${n}`, title: 'Shell', status: 'idle', workingDirectory: folder, command: '', isPinned: false,
      })),
    }));
    await s().execute(`localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
      location.hash = '#/workspace/' + arguments[1];`, [{ state: { workspaces: [workspace, ...grids], activeWorkspaceId: WS }, version: 0 }, WS]);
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

  // The sizes of a desktop, a laptop, a small laptop and less than the window allows (it stays at its smallest,
  // 800x600). With the editor, Files and the sidebar shown at the desktop size, two panes keep 40 columns and
  // their whole header at every size: the side panels give way first, then the editor; nothing overlaps.
  const SIZES = [
    { width: 1920, height: 1200, shown: ['workspaces', 'files', 'editor'] },
    { width: 1280, height: 800, shown: ['editor'] },
    { width: 1100, height: 760, shown: ['editor'] },
    { width: 640, height: 480, shown: [], smallest: true },
  ];
  it('keeps 40 columns and the header in each pane from a wide window down to the smallest, the panels giving way, and nothing overlaps', async () => {
    assert.ok(await panelShown('editor') && await panelShown('files'), 'the editor and Files shown');
    for (const { width, height, shown, smallest } of SIZES) {
      const now = await setWindow(width, height);
      const size = `${width}x${height}`;
      assert.deepEqual(await s().execute(OVERLAPS), [], `at ${size}`);
      for (const panel of ['workspaces', 'files', 'editor'])
        assert.equal(now[panel] > 0, shown.includes(panel), `${panel} ${shown.includes(panel) ? 'shown' : 'gave way'} at ${size}: ${JSON.stringify(now)}`);
      assert.equal(now.cue.length, 3 - shown.length, `the cue names what gave way at ${size}: ${JSON.stringify(now)}`);
      await shot(`workspace-layout-${size}.png`);
      if (smallest) assert.ok(now.row >= 800, `the window went down to ${now.row} wide`);
      // A line of 40 characters fits on one row of each pane, and the shell is told as many columns.
      for (const id of SLOTS) {
        const tag = `cols-${width}`;
        await typeInto(s(), id, `clear; printf '%040d\\n' 0; echo ${tag} $(stty size)${ENTER}`);
        const line = await waitForLine(s(), id, new RegExp(`^${tag} \\d+ \\d+$`), `the size in ${id} at ${size}`);
        const rows = await screenLines(s(), id);
        const pane = now.panes.find((p) => p.id === id);
        assert.ok(rows.includes('0'.repeat(40)), `${id} at ${size} (${pane.width} px) wraps 40 characters: ${JSON.stringify(rows.slice(0, 4))}`);
        assert.ok(Number(line.split(' ')[2]) >= 40, `${id} at ${size}: the shell sees ${line}`);
        assert.deepEqual(pane.buttons, ['Maximize pane', 'Close terminal'], `${id} at ${size} keeps its header`);
      }
    }
    // Wide again: every panel is back.
    const now = await setWindow(1920, 1200);
    assert.ok(now.workspaces > 0 && now.files > 0 && now.editor > 0 && now.cue.length === 0, JSON.stringify(now));
  });

  it('keeps the sidebar at laptop sizes with 5 and 9 panes, under the pointer that chose the workspace', async () => {
    // The editor and Files closed by the user.
    await setWindow(1920, 1200);
    await press('Editor');
    await press('Files');
    for (const [width, height] of [[1366, 768], [1280, 800]]) {
      await setWindow(width, height);
      await openWorkspace('layout');
      for (const n of [5, 9]) {
        const point = await openWorkspace(n);
        const now = await layout();
        const at = `${n} panes at ${width}x${height}: ${JSON.stringify(now)}`;
        assert.ok(now.workspaces > 0, `the sidebar stays: ${at}`);
        assert.deepEqual(now.cue, [], `nothing gave way: ${at}`);
        // The row just clicked is still under the pointer.
        assert.equal(await s().execute('return document.elementFromPoint(arguments[0], arguments[1])?.closest(".qv-ws__main")?.querySelector(".qv-ws__name")?.textContent ?? null', point),
          gridName(n), at);
        // Narrower than 40 columns, the grid's price, but a terminal each and its whole header.
        const pane = narrowest(now);
        const { columns } = await sttySize(pane.id);
        assert.ok(columns >= 30, `the narrowest pane has ${columns} columns: ${at}`);
        assert.deepEqual(pane.buttons, ['Maximize pane', 'Close terminal'], at);
      }
    }
    // Back and forth between a few panes and many: the sidebar never moves.
    await setWindow(1366, 768);
    for (const which of ['layout', 5]) {
      await openWorkspace(which);
      assert.ok((await layout()).workspaces > 0, `the sidebar after switching to ${which} at 1366x768`);
    }
  });

  /** Shows (or hides) a panel by a real click on its button in the Terminals header. */
  /**
   * Shows or hides a panel by a real click on its button, and waits for it to change: the buttons move when
   * a panel comes or goes, so the next button is found only once the page has answered this click.
   */
  const toggle = async (label) => {
    const panel = label.toLowerCase();
    const was = await panelShown(panel);
    await xClick(s(), `[data-panel="terminals"] .qv-panel__actions button[aria-label="${label}"]`);
    await waitFor(async () => (await panelShown(panel)) !== was, { what: `${label} ${was ? 'hidden' : 'shown'} by its button` });
  };
  /** Brings back a panel that gave way by a real click on its cue. */
  const bringBack = async (panel) => xClick(s(), `[data-gave-way="${panel}"]`);
  const CUES = { workspaces: 'Workspaces hidden', files: 'Files hidden', editor: 'Editor hidden' };

  it('at half a screen with 1, 3, 5 and 9 panes, leaves no pane under 40 columns while a panel could give way', async (t) => {
    for (const withEditor of [false, true]) {
      // Shown in a wide window: the sidebar, Files and, in the second round, the editor.
      await setWindow(1920, 1200);
      await openWorkspace(1, { byRoute: true });
      if (!(await panelShown('files'))) await toggle('Files');
      if ((await panelShown('editor')) !== withEditor) await toggle('Editor');
      let now = await settled('the panels shown');
      assert.ok(now.workspaces > 0 && now.files > 0 && (now.editor > 0) === withEditor, JSON.stringify(now));
      for (const [width, height] of [[960, 600], [960, 1080]]) {
        await setWindow(width, height);
        for (const n of GRIDS) {
          await openWorkspace(n, { byRoute: true });
          now = await layout();
          const at = `${n} panes at ${width}x${height}${withEditor ? ' with the editor' : ''}: ${JSON.stringify(now)}`;
          assert.deepEqual(await s().execute(OVERLAPS), [], at);
          const { columns } = await sttySize(narrowest(now).id);
          const shown = ['workspaces', 'files', 'editor'].filter((p) => now[p] > 0);
          t.diagnostic(`${n} panes at ${width}x${height}${withEditor ? ' with the editor' : ''}: ${columns} columns, beside ${shown.join(', ') || 'nothing'}`);
          if (columns < 40) assert.deepEqual(shown, [], `a pane of ${columns} columns beside ${shown}: ${at}`);
          // Every panel that gave way is named by the cue.
          const gone = ['workspaces', 'files', ...(withEditor ? ['editor'] : [])].filter((p) => now[p] === 0);
          assert.deepEqual(now.cue.slice().sort(), gone.map((p) => CUES[p]).sort(), at);
          for (const pane of now.panes) assert.deepEqual(pane.buttons, ['Maximize pane', 'Close terminal'], `${pane.id}: ${at}`);
          if (n === 1 || n === 3) await shot(`workspace-layout-${width}x${height}-${n}${withEditor ? '-editor' : ''}.png`);
        }
      }
    }
  });

  it('at half a screen, a panel brought back stays while the others give way before it, across workspace switches', async (t) => {
    // From the last test: the sidebar, Files and the editor all gave way beside 9 panes at 960x1080.
    await setWindow(960, 600);
    await openWorkspace(3, { byRoute: true });
    let now = await layout();
    assert.deepEqual(now.cue.slice().sort(), Object.values(CUES).sort(), JSON.stringify(now));
    // The editor brought back: the side panels stay away, the panes keep their header and 30 columns.
    const check = async (what, panel) => {
      now = await settled(what);
      const at = `${what}: ${JSON.stringify(now)}`;
      assert.ok(now[panel] > 0, at);
      for (const other of Object.keys(CUES).filter((p) => p !== panel)) assert.equal(now[other], 0, `${other} gives way first: ${at}`);
      for (const pane of now.panes) {
        const { columns } = await sttySize(pane.id);
        t.diagnostic(`${what}: ${pane.id} has ${columns} columns`);
        assert.ok(columns >= 30, `${pane.id} has ${columns} columns: ${at}`);
        assert.deepEqual(pane.buttons, ['Maximize pane', 'Close terminal'], `${pane.id}: ${at}`);
      }
      assert.deepEqual(await s().execute(OVERLAPS), [], at);
    };
    await bringBack('editor');
    await check('the editor brought back by its cue', 'editor');
    await shot('workspace-layout-960x600-editor-brought-back.png');
    // Files brought back: the editor, asked for before it, gives way.
    await bringBack('files');
    await check('Files brought back by its cue', 'files');
    // The sidebar brought back: Files gives way; the sidebar stays across workspace switches.
    await bringBack('workspaces');
    await check('the sidebar brought back by its cue', 'workspaces');
    for (const which of [9, 'layout', 3]) {
      await openWorkspace(which);
      now = await layout();
      assert.ok(now.workspaces > 0, `the sidebar stays in the workspace ${which}: ${JSON.stringify(now)}`);
      for (const pane of now.panes) assert.deepEqual(pane.buttons, ['Maximize pane', 'Close terminal'], `${pane.id}: ${JSON.stringify(now)}`);
    }
    // Narrower than where it was brought back, it gives way again; the cue names it.
    now = await setWindow(800, 600);
    assert.equal(now.workspaces, 0, `the sidebar gave way in a narrower window: ${JSON.stringify(now)}`);
    assert.ok(now.cue.includes('Workspaces hidden'), JSON.stringify(now));
    // A wide window has room for every panel again; the user closes Files and the editor.
    now = await setWindow(1920, 1200);
    assert.ok(now.workspaces > 0 && now.files > 0 && now.editor > 0 && now.cue.length === 0, JSON.stringify(now));
    await toggle('Files');
    await toggle('Editor');
  });

  it('at 1280x800 with 9 panes, Files and then the editor leave the panes their header and 30 columns', async (t) => {
    const start = await setWindow(1280, 800);
    assert.ok(start.files === 0 && start.editor === 0, JSON.stringify(start));
    await openWorkspace(9, { byRoute: true });
    for (const [label, panel, away] of [['Files', 'files', ['workspaces']], ['Editor', 'editor', ['workspaces', 'files']]]) {
      await toggle(label);
      const now = await settled(`${label} shown by its button`);
      const at = `${label} shown: ${JSON.stringify(now)}`;
      assert.ok(now[panel] > 0, at);
      for (const p of away) assert.equal(now[p], 0, `${p} gave way: ${at}`);
      const { columns } = await sttySize(narrowest(now).id);
      t.diagnostic(`9 panes at 1280x800, ${label} shown: the narrowest pane has ${columns} columns`);
      assert.ok(columns >= 30, `the narrowest pane has ${columns} columns: ${at}`);
      for (const pane of now.panes) assert.deepEqual(pane.buttons, ['Maximize pane', 'Close terminal'], `${pane.id}: ${at}`);
      assert.deepEqual(await s().execute(OVERLAPS), [], at);
    }
    await shot('workspace-layout-1280x800-9-files-editor.png');
    // Wide, the user closes both again.
    const now = await setWindow(1920, 1200);
    assert.ok(now.files > 0 && now.editor > 0, JSON.stringify(now));
    await toggle('Files');
    await toggle('Editor');
  });

  // Laptop, desktop and half-screen sizes with 1, 5 and 9 panes, the sidebar shown and the editor and Files closed.
  it('looks right in the dark and light themes at laptop, desktop and half-screen sizes with 1, 5 and 9 panes', async () => {
    const theme = async () => (await s().execute('return document.documentElement.dataset.themeId')).replace(/^quorvelle-/, '');
    const shoot = async (at) => {
      // No pointer over a control and no tooltip in the picture.
      await s().request('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [{ type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(at.width * 0.7), y: 5 }] }] });
      await waitFor(() => s().execute('return !document.querySelector(\'[role="tooltip"]\')'), { what: 'no tooltip' });
      await shot(`workspace-layout-${await theme()}-${at.width}x${at.height}-${at.n}.png`);
    };
    // In one theme, then in the other, switched with the sidebar's button beside one pane (where it always shows).
    for (let pass = 0; pass < 2; pass++) {
      for (const [width, height] of [[1920, 1080], [1366, 768], [1280, 800], [960, 1080]]) {
        await setWindow(width, height);
        for (const n of [1, 5, 9]) {
          await openWorkspace(n, { byRoute: true });
          const shown = await layout();
          const at = `${n} panes at ${width}x${height}: ${JSON.stringify(shown)}`;
          assert.ok(shown.editor === 0 && shown.files === 0, at);
          // At half a screen the sidebar gives way to grids of three columns; from 1280 px up it stays.
          if (width < 1280 && n > 1) assert.deepEqual([shown.workspaces, shown.cue], [0, ['Workspaces hidden']], at);
          else assert.ok(shown.workspaces > 0 && shown.cue.length === 0, at);
          assert.deepEqual(await s().execute(OVERLAPS), [], at);
          await shoot({ width, height, n });
        }
      }
      await setWindow(1920, 1080);
      await openWorkspace(1, { byRoute: true });
      const was = await theme();
      await press(was === 'dark' ? 'Switch to light mode' : 'Switch to dark mode');
      await waitFor(async () => (await theme()) !== was, { what: 'the other theme' });
    }
  });
});
