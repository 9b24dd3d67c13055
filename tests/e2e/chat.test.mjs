// The chat page in the real window with a fake `claude` on PATH: a question
// in plan mode and its answer, a slow request stopped (its CLI ends), and
// both conversations still listed after a restart.
import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { stopApp } from './terminal.mjs';
import { frameShown, scratchDir, startApp, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const root = realpathSync(scratchDir('qv-e2e-chat-'));
const bin = join(root, 'bin');
const marks = join(root, 'marks');
const project = join(root, 'project');
for (const d of [bin, marks, project]) mkdirSync(d);
// The fake CLI: records its arguments, answers at once, or hangs on "slow".
writeFileSync(join(bin, 'claude'), `#!/bin/sh
printf '%s\\n' "$@" > "${marks}/argv"
prompt=$(cat)
case "$prompt" in
  *slow*) echo $$ > "${marks}/slow.pid"; exec sleep 600 ;;
esac
printf '{"result":"The folder holds a fake project."}'
`);
chmodSync(join(bin, 'claude'), 0o755);

const env = { PATH: `${bin}:${process.env.PATH}`, QV_E2E_PICKED_FOLDER: project };

async function element(session, xpath, what) {
  return waitFor(async () => {
    const found = await session.request('POST', '/elements', { using: 'xpath', value: xpath });
    return found.length > 0 ? Object.values(found[0])[0] : null;
  }, { what });
}
const click = async (session, xpath, what) =>
  session.request('POST', `/element/${await element(session, xpath, what)}/click`, {});
const pageText = (session) => session.execute('return document.body.innerText');
const alive = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^[ZX]$/.test(stat.slice(stat.lastIndexOf(')') + 2)[0]);
  } catch {
    return false;
  }
};

async function openChat(app) {
  await frameShown(app.session, 'the signed-in application frame');
  await app.session.execute("location.hash = '#/chat'");
  await element(app.session, "//textarea[@aria-label='Message']", 'the composer');
}

async function ask(app, text) {
  await click(app.session, "//button[contains(., 'Open a folder')]", 'the folder button');
  await element(app.session, `//button[contains(., '${basename(project)}')]`, 'the chosen folder');
  const box = await element(app.session, "//textarea[@aria-label='Message']", 'the composer');
  await app.session.request('POST', `/element/${box}/value`, { text });
  await click(app.session, "//button[@aria-label='Send message']", 'the Send button');
}

describe('chat with a fake claude', () => {
  let app;
  after(async () => {
    if (process.env.QV_E2E_VERBOSE) console.error(app?.log(), 'exit code', app?.exitCode());
    if (app) await stopApp(app);
  });

  it('answers in plan mode, stops a slow request, and keeps both after a restart', async () => {
    app = await startApp(binary, { env });
    await openChat(app);

    await ask(app, 'What is in this folder?');
    await waitFor(async () => (await pageText(app.session)).includes('The folder holds a fake project.'), {
      what: 'the answer',
    });
    assert.deepEqual(readFileSync(join(marks, 'argv'), 'utf8').trim().split('\n'),
      ['--print', '--output-format', 'json', '--permission-mode', 'plan']);

    await click(app.session, "//button[@aria-label='New thread']", 'the New thread button');
    await ask(app, 'A slow question');
    await waitFor(() => existsSync(join(marks, 'slow.pid')), { what: 'the slow CLI' });
    const pid = Number(readFileSync(join(marks, 'slow.pid'), 'utf8'));
    await click(app.session, "//button[normalize-space(.)='Stop']", 'the Stop button');
    await waitFor(async () => (await pageText(app.session)).includes('Response stopped.'), { what: 'the stop notice' });
    await waitFor(() => !alive(pid), { what: 'the slow CLI to end' });

    const home = app.home;
    await stopApp(app);
    app = await startApp(binary, { home, env });
    await openChat(app);
    await waitFor(async () => {
      const text = await pageText(app.session);
      return text.includes('What is in this folder?') && text.includes('A slow question');
    }, { what: 'both conversations after the restart' });
  });
});
