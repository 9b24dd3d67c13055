// Running agents' cards after a maximised card is restored, in the real
// window: a swarm of 16 fake agents (a `claude` first on PATH) that each
// print a coloured report of about 64 KB (QV_BENCH_REPORT_KB) and stay. One card is maximised and
// restored (several times): for each of the other 15 cards the page times, at
// every frame it draws, when the card shows again, when it mounts its
// terminal, when it opens it, and when the card first shows output (its
// widget's rows, or a still picture of its output, .qv-swarm-picture). The
// target: every card shows its output within 1 s of the restore, judged on
// the median round's slowest card. The reference, measured the same way in
// the same run, is the launch's: from a card showing to its agent's first
// output drawn; a slow machine shows as a ratio of the two.
//
// Needs QV_BINARY, a display and a session bus (scripts/run-benchmarks).
import { chmodSync, mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, sleep, startWithFileSecrets, waitFor } from '../tests/e2e/webdriver.mjs';
import { swarmStorage } from './swarm_seed.mjs';
import { openSwarmOver } from '../tests/e2e/swarm-page.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const ROUNDS = Math.max(1, Number(process.env.QV_BENCH_ROUNDS ?? 5));
// The size of each agent's report, in KB (the page keeps 256 Ki characters of each).
const REPORT_KB = Math.max(1, Number(process.env.QV_BENCH_REPORT_KB ?? 64));
const TARGET_MS = 1000;

const root = realpathSync(mkdtempSync(join(tmpdir(), 'qv-bench-restore-cards-')));
const project = join(root, 'project');
const fakeBin = join(root, 'bin');
mkdirSync(project);
mkdirSync(fakeBin);
writeFileSync(join(fakeBin, 'claude'), `#!/usr/bin/env node
const name = process.env.SWARM_AGENT_NAME;
let out = '';
for (let i = 0; out.length < ${REPORT_KB} * 1024; i++) out += '\\x1b[32m' + name + '\\x1b[0m step ' + i + ': the quick brown fox jumps over the lazy dog\\r\\n';
process.stdout.write(out + 'report of ' + name + ' done, waiting\\r\\n');
setInterval(() => {}, 1 << 30);
`);
chmodSync(join(fakeBin, 'claude'), 0o755);
process.env.PATH = `${fakeBin}:${process.env.PATH}`;

const ROLES = [['coordinator', 2], ['builder', 10], ['scout', 2], ['reviewer', 2]];
const AGENTS = ROLES.flatMap(([role, n]) => Array.from({ length: n }, (_, i) => ({
  id: `${role}-${i + 1}`, role, label: `${role[0].toUpperCase()}${role.slice(1)} ${i + 1}`, cliType: 'claude', status: 'idle',
})));
const LABELS = AGENTS.map((a) => a.label);
const MAXIMISED = 'Builder 1';
const OTHERS = LABELS.filter((l) => l !== MAXIMISED);
const stored = swarmStorage({
  workspaceId: 'workspace-bench-restore-cards', project, swarmId: 'swarm-00000000-0000-4000-8000-00000000beef', mission: 'Print and wait',
});
stored['quorvelle-swarm'].state.swarm.config.agents = AGENTS;

// Times every card at every frame, in ms of the page's clock; `clicked` is set by the restore's click.
const watchCards = `const labels = arguments[0];
  const seen = { start: Math.round(performance.now()), clicked: null, card: {}, mounted: {}, opened: {}, shown: {} };
  window.__qvRestoreCards = seen;
  document.addEventListener('click', () => { seen.clicked ??= performance.now(); }, { capture: true, once: true });
  (function frame() {
    const now = performance.now();
    for (const label of labels) {
      const card = document.querySelector('[data-testid="swarm-agent-card"][data-label="' + label + '"]');
      if (!card || seen.clicked === null) continue;
      seen.card[label] ??= now;
      if (card.querySelector('.qv-swarm-terminal')) seen.mounted[label] ??= now;
      if (card.querySelector('.xterm')) seen.opened[label] ??= now;
      const text = (el) => el && el.textContent.replace(/\\u00a0/g, ' ').trim() !== '';
      if (text(card.querySelector('.xterm-rows')) || text(card.querySelector('.qv-swarm-picture'))) seen.shown[label] ??= now;
    }
    const all = (times) => Object.keys(times).length === labels.length;
    if (!(all(seen.shown) && all(seen.opened)) && performance.now() - seen.start < 60000) requestAnimationFrame(frame);
  })();`;

const { app, missing } = await startWithFileSecrets(binary, root, { settings: { 'mcp.port': await freePort() } });
const s = app.session;
const f = (n) => (Number.isFinite(n) ? n.toFixed(0) : '-');
const median = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  return v.length === 0 ? NaN : v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const button = async (label) => Object.values(await waitFor(() => s.request('POST', '/element', { using: 'xpath', value: `//button[@aria-label='${label}']` }),
  { what: label }))[0];
