// The look of the chat page, the swarm wizard and the settings page in the
// real window, in a dark and a light theme: selects and checkboxes drawn with
// the theme's colours (not the toolkit's grey and white controls), the chat
// page's controls drawn as the shared components draw them elsewhere, and its
// sidebar footer at the bottom of the sidebar; switch knobs that stand out
// from their track, the wizard's working-folder field as wide as its row, and
// the new-pane menu greyed out at the pane limit with the reason shown.
// Screenshots of each page in both themes go to <build>/e2e-artifacts.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { decodePng } from './png.mjs';
import { stopApp } from './terminal.mjs';
import { button, click, swarmSessionState } from './swarm-page.mjs';
import { frameShown, scratchDir, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const artifacts = join(dirname(binary), 'e2e-artifacts');
const root = realpathSync(scratchDir('qv-e2e-look-'));
const project = join(root, 'project');
mkdirSync(project);

const WS = 'workspace-look-e2e';
const PANES_WS = 'workspace-look-panes';
const THEMES = ['quorvelle-dark', 'quorvelle-light'];

function seed() {
  const swarm = {
    id: 'swarm-00000000-0000-4000-8000-000000000003',
    config: {
      name: '', directory: project, mission: 'Tidy the build',
      agents: [
        { id: 'c1', role: 'coordinator', label: 'Coordinator 1', cliType: 'claude', status: 'idle' },
        { id: 'b1', role: 'builder', label: 'Builder 1', cliType: 'codex', status: 'idle' },
      ],
      // Each skill has its checkbox: one on, one off.
      skills: [
        { id: 'test-driven', name: 'Test-Driven', description: 'Write failing tests first.', category: 'testing', enabled: true },
        { id: 'performance', name: 'Performance', description: 'Lazy-load where possible.', category: 'performance', enabled: false },
      ],
      contextFiles: [],
    },
    status: 'configuring', wizardStep: 'roster', tasks: [], createdAt: 1, startedAt: null, completedAt: null,
  };
  const chat = {
    id: 'chat-look-e2e', workspaceId: WS, folder: project, provider: 'claude', mode: 'plan', title: 'What does the build do?',
    customTitle: false, archived: false, updatedAt: 1,
    messages: [
      { id: 'm1', role: 'user', text: 'What does the build do?' },
      { id: 'm2', role: 'assistant', text: 'It compiles the sources and runs the tests.' },
    ],
  };
  const state = swarmSessionState({ ws: WS, session: 'session-look-e2e', folder: project, swarm });
  // A second workspace whose session holds the most panes a session may hold.
  const slots = Array.from({ length: 13 }, (_, i) => ({
    id: `slot-look-${i + 1}`, sessionId: 'session-look-panes', title: 'Terminal', status: 'idle',
    workingDirectory: project, command: '', isPinned: false,
  }));
  state['workspace-command-grid-workspaces'].state.workspaces.push({
    id: PANES_WS, name: 'panes', workingDirectory: project, createdAt: 2, lastUsed: 2, slots, activeSessionId: 'session-look-panes',
  });
  return { ...state, 'quorvelle-chats': { state: { sessions: [chat], activeId: chat.id }, version: 0 } };
}

const themeState = (id) => ({
  state: { theme: { id }, darkThemeId: 'quorvelle-dark', lightThemeId: 'quorvelle-light' }, version: 0,
});


async function show(session, hash, ready, what) {
  await session.execute('location.hash = arguments[0]', [hash]);
  await waitFor(() => session.execute(`return !!document.querySelector(arguments[0])`, [ready]), { what }).catch(async (e) => {
    throw new Error(`${e.message}; the window shows: ${(await session.execute('return document.body.innerText')).slice(0, 400)}`);
  });
}

/** A settled window: no pointer over a control, no focus ring, no tooltip, fonts loaded. */
async function settle(session) {
  await session.request('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
    actions: [{ type: 'pointerMove', duration: 0, origin: 'viewport', x: 1, y: 300 }] }] });
  await session.execute('document.activeElement && document.activeElement.blur()');
  await waitFor(() => session.execute(`return document.fonts.status === 'loaded' && !document.querySelector('[role="tooltip"]')`),
    { what: 'a settled window' });
}

