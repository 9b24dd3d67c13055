// One terminal's flood leaves the window to the others, in the real window.
// A swarm of four: Builder 1 prints a REP (`ESC [ 1048576 b`) flood without
// end, Builder 2 plain text (as `yes` does), Scout 1 answers each key it
// reads, and Coordinator 1 waits for the test's word and then ends. Keys are
// real X events (xdotool). While both builders flood, the scout's card draws
// the answer to every key, with the flooding cards shown and hidden (the
// scout's card maximised); the coordinator's card and the header follow the
// back end once the coordinator ends, and every card reads "Stopped" once
// Stop has ended the agents. Then a workspace with two panes: while pane 1
// runs `yes`, then a REP flood, then a flood of whole-screen scrolls, what is
// typed in pane 2 is drawn there.
// The waits are generous bounds, not timings (bench/flood_share.bench.mjs
// measures them); before, the flooding cards held every delivery to the page
// and the cards' states followed tens of seconds late.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { focusWindow, screenLines, stopApp, waitForPrompt, xClick, xClickTerminal, xKeys } from './terminal.mjs';
import { launchFromWizard, openSwarmOver, swarmSessionState } from './swarm-page.mjs';
import { frameShown, freePort, scratchDir, startWithFileSecrets, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const root = realpathSync(scratchDir('qv-e2e-flood-share-'));
const project = join(root, 'project');
const fakeBin = join(root, 'bin');
const logs = join(root, 'logs');
for (const dir of [project, fakeBin, logs]) mkdirSync(dir);

// The bound on each wait: far above what the window should take (a fraction of a second to 2 s),
// far below what it took while a flood held every delivery (tens of seconds for the states).
const BOUND_MS = 15000;

writeFileSync(join(fakeBin, 'claude'), `#!/usr/bin/env node
const fs = require('fs');
const me = process.env.SWARM_AGENT_NAME;
const note = (line) => fs.appendFileSync(${JSON.stringify(logs)} + '/' + me.replace(/ /g, '_') + '.log', line + '\\n');
note('started');
if (me === 'Builder 1' || me === 'Builder 2') {
  // Writes to a terminal block while it is full: the loop runs as fast as the window takes the output.
  const chunk = me === 'Builder 1' ? '\\x1b[1048576b'.repeat(6000) : 'y\\r\\n'.repeat(30000);
  process.stdout.write(me === 'Builder 1' ? 'x' : '');
  for (;;) fs.writeSync(1, chunk);
} else if (me === 'Scout 1') {
  process.stdin.setRawMode(true);
  process.stdout.write('scout ready\\r\\n');
  process.stdin.on('data', (b) => process.stdout.write('<got ' + b.toString('latin1').replace(/[^a-z]/g, '?') + '>\\r\\n'));
} else {
  process.stdout.write('coordinator at work\\r\\n');
  const wait = () => {
    if (!fs.existsSync(${JSON.stringify(join(logs, 'end'))})) return setTimeout(wait, 50);
    process.stdout.write('coordinator done\\r\\n');
    process.exit(0);
  };
  wait();
}
`);
chmodSync(join(fakeBin, 'claude'), 0o755);
process.env.PATH = `${fakeBin}:/usr/local/bin:/usr/bin:/bin`;

const WS = 'workspace-flood-share-e2e';
const ROSTER = [
  ['c1', 'coordinator', 'Coordinator 1'],
  ['b1', 'builder', 'Builder 1'],
  ['b2', 'builder', 'Builder 2'],
  ['s1', 'scout', 'Scout 1'],
];

function seed(folder) {
  const swarm = {
    id: 'swarm-00000000-0000-4000-8000-000000000092',
    config: {
      name: '', directory: folder, mission: '',
      agents: ROSTER.map(([id, role, label]) => ({ id, role, label, cliType: 'claude', status: 'idle' })),
      skills: [], contextFiles: [],
    },
    status: 'configuring', wizardStep: 'mission', tasks: [], createdAt: 1, startedAt: null, completedAt: null,
  };
  return swarmSessionState({ ws: WS, session: 'session-flood-share-e2e', folder, swarm });
}

const card = (label) => `[data-testid="swarm-agent-card"][data-label="${label}"]`;
const logOf = (label) => {
  const file = join(logs, `${label.replace(/ /g, '_')}.log`);
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
};
/** A card's status and the text of its terminal's rows (null without them). */
const cardState = (session, label) => session.execute(
  `const card = document.querySelector(arguments[0]);
   if (!card) return null;
   const status = card.querySelector('[data-testid="swarm-agent-status"]');
   const rows = card.querySelector('.xterm-rows');
   return {
     status: status ? status.textContent : null,
     text: rows ? Array.from(rows.children, (r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()).join('\\n') : null,
   };`, [card(label)]);
const header = (session) => session.execute(
  `return Array.from(document.querySelectorAll('.qv-status__label'), (e) => e.textContent).find((t) => /live$|^Ended$/.test(t)) ?? null`);

/** Waits for `what`, saying what was last seen when it does not come. */
async function waitSeen(what, read, ok) {
  let last;
  try {
    return await waitFor(async () => {
      last = await read();
      return ok(last) ? last ?? true : null;
    }, { what, timeout: BOUND_MS, interval: 100 });
  } catch (e) {
    throw new Error(`${e.message}; last seen ${JSON.stringify(last)?.slice(-400)}`);
  }
}

describe('a flooding terminal leaves the window to the others', () => {
  let app;
  let missing = null;
  let swarmId;

  before(async () => {
    ({ app, missing } = await startWithFileSecrets(binary, root, { settings: { 'mcp.port': await freePort() } }));
    if (missing) return;
    const s = app.session;
    await frameShown(s, 'the frame');
    await openSwarmOver(s, { folder: project, stored: seed(project), rect: { width: 1400, height: 900 } });
    await launchFromWizard(s, { mission: 'Flood and answer', total: ROSTER.length, name: 'Flood' });
    ({ swarmSessionId: swarmId } = await waitFor(async () => {
      const state = JSON.parse(await s.execute(`return localStorage.getItem('quorvelle-swarm')`)).state;
      return state.swarm.status === 'running' && state.swarmSessionId ? state : null;
    }, { what: 'the launch finished', timeout: 120000 }));
    await waitFor(async () => (await cardState(s, 'Scout 1'))?.text?.includes('scout ready'), { what: "the scout's card", timeout: 60000 });
    // Both floods are on their cards.
    await waitFor(async () => (await cardState(s, 'Builder 1'))?.text?.includes('xxxxxxxxxx'), { what: 'the REP flood drawn', timeout: 60000 });
    await waitFor(async () => (await cardState(s, 'Builder 2'))?.text?.includes('y\ny\ny'), { what: 'the text flood drawn', timeout: 60000 });
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log());
    if (app) await stopApp(app);
  });

  /** Types `letters` into the scout with real keys, each once the answer to the one before is drawn. */
  async function typeToScout(letters) {
    const s = app.session;
    focusWindow(app.pid());
    await xClick(s, `${card('Scout 1')} .xterm-screen`, 1);
    for (const letter of letters) {
      xKeys([letter]);
      await waitSeen(`the answer to ${letter} on the scout's card`, () => cardState(s, 'Scout 1'),
        (c) => c?.text?.includes(`<got ${letter}>`));
    }
  }

  it("draws a quiet card's answers while two cards flood, the floods shown and hidden", async (t) => {
    if (missing) return t.skip(missing);
    await typeToScout(['a', 'b', 'c', 'd']);
    // The scout maximised: the flooding cards are not shown.
    await app.session.execute(`document.querySelector('button[aria-label="Maximize Scout 1"]').click()`);
    await waitFor(async () => (await cardState(app.session, 'Builder 1')) === null, { what: 'the floods hidden' });
    await typeToScout(['e', 'f', 'g', 'h']);
    await app.session.execute(`document.querySelector('button[aria-label="Restore Scout 1"]').click()`);
    await waitFor(async () => (await cardState(app.session, 'Builder 1')) !== null, { what: 'the floods shown again' });
    await typeToScout(['i', 'j']);
    assert.match(logOf('Builder 1'), /started/);
  });

  it("follows the back end on an agent's end while the others flood", async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    writeFileSync(join(logs, 'end'), '');
    const coordinator = `${swarmId}--Coordinator_1`;
    await waitFor(async () => {
      const agents = (await s.invoke('swarm_status', { swarmId })).value?.agents ?? [];
      return agents.find((a) => a.id === coordinator && !a.running && a.exitCode === 0);
    }, { what: 'the back end to know the coordinator ended', timeout: 60000 });
    await waitSeen("the coordinator's card to read Done", () => cardState(s, 'Coordinator 1'), (c) => c?.status === 'Done');
    await waitSeen('the header to count three live', () => header(s), (h) => h === '3 live');
  });

  it('reads Stopped on every running card once Stop has ended the agents', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    await s.execute(`document.querySelector('button[aria-label="Stop swarm execution"]').click()`);
    await waitFor(async () => {
      const agents = (await s.invoke('swarm_status', { swarmId })).value?.agents ?? [];
      return agents.length === ROSTER.length && agents.every((a) => !a.running && a.exitCode !== undefined);
    }, { what: 'the back end to know every agent ended', timeout: 60000 });
    for (const label of ['Builder 1', 'Builder 2', 'Scout 1']) {
      await waitSeen(`${label}'s card to read Stopped`, () => cardState(s, label), (c) => c?.status === 'Stopped');
    }
    await waitSeen('the header to count none live', () => header(s), (h) => h !== null && !/[1-9]\d* live/.test(h));
  });

  it("draws what is typed in one pane while another pane floods, with text, REPs and whole-screen scrolls", async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    const slot = (id, command) => ({ id, title: 'Shell', status: 'idle', workingDirectory: project, command, isPinned: false });
    const workspace = {
      id: 'workspace-flood-panes-e2e', name: 'panes', workingDirectory: project, createdAt: 1, lastUsed: 1,
      slots: [slot('slot-1', ''), slot('slot-2', '')],
    };
    await s.execute(
      `localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
       location.hash = '#/workspace/' + arguments[1];`,
      [{ state: { workspaces: [workspace], activeWorkspaceId: workspace.id }, version: 0 }, workspace.id],
    );
    await s.request('POST', '/refresh', {});
    for (const id of ['slot-1', 'slot-2']) await waitForPrompt(s, id);
    // Each flood, and what pane 1 shows once it runs. A scroll of the whole screen (SU, its count cut
    // to the screen's rows) costs the page a thousand times what a character of text does: before the
    // page shared its time by what output costs, pane 2 waited seconds behind pane 1's pieces of it.
    const floods = [
      ['yes', 'yes', (lines) => lines.filter((l) => l === 'y').length > 5],
      ['REPs', `printf x; while :; do printf '\\033[1048576b%.0s' $(seq 2000); done`, (lines) => lines.filter((l) => /^x{20,}$/.test(l)).length > 5],
      ['SUs', `while :; do printf '\\033[1000000S%.0s' $(seq 6000); done`, (lines) => lines.length > 0 && lines.every((l) => l === '')],
    ];
    for (const [name, command, running] of floods) {
      focusWindow(app.pid());
      await s.invoke('terminal_write', { id: 'slot-1', data: `${command}\r` });
      await waitSeen(`pane 1 to show the ${name} flood`, () => screenLines(s, 'slot-1'), (lines) => running(lines ?? []));
      await xClickTerminal(s, 'slot-2', 1);
      for (const word of ['one', 'two', 'three']) {
        const typed = `${name.toLowerCase()}${word}`;
        xKeys([...typed]);
        await waitSeen(`${typed} drawn in pane 2 beside the ${name} flood`, () => screenLines(s, 'slot-2'),
          (lines) => (lines ?? []).some((l) => l.endsWith(typed)));
        xKeys(['ctrl+u']);
      }
      await s.invoke('terminal_write', { id: 'slot-1', data: '\x03' });
    }
  });
});
