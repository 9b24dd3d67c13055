// A swarm of twelve in the real window, stopped, then seen again after the
// program closed and started again on the same home. Each agent is a fake
// `claude` that prints one line; the two scouts then end by themselves, the
// others wait for input until the Stop ends them. After the Stop every agent
// the Stop ended shows the same exit line. After the restart the back end
// keeps no swarm and no output: each card says that its agent's earlier
// output is no longer kept, and none says the agent printed nothing. Then the
// swarm is set up again and launched, each agent printing a report longer than
// a card keeps and ending, and the page loads again while the launch still
// starts agents: each ended card shows its kept output without waiting for
// the other cards' whole copies, and none says Done over an empty terminal.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { stopApp } from './terminal.mjs';
import { button, click, launchFromWizard, openSwarmOver, swarmSessionState } from './swarm-page.mjs';
import { frameShown, freePort, scratchDir, startWithFileSecrets, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const artifacts = join(dirname(binary), 'e2e-artifacts');
const root = realpathSync(scratchDir('qv-e2e-swarm-restart-'));
const project = join(root, 'project');
const fakeBin = join(root, 'bin');
mkdirSync(project);
mkdirSync(fakeBin);

// The report: 300 KB of coloured lines, more than the 256 KiB a card keeps.
const REPORT_FLAG = join(project, 'report');
writeFileSync(join(fakeBin, 'claude'), `#!/usr/bin/env node
const name = process.env.SWARM_AGENT_NAME;
if (require('fs').existsSync(${JSON.stringify(REPORT_FLAG)})) {
  let out = '';
  for (let i = 0; out.length < 300 * 1024; i++) out += '\\x1b[32m' + name + '\\x1b[0m step ' + i + ': the quick brown fox jumps over the lazy dog\\r\\n';
  process.stdout.write(out + 'report of ' + name + ' ends\\r\\n', () => process.exit(0));
  return;
}
process.stdout.write('work of ' + name + '\\r\\n');
if (name.startsWith('Scout')) process.exit(0);
process.stdin.setRawMode(true);
process.stdin.on('data', () => {});
`);
chmodSync(join(fakeBin, 'claude'), 0o755);
process.env.PATH = `${fakeBin}:${process.env.PATH}`;

const WS = 'workspace-swarm-restart-e2e';
const SESSION = 'session-swarm-restart-e2e';
const ROSTER = [
  ...[1, 2].map((n) => [`c${n}`, 'coordinator', `Coordinator ${n}`]),
  ...[1, 2, 3, 4, 5, 6].map((n) => [`b${n}`, 'builder', `Builder ${n}`]),
  ...[1, 2].map((n) => [`s${n}`, 'scout', `Scout ${n}`]),
  ...[1, 2].map((n) => [`r${n}`, 'reviewer', `Reviewer ${n}`]),
];
const LABELS = ROSTER.map(([, , label]) => label);
const STOPPED = LABELS.filter((l) => !l.startsWith('Scout'));
const OWN_END = LABELS.filter((l) => l.startsWith('Scout'));
const NO_OUTPUT = 'No output from this agent.';
const NOT_KEPT = "This agent's earlier output is no longer kept.";
const RECOVER_TEXT = 'This terminal session is no longer available.';

function seed(folder) {
  const swarm = {
    id: 'swarm-00000000-0000-4000-8000-000000000012',
    config: {
      name: '', directory: folder, mission: '',
      agents: ROSTER.map(([id, role, label]) => ({ id, role, label, cliType: 'claude', status: 'idle' })),
      skills: [], contextFiles: [],
    },
    status: 'configuring', wizardStep: 'mission', tasks: [], createdAt: 1, startedAt: null, completedAt: null,
  };
  return swarmSessionState({ ws: WS, session: SESSION, folder, swarm });
}

const card = (label) => `[data-testid="swarm-agent-card"][data-label="${label}"]`;
/**
 * The card's terminal rows as text (trimmed), or null when it shows no terminal. The card is
 * scrolled into view first: a terminal out of view draws once it comes into view.
 */
const cardRows = (session, label) => session.execute(
  `document.querySelector(arguments[0]).scrollIntoView({ block: 'nearest' });
   // What the user sees: an ended agent's picture of its output until its widget has drawn, then the widget's rows.
   const rows = document.querySelector(arguments[0] + ' .qv-swarm-picture') ?? document.querySelector(arguments[0] + ' .xterm-rows');
   return rows ? Array.from(rows.children, (r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()) : null;`,
  [card(label)],
);
/** The sentences a card shows in place of a terminal. */
const cardText = (session, label) => session.execute(
  `return Array.from(document.querySelectorAll(arguments[0] + ' .qv-swarm-card__body p'), (p) => p.textContent).join(' | ');`,
  [card(label)]);
const exitLines = (rows) => (rows ?? []).filter((r) => r.startsWith('[Process exited with code'));

/**
 * Watches the cards of `labels` at every frame the page draws, in ms since the
 * page loaded: when each mounts its terminal (and every time it mounts a new one), when it opens it, when it first shows output, when
 * its last line, and in how many frames, from when, it says Done over a
 * terminal that shows nothing.
 */
const watchCards = (session, labels) => session.execute(
  `const labels = arguments[0];
   const seen = { mounted: {}, mounts: {}, opened: {}, shown: {}, complete: {}, doneOverEmpty: {} };
   const terminals = new Map();
   window.__qvCards = seen;
   (function frame() {
     const now = Math.round(performance.now());
     for (const label of labels) {
       const card = document.querySelector('[data-testid="swarm-agent-card"][data-label="' + label + '"]');
       if (!card) continue;
       const terminal = card.querySelector('.qv-swarm-terminal');
       if (terminal && seen.mounted[label] === undefined) seen.mounted[label] = now;
       if (terminal && terminals.get(label) !== terminal) (seen.mounts[label] ??= []).push(now);
       terminals.set(label, terminal);
       if (card.querySelector('.xterm') && seen.opened[label] === undefined) seen.opened[label] = now;
       const rows = card.querySelector('.qv-swarm-picture') ?? card.querySelector('.xterm-rows');
       const text = rows ? rows.textContent.replace(/\\u00a0/g, ' ').trim() : '';
       const chip = card.querySelector('[data-testid="swarm-agent-status"]');
       if (chip && chip.textContent === 'Done' && text === '') {
         const over = (seen.doneOverEmpty[label] ??= { from: now, frames: 0 });
         over.frames++;
       }
       if (text !== '' && seen.shown[label] === undefined) seen.shown[label] = now;
       if (text.includes('report of ' + label + ' ends') && seen.complete[label] === undefined) seen.complete[label] = now;
     }
     if (Object.keys(seen.complete).length < labels.length) requestAnimationFrame(frame);
   })();`, [labels]);

async function screenshot(session, name) {
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), Buffer.from(await session.screenshot(), 'base64'));
}