async function screenshot(session, name) {
  await settle(session);
  const png = Buffer.from(await session.screenshot(), 'base64');
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), png);
  return decodePng(png);
}

// In the page: the visible selects and checkboxes under `scope`, each with its
// box, its computed look, and the theme colours it should be drawn with.
const CONTROLS = `
  const scope = document.querySelector(arguments[0]);
  const token = (name) => {
    const probe = document.createElement('div');
    probe.style.color = 'var(' + name + ')';
    document.body.appendChild(probe);
    const value = getComputedStyle(probe).color;
    probe.remove();
    return value;
  };
  const hex = (rgb) => '#' + rgb.match(/\\d+/g).slice(0, 3).map((n) => Number(n).toString(16).padStart(2, '0')).join('');
  const colours = { inset: token('--qv-bg-inset'), text: token('--qv-text-primary'), accent: token('--qv-accent'), border: token('--qv-border') };
  const visible = (el) => el.getClientRects().length > 0 && !el.closest('[hidden]');
  return {
    colours, insetHex: hex(colours.inset), accentHex: hex(colours.accent),
    controls: Array.from(scope.querySelectorAll('select, input[type=checkbox]')).filter(visible).map((el) => {
      const cs = getComputedStyle(el);
      const r = el.getBoundingClientRect();
      return {
        what: el.tagName.toLowerCase() + (el.type === 'checkbox' ? (el.getAttribute('role') === 'switch' ? ' switch' : ' checkbox') : '')
          + ' ' + (el.getAttribute('aria-label') || el.closest('label')?.textContent?.trim().slice(0, 30) || el.className),
        kind: el.tagName === 'SELECT' ? 'select' : el.getAttribute('role') === 'switch' ? 'switch' : 'checkbox',
        checked: el.checked === true,
        appearance: cs.appearance || cs.webkitAppearance,
        background: cs.backgroundColor, color: cs.color,
        left: Math.round(r.left), top: Math.round(r.top), height: Math.round(r.height),
      };
    }),
  };`;

