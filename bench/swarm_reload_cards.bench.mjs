// Ended agents' cards after a reload, in the real window: a Full Swarm of 12
// fake agents (a `claude` first on PATH) each prints a coloured report of
// about 64 KB and ends. Once every agent has ended, the page loads again
// (several times): for each card the page times, at every frame it draws,
// when the card shows, when it mounts its terminal, when it opens it, and when
// the card first shows output: an ended agent's card first shows a still picture
// of its kept output (.qv-swarm-picture), which is what the user sees, so it
// counts as output drawn; its terminal widget opens and draws later, in the
// background (the time until every card's widget drew is reported beside). The target: every ended card shows its
// first output within 1 s of the card showing, judged on the median reload's
// slowest card. The reference, measured the same way in the same run, is the
// first load's: from a card showing (at the launch) to its agent's first
// output drawn, which takes in the agent's start; a slow machine shows as a
// ratio of the two.
//
// Needs QV_BINARY, a display and a session bus (scripts/run-benchmarks).
import { chmodSync, mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, sleep, startWithFileSecrets, waitFor } from '../tests/e2e/webdriver.mjs';
import { swarmStorage, twelveAgents } from './swarm_seed.mjs';
import { openSwarmOver } from '../tests/e2e/swarm-page.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const RELOADS = Math.max(1, Number(process.env.QV_BENCH_RELOADS ?? 5));
const TARGET_MS = 1000;

const root = realpathSync(mkdtempSync(join(tmpdir(), 'qv-bench-reload-cards-')));
const project = join(root, 'project');
const fakeBin = join(root, 'bin');
mkdirSync(project);
mkdirSync(fakeBin);
writeFileSync(join(fakeBin, 'claude'), `#!/usr/bin/env node
const name = process.env.SWARM_AGENT_NAME;
let out = '';
for (let i = 0; out.length < 64 * 1024; i++) out += '\\x1b[32m' + name + '\\x1b[0m step ' + i + ': the quick brown fox jumps over the lazy dog\\r\\n';
process.stdout.write(out + 'report of ' + name + ' ends\\r\\n', () => process.exit(0));
`);
chmodSync(join(fakeBin, 'claude'), 0o755);
process.env.PATH = `${fakeBin}:${process.env.PATH}`;

const LABELS = twelveAgents().map((a) => a.label);
const stored = swarmStorage({
  workspaceId: 'workspace-bench-reload-cards', project, swarmId: 'swarm-00000000-0000-4000-8000-00000000cafe', mission: 'Print and end',
});

// Times every card at every frame, in ms since the page loaded. A card already
// there when the watch starts is marked as such (its showing time is then late).
const watchCards = `const labels = arguments[0];
  const seen = { start: Math.round(performance.now()), card: {}, mounted: {}, opened: {}, shown: {}, live: {}, early: [] };
  window.__qvReloadCards = seen;
  for (const label of labels)
    if (document.querySelector('[data-testid="swarm-agent-card"][data-label="' + label + '"]')) seen.early.push(label);
  seen.gaps = [];
  let last = performance.now();
  (function frame() {
    const now = performance.now();
    if (now - last > 50) seen.gaps.push([Math.round(last), Math.round(now - last)]);
    last = now;
    for (const label of labels) {
      const card = document.querySelector('[data-testid="swarm-agent-card"][data-label="' + label + '"]');
      if (!card) continue;
      seen.card[label] ??= now;
      if (card.querySelector('.qv-swarm-terminal')) seen.mounted[label] ??= now;
      if (card.querySelector('.xterm')) seen.opened[label] ??= now;
      const text = (el) => el && el.textContent.replace(/\\u00a0/g, ' ').trim() !== '';
      const rows = card.querySelector('.xterm-rows');
      if (text(rows)) seen.live[label] ??= now;
      // The picture of an ended agent's output, shown until its widget has drawn, is output drawn.
      if (text(rows) || text(card.querySelector('.qv-swarm-picture'))) seen.shown[label] ??= now;
    }
    if (Object.keys(seen.live).length < labels.length && performance.now() - seen.start < 60000) requestAnimationFrame(frame);
  })();`;

