// An agent CLI found only on the PATH the user's ~/.bashrc sets (as a version
// manager such as nvm does), with the program started on a PATH without it,
// as a desktop launcher starts it: the Agents check finds it with its
// version, the wizard lists it as installed, and a swarm of three of it
// starts. A CLI that is nowhere still shows as not installed. A screenshot
// of the roster goes to <build>/e2e-artifacts. A ~/.bashrc that starts an
// ssh-agent and jobs outside the shell's session and then hangs: the Agents
// tab says the shell did not answer, and nothing it started is left running.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { button, click, element, showStoredSwarm, swarmSessionState, type } from './swarm-page.mjs';
import { stopApp } from './terminal.mjs';
import { frameShown, freePort, scratchDir, startWithFileSecrets, waitFor } from './webdriver.mjs';

const binary = process.env.QV_BINARY;
if (!binary) throw new Error('QV_BINARY names the program under test');

const artifacts = join(dirname(binary), 'e2e-artifacts');
const root = realpathSync(scratchDir('qv-e2e-cli-path-'));
const project = join(root, 'project');
const home = join(root, 'home');
const rcbin = join(home, 'rcbin');
for (const dir of [project, home, rcbin]) mkdirSync(dir);
// The agents wait for this file, so the test sees them running.
const release = join(project, 'release-agents');

writeFileSync(join(home, '.bashrc'), `echo 'Welcome to this machine'
export PATH="$HOME/rcbin:$PATH"
`);
writeFileSync(join(rcbin, 'gemini'), `#!/bin/sh
if [ "$1" = "--version" ]; then echo '0.9.1'; exit 0; fi
echo "RCBIN-GEMINI $SWARM_AGENT_NAME"
while [ ! -e ${JSON.stringify(release)} ]; do sleep 0.2; done
`);
chmodSync(join(rcbin, 'gemini'), 0o755);
// The program's own PATH: the system's folders only.
process.env.PATH = '/usr/local/bin:/usr/bin:/bin';
process.env.SHELL = '/bin/bash';

const LABELS = ['Coordinator 1', 'Builder 1', 'Builder 2'];

function seed(folder) {
  const swarm = {
    id: 'swarm-00000000-0000-4000-8000-000000000082',
    config: {
      name: '', directory: folder, mission: '',
      agents: [['c1', 'coordinator'], ['b1', 'builder'], ['b2', 'builder']].map(([id, role], i) => (
        { id, role, label: LABELS[i], cliType: 'gemini', status: 'idle' })),
      skills: [], contextFiles: [],
    },
    status: 'configuring', wizardStep: 'mission', tasks: [], createdAt: 1, startedAt: null, completedAt: null,
  };
  return swarmSessionState({ ws: 'workspace-cli-path-e2e', session: 'session-cli-path-e2e', folder, swarm });
}

const cardText = async (session, label) => (await session.execute(
  `const card = document.querySelector('[data-testid="swarm-agent-card"][data-label="' + arguments[0] + '"]');
   const rows = card && card.querySelector('.xterm-rows');
   return rows ? Array.from(rows.children, (r) => r.textContent.replace(/\\u00a0/g, ' ')).join('\\n') : '';`,
  [label],
)).replace(/\s+/g, '');
/** The options of the roster's "CLI for all agents" select, as shown. */
const cliChoices = (session) => session.execute(
  `const label = Array.from(document.querySelectorAll('.qv-field__label')).find((l) => l.textContent === 'CLI for all agents');
   const select = label && label.parentElement.querySelector('select');
   return select ? Array.from(select.options, (o) => o.textContent) : [];`,
);

