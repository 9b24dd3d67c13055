// Content search in the real window: keys typed into the code editor while the
// Files panel searches a folder holding one very large log and 400 small
// source files. Each key is timed in the page from the key event's creation
// until the frame after the editor took it. Three rounds: no search running
// (the in-run reference), a search over the folder with a 50 MiB log (over the
// back end's text-read limit: the search goes on without it), and the same
// with a 30 MiB log (under the limit: read and searched in full).
// Target: every key answered within 100 ms while a search runs; the verdict
// is on the slowest key of both searching rounds, at least 200 keys each (the
// median and p95 are printed beside it, and the ratio of medians against the
// round without a search).
//
// Needs QV_BINARY, a display and a session bus (scripts/run-benchmarks).
import { closeSync, mkdirSync, mkdtempSync, openSync, realpathSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, sleep, waitFor } from '../tests/e2e/webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const KEYS = Number(process.env.QV_BENCH_KEYS ?? 200);
const TARGET_MS = 100;

const root = realpathSync(mkdtempSync(join(tmpdir(), 'qv-bench-search-')));
// Folders come first in the walk: the log is searched before the sources.
const logs = join(root, 'a-logs');
const src = join(root, 'src');
mkdirSync(logs);
mkdirSync(src);
const big = join(logs, 'huge.log');
const notes = join(root, 'notes.md');
writeFileSync(notes, '# notes\nthe needle is here\n');
for (let i = 0; i < 400; i++) {
  writeFileSync(join(src, `module${String(i).padStart(3, '0')}.ts`),
    Array.from({ length: 120 }, (_, j) => `export const value${j} = ${i * j}; // the quick brown fox jumps over the lazy dog`).join('\n'));
}
function writeLog(mib) {
  const line = `needle ${'x'.repeat(1024 - 8)}\n`;
  const block = Buffer.from(line.repeat(1024));
  const fd = openSync(big, 'w');
  for (let i = 0; i < mib; i++) writeSync(fd, block);
  closeSync(fd);
}

const app = await startApp(binary);
const s = app.session;
const find = async (css, what) => waitFor(async () => {
  const found = await s.request('POST', '/elements', { using: 'css selector', value: css });
  return found.length > 0 ? Object.values(found[0])[0] : null;
}, { what, timeout: 60000 });
const type = (el, text) => s.request('POST', `/element/${el}/value`, { text });
const status = () => s.execute('return document.querySelector(".qv-file-search__status")?.textContent ?? ""');
const searching = async () => (await status()).startsWith('Searching');

