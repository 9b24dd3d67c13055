// Reference reader for bench_terminal_flood: node-pty runs `cat <file>` and
// counts the decoded output. Prints one JSON line with bytes, seconds and the
// CPU time of this process.
'use strict';
const pty = require('node-pty');

const [file, expectedText] = process.argv.slice(2);
const expected = Number(expectedText);
const start = process.hrtime.bigint();
const cpuStart = process.cpuUsage();
let bytes = 0;
let exited = false;
let done = false;

function finish() {
  if (done) return;
  done = true;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const cpu = process.cpuUsage(cpuStart);
  process.stdout.write(JSON.stringify({ bytes, seconds, userUs: cpu.user, sysUs: cpu.system,
                                        maxRssKb: process.resourceUsage().maxRSS }) + '\n');
  process.exit(0);
}

const term = pty.spawn('cat', [file], { name: 'xterm-256color', cols: 80, rows: 24, cwd: '/', env: process.env });
term.onData((d) => {
  bytes += Buffer.byteLength(d, 'utf8');
  if (bytes >= expected && exited) finish();
});
term.onExit(() => {
  exited = true;
  if (bytes >= expected) finish();
  // Output that never comes: report what arrived.
  setTimeout(finish, 2000);
});