describe('a CLI on the PATH the user\'s shell sets', () => {
  let app;
  let missing = null;

  before(async () => {
    ({ app, missing } = await startWithFileSecrets(binary, root,
      { home, env: { QV_E2E_PICKED_FOLDER: project }, settings: { 'mcp.port': await freePort() } }));
    if (missing) return;
    await frameShown(app.session, 'the frame');
    await app.session.invoke('dialog_register_directory', { dirPath: project });
  });
  after(async () => {
    writeFileSync(release, '');
    if (app) await stopApp(app);
  });

  it('is installed for the Agents check and the wizard, and a swarm of three of it starts', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    const statuses = (await s.invoke('agent_cli_status_all')).value;
    const byKey = Object.fromEntries(statuses.map((st) => [st.key, st]));
    assert.equal(byKey.gemini.installed, true, JSON.stringify(byKey.gemini));
    assert.equal(byKey.gemini.version, '0.9.1');
    assert.equal(byKey.codex.installed, false);

    await showStoredSwarm(s, seed(project));
    await waitFor(() => s.execute(`return !!document.querySelector('textarea.qv-swarm-mission')`), { what: 'the mission step' });
    await type(s, "//textarea[contains(@class,'qv-swarm-mission')]", 'Say hello');
    await waitFor(() => s.execute(`return document.body.textContent.includes('Directory exists')`), { what: 'the folder hint' });
    await click(s, button('Next'));
    // The roster's check has answered once the CLI that is nowhere shows as such.
    const choices = await waitFor(async () => {
      const shown = await cliChoices(s);
      return shown.includes('All Codex CLI (not installed)') && shown;
    }, { what: 'the CLI check in the roster', timeout: 60000 });
    assert.ok(choices.includes('All Gemini CLI'), JSON.stringify(choices));
    assert.equal(await s.execute(`return !!document.querySelector('[data-testid="swarm-cli-missing"]')`), false);
    const png = await s.screenshot();
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'cli-path-roster.png'), Buffer.from(png, 'base64'));

    await click(s, button('Next'));
    await type(s, "//input[@placeholder='e.g. Quorvelle v2.0 feature sprint']", 'Shell PATH swarm');
    await s.request('POST', `/element/${await element(s, button('Launch swarm'))}/click`, {});
    for (const label of LABELS) {
      await waitFor(async () => (await cardText(s, label)).includes(`RCBIN-GEMINI${label.replace(/\s+/g, '')}`),
        { what: `${label} running the CLI`, timeout: 60000 });
    }
    const text = await s.execute('return document.body.textContent');
    assert.ok(!text.includes('failed'), text);
    assert.ok(!text.includes('is not installed'), text);
    assert.ok(!existsSync(release));
  });
});

/** The live processes (zombies aside) whose arguments are exactly `argv`. */
function running(argv) {
  const want = argv.join('\0');
  const out = [];
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0$/, '') === want) out.push(pid);
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

describe('a shell whose ~/.bashrc starts daemons and hangs', () => {
  const hungRoot = realpathSync(scratchDir('qv-e2e-cli-path-hung-'));
  const hungHome = join(hungRoot, 'home');
  mkdirSync(hungHome);
  const sock = join(hungHome, 'agent.sock');
  writeFileSync(join(hungHome, '.bashrc'), `eval "$(ssh-agent -s -a "$HOME/agent.sock")" >/dev/null
( setsid sleep 683 & )
nohup sleep 691 >/dev/null 2>&1 &
sleep 697
`);
  let app;
  let missing = null;

  before(async () => {
    ({ app, missing } = await startWithFileSecrets(binary, hungRoot, { home: hungHome, settings: { 'mcp.port': await freePort() } }));
  });
  after(async () => {
    if (app) await stopApp(app);
  });

  it('the Agents tab says the shell did not answer, and nothing the rc started is left running', async (t) => {
    if (missing) return t.skip(missing);
    const s = app.session;
    await frameShown(s, 'the frame');
    await s.execute(`location.hash = '#/settings/agents'`);
    const note = await waitFor(() => s.execute(
      `const n = document.querySelector('[data-testid="cli-shell-did-not-answer"]'); return n && n.textContent;`,
    ), { what: 'the note that the shell did not answer', timeout: 60000 });
    assert.ok(note.includes('Your shell did not answer in time, so its PATH could not be read.'), note);
    const codexBadge = await s.execute(`return document.querySelector('[data-cli="codex"] .qv-pill').textContent`);
    assert.equal(codexBadge, 'Not found');
    for (const argv of [['ssh-agent', '-s', '-a', sock], ['sleep', '683'], ['sleep', '691'], ['sleep', '697']]) {
      await waitFor(() => running(argv).length === 0, { what: `no ${argv.join(' ')} left running`, timeout: 30000 });
    }
  });
});