try {
  writeLog(50);
  await waitFor(async () => s.execute('return !!document.querySelector("button[aria-label=Notifications]")'), { what: 'the frame' });
  await s.invoke('dialog_register_directory', { dirPath: root });
  const workspace = { id: 'workspace-bench', name: 'bench', workingDirectory: root, createdAt: 1, lastUsed: 1, slots: [] };
  await s.execute(
    `localStorage.setItem('workspace-command-grid-workspaces', JSON.stringify(arguments[0]));
     location.hash = '#/workspace/workspace-bench';`,
    [{ state: { workspaces: [workspace], activeWorkspaceId: 'workspace-bench' }, version: 0 }],
  );
  await s.request('POST', '/refresh', {});
  await s.request('POST', `/element/${await find('button[aria-label="Files"]', 'the Files button')}/click`, {});
  await s.request('POST', `/element/${await find('[role=treeitem][data-path$="/notes.md"]', 'the notes.md row')}/click`, {});
  await waitFor(async () => s.execute('return (document.querySelector(".cm-content")?.innerText ?? "").includes("needle")'),
    { what: 'notes.md in the editor' });
  const editor = await find('.cm-content', 'the editor');
  const searchTab = Object.values(await s.request('POST', '/element',
    { using: 'xpath', value: "//button[@role='tab' and normalize-space(.)='Search']" }))[0];
  await s.request('POST', `/element/${searchTab}/click`, {});
  const query = await find('input[aria-label="Search in files"]', 'the search field');

  await s.execute(`window.__keys = [];
    document.addEventListener('keydown', (e) => {
      if (!e.target.closest || !e.target.closest('.cm-content')) return;
      const created = e.timeStamp;
      const during = (document.querySelector('.qv-file-search__status')?.textContent ?? '').startsWith('Searching');
      e.target.addEventListener('input', () => requestAnimationFrame(() => window.__keys.push({ ms: performance.now() - created, during })), { once: true });
    }, true);`);

  // Keys into the editor, 50 ms apart; with `search`, a search is (re)started whenever none runs.
  const measure = async (search) => {
    await s.execute('window.__keys = [];');
    const durations = [];
    let started = 0;
    let n = 0;
    const deadline = Date.now() + 600000;
    while (Date.now() < deadline) {
      const keys = await s.execute('return window.__keys');
      if (keys.filter((k) => k.during === search).length >= KEYS) break;
      if (search && !(await searching())) {
        if (started) durations.push(Date.now() - started);
        // A new query each time, so every round is a fresh search.
        await s.execute(`const f = document.querySelector('input[aria-label="Search in files"]');
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, '');
          f.dispatchEvent(new Event('input', { bubbles: true }));`);
        await type(query, n++ % 2 ? 'needle' : 'needl');
        started = Date.now();
        // Past the debounce: the search is under way.
        await sleep(450);
      }
      await type(editor, 'x');
      await sleep(50);
    }
    await sleep(300);
    const keys = (await s.execute('return window.__keys')).filter((k) => k.during === search).map((k) => k.ms).sort((a, b) => a - b);
    if (search) {
      await waitFor(async () => !(await searching()), { what: 'the last search to end', timeout: 120000 });
      durations.push(Date.now() - started);
    }
    return { keys, durations, last: await status() };
  };
  const pct = (keys, p) => keys[Math.min(keys.length - 1, Math.floor(keys.length * p))];
  const f = (n) => (n === undefined ? 'n/a' : n.toFixed(0));
  const row = (label, { keys, durations, last }) => {
    console.log(`  ${label.padEnd(22)} ${f(pct(keys, 0.5))} ms median, ${f(pct(keys, 0.95))} ms p95, ${f(keys[keys.length - 1])} ms max over ${keys.length} keys`);
    if (durations.length) {
      const d = [...durations].sort((a, b) => a - b);
      console.log(`  ${''.padEnd(22)} searches: ${d.length}, ${f(d[Math.floor(d.length / 2)])} ms median (debounce included); last: "${last}"`);
    }
  };

  await sleep(1000);
  const idle = await measure(false);
  const over = await measure(true);
  writeLog(30);
  const under = await measure(true);
  console.log(`content search, keys into the code editor while the search runs (${KEYS} keys each):`);
  console.log('  key shown (event created to the frame after the editor took it):');
  row('no search', idle);
  row('50 MiB log (skipped)', over);
  row('30 MiB log (read)', under);
  console.log(`  ratio                  ${(pct(over.keys, 0.5) / Math.max(1, pct(idle.keys, 0.5))).toFixed(2)} / ${(pct(under.keys, 0.5) / Math.max(1, pct(idle.keys, 0.5))).toFixed(2)} median against no search`);
  // The verdict: the slowest key while either search ran, and enough keys behind it.
  const worst = Math.max(over.keys.at(-1) ?? Infinity, under.keys.at(-1) ?? Infinity);
  const counted = Math.min(over.keys.length, under.keys.length);
  const met = counted >= KEYS && worst < TARGET_MS;
  console.log(`  target: every key while a search runs within ${TARGET_MS} ms, ${KEYS} keys each: ${met ? 'met' : 'NOT met'} (slowest ${f(worst)} ms${counted < KEYS ? `, only ${counted} keys` : ''})`);
} finally {
  await s.invoke('window_confirm_close').catch(() => {});
  await waitFor(() => app.exitCode() !== null, { what: 'the program to exit', timeout: 30000 }).catch(() => {});
  await app.stop();
  rmSync(root, { recursive: true, force: true });
}