/** The contrast ratio of two '#rrggbb' colours, as the accessibility guidelines define it. */
function contrast(a, b) {
  const luminance = (hex) => {
    const [r, g, bl] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
      .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

/** What is wrong with the selects and checkboxes under `scope`: computed style and painted pixels. */
async function themedControlProblems(session, scope, image) {
  const { colours, insetHex, accentHex, controls } = await session.execute(CONTROLS, [scope]);
  const problems = [];
  const near = (a, b) => [1, 3, 5].every((i) => Math.abs(parseInt(a.slice(i, i + 2), 16) - parseInt(b.slice(i, i + 2), 16)) <= 3);
  for (const c of controls) {
    if (c.appearance !== 'none') problems.push(`${c.what}: drawn by the toolkit (appearance ${c.appearance})`);
    const y = c.top + Math.floor(c.height / 2);
    if (c.kind === 'select') {
      if (c.background !== colours.inset) problems.push(`${c.what}: background ${c.background}, not ${colours.inset}`);
      if (c.color !== colours.text) problems.push(`${c.what}: text ${c.color}, not ${colours.text}`);
      // Inside the border, left of the text: the painted background.
      const painted = image.at(c.left + 4, y);
      if (!near(painted, insetHex)) problems.push(`${c.what}: painted ${painted}, not ${insetHex}`);
    } else if (c.kind === 'checkbox') {
      const want = c.checked ? colours.accent : colours.inset;
      if (c.background !== want) problems.push(`${c.what}: background ${c.background}, not ${want}`);
      const painted = image.at(c.left + 3, y);
      if (!near(painted, c.checked ? accentHex : insetHex)) problems.push(`${c.what}: painted ${painted}`);
    } else {
      const want = c.checked ? colours.accent : colours.border;
      if (c.background !== want) problems.push(`${c.what}: track ${c.background}, not ${want}`);
      // The knob (16 px, 2 px in, at the right end when on) stands out from the
      // track as text does from its background.
      const knob = image.at(c.left + 10 + (c.checked ? 14 : 0), c.top + 10);
      const track = image.at(c.checked ? c.left + 5 : c.left + 29, c.top + 10);
      if (contrast(knob, track) < 4.5) problems.push(`${c.what}: knob ${knob} on track ${track}, contrast ${contrast(knob, track).toFixed(2)}`);
    }
  }
  return { problems, count: controls.length, kinds: new Set(controls.map((c) => c.kind)) };
}

// In the page: a control's look, the parts the shared components set.
const LOOK = `
  const look = (el) => {
    const cs = getComputedStyle(el);
    return { height: cs.height, background: cs.backgroundColor, color: cs.color, radius: cs.borderTopLeftRadius,
      border: cs.borderTopWidth + ' ' + cs.borderTopStyle + ' ' + cs.borderTopColor, weight: cs.fontWeight, font: cs.fontFamily };
  };`;

describe('look of the chat page, the swarm wizard and the settings page', () => {
  let app;

  before(async () => {
    app = await startApp(binary, { env: { QV_E2E_PICKED_FOLDER: project } });
    await frameShown(app.session);
    await app.session.request('POST', '/window/rect', { width: 1400, height: 900 });
    await app.session.invoke('dialog_register_directory', { dirPath: project });
    await app.session.execute(`for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, JSON.stringify(v));`, [seed()]);
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
  });

  for (const theme of THEMES) {
    describe(theme, () => {
      const refs = {};

      before(async () => {
        const s = app.session;
        // The theme, and the conversation shown again (the draft of an earlier run left none).
        await s.execute(`localStorage.setItem('workspace-command-grid-settings', JSON.stringify(arguments[0]));
          localStorage.setItem('quorvelle-chats', JSON.stringify(arguments[1]));`, [themeState(theme), seed()['quorvelle-chats']]);
        await s.request('POST', '/refresh', {});
        await frameShown(s);
        assert.equal(await s.execute('return document.documentElement.dataset.themeId'), theme);
      });

      it('draws the settings page\'s selects and switches with the theme', async () => {
        const s = app.session;
        await show(s, '#/settings/general', '.qv-settings__header', 'the general settings');
        const image = await screenshot(s, `look-settings-${theme}.png`);
        const found = await themedControlProblems(s, '[data-page="SettingsPage"]', image);
        assert.ok(found.kinds.has('select') && found.kinds.has('switch'), `controls found: ${[...found.kinds]}`);
        assert.deepEqual(found.problems, []);
        // The reference looks for the chat page: a select and a primary button as the shared styles draw them.
        refs.select = await s.execute(`${LOOK} return look(document.querySelector('[data-page="SettingsPage"] select'));`);
        await show(s, '#/settings/terminal', '.qv-settings__content select', 'the terminal settings');
        const terminal = await themedControlProblems(s, '[data-page="SettingsPage"]', await screenshot(s, `look-settings-terminal-${theme}.png`));
        assert.deepEqual(terminal.problems, []);
      });

      it('draws the swarm wizard\'s selects and checkboxes with the theme', async () => {
        const s = app.session;
        await show(s, '#/quorswarm', '.qv-swarm-roster', 'the roster step');
        // An agent's panel opened: its role and CLI selects show too.
        await click(s, "//li[contains(@class,'qv-swarm-roster__item')][1]//button[@aria-expanded]");
        await waitFor(() => s.execute('return !!document.querySelector(".qv-swarm-roster__panel select")'), { what: 'the agent panel' });
        const image = await screenshot(s, `look-swarm-wizard-${theme}.png`);
        const found = await themedControlProblems(s, '.qv-swarm-wizard', image);
        assert.ok(found.kinds.has('select') && found.count >= 3, `controls found: ${found.count}`);
        assert.ok(found.kinds.has('switch') || found.kinds.has('checkbox'), 'the skills\' checkboxes show');
        assert.deepEqual(found.problems, []);
        refs.primary = await s.execute(`${LOOK} return look(document.evaluate(arguments[0], document, null, 9, null).singleNodeValue);`,
          [button('Next')]);

        // The mission step: the working folder's field takes its row beside the browse button.
        await click(s, button('Back'));
        await waitFor(() => s.execute('return !!document.querySelector(".qv-swarm-mission")'), { what: 'the mission step' });
        // The folder's hint comes after its check and moves the step's buttons down a line: a click
        // before it can land where Next was.
        await waitFor(() => s.execute(`return document.body.textContent.includes('Directory exists')`), { what: 'the folder hint' });
        await screenshot(s, `look-swarm-mission-${theme}.png`);
        const folder = await s.execute(`const field = document.evaluate("//label[.//span[normalize-space(.)='Working folder']]//input",
            document, null, 9, null).singleNodeValue;
          const row = field.parentElement.getBoundingClientRect();
          const browse = field.parentElement.querySelector('button[aria-label="Browse for directory"]').getBoundingClientRect();
          return { value: field.value, width: field.getBoundingClientRect().width, free: row.width - browse.width,
            shown: field.clientWidth, needed: field.scrollWidth };`);
        assert.equal(folder.value, project);
        assert.ok(folder.width >= folder.free - 24, `folder field ${folder.width} px wide in a row with ${folder.free} px beside the button`);
        assert.ok(folder.needed <= folder.shown, `the path needs ${folder.needed} px, the field shows ${folder.shown}`);
        await click(s, button('Next'));
        await waitFor(() => s.execute('return !!document.querySelector(".qv-swarm-roster")'), { what: 'the roster step again' });
      });

      it('shows the task dialog\'s placeholders as placeholders, the folder one a Linux example', async () => {
        const s = app.session;
        await show(s, '#/quorboard', 'button[aria-label="Create new task"]', 'the board');
        await click(s, "//button[@aria-label='Create new task']");
        await waitFor(() => s.execute('return !!document.querySelector("#task-folder")'), { what: 'the task dialog' });
        const image = await screenshot(s, `look-board-task-${theme}.png`);
        const r = await s.execute(`const probe = document.createElement('div');
          probe.style.color = 'var(--qv-text-muted)';
          document.body.appendChild(probe);
          const muted = getComputedStyle(probe).color;
          probe.remove();
          const hex = (rgb) => '#' + rgb.match(/\\d+/g).slice(0, 3).map((n) => Number(n).toString(16).padStart(2, '0')).join('');
          const field = document.querySelector('#task-folder');
          const b = field.getBoundingClientRect();
          return { muted: hex(muted), background: hex(getComputedStyle(field).backgroundColor), placeholder: field.placeholder,
            box: { left: Math.ceil(b.left) + 2, right: Math.floor(b.right) - 2, top: Math.ceil(b.top) + 2, bottom: Math.floor(b.bottom) - 2 } };`);
        // The placeholder's glyphs are painted in the muted text colour: the pixel
        // farthest from the field's background is that colour, give or take the edge smoothing.
        const channels = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));
        const distance = (a, b) => channels(a).reduce((n, v, i) => n + Math.abs(v - channels(b)[i]), 0);
        let ink = r.background;
        for (let y = r.box.top; y <= r.box.bottom; y++) {
          for (let x = r.box.left; x <= r.box.right; x++) {
            const p = image.at(x, y);
            if (distance(p, r.background) > distance(ink, r.background)) ink = p;
          }
        }
        assert.ok(distance(ink, r.muted) <= 36, `placeholder painted ${ink}, the muted text colour is ${r.muted}`);
        assert.match(r.placeholder, /^e\.g\. \/[\w./-]+$/);
        await s.execute(`document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))`);
      });

      it('draws the chat page with the shared controls, its sidebar footer at the bottom', async () => {
        const s = app.session;
        await show(s, '#/chat', '[data-page="ChatPage"] textarea[aria-label="Message"]', 'the chat page');
        await waitFor(() => s.execute(`return document.body.textContent.includes('It compiles the sources')`), { what: 'the conversation' });
        await screenshot(s, `look-chat-${theme}.png`);
        // A draft shows the folder and workspace choices and an enabled provider select.
        await click(s, "//button[@aria-label='New thread']");
        await waitFor(() => s.execute('return !!document.querySelector("select[aria-label=\'Choose existing workspace\']")'),
          { what: 'the draft' });
        await s.execute(`const box = document.querySelector('textarea[aria-label="Message"]');
          Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, 'Explain the tests');
          box.dispatchEvent(new Event('input', { bubbles: true }));`);
        const image = await screenshot(s, `look-chat-draft-${theme}.png`);
        const found = await themedControlProblems(s, '[data-page="ChatPage"]', image);
        assert.ok(found.count >= 2, `selects found: ${found.count}`);
        assert.deepEqual(found.problems, []);

        const r = await s.execute(`${LOOK}
          const page = document.querySelector('[data-page="ChatPage"]');
          const visible = (el) => el.getClientRects().length > 0;
          // A control of the same kind with no class, in the same place: the engine's default look.
          // (Selects have a themed look of their own, checked above.)
          const plain = (el) => {
            const probe = document.createElement(el.tagName);
            el.parentElement.appendChild(probe);
            const value = look(probe);
            probe.remove();
            return value;
          };
          const same = (a, b) => a.background === b.background && a.border === b.border && a.radius === b.radius;
          const defaults = Array.from(page.querySelectorAll('button, textarea, input:not([type=checkbox])')).filter(visible)
            .filter((el) => same(look(el), plain(el)))
            .map((el) => el.tagName.toLowerCase() + ' ' + (el.getAttribute('aria-label') || el.textContent.trim().slice(0, 30)));
          const aside = page.querySelector('aside');
          const footer = aside.querySelector('footer');
          const box = (el) => { const b = el.getBoundingClientRect(); return { top: b.top, bottom: b.bottom }; };
          return {
            defaults,
            send: look(page.querySelector('button[aria-label="Send message"]')),
            selects: Array.from(page.querySelectorAll('select')).map(look),
            page: box(page), aside: box(aside), footer: box(footer),
          };`);
        assert.deepEqual(r.defaults, [], 'controls in the engine\'s default look');
        for (const select of r.selects) assert.deepEqual(select, refs.select, 'a chat select looks like the settings page\'s');
        assert.deepEqual(r.send, refs.primary, 'Send looks like the primary button of the swarm wizard');
        // The sidebar fills the page's height and its footer sits at its bottom.
        assert.ok(Math.abs(r.aside.bottom - r.page.bottom) <= 1, `sidebar ends at ${r.aside.bottom}, the page at ${r.page.bottom}`);
        assert.ok(Math.abs(r.footer.bottom - r.aside.bottom) <= 1, `footer ends at ${r.footer.bottom}, the sidebar at ${r.aside.bottom}`);
      });

      it('greys out the new-pane entries at the pane limit and says why', async () => {
        const s = app.session;
        await show(s, `#/workspace/${PANES_WS}`, 'button[aria-label="New pane or agent"]', 'the panes');
        await click(s, "(//button[@aria-label='New pane or agent'])[1]");
        await waitFor(() => s.execute(`return !!document.querySelector('[role=menu][aria-label="New pane or agent"]')`),
          { what: 'the new-pane menu' });
        await screenshot(s, `look-pane-limit-${theme}.png`);
        const r = await s.execute(`const probe = document.createElement('div');
          probe.style.color = 'var(--qv-text-disabled)';
          document.body.appendChild(probe);
          const disabled = getComputedStyle(probe).color;
          probe.remove();
          const menu = document.querySelector('[role=menu][aria-label="New pane or agent"]');
          const items = Array.from(menu.querySelectorAll('[role=menuitem]'));
          const note = document.getElementById(items[0].getAttribute('aria-describedby') || '');
          return { disabled,
            items: items.map((e) => ({ label: e.textContent.trim(), off: e.getAttribute('aria-disabled'),
              color: getComputedStyle(e).color, cursor: getComputedStyle(e).cursor })),
            note: note && menu.contains(note) && note.getClientRects().length > 0 ? note.textContent : null };`);
        assert.equal(r.items.length, 5);
        for (const item of r.items) {
          assert.deepEqual(item, { label: item.label, off: 'true', color: r.disabled, cursor: 'default' }, `${item.label} looks enabled`);
        }
        assert.match(r.note ?? '', /at most 13 panes\. Close one/);
        await s.execute(`document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))`);
      });
    });
  }
});
