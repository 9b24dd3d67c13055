// Terminal throughput in the real window: a real shell `cat`s a large file in
// a workspace terminal, from the Enter key until the emulator has parsed the
// last line (three floods), against the emulator's own parse rate of the same
// text written straight into an emulator of the same size in the same page
// (best of three). While the floods run, the page's event-loop lag, the time
// from a key press to the page's key handler, and the time the driver waits
// for a script call are sampled. Target: at least 0.8 of the emulator's own
// rate, with the page answering input within 100 ms.
//
// Needs QV_BINARY, a display and a session bus (scripts/run-benchmarks).
import { startApp, sleep, waitFor } from '../tests/e2e/webdriver.mjs';
import { MARKER, addKeyProbe, line, openBenchTerminal, watchFloodScript, writeFlood } from './terminal_seed.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');
const MIB = Number(process.env.QV_FLOOD_MIB ?? 16);
const LINE_SOURCE = line.toString();
const { folder, file, lineCount } = writeFlood(MIB);

const app = await startApp(binary);
const s = app.session;
try {
  await openBenchTerminal(s, folder);
  const textarea = Object.values(await s.request('POST', '/element', { using: 'css selector', value: 'textarea.xterm-helper-textarea' }))[0];
  const type = (text) => s.request('POST', `/element/${textarea}/value`, { text });
  await sleep(1000);

  // The emulator's own rate on the same text (the pty turns each "\n" into "\r\n").
  const reference = [];
  for (let round = 0; round < 3; round++) {
    const r = await s.run(`async () => {
      const line = ${LINE_SOURCE};
      const parts = [];
      for (let i = 0; i < ${lineCount}; i++) parts.push(line(i));
      const text = parts.join('\\r\\n') + '\\r\\n';
      return { ms: await window.__quorvelleTerminalBench.parseMs(text, 65536), chars: text.length };
    }`);
    if (r.error) throw new Error(r.error);
    reference.push(r.value);
  }
  const bestRef = reference.reduce((a, b) => (a.ms < b.ms ? a : b));

  // End to end: from the Enter key to the marker line parsed and shown. The
  // command is typed first and its echo left to settle, so the clock and the
  // lag probe see the flood alone. Three floods, each with its own marker.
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
  const floods = [];
  for (let round = 1; round <= 3; round++) floods.push(await flood(round));

  const bytes = lineCount * (line(0).length + 2);
  const rates = floods.map((f) => bytes / (f.ms / 1000)).sort((x, y) => x - y);
  const refRate = bestRef.chars / (bestRef.ms / 1000);
  const mb = (r) => (r / (1024 * 1024)).toFixed(1);
  const lag = Math.max(...floods.map((f) => f.lag));
  const roundTrip = Math.max(...floods.map((f) => f.roundTrip));
  console.log(`terminal throughput, ${MIB} MiB through cat (${lineCount} lines), three floods:`);
  console.log(`  end to end        ${mb(rates[2])} MiB/s best, ${mb(rates[1])} MiB/s median`);
  console.log(`  emulator alone    ${mb(refRate)} MiB/s (${bestRef.ms.toFixed(0)} ms, best of 3)`);
  console.log(`  ratio             ${(rates[2] / refRate).toFixed(2)} best, ${(rates[1] / refRate).toFixed(2)} median (target >= 0.80)`);
  const keys = floods.flatMap((f) => f.keys).sort((x, y) => x - y);
  console.log(`  page lag, max     ${lag.toFixed(0)} ms (target < 100 ms)`);
  console.log(`  key press         handled within ${keys[keys.length - 1].toFixed(0)} ms at most, ${keys[Math.floor(keys.length / 2)].toFixed(0)} ms median (${keys.length} presses; target < 100 ms)`);
  console.log(`  driver call       answered within ${roundTrip} ms during the floods, ${idleTrip} ms idle`);
} finally {
  // The window holds a plain close back while the shell runs: close it as the close dialog does.
  await s.invoke('window_confirm_close').catch(() => {});
  await waitFor(() => app.exitCode() !== null, { what: 'the program to exit', timeout: 20000 }).catch(() => {});
  await app.stop();
}
