// An agent card shown again from the kept output, in the real window. The
// fake `claude` of Coordinator 1 prints `x` and then repeats it without end
// (ESC [ 1048576 b, over and over): its card shows a screen of `x`. Shown
// again from the page's copy of its output (Builder 1 maximised and restored)
// and from the back end's (the page loads again), the copies start somewhere
// in the middle of the repeats, and the card shows the same rows of `x`, not
// the rest of a sequence as text, nor nothing.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { stopApp } from './terminal.mjs';
import { click, launchFromWizard, openSwarmOver, swarmSessionState } from './swarm-page.mjs';
import { frameShown, scratchDir, startWithFileSecrets, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const root = realpathSync(scratchDir('qv-e2e-swarm-replay-'));
const project = join(root, 'project');
const fakeBin = join(root, 'bin');
const logs = join(root, 'logs');
for (const dir of [project, fakeBin, logs]) mkdirSync(dir);

// Each agent waits for the test's word, so that it prints into the cards the page shows after the launch.
writeFileSync(join(fakeBin, 'claude'), `#!/usr/bin/env node
const fs = require('fs');
const me = process.env.SWARM_AGENT_NAME;
const note = (line) => fs.appendFileSync(${JSON.stringify(logs)} + '/' + me.replace(/ /g, '_') + '.log', line + '\\n');
note('waiting');
const start = () => {
  if (!fs.existsSync(${JSON.stringify(join(logs, 'go'))})) return setTimeout(start, 20);
  if (me !== 'Coordinator 1') {
    process.stdout.write('builder ready\\r\\n');
    return note('ready');
  }
  // A character, then its repeat without end, as fast as the terminal takes it.
  const repeats = '\\x1b[1048576b'.repeat(6554);
  (async () => {
    process.stdout.write('x');
    for (let written = 0; ; ) {
      if (!process.stdout.write(repeats)) await new Promise((done) => process.stdout.once('drain', done));
      written += repeats.length;
      if (written % (1 << 20) < repeats.length) note('flooded ' + written);
    }
  })();
};
start();
`);
chmodSync(join(fakeBin, 'claude'), 0o755);
process.env.PATH = `${fakeBin}:${process.env.PATH}`;

const ROSTER = [['c1', 'coordinator', 'Coordinator 1'], ['b1', 'builder', 'Builder 1']];
const LABELS = ROSTER.map(([, , label]) => label);

function seed(folder) {
  const swarm = {
    id: 'swarm-00000000-0000-4000-8000-000000000b0b',
    config: {
      name: '', directory: folder, mission: '',
      agents: ROSTER.map(([id, role, label]) => ({ id, role, label, cliType: 'claude', status: 'idle' })),
      skills: [], contextFiles: [],
    },
    status: 'configuring', wizardStep: 'mission', tasks: [], createdAt: 1, startedAt: null, completedAt: null,
  };
  return swarmSessionState({ ws: 'workspace-swarm-replay-e2e', session: 'session-swarm-replay-e2e', folder, swarm });
}

const card = (label) => `[data-testid="swarm-agent-card"][data-label="${label}"]`;
const logOf = (label) => {
  const file = join(logs, `${label.replace(/ /g, '_')}.log`);
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter((l) => l !== '') : [];
};

/** The rows of the card's terminal as text, without trailing blanks; null while it shows none. */
const cardRows = (session, label) => session.execute(
  `const rows = document.querySelector(arguments[0] + ' .xterm-rows');
   return rows ? Array.from(rows.children, (r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()) : null;`,
  [card(label)],
);

/** Waits until the card shows rows of nothing but \`x\` (the last one may be shorter), and the same twice in a row. */
async function screenOfX(session, label, what) {
  let last = null;
  let seen = null;
  await waitFor(async () => {
    const rows = await cardRows(session, label);
    seen = rows;
    const full = rows && rows.length > 2 && rows.slice(0, -1).every((r) => /^x+$/.test(r) && r.length === rows[0].length) &&
      /^x*$/.test(rows.at(-1));
    const steady = full && JSON.stringify(rows) === JSON.stringify(last);
    last = full ? rows : null;
    return steady;
  }, { what, timeout: 60000, interval: 250 }).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(seen?.slice(0, 3))}`);
  });
  return last;
}

describe('an agent card shown again from the kept output', () => {
  let app;
  let missing = null;
  let live = null;

  before(async () => {
    ({ app, missing } = await startWithFileSecrets(binary, root));
    if (missing) return;
    await frameShown(app.session, 'the frame');
    await openSwarmOver(app.session, { folder: project, stored: seed(project), rect: { width: 1400, height: 900 } });
    const s = app.session;
    await launchFromWizard(s, { mission: 'Repeat yourself', total: ROSTER.length, name: 'Replay' });
    await waitFor(() => LABELS.every((label) => logOf(label).includes('waiting')), { what: 'every agent started', timeout: 60000 });
    await waitFor(async () => JSON.parse(await s.execute(`return localStorage.getItem('quorvelle-swarm')`)).state.swarm.status === 'running',
      { what: 'the launch finished', timeout: 60000 });
    // The cards as the page shows them after a reload (no launch banner), before the agents print.
    await s.request('POST', '/refresh', {});
    await waitFor(async () => (await cardRows(s, 'Coordinator 1')) !== null, { what: 'the cards after the reload', timeout: 30000 });
    writeFileSync(join(logs, 'go'), '');
    await waitFor(() => logOf('Builder 1').includes('ready'), { what: 'Builder 1 printing' });
    live = await screenOfX(s, 'Coordinator 1', 'the live screen of x');
    // Past the 256 KiB the page and the back end keep: both copies start in the middle of the repeats.
    await waitFor(() => logOf('Coordinator 1').some((l) => l.startsWith('flooded ') && Number(l.split(' ')[1]) > 1024 * 1024),
      { what: 'more than 1 MiB of repeats', timeout: 60000 });
  });
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log());
    if (app) await stopApp(app);
  });

  it('shows the live screen again after another card was maximised and restored', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    await click(s, "//button[@aria-label='Maximize Builder 1']");
    await waitFor(async () => (await cardRows(s, 'Coordinator 1')) === null, { what: 'the card hidden' });
    await click(s, "//button[@aria-label='Restore Builder 1']");
    assert.deepEqual(await screenOfX(s, 'Coordinator 1', 'the card shown again'), live);
  });

  it('shows the live screen again after the page loads again', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    await s.request('POST', '/refresh', {});
    assert.deepEqual(await screenOfX(s, 'Coordinator 1', 'the card after the reload'), live);
  });
});
