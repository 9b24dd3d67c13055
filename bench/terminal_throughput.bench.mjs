// Terminal throughput in the real window: a real shell `cat`s a large file in
// a workspace terminal, from the Enter key until the emulator has parsed the
// last line, against the emulator's own parse rate of the same text fed to an
// emulator of the same size in the same page as a terminal view is fed
// (64 KiB deliveries written in the page's pieces, held above the page's high
// mark: the view's emulator without the pipeline in front of it; "the
// emulator fed as a view" below, not terminal_peer's emulator written
// straight). Each of its runs starts from a full scrollback, as the view's
// does once it has shown a flood.
//
// Uncounted rounds come first, each a flood and a reference as the counted
// ones, until the reference's rate stops rising: at least WARM_MIN rounds,
// the last WARM_STEADY in a row none more than 5 % above the best before
// them, at most WARM_MAX. (After a single uncounted reference and flood, the
// reference still rose 16 -> 50 MiB/s over the seven counted rounds, and
// the ratio's median slid with it; the page's first flood ran at 10.6-11.1
// MiB/s, the later ones at 24-30.) Their rates and lags are printed. Then
// seven rounds (QV_THROUGHPUT_ROUNDS for more), each a flood and a reference
// taken back to back (which goes first alternating); the verdict is on the
// median of the rounds' ratios, the floods' own rates printed beside it.
// While the floods run, the page's event-loop lag (a 10 ms timer), the time
// from a key press to the page's key handler, and the time the driver waits
// for a script call are sampled. Targets: at least 0.8 of the emulator's own
// rate; the page's lag under 100 ms, judged on the counted floods' median
// worst (each flood's worst and the worst of all printed beside it: one
// stray timer in one flood is not the page's lag); and every key press
// during the counted floods and the page's first flood (the cold one) under
// 100 ms.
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
// The warm-up's uncounted rounds, until the reference's rate stops rising.
const WARM_MIN = 6;
const WARM_STEADY = 3;
const WARM_MAX = 16;
const WARM_RISING = 1.05;
// Lines parsed before each reference run starts its clock: more than the
// view's scrollback and screen hold, so that it recycles its lines as the view does.
const FILL_LINES = 8000;
const LINE_SOURCE = line.toString();
const { folder, file, lineCount } = writeFlood(MIB);