const { app, missing } = await startWithFileSecrets(binary, root, { settings: { 'mcp.port': await freePort() } });
const s = app.session;
const f = (n) => (Number.isFinite(n) ? n.toFixed(0) : '-');
const median = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  return v.length === 0 ? NaN : v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const cardsSeen = async (what) => waitFor(async () => {
  const seen = await s.execute('return window.__qvReloadCards');
  return seen && Object.keys(seen.shown).length === LABELS.length ? seen : null;
}, { what, timeout: 120000, interval: 50 });
try {
  if (missing) throw new Error(missing);
  await waitFor(async () => s.execute('return !!document.querySelector("button[aria-label=Notifications]")'), { what: 'the frame' });
  // Every card in view: a terminal out of view draws nothing.
  await openSwarmOver(s, { folder: project, stored, rect: { width: 1920, height: 1200 } });
  const launch = Object.values(await waitFor(() => s.request('POST', '/element', { using: 'xpath', value: "//button[normalize-space(.)='Launch swarm']" }),
    { what: 'the launch step', timeout: 60000 }))[0];
  await s.execute(watchCards, [LABELS]);
  await s.request('POST', `/element/${launch}/click`, {});
  const first = await cardsSeen('every card showing its output at the launch');
  const reference = LABELS.map((l) => first.shown[l] - first.card[l]);
  await waitFor(async () => (await s.execute(
    `return JSON.parse(localStorage.getItem('quorvelle-swarm')).state.swarm.config.agents.map((a) => a.status)`)).every((st) => st === 'done'),
  { what: 'every agent ended', timeout: 120000 });
  await sleep(1000);

  const reloads = [];
  for (let n = 0; n < RELOADS; n++) {
    await s.request('POST', '/refresh', {});
    await s.execute(watchCards, [LABELS]);
    await cardsSeen('every ended card showing its output after the reload');
    // The widgets, opened in the background: until each card's widget has drawn.
    const seen = await waitFor(async () => {
      const st = await s.execute('return window.__qvReloadCards');
      return Object.keys(st.live).length === LABELS.length ? st : null;
    }, { what: "every ended card's widget drawn after the reload", timeout: 60000, interval: 100 });
    if (process.env.QV_BENCH_VERBOSE) {
      console.error(`reload ${n + 1}: frames later than 50 ms [at, gap]: ${JSON.stringify(seen.gaps)}`);
      console.error(`  marks: ${JSON.stringify(await s.execute(
        "return performance.getEntriesByType('mark').map((m) => [m.name, Math.round(m.startTime)])"))}`);
    }
    reloads.push(seen);
    await sleep(1000);
  }

  console.log(`ended swarm cards after a reload, ${LABELS.length} agents that printed ~64 KB each and ended, ${RELOADS} reloads:`);
  console.log('  per card, ms: total = card shown -> first output (picture or widget), as (card shown -> terminal mounted) + (mounted -> first output)');
  const totals = [];
  const slowest = [];
  reloads.forEach((seen, n) => {
    const rows = LABELS.map((l) => ({
      l, total: seen.shown[l] - seen.card[l], mount: seen.mounted[l] - seen.card[l], open: seen.opened[l] - seen.mounted[l], draw: seen.shown[l] - seen.mounted[l],
    }));
    totals.push(...rows.map((r) => r.total));
    slowest.push(Math.max(...rows.map((r) => r.total)));
    const firstCard = Math.min(...LABELS.map((l) => seen.card[l]));
    console.log(`  reload ${n + 1}: first card at ${f(firstCard)} ms after the page loaded (watch from ${seen.start} ms${seen.early.length ? `; ${seen.early.length} cards already there` : ''})`);
    console.log(`    ${rows.map((r) => `${r.l} ${f(r.total)} (${f(r.mount)}+${f(r.draw)})`).join(', ')}`);
    console.log(`    median ${f(median(rows.map((r) => r.total)))} ms, slowest ${f(slowest[n])} ms; mount->output median ${f(median(rows.map((r) => r.draw)))}, mount->widget opened median ${f(median(rows.map((r) => r.open)))}`);
    console.log(`    every widget drawn (in the background) ${f(Math.max(...LABELS.map((l) => seen.live[l] - seen.card[l])))} ms after its card showed, at the latest`);
  });
  const refMedian = median(reference);
  const all = median(totals);
  const verdict = median(slowest);
  console.log(`  reference (first load, card shown at the launch -> agent's first output): median ${f(refMedian)} ms, slowest ${f(Math.max(...reference))} ms`);
  console.log(`  after a reload: median ${f(all)} ms, slowest ${f(Math.max(...totals))} ms; ratio ${(all / Math.max(1, refMedian)).toFixed(2)} median against the reference`);
  console.log(`  target: every ended card shows its first output within ${TARGET_MS} ms of showing, judged on the median reload's slowest card: ` +
    `${verdict < TARGET_MS ? 'met' : 'NOT met'} (${f(verdict)} ms; each reload's slowest ${slowest.map(f).join(', ')})`);
} finally {
  await s.invoke('window_confirm_close').catch(() => {});
  await waitFor(() => app.exitCode() !== null, { what: 'the program to exit', timeout: 30000 }).catch(() => {});
  await app.stop();
  rmSync(root, { recursive: true, force: true });
}
