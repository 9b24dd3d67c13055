// Terminal throughput in the real window: a real shell `cat`s a large file in
// a workspace terminal, from the Enter key until the emulator has parsed the
// last line, against the emulator's own parse rate of the same text fed to an
// emulator of the same size in the same page as a terminal view is fed
// (64 KiB deliveries written in the page's pieces, held above the page's high
// mark: the view's emulator without the pipeline in front of it). One
// uncounted reference and one uncounted flood run first, so that the page's
// emulator code and the whole road of a flood are warm before either side
// counts (a first flood ran at 10.6-11.1 MiB/s, the later ones at 24-30).
// Then seven rounds (QV_THROUGHPUT_ROUNDS for more), each a flood and a
// reference taken back to back (which goes first alternating); the verdict is
// on the median of the rounds' ratios. While the floods run, the uncounted
// one included, the page's event-loop lag, the time from a key press to the
// page's key handler, and the time the driver waits for a script call are
// sampled. Targets: at least 0.8 of the emulator's own rate, the page's lag
// and every key press under 100 ms.
//
// Needs QV_BINARY, a display and a session bus (scripts/run-benchmarks).
import { startApp, sleep, waitFor } from '../tests/e2e/webdriver.mjs';
import { MARKER, addKeyProbe, line, openBenchTerminal, watchFloodScript, writeFlood } from './terminal_seed.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const MIB = Number(process.env.QV_FLOOD_MIB ?? 16);
const ROUNDS = Math.max(7, Number(process.env.QV_THROUGHPUT_ROUNDS ?? 7));
// The end-to-end rate against the emulator's own, and the page's answer to input.
const MIN_RATIO = 0.8;
const INPUT_MS = 100;
const LINE_SOURCE = line.toString();
const { folder, file, lineCount } = writeFlood(MIB);