try {
  if (missing) throw new Error(missing);
  await waitFor(async () => s.execute('return !!document.querySelector("button[aria-label=Notifications]")'), { what: 'the frame' });
  // Every card in view: a terminal out of view draws nothing.
  await openSwarmOver(s, { folder: project, stored, rect: { width: 1920, height: 1200 } });
  const launch = Object.values(await waitFor(() => s.request('POST', '/element', { using: 'xpath', value: "//button[normalize-space(.)='Launch swarm']" }),
    { what: 'the launch step', timeout: 60000 }))[0];
  await s.execute(watchCards, [LABELS]);
  await s.request('POST', `/element/${launch}/click`, {});
  const first = await waitFor(async () => {
    const seen = await s.execute('return window.__qvRestoreCards');
    return Object.keys(seen.shown).length === LABELS.length ? seen : null;
  }, { what: 'every card showing its output at the launch', timeout: 120000, interval: 100 });
  const reference = LABELS.map((l) => first.shown[l] - first.card[l]);
  await waitFor(async () => (await s.execute(
    `return Array.from(document.querySelectorAll('[data-testid="swarm-agent-card"] .xterm-rows'), (r) => r.textContent)`))
    .filter((t) => t.includes('done, waiting')).length === LABELS.length, { what: "every agent's report drawn", timeout: 120000 });
  await sleep(1000);

  const rounds = [];
  for (let n = 0; n < ROUNDS; n++) {
    await s.request('POST', `/element/${await button(`Maximize ${MAXIMISED}`)}/click`, {});
    await waitFor(async () => (await s.execute('return document.querySelectorAll("[data-testid=swarm-agent-card]").length')) === 1,
      { what: 'the other cards hidden' });
    await sleep(500);
    const restore = await button(`Restore ${MAXIMISED}`);
    await s.execute(watchCards, [OTHERS]);
    await s.request('POST', `/element/${restore}/click`, {});
    await waitFor(async () => Object.keys((await s.execute('return window.__qvRestoreCards')).shown).length === OTHERS.length,
      { what: 'every card showing its output after the restore', timeout: 60000, interval: 100 });
    // Every widget open again before the next round.
    await waitFor(async () => Object.keys((await s.execute('return window.__qvRestoreCards')).opened).length === OTHERS.length,
      { what: 'every widget open', timeout: 60000 });
    rounds.push(await s.execute('return window.__qvRestoreCards'));
    await sleep(1000);
  }

  console.log(`running swarm cards after a maximised card is restored, ${OTHERS.length} cards of agents that printed ~${REPORT_KB} KB each, ${ROUNDS} rounds:`);
  console.log('  per card, ms from the restore\'s click: first output (picture or widget), as (mounted) + (mounted -> first output); widget opened');
  const slowest = [];
  const totals = [];
  rounds.forEach((seen, n) => {
    const rows = OTHERS.map((l) => ({
      l, total: seen.shown[l] - seen.clicked, mount: seen.mounted[l] - seen.clicked, open: seen.opened[l] - seen.clicked,
    }));
    totals.push(...rows.map((r) => r.total));
    slowest.push(Math.max(...rows.map((r) => r.total)));
    console.log(`  round ${n + 1}: ${rows.map((r) => `${r.l} ${f(r.total)} (${f(r.mount)}+${f(r.total - r.mount)}; ${f(r.open)})`).join(', ')}`);
    console.log(`    median ${f(median(rows.map((r) => r.total)))} ms, slowest ${f(slowest[n])} ms; last widget opened ${f(Math.max(...rows.map((r) => r.open)))} ms`);
  });
  const refMedian = median(reference);
  const verdict = median(slowest);
  console.log(`  reference (the launch: card shown -> agent's first output): median ${f(refMedian)} ms, slowest ${f(Math.max(...reference))} ms`);
  console.log(`  after a restore: median ${f(median(totals))} ms, slowest ${f(Math.max(...totals))} ms; ratio ${(median(totals) / Math.max(1, refMedian)).toFixed(2)} median against the reference`);
  console.log(`  target: every card shows its output within ${TARGET_MS} ms of the restore, judged on the median round's slowest card: ` +
    `${verdict < TARGET_MS ? 'met' : 'NOT met'} (${f(verdict)} ms; each round's slowest ${slowest.map(f).join(', ')})`);
} finally {
  await s.invoke('window_confirm_close').catch(() => {});
  await waitFor(() => app.exitCode() !== null, { what: 'the program to exit', timeout: 30000 }).catch(() => {});
  await app.stop();
  rmSync(root, { recursive: true, force: true });
}