const app = await startApp(binary);
const s = app.session;
try {
  await openBenchTerminal(s, folder);
  const textarea = Object.values(await s.request('POST', '/element', { using: 'css selector', value: 'textarea.xterm-helper-textarea' }))[0];
  const type = (text) => s.request('POST', `/element/${textarea}/value`, { text });
  await sleep(1000);

  // The emulator fed as a view, on the same text (the pty turns each "\n"
  // into "\r\n"), in the reader's 64 KiB deliveries, from a full scrollback.
  // The page builds the text once and keeps it.
  const reference = async () => {
    const r = await s.run(`async () => {
      if (!window.__throughputText) {
        const line = ${LINE_SOURCE};
        const parts = [];
        for (let i = 0; i < ${lineCount}; i++) parts.push(line(i));
        window.__throughputText = parts.join('\\r\\n') + '\\r\\n';
        window.__throughputFill = parts.slice(0, ${FILL_LINES}).join('\\r\\n') + '\\r\\n';
      }
      const text = window.__throughputText;
      return { ms: await window.__quorvelleTerminalBench.parseMs(text, 65536, 'delivered', window.__throughputFill), chars: text.length };
    }`);
    if (r.error) throw new Error(r.error);
    return r.value.chars / (r.value.ms / 1000);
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
  // A round: a flood and a reference back to back, in the order given.
  const round = async (name, referenceFirst) => {
    const ref = referenceFirst ? await reference() : undefined;
    const f = await flood(name);
    const refRate = ref ?? await reference();
    return { flood: f, rate: bytes / (f.ms / 1000), refRate };
  };
  // The warm-up: uncounted rounds until the reference's rate stops rising
  // (the page's first parse of this much text runs before the engine has
  // compiled the emulator, and the later ones still rose for several
  // rounds). Rounds like the counted ones, so that the counted rounds start
  // from the page's state the warm-up ended in; the first flood in them is
  // the page's first (it ran at less than half the later floods' rate).
  const warmUp = [];
  let best = 0;
  let steady = 0;
  while (warmUp.length < WARM_MAX && (warmUp.length < WARM_MIN || steady < WARM_STEADY)) {
    const r = await round(`w${warmUp.length + 1}`, warmUp.length % 2 === 0);
    steady = r.refRate > best * WARM_RISING ? 0 : steady + 1;
    best = Math.max(best, r.refRate);
    warmUp.push(r);
  }
  const rounds = [];
  for (let n = 1; n <= ROUNDS; n++) rounds.push(await round(n, (warmUp.length + n) % 2 === 1));

  const median = (values) => [...values].sort((x, y) => x - y)[Math.floor(values.length / 2)];
  const ratios = rounds.map((r) => r.rate / r.refRate);
  const ratio = median(ratios);
  const mb = (r) => (r / (1024 * 1024)).toFixed(1);
  // The page's lag: each flood's worst, judged on the counted floods' median.
  const lags = rounds.map((r) => r.flood.lag);
  const lag = median(lags);
  const worstLag = Math.max(...lags);
  // The key presses count in the counted floods and in the page's first
  // flood, the cold one, as before the warm-up had rounds of its own.
  const floods = [warmUp[0], ...rounds].map((r) => r.flood);
  const roundTrip = Math.max(...floods.map((f) => f.roundTrip));
  const keys = floods.flatMap((f) => f.keys).sort((x, y) => x - y);
  const slowestKey = keys.at(-1) ?? Infinity;
  const verdict = (met) => (met ? 'met' : 'NOT met');
  const refRates = rounds.map((r) => r.refRate);
  console.log(`terminal throughput, ${MIB} MiB through cat (${lineCount} lines), ${ROUNDS} rounds of a flood and the emulator fed as a view, after ${warmUp.length} uncounted:`);
  console.log(`  ${'warm-up'.padEnd(24)}the emulator fed as a view ${warmUp.map((r) => mb(r.refRate)).join(', ')} MiB/s ` +
    `(${steady >= WARM_STEADY ? 'no longer rising' : 'STILL rising at the cap'}); floods ${warmUp.map((r) => mb(r.rate)).join(', ')} MiB/s, ` +
    `page lag ${warmUp.map((r) => r.flood.lag.toFixed(0)).join(', ')} ms`);
  console.log(`  ${'end to end'.padEnd(24)}${rounds.map((r) => mb(r.rate)).join(', ')} MiB/s; median ${mb(median(rounds.map((r) => r.rate)))}`);
  console.log(`  ${'emulator fed as a view'.padEnd(24)}${refRates.map(mb).join(', ')} MiB/s; median ${mb(median(refRates))}, ` +
    `last round against the first ${(refRates.at(-1) / refRates[0]).toFixed(2)}x (each run from a full scrollback, as the view's)`);
  console.log(`  ${'ratio'.padEnd(24)}${ratios.map((r) => r.toFixed(2)).join(', ')}; median ${ratio.toFixed(2)} ` +
    `(the floods' median ${mb(median(rounds.map((r) => r.rate)))} MiB/s); target >= ${MIN_RATIO.toFixed(2)}: ${verdict(ratio >= MIN_RATIO)}`);
  console.log(`  ${'page lag'.padEnd(24)}each counted flood's worst ${lags.map((l) => l.toFixed(0)).join(', ')} ms; ` +
    `median ${lag.toFixed(0)} ms, the worst of all ${worstLag.toFixed(0)} ms; ` +
    `target: the median flood's worst < ${INPUT_MS} ms: ${verdict(lag < INPUT_MS)}`);
  console.log(`  ${'key press'.padEnd(24)}handled within ${slowestKey.toFixed(0)} ms at most, ${(median(keys) ?? NaN).toFixed(0)} ms median (${keys.length} presses in the counted floods and the page's first); target: every press < ${INPUT_MS} ms: ${verdict(keys.length > 0 && slowestKey < INPUT_MS)}`);
  console.log(`  ${'driver call'.padEnd(24)}answered within ${roundTrip} ms during the floods, ${idleTrip} ms idle`);
} finally {
  // The window holds a plain close back while the shell runs: close it as the close dialog does.
  await s.invoke('window_confirm_close').catch(() => {});
  await waitFor(() => app.exitCode() !== null, { what: 'the program to exit', timeout: 20000 }).catch(() => {});
  await app.stop();
}