const app = await startApp(binary);
const s = app.session;
try {
  await openBenchTerminal(s, folder);
  const textarea = Object.values(await s.request('POST', '/element', { using: 'css selector', value: 'textarea.xterm-helper-textarea' }))[0];
  const type = (text) => s.request('POST', `/element/${textarea}/value`, { text });
  await sleep(1000);

  // The emulator's own rate on the same text (the pty turns each "\n" into "\r\n"), in the reader's 64 KiB deliveries.
  const reference = async () => {
    const r = await s.run(`async () => {
      const line = ${LINE_SOURCE};
      const parts = [];
      for (let i = 0; i < ${lineCount}; i++) parts.push(line(i));
      const text = parts.join('\\r\\n') + '\\r\\n';
      return { ms: await window.__quorvelleTerminalBench.parseMs(text, 65536), chars: text.length };
    }`);
    if (r.error) throw new Error(r.error);
    return r.value;
  };

  // End to end: from the Enter key to the marker line parsed and shown. The
  // command is typed first and its echo left to settle, so the clock and the
  // lag probe see the flood alone. Each flood has its own marker.
  const lastLine = line(lineCount - 1).replace(/\x1b\[[0-9;]*m/g, '');
  const flood = async (round) => {
    const marker = `${MARKER}${round}`;
    const command = `cat ${file}; echo ${marker}`;
    // A shell still starting may drop keys: type the line again until it shows whole.
    for (let attempt = 0; ; attempt++) {
      await type(command);
      const shown = await waitFor(async () => s.execute(
        'return Array.from(document.querySelector(".xterm-rows").children).some((r) => r.textContent.replace(/\\u00a0/g, " ").trimEnd().endsWith(arguments[0]))',
        [command]), { what: 'the typed command', timeout: 5000 }).catch(() => false);
      if (shown) break;
      if (attempt >= 3) {
        const rows = await s.execute('return Array.from(document.querySelector(".xterm-rows").children, (r) => r.textContent)');
        throw new Error(`the shell did not show the typed command; the screen shows ${JSON.stringify(rows.filter((r) => r.trim()))}`);
      }
      await type('\u0015');  // Ctrl+U: drop the partial line
      await sleep(500);
    }
    await sleep(1000);
    await s.execute(`${watchFloodScript(marker)}
      window.__flood.start = performance.now();`);
    await type('\uE007');
    await s.execute('window.__keys = [];');
    let roundTrip = 0;
    for (;;) {
      // A key press into a field of its own, timed from the input event to the page's handler.
      await s.request('POST', `/element/${probe}/value`, { text: 'x' });
      const t0 = Date.now();
      const end = await s.execute('return window.__flood.end');
      roundTrip = Math.max(roundTrip, Date.now() - t0);
      if (end) break;
      await sleep(100);
    }
    const r = await s.execute(`clearInterval(window.__flood.timer); window.__flood.observer.disconnect();
      return { ms: window.__flood.end - window.__flood.start, lag: window.__flood.lag, before: window.__flood.before,
               keys: window.__keys };`);
    // The marker must follow the file's last line, or the flood was not what was measured.
    if (r.before !== lastLine) throw new Error(`the marker followed ${JSON.stringify(r.before)}, not the file's last line`);
    return { ...r, roundTrip };
  };
  const probe = await addKeyProbe(s);
  // The driver's own round trip with the page idle, for comparison.
  let idleTrip = 0;
  for (let i = 0; i < 10; i++) {
    const t0 = Date.now();
    await s.execute('return 1');
    idleTrip = Math.max(idleTrip, Date.now() - t0);
    await sleep(100);
  }
  const bytes = lineCount * (line(0).length + 2);
  // One uncounted reference first: the page's first parse of this much text
  // runs the emulator before the engine has compiled it (a first reference
  // ran at half the later ones' rate, below the floods it should bound). And
  // one uncounted flood: the first flood, after the reference, still ran at
  // less than half the later floods' rate (the pipeline's own first run).
  await reference();
  const warmFlood = await flood(0);
  const rounds = [];
  for (let round = 1; round <= ROUNDS; round++) {
    const referenceFirst = round % 2 === 1;
    const ref = referenceFirst ? await reference() : undefined;
    const f = await flood(round);
    const r = ref ?? await reference();
    rounds.push({ flood: f, rate: bytes / (f.ms / 1000), refRate: r.chars / (r.ms / 1000) });
  }

  const median = (values) => [...values].sort((x, y) => x - y)[Math.floor(values.length / 2)];
  // The page's lag and the key presses count in every flood, the uncounted one's too.
  const floods = [warmFlood, ...rounds.map((r) => r.flood)];
  const ratios = rounds.map((r) => r.rate / r.refRate);
  const ratio = median(ratios);
  const mb = (r) => (r / (1024 * 1024)).toFixed(1);
  const lag = Math.max(...floods.map((f) => f.lag));
  const roundTrip = Math.max(...floods.map((f) => f.roundTrip));
  const keys = floods.flatMap((f) => f.keys).sort((x, y) => x - y);
  const slowestKey = keys.at(-1) ?? Infinity;
  const verdict = (met) => (met ? 'met' : 'NOT met');
  console.log(`terminal throughput, ${MIB} MiB through cat (${lineCount} lines), ${ROUNDS} rounds of a flood and the emulator alone, after an uncounted one of each:`);
  console.log(`  end to end        ${rounds.map((r) => mb(r.rate)).join(', ')} MiB/s (the uncounted first flood ${mb(bytes / (warmFlood.ms / 1000))})`);
  console.log(`  emulator alone    ${rounds.map((r) => mb(r.refRate)).join(', ')} MiB/s`);
  console.log(`  ratio             ${ratios.map((r) => r.toFixed(2)).join(', ')}; median ${ratio.toFixed(2)}, target >= ${MIN_RATIO.toFixed(2)}: ${verdict(ratio >= MIN_RATIO)}`);
  console.log(`  page lag, max     ${lag.toFixed(0)} ms over every flood; target < ${INPUT_MS} ms: ${verdict(lag < INPUT_MS)}`);
  console.log(`  key press         handled within ${slowestKey.toFixed(0)} ms at most, ${(median(keys) ?? NaN).toFixed(0)} ms median (${keys.length} presses); target: every press < ${INPUT_MS} ms: ${verdict(keys.length > 0 && slowestKey < INPUT_MS)}`);
  console.log(`  driver call       answered within ${roundTrip} ms during the floods, ${idleTrip} ms idle`);
} finally {
  // The window holds a plain close back while the shell runs: close it as the close dialog does.
  await s.invoke('window_confirm_close').catch(() => {});
  await waitFor(() => app.exitCode() !== null, { what: 'the program to exit', timeout: 20000 }).catch(() => {});
  await app.stop();
}
