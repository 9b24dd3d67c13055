// Agent cards in the real window, in a swarm of seventeen: sixteen run a fake
// `claude` that first asks for the cursor position and waits 2 s for the
// answer, as terminal libraries do at start, then reads its input for a while
// as its own; Reviewer 1 runs `opencode`, which is not installed. The agents
// ask while the page loads again after the launch; every one gets its answer
// in time, and no answer reaches one later as typed input.
// Then Coordinator 1 prints and ends by itself, the others stay and log every
// byte they receive. A page that loads again shows the ended agent's card as
// it was (its exit line, its rows at the same height); the agent that did not
// start says why on its card; and keys typed right after a paste key
// (Ctrl+Shift+V, Shift+Insert, a middle click) reach Builder 1 after the
// pasted text, with the X selection's owner held still until the keys are in,
// so its answer comes late. Keys and clicks are real X events (xdotool).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { focusWindow, offerWithXclip, stopApp, xClick, xKeys } from './terminal.mjs';
import { launchFromWizard, openSwarmOver, swarmSessionState } from './swarm-page.mjs';
import { frameShown, freePort, scratchDir, startWithFileSecrets, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const root = realpathSync(scratchDir('qv-e2e-swarm-cards-'));
const project = join(root, 'project');
const fakeBin = join(root, 'bin');
const logs = join(root, 'logs');
for (const dir of [project, fakeBin, logs]) mkdirSync(dir);

// How long an agent reads its input after its query, for an answer that comes too late.
const WATCH_MS = 5000;
writeFileSync(join(fakeBin, 'claude'), `#!/usr/bin/env node
const fs = require('fs');
const me = process.env.SWARM_AGENT_NAME;
const log = ${JSON.stringify(logs)} + '/' + me.replace(/ /g, '_') + '.log';
const note = (line) => fs.appendFileSync(log, line + '\\n');
process.stdin.setRawMode(true);
let phase = 'asking';
let got = '';
process.stdin.on('data', (b) => {
  const text = b.toString('latin1');
  if (phase === 'asking') {
    got += text;
    if (giveUp === null || !/\\x1b\\[\\d+;\\d+R/.test(got)) return;
    clearTimeout(giveUp);
    note('answered in time');
    watch();
  } else if (phase === 'watching') {
    note('stray ' + JSON.stringify(text));
  } else {
    note('in ' + JSON.stringify(text));
  }
});
// Every agent asks once the test says so (the page is loading again by then).
let giveUp = null;
note('waiting');
const ask = () => {
  if (!fs.existsSync(${JSON.stringify(join(logs, 'go'))})) return setTimeout(ask, 20);
  process.stdout.write('\\x1b[6n');
  giveUp = setTimeout(() => {
    note('no answer in time ' + JSON.stringify(got));
    watch();
  }, 2000);
};
ask();
function watch() {
  phase = 'watching';
  setTimeout(work, ${WATCH_MS});
}
function work() {
  phase = 'working';
  note('watched');
  if (me === 'Coordinator 1') {
    for (let i = 1; i <= 5; i++) process.stdout.write('coordinating step ' + i + '\\r\\n');
    process.stdout.write('all steps done\\r\\n');
    note('finished');
    process.exit(0);
  }
  process.stdout.write('builder ready\\r\\n');
  note('ready');
}
`);
chmodSync(join(fakeBin, 'claude'), 0o755);
// The fake CLI and the system's programs: no real agent CLI is found, opencode neither.
process.env.PATH = `${fakeBin}:/usr/local/bin:/usr/bin:/bin`;

const WS = 'workspace-swarm-cards-e2e';
const ROSTER = [
  ['c1', 'coordinator', 'Coordinator 1', 'claude'],
  ['b1', 'builder', 'Builder 1', 'claude'],
  ['r1', 'reviewer', 'Reviewer 1', 'opencode'],
  ['c2', 'coordinator', 'Coordinator 2', 'claude'],
  ...[2, 3, 4, 5, 6, 7, 8, 9, 10, 11].map((n) => [`b${n}`, 'builder', `Builder ${n}`, 'claude']),
  ['s1', 'scout', 'Scout 1', 'claude'],
  ['s2', 'scout', 'Scout 2', 'claude'],
  ['r2', 'reviewer', 'Reviewer 2', 'claude'],
];
const RUNNING = ROSTER.filter(([, , , cli]) => cli === 'claude').map(([, , label]) => label);

function seed(folder) {
  const swarm = {
    id: 'swarm-00000000-0000-4000-8000-000000000072',
    config: {
      name: '', directory: folder, mission: '',
      agents: ROSTER.map(([id, role, label, cliType]) => ({ id, role, label, cliType, status: 'idle' })),
      skills: [], contextFiles: [],
    },
    status: 'configuring', wizardStep: 'mission', tasks: [], createdAt: 1, startedAt: null, completedAt: null,
  };
  return swarmSessionState({ ws: WS, session: 'session-swarm-cards-e2e', folder, swarm });
}

const card = (label) => `[data-testid="swarm-agent-card"][data-label="${label}"]`;

const logOf = (label) => {
  const file = join(logs, `${label.replace(/ /g, '_')}.log`);
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter((l) => l !== '') : [];
};
/** Everything the agent received, as one text. */
const received = (label) => logOf(label).filter((l) => l.startsWith('in ')).map((l) => JSON.parse(l.slice(3))).join('');

/**
 * What a card shows: its status, its notices, its terminal's rows (their
 * text without trailing blanks, and their height), and how much of the
 * terminal's box the rows leave unused (less than a row and the padding
 * when the grid fits the box).
 */
const cardLook = (session, label) => session.execute(
  `const card = document.querySelector(arguments[0]);
   if (!card) return null;
   const status = card.querySelector('[data-testid="swarm-agent-status"]');
   // What the user sees: an ended agent's picture of its output until its widget has drawn, then the widget's rows.
   const rows = card.querySelector('.qv-swarm-picture') ?? card.querySelector('.xterm-rows');
   const heights = rows ? Array.from(rows.children, (r) => r.getBoundingClientRect().height) : [];
   const box = card.querySelector('.qv-swarm-terminal');
   return {
     status: status ? status.textContent : null,
     notices: Array.from(card.querySelectorAll('.qv-swarm-card__notice p'), (p) => p.textContent),
     text: rows ? Array.from(rows.children, (r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()).join('\\n').trimEnd() : null,
     rowHeights: Array.from(new Set(heights)),
     unused: rows ? Math.round(box.getBoundingClientRect().height - heights.reduce((a, b) => a + b, 0)) : null,
   };`, [card(label)]);

/** The middle of the card's terminal screen, for the real pointer. */
const cardScreen = (label) => `${card(label)} .xterm-screen`;

/** Counts the Enter presses, paste keys and middle-button releases the page sees from now on. */
const watchPage = (session) => session.execute(`window.__qvSeen = { Enter: 0, middle: 0, paste: 0 };
  if (!window.__qvWatching) {
    window.__qvWatching = true;
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey) window.__qvSeen.Enter++;
      if ((e.key === 'V' || e.key === 'v' || e.key === 'Insert') && e.shiftKey) window.__qvSeen.paste++;
    }, true);
    document.addEventListener('mouseup', (e) => { if (e.button === 1) window.__qvSeen.middle++; }, true);
  }`);
const seen = (session) => session.execute('return window.__qvSeen');

describe('agent cards: a reload, an agent that did not start, and pastes that answer late', () => {
  let app;
  let missing = null;

  before(async () => {
    // A port of its own for the MCP server: another program's server may hold the default one.
    ({ app, missing } = await startWithFileSecrets(binary, root, { settings: { 'mcp.port': await freePort() } }));
    if (missing) return;
    await frameShown(app.session, 'the frame');
    await openSwarmOver(app.session, { folder: project, stored: seed(project), rect: { width: 1400, height: 900 } });
    const s = app.session;
    await launchFromWizard(s, { mission: 'Show your cards', total: ROSTER.length, name: 'Cards' });
    // Every agent asks while the page is loading again: whether a page shows its card or not, its
    // query is answered in time.
    await waitFor(() => RUNNING.every((label) => logOf(label).includes('waiting')),
      { what: 'every agent started and about to ask', timeout: 120000 });
    // The launch has given every card its agent (a page loaded again before that shows none).
    await waitFor(async () => JSON.parse(await s.execute(`return localStorage.getItem('quorvelle-swarm')`)).state.swarm.status === 'running',
      { what: 'the launch finished', timeout: 60000 });
    await s.request('POST', '/refresh', {});
    writeFileSync(join(logs, 'go'), '');
    await waitFor(() => RUNNING.every((label) => logOf(label).includes('watched')) && logOf('Coordinator 1').includes('finished'),
      { what: 'every agent past its query and the reading after it', timeout: 120000 });
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log());
    if (app) await stopApp(app);
  });

  it('answers every agent\'s query in time, and no answer reaches an agent later as its input', async (t) => {
    if (missing) return t.skip(missing);
    assert.equal(RUNNING.length, 16);
    const heard = (label) => logOf(label).filter((l) => /^(answered|no answer|stray)/.test(l));
    assert.deepEqual(Object.fromEntries(RUNNING.map((label) => [label, heard(label)])),
      Object.fromEntries(RUNNING.map((label) => [label, ['answered in time']])));
  });

  it("shows an ended agent's card the same after the page loads again, and the agent that did not start says why", async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    const why = 'This agent did not start: opencode is not installed';
    const fitsItsBox = (look) => {
      const [height] = look.rowHeights;
      assert.ok(look.rowHeights.length === 1 && look.unused >= 0 && look.unused < height + 8, JSON.stringify(look));
    };
    const before = await waitFor(async () => {
      const look = await cardLook(s, 'Coordinator 1');
      return look && look.status === 'Done' && look.text.includes('[Process exited with code 0]') ? look : null;
    }, { what: 'the ended agent with its exit line', timeout: 30000 });
    fitsItsBox(before);
    assert.deepEqual(await cardLook(s, 'Reviewer 1'), { status: 'Error', notices: [why], text: null, rowHeights: [], unused: null });

    await s.request('POST', '/refresh', {});
    const after = await waitFor(async () => {
      const look = await cardLook(s, 'Coordinator 1');
      return look && look.text && look.text.includes('all steps done') ? look : null;
    }, { what: 'the ended agent after the reload', timeout: 30000 });
    // The launch's banner is gone after the reload: the box, and so the number of rows, may differ.
    await waitFor(async () => {
      const look = await cardLook(s, 'Coordinator 1');
      return look.rowHeights.length === 1 && look.unused >= 0 && look.unused < look.rowHeights[0] + 8;
    }, { what: 'the rows fitted to the card after the reload' });
    const { unused: _u1, ...shownBefore } = before;
    const { unused: _u2, ...shownAfter } = await cardLook(s, 'Coordinator 1');
    assert.deepEqual(shownAfter, shownBefore);
    assert.ok(after.text.endsWith('[Process exited with code 0]'), after.text);
    assert.deepEqual(await cardLook(s, 'Reviewer 1'), { status: 'Error', notices: [why], text: null, rowHeights: [], unused: null });
  });
  it('sends keys typed right after a paste key to the agent after the pasted text, on every paste path, when the clipboard answers late', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    // Every card's terminal open: the page opens them one at a time after the reload, and while it is
    // busy the engine may hand it a key before a click that came first.
    await waitFor(() => s.execute(`return arguments[0].every((c) => !!document.querySelector(c + ' .xterm-screen'))`,
      [RUNNING.map(card)]), { what: "every running agent's terminal" });
    focusWindow(app.pid());
    // [the path, the X selection it reads, how the user takes it]
    const paths = [
      ['Ctrl+Shift+V', 'clipboard', () => xKeys(['ctrl+shift+v'])],
      ['Shift+Insert', 'clipboard', () => xKeys(['shift+Insert'])],
      ['middle click', 'primary', () => xClick(s, cardScreen('Builder 1'), 2)],
    ];
    for (const [name, selection, paste] of paths) {
      const text = `pasted-by-${name.replace(/[^A-Za-z]/g, '')}`;
      const owner = await offerWithXclip(text, selection);
      try {
        await xClick(s, cardScreen('Builder 1'), 1);
        await waitFor(() => s.execute(`return !!document.activeElement.closest(arguments[0])`, [card('Builder 1')]),
          { what: "the focus in Builder 1's card" });
        const from = received('Builder 1').length;
        await watchPage(s);
        // The owner answers nothing until it goes on: the window reads the selection late.
        process.kill(owner.pid, 'SIGSTOP');
        await paste();
        xKeys(['Return']);
        await waitFor(async () => {
          const n = await seen(s);
          return n.Enter === 1 && n.paste + n.middle === 1;
        }, { what: `the page to have the ${name} and the Enter` });
        process.kill(owner.pid, 'SIGCONT');
        await waitFor(() => received('Builder 1').slice(from).includes('\r') && received('Builder 1').slice(from).includes(text),
          { what: `the paste (${name}) and the Enter at the agent` });
        assert.equal(received('Builder 1').slice(from), `${text}\r`, name);
      } finally {
        process.kill(owner.pid, 'SIGCONT');
        owner.kill();
      }
    }
  });
});