describe('swarm cards across a stop and a restart', () => {
  let app;
  let missing = null;
  let home;

  before(async () => {
    ({ app, missing } = await startWithFileSecrets(binary, root, { settings: { 'mcp.port': await freePort() } }));
    if (missing) return;
    home = app.home;
    const s = app.session;
    await frameShown(s, 'the frame');
    await openSwarmOver(s, { folder: project, stored: seed(project), rect: { width: 1600, height: 1000 } });
    await launchFromWizard(s, { mission: 'Print and wait', total: ROSTER.length, name: 'Twelve' });
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log());
    if (app) await stopApp(app);
  });

  it('after Stop, every agent the Stop ended shows the same exit line', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    for (const label of LABELS) {
      await waitFor(async () => ((await cardRows(s, label)) ?? []).some((r) => r.includes(`work of ${label}`)),
        { what: `the output of ${label}`, timeout: 60000 }).catch(async (e) => {
        await screenshot(s, 'swarm-restart-before-stop.png');
        throw new Error(`${e.message}: ${JSON.stringify(await cardRows(s, label))}`);
      });
    }
    for (const label of OWN_END) {
      await waitFor(async () => exitLines(await cardRows(s, label)).length > 0, { what: `the end of ${label}` });
    }
    await click(s, "//button[@aria-label='Stop swarm execution']");
    await waitFor(() => s.execute(`return document.body.textContent.includes(arguments[0])`, [RECOVER_TEXT]),
      { what: 'the stopped swarm' });
    const shown = {};
    await waitFor(async () => {
      for (const label of STOPPED) shown[label] = exitLines(await cardRows(s, label));
      return STOPPED.every((label) => shown[label].length > 0);
    }, { what: 'an exit line on every stopped card', timeout: 20000 }).catch(async (e) => {
      await screenshot(s, 'swarm-restart-after-stop.png');
      throw new Error(`${e.message}: ${JSON.stringify(shown)}`);
    });
    await screenshot(s, 'swarm-restart-after-stop.png');
    assert.deepEqual(new Set(STOPPED.map((label) => JSON.stringify(shown[label]))).size, 1, JSON.stringify(shown));
    assert.deepEqual(exitLines(await cardRows(s, OWN_END[0])), ['[Process exited with code 0]']);
  });

  it("after a restart, each card says its agent's earlier output is no longer kept, never that it printed nothing", async (t) => {
    if (missing) return t.skip(missing);
    await stopApp(app);
    ({ app, missing } = await startWithFileSecrets(binary, root, { home }));
    const s = app.session;
    await frameShown(s, 'the frame after the restart');
    await s.request('POST', '/window/rect', { width: 1600, height: 1000 });
    await s.execute(`location.hash = '#/quorswarm';`);
    await waitFor(() => s.execute(`return document.body.textContent.includes(arguments[0])`, [RECOVER_TEXT]),
      { what: 'the ended swarm after the restart' });
    const said = {};
    await waitFor(async () => {
      for (const label of LABELS) said[label] = await cardText(s, label);
      return LABELS.every((label) => said[label] === NOT_KEPT);
    }, { what: 'the sentence on every card', timeout: 10000 }).catch(async (e) => {
      await screenshot(s, 'swarm-restart-after-restart.png');
      throw new Error(`${e.message}: ${JSON.stringify(said)}`);
    });
    await screenshot(s, 'swarm-restart-after-restart.png');
    assert.equal(await s.execute(`return document.body.innerText.includes(arguments[0])`, [NO_OUTPUT]), false);
  });

  it("after a reload during a launch, each ended card shows its kept output without waiting for the other cards', and none says Done over an empty terminal", async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    // Every card in view: a terminal out of view draws nothing.
    await s.request('POST', '/window/rect', { width: 1920, height: 1200 });
    writeFileSync(REPORT_FLAG, '');
    await click(s, button('Set up again'));
    await waitFor(() => s.execute(`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Launch swarm' && !b.disabled)`),
      { what: 'the launch step' });
    await click(s, button('Launch swarm'));
    // The page loads again once half the agents have printed their report and ended, while the
    // launch is still starting the others.
    const statuses = () => s.execute(
      `return JSON.parse(localStorage.getItem('quorvelle-swarm')).state.swarm.config.agents.map((a) => [a.label, a.status]);`);
    const ended = await waitFor(async () => {
      const done = (await statuses()).filter(([, status]) => status === 'done').map(([label]) => label);
      return done.length >= LABELS.length / 2 ? done : null;
    }, { what: 'half the agents ended', timeout: 90000, interval: 50 });
    await s.request('POST', '/refresh', {});
    await watchCards(s, ended);
    const seen = await waitFor(async () => {
      const cards = await s.execute('return window.__qvCards');
      return Object.keys(cards.complete).length === ended.length ? cards : null;
    }, { what: 'every ended card showing its report', timeout: 60000 }).catch(async (e) => {
      await screenshot(s, 'swarm-restart-reload-in-launch.png');
      throw new Error(`${e.message}: ${JSON.stringify(await s.execute('return window.__qvCards'))}`);
    });
    if (process.env.QV_E2E_VERBOSE) {
      console.error(JSON.stringify(seen));
      // Where the page's start went: its fonts, and the first frame it drew.
      console.error(JSON.stringify(await s.execute(
        `return { fonts: performance.getEntriesByType('resource').filter((r) => /woff|ttf|otf/.test(r.name))
                   .map((r) => [r.name.split('/').pop(), Math.round(r.startTime), Math.round(r.responseEnd)]),
                  paint: performance.getEntriesByType('paint').map((p) => [p.name, Math.round(p.startTime)]),
                  nav: Math.round(performance.getEntriesByType('navigation')[0]?.domContentLoadedEventEnd ?? -1) };`)));
    }
    assert.deepEqual(seen.doneOverEmpty, {});
    // An ended card shows its kept output at once, whole (a picture of it drawn once its own copy is
    // parsed, not rows filling in as the other cards' copies are parsed), and no card's picture waits
    // for another card's terminal widget to open: every picture shows before the first widget opens.
    for (const label of ended) assert.equal(seen.shown[label], seen.complete[label], JSON.stringify(seen));
    const lastComplete = Math.max(...ended.map((label) => seen.complete[label]));
    const firstOpened = Math.min(...ended.map((label) => seen.opened[label] ?? Infinity));
    assert.ok(lastComplete <= firstOpened, JSON.stringify(seen));
    // Once shown whole, an ended card says so.
    await waitFor(async () => {
      for (const label of ended) {
        const chip = await s.execute(`return document.querySelector(arguments[0] + ' [data-testid="swarm-agent-status"]')?.textContent ?? null`, [card(label)]);
        if (chip !== 'Done') return false;
      }
      return true;
    }, { what: 'Done on every ended card' });
  });
});
