// The memory, board and canvas pages in the real window: QuorMemory
// initialises its notes folder in a temporary project and draws three notes;
// a board task is created, carried to another column with the keyboard and
// run in a workspace terminal; a canvas launches two fake agents whose panes
// are dragged, resized, minimised and restored.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { liveTerminals, screenLines, stopApp, waitForLine } from './terminal.mjs';
import { frameShown, scratchDir, startWithFileSecrets, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const root = realpathSync(scratchDir('qv-e2e-pages-'));
const project = join(root, 'project');
const fakeBin = join(root, 'bin');
mkdirSync(project);
mkdirSync(fakeBin);

// Fake agent CLIs: each says which it is and its process id, then waits.
for (const name of ['codex', 'gemini']) {
  writeFileSync(join(fakeBin, name), `#!/bin/sh\necho "FAKE-AGENT ${name} pid $$"\nexec sleep 600\n`);
  chmodSync(join(fakeBin, name), 0o755);
}
process.env.PATH = `${fakeBin}:${process.env.PATH}`;

const WS = 'workspace-pages-e2e';
const CANVAS_SESSION = 'session-canvas-e2e';
const SPACE = '\uE00D';
const ARROW_RIGHT = '\uE014';
const ENTER = '\uE007';
const CONTROL = '\uE009';

function seed(folder) {
  return {
    'workspace-command-grid-workspaces': {
      state: { workspaces: [{ id: WS, name: 'project', workingDirectory: folder, createdAt: 1, lastUsed: 1, slots: [] }], activeWorkspaceId: WS },
      version: 0,
    },
    'quorvelle-product-sessions': {
      state: { sessions: [{ id: CANVAS_SESSION, workspaceId: WS, product: 'didevidido', name: 'E2E', snapshot: {} }], active: { didevidido: CANVAS_SESSION } },
      version: 0,
    },
  };
}

async function element(session, xpath) {
  const found = await waitFor(async () => {
    const res = await session.request('POST', '/elements', { using: 'xpath', value: xpath });
    return res.length > 0 ? res[0] : null;
  }, { what: xpath });
  return Object.values(found)[0];
}
const click = async (session, xpath) => session.request('POST', `/element/${await element(session, xpath)}/click`, {});
const type = async (session, xpath, text) => session.request('POST', `/element/${await element(session, xpath)}/value`, { text });
const byName = (name) => `//*[@aria-label=${lit(name)}]`;
// An XPath string literal (XPath has no escapes: a text with a double quote goes in single quotes).
const lit = (text) => (text.includes('"') ? `'${text}'` : `"${text}"`);
const button = (text) => `//button[normalize-space(.)=${lit(text)} or @aria-label=${lit(text)}]`;
const stored = async (session, key) => JSON.parse(await session.execute('return localStorage.getItem(arguments[0])', [key])).state;
const go = (session, path) => session.execute(`location.hash = '#${path}'`);

/** Presses the left button on an element's centre, moves by (dx, dy) in steps and releases it. */
async function drag(session, elementId, dx, dy) {
  const origin = { 'element-6066-11e4-a52e-4f735466cecf': elementId };
  const steps = Array.from({ length: 4 }, () => ({ type: 'pointerMove', duration: 20, origin: 'pointer', x: dx / 4, y: dy / 4 }));
  await session.request('POST', '/actions', {
    actions: [{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [{ type: 'pointerMove', duration: 0, origin, x: 0, y: 0 }, { type: 'pointerDown', button: 0 }, ...steps, { type: 'pointerUp', button: 0 }],
    }],
  });
  await session.request('DELETE', '/actions');
}

/** The process ids a fake agent printed in a terminal. */
async function agentPids(session, terminalId) {
  const lines = (await screenLines(session, terminalId)) ?? [];
  return lines.map((l) => /FAKE-AGENT \w+ pid (\d+)/.exec(l)?.[1]).filter(Boolean);
}

describe('memory, board and canvas pages', () => {
  let app;
  let missing = null;

  before(async () => {
    // A codex terminal is wired to the MCP server with a token from the
    // credential store: a file-backed store of the test's own.
    ({ app, missing } = await startWithFileSecrets(binary, root));
    if (missing) return;
    await app.session.execute(
      `for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, JSON.stringify(v));
       location.hash = '#/';`,
      [seed(project)],
    );
    // The stores read local storage when the page loads; terminals of the earlier load end first.
    await app.session.request('POST', '/refresh', {});
    await frameShown(app.session, 'the frame');
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) {
      console.error(app?.log());
      try {
        console.error(await app.session.execute('return document.body.innerText'));
      } catch {
        // The page is gone.
      }
    }
    if (app) await stopApp(app);
  });

  it('initialises QuorMemory in the project folder and shows its three notes', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    await go(s, '/quormemory');
    await click(s, button('Initialize QuorMemory'));
    const names = await waitFor(async () => {
      const found = await s.execute(
        `const graph = document.querySelector('[role="application"]');
         return graph ? Array.from(graph.querySelectorAll('[role="button"]'), (n) => n.getAttribute('aria-label')) : [];`,
      );
      return found.length === 3 ? found : null;
    }, { what: 'three notes in the graph' });
    // The nodes come in the folder's listing order.
    assert.deepEqual(names.sort(), [
      'Getting Started. 2 backlinks, 2 links.',
      'Welcome to QuorMemory. 1 backlink, 2 links.',
      'Wikilinks. 2 backlinks, 1 link.',
    ]);
    assert.deepEqual(readdirSync(join(project, '.quormemory')).sort(), ['getting-started.md', 'welcome.md', 'wikilinks.md']);
    await click(s, `${byName('Getting Started. 2 backlinks, 2 links.')}/*[local-name()='circle'][2]`);
    await element(s, byName('Details for Getting Started'));
  });

  it('creates a task, carries it to In Progress with the keyboard and runs it in a terminal', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    await go(s, '/quorboard');
    await click(s, button('Create new task'));
    await type(s, "//input[@placeholder='Task title...']", 'Say hello');
    await type(s, "//input[@placeholder='npm run build']", 'echo board-task-$((6*7))');
    await type(s, "//input[@placeholder='bug, feature, urgent']", `e2e${CONTROL}${ENTER}${CONTROL}`);
    const card = byName('Task: Say hello, priority medium, status todo');
    await element(s, card);
    // Pick the card up, carry it one column to the right and drop it there.
    for (const key of [SPACE, ARROW_RIGHT, SPACE]) await type(s, card, key);
    await waitFor(async () => (await stored(s, 'workspace-command-grid-tasks')).tasks[0]?.status === 'in-progress',
      { what: 'the task in progress' });
    await element(s, byName('In Progress column, 1 tasks'));
    await element(s, byName('Task: Say hello, priority medium, status in-progress'));

    await click(s, button('Send task "Say hello" to terminal'));
    await waitFor(async () => (await s.url()).endsWith(`#/workspace/${WS}`), { what: 'the workspace page' });
    const task = (await stored(s, 'workspace-command-grid-tasks')).tasks[0];
    assert.ok(task.slotId, 'the task names its terminal slot');
    await waitForLine(s, task.slotId, 'board-task-42', 'the task command output');
    assert.ok((await liveTerminals(s)).includes(task.slotId));
  });

  it('launches a canvas with two fake agents; panes move, resize, minimise and restore', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    await go(s, '/didevidido');
    await click(s, "//label[normalize-space(.)='2 sessions']");
    await click(s, button('Configure agents'));
    await click(s, button('Increase Codex'));
    await click(s, button('Increase Gemini'));
    await click(s, button('Launch canvas'));
    const canvas = await waitFor(async () => {
      const state = await stored(s, 'quorvelle-canvas');
      return state.terminals.length === 2 ? state : null;
    }, { what: 'two canvas terminals' });
    const [first, second] = canvas.terminals;
    assert.deepEqual(canvas.terminals.map((p) => p.command), ['codex', 'gemini']);
    await waitFor(async () => (await agentPids(s, first.id)).length === 1, { what: 'the codex agent output', timeout: 45000 });
    await waitFor(async () => (await agentPids(s, second.id)).length === 1, { what: 'the gemini agent output', timeout: 45000 });

    const pane = (id) => `//*[@data-canvas-terminal=${JSON.stringify(id)}]`;
    const paneOf = async (id) => (await stored(s, 'quorvelle-canvas')).terminals.find((p) => p.id === id);
    await drag(s, await element(s, `${pane(first.id)}//*[contains(@class,'qv-canvas-pane__title')]`), 120, 80);
    await waitFor(async () => {
      const p = await paneOf(first.id);
      return p.x === first.x + 120 && p.y === first.y + 80;
    }, { what: 'the pane moved by the drag' });
    await drag(s, await element(s, `${pane(first.id)}//*[@data-handle='se']`), 60, 40);
    await waitFor(async () => {
      const p = await paneOf(first.id);
      return p.width === first.width + 60 && p.height === first.height + 40;
    }, { what: 'the pane resized from its corner' });
    // The pane pressed last is in front.
    assert.ok((await paneOf(first.id)).zIndex > (await paneOf(second.id)).zIndex);

    const [before] = await agentPids(s, first.id);
    await click(s, button('Minimize Terminal 1'));
    await waitFor(async () => !(await liveTerminals(s)).includes(first.id), { what: 'the minimised terminal ended' });
    await waitFor(() => !existsSync(`/proc/${before}`), { what: 'the agent process ended' });
    await click(s, button('Restore Terminal 1'));
    await waitFor(async () => (await liveTerminals(s)).includes(first.id), { what: 'the same terminal id back' });
    const after = await waitFor(async () => (await agentPids(s, first.id))[0], { what: 'the agent started again', timeout: 45000 });
    assert.notEqual(after, before, 'a fresh agent process');
  });
});
