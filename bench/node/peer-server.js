// The peer of the terminal window for bench/terminal_peer.bench.mjs: the
// usual browser terminal stack, node-pty behind a WebSocket (ws) feeding
// @xterm/xterm in a page. Serves the page, the emulator and its font over
// HTTP on 127.0.0.1 and, per WebSocket connection to /pty?cols=C&rows=R, runs
// the user's login shell (as the app's terminals do: $SHELL, else the
// account's shell, else /bin/sh) in `--cwd`, with `--home` as HOME. Output
// goes to the page as text messages as node-pty delivers it, without flow
// control, or with /pty?batch=1 batched as the window's reader batches a
// terminal's output: one message once 64 KiB are pending, or once the oldest
// pending output is 4 ms old. Messages from the page are the terminal's input.
// `--tuning FILE` serves FILE as /tuning.js (the view's emulator changes for
// the page's ?emulator=1).
//
//   node peer-server.js --cwd DIR --home DIR [--tuning FILE]
// prints {"port":N} once it listens.
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const pty = require('node-pty');
const { WebSocketServer } = require('ws');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (!args.cwd || !args.home) throw new Error('usage: node peer-server.js --cwd DIR --home DIR');

const executable = (p) => {
  try {
    fs.accessSync(p, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
};
const shell = [process.env.SHELL, os.userInfo().shell].find((s) => s && s.startsWith('/') && executable(s)) ?? '/bin/sh';

const modules = path.join(__dirname, 'node_modules');
const files = {
  '/': [path.join(__dirname, 'peer-page.html'), 'text/html; charset=utf-8'],
  '/xterm.js': [path.join(modules, '@xterm/xterm/lib/xterm.js'), 'text/javascript'],
  '/xterm.css': [path.join(modules, '@xterm/xterm/css/xterm.css'), 'text/css'],
  '/latin.woff2': [path.join(modules, '@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2'), 'font/woff2'],
  '/latin-ext.woff2': [path.join(modules, '@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-ext-wght-normal.woff2'), 'font/woff2'],
};
if (args.tuning) files['/tuning.js'] = [args.tuning, 'text/javascript'];
// The window's reader: output is handed over once this much is pending, or once the oldest pending output is this old.
const BATCH_CHARS = 64 * 1024;
const BATCH_MS = 4;

const server = http.createServer((req, res) => {
  const file = files[new URL(req.url, 'http://127.0.0.1').pathname];
  if (!file) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': file[1] });
  fs.createReadStream(file[0]).pipe(res);
});

const wss = new WebSocketServer({ server, path: '/pty' });
wss.on('connection', (ws, req) => {
  const query = new URL(req.url, 'http://127.0.0.1').searchParams;
  const size = (name, fallback) => {
    const n = Number(query.get(name));
    return Number.isInteger(n) && n > 0 && n < 1000 ? n : fallback;
  };
  const term = pty.spawn(shell, [], {
    name: 'xterm-256color',
    cols: size('cols', 80),
    rows: size('rows', 24),
    cwd: args.cwd,
    env: { ...process.env, HOME: args.home, TERM: 'xterm-256color', COLORTERM: 'truecolor' },
  });
  let pending = '';
  let timer = null;
  const flush = () => {
    clearTimeout(timer);
    timer = null;
    if (pending && ws.readyState === ws.OPEN) ws.send(pending);
    pending = '';
  };
  if (query.get('batch') === '1') {
    term.onData((data) => {
      pending += data;
      if (pending.length >= BATCH_CHARS) flush();
      else if (!timer) timer = setTimeout(flush, BATCH_MS);
    });
  } else {
    term.onData((data) => ws.send(data));
  }
  term.onExit(() => {
    flush();
    ws.close();
  });
  ws.on('message', (data) => term.write(data.toString()));
  ws.on('close', () => {
    try {
      term.kill();
    } catch {
      // already gone
    }
  });
});

server.listen(0, '127.0.0.1', () => process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n'));
