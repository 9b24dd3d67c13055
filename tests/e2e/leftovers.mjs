// What a test file leaves running of the program: its processes carry a mark
// in their environment (set by startApp on the driver, inherited by the
// program, its web processes, its terminals' shells and what those start,
// the PATH lookup's shell and what its start-up files start), and the test
// file's own process is their ancestor until one moves away. After each file
// anything marked with that file's mark, or still below the file's process,
// is reported and ended, and the file fails; `node leftovers.mjs` does the
// same at the end of the layer for every file of its run.
import { readFileSync, readdirSync } from 'node:fs';
import { basename } from 'node:path';
import { after } from 'node:test';

export const MARK = 'QV_E2E_RUN';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The layer's run (scripts/test-layers/e2e sets it) and this file: a file run
// on its own gets a run of its own.
const run = process.env.QV_E2E_LAYER_RUN || `alone-${process.pid}`;
const file = basename(process.argv[1] ?? 'unknown');

/** The value of the mark this file's processes carry. */
export const fileMark = `${run}/${file}/${process.pid}`;

function readText(path) {
  try {
    return readFileSync(path, 'latin1');
  } catch {
    return null;
  }
}

// pid, state, ppid, pgrp and session of a /proc/<pid>/stat text.
function parseStat(text) {
  const close = text.lastIndexOf(')');
  const fields = text.slice(close + 2).split(' ');
  return { state: fields[0], ppid: Number(fields[1]), pgrp: Number(fields[2]), session: Number(fields[3]) };
}

// The mark's value in a process's environment, or null. A process whose
// main thread has ended shows an empty environment: its threads have it.
function markOf(pid) {
  const want = `${MARK}=`;
  const find = (text) => {
    for (const entry of (text ?? '').split('\0')) if (entry.startsWith(want)) return entry.slice(want.length);
    return null;
  };
  const own = readText(`/proc/${pid}/environ`);
  if (own) return find(own);
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return null;
  }
  for (const task of tasks) {
    const found = find(readText(`/proc/${pid}/task/${task}/environ`));
    if (found) return found;
  }
  return null;
}

/**
 * The running processes (zombies aside) that carry a mark `belongs` accepts,
 * or that descend from `root` (a pid, or null for none), this process never.
 * Each: { pid, ppid, state, command, mark }.
 */
export function findLeft(belongs, root = null) {
  const all = new Map();
  let names = [];
  try {
    names = readdirSync('/proc');
  } catch {
    return [];
  }
  for (const name of names) {
    if (!/^\d+$/.test(name)) continue;
    const text = readText(`/proc/${name}/stat`);
    if (!text) continue;
    const stat = parseStat(text);
    if (stat.state === 'Z' || stat.state === 'X') continue;
    all.set(Number(name), stat);
  }
  const left = new Map();
  for (const [pid, stat] of all) {
    if (pid === process.pid) continue;
    const mark = markOf(pid);
    if (mark !== null && belongs(mark)) left.set(pid, { pid, ...stat, mark });
  }
  if (root !== null) {
    for (let grew = true; grew;) {
      grew = false;
      for (const [pid, stat] of all) {
        if (left.has(pid) || pid === process.pid) continue;
        if (stat.ppid === root || left.has(stat.ppid)) {
          left.set(pid, { pid, ...stat, mark: markOf(pid) });
          grew = true;
        }
      }
    }
  }
  return [...left.values()].map((p) => ({
    ...p, command: (readText(`/proc/${p.pid}/cmdline`) ?? '').split('\0').filter(Boolean).join(' ') || '(ended)',
  }));
}

function signal(pid, sig) {
  try {
    process.kill(pid, sig);
  } catch {
    // it has ended
  }
}

/**
 * Ends the processes `find` answers: each is stopped first (a stopped
 * process cannot start another), what they started meanwhile is found again,
 * then all are killed. Waits, bounded, until none is left.
 */
export async function endAll(find) {
  const held = new Set();
  for (let round = 0; round < 20; round++) {
    const fresh = find().filter((p) => !held.has(p.pid));
    if (fresh.length === 0) break;
    for (const p of fresh) {
      held.add(p.pid);
      signal(p.pid, 'SIGSTOP');
    }
  }
  for (const pid of held) signal(pid, 'SIGKILL');
  for (let i = 0; i < 100 && find().length > 0; i++) await sleep(100);
  return find();
}

export const describeLeft = (left) => left.map((p) => `  pid ${p.pid} (parent ${p.ppid}, state ${p.state}): ${p.command}`).join('\n');

/**
 * Waits (bounded: what was told to end may take a moment) until nothing this
 * file started is left; reports and ends what is. `grace` is in ms.
 */
export async function checkNothingLeft({ grace = 15000 } = {}) {
  const find = () => findLeft((mark) => mark === fileMark, process.pid);
  const end = Date.now() + grace;
  let left = find();
  while (left.length > 0 && Date.now() < end) {
    await sleep(100);
    left = find();
  }
  if (left.length === 0) return;
  const remaining = await endAll(find);
  throw new Error(`${file} left ${left.length} process(es) of the program running after its tests:\n${describeLeft(left)}` +
    (remaining.length > 0 ? `\nstill running after a kill:\n${describeLeft(remaining)}` : '\n(they were killed)'));
}

// Every file that starts the program (through webdriver.mjs) is checked
// after its last test.
if (process.argv[1] && !process.argv[1].endsWith('/leftovers.mjs')) after(() => checkNothingLeft());

// The layer's end: anything its run marked that is still running.
if (process.argv[1]?.endsWith('/leftovers.mjs')) {
  const layer = process.env.QV_E2E_LAYER_RUN;
  if (!layer) {
    console.error('leftovers.mjs: QV_E2E_LAYER_RUN is not set');
    process.exit(2);
  }
  const find = () => findLeft((mark) => mark.startsWith(`${layer}/`));
  const left = find();
  if (left.length > 0) {
    const remaining = await endAll(find);
    console.error(`the end-to-end run left ${left.length} process(es) of the program running:\n${describeLeft(left)}` +
      (remaining.length > 0 ? `\nstill running after a kill:\n${describeLeft(remaining)}` : '\n(they were killed)'));
    process.exit(1);
  }
}
