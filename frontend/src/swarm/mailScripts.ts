// The four scripts written into each swarm's `bin/` folder: the mail
// command the agents call as `qv-mail`, the status writer, and the two
// launchers. The agents' `node` runs the two scripts.

/**
 * Shared by both scripts: a name used as a file or folder name must stay
 * inside its folder. Every file is written under a name that does not end in
 * ".json" and renamed into place, so no reader ever sees half a file.
 */
const COMMON = String.raw`
const fs = require("fs");
const path = require("path");
const crypto = require("crypto");

const SWARM_DIR = path.dirname(__dirname);

function unsafeName(name) {
  return typeof name !== "string" || name === "" || name.includes("..") || name.includes("/") ||
    name.includes("\\") || /[\u0000-\u001f\u007f]/.test(name);
}

function writeReplacing(file, text) {
  const temp = file + ".tmp-" + process.pid + "-" + crypto.randomBytes(4).toString("hex");
  try {
    fs.writeFileSync(temp, text);
    fs.renameSync(temp, file);
  } catch (err) {
    try { fs.unlinkSync(temp); } catch (_) {}
    throw err;
  }
}
`;

/** `bin/qv-mail.cjs`, with the messaging switch fixed at launch. */
export function renderMailScript(agentsCanMessage: boolean): string {
  return String.raw`#!/usr/bin/env node
"use strict";
// Swarm mailbox: qv-mail send | check | agents
const AGENTS_CAN_MESSAGE = ${agentsCanMessage ? "true" : "false"};
${COMMON}
const TYPES = ["message", "status", "escalation", "worker_done"];
const SEND_USAGE = 'Usage: qv-mail send --to <agent|@all|@operator> [--type message|status|escalation|worker_done] --body "message"';
const USAGE = "Usage: qv-mail send|check [--inject|--consume]|agents";

function fail(text) {
  process.stderr.write(text + "\n");
  process.exitCode = 1;
}

function readOptions(args) {
  const out = {};
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (!arg.startsWith("--")) continue;
    const next = args[i + 1];
    if (next !== undefined && next !== "" && !next.startsWith("--")) {
      out[arg.slice(2)] = next;
      i++;
    } else {
      out[arg.slice(2)] = "true";
    }
  }
  return out;
}

function rosterLabels() {
  let roster;
  try {
    roster = JSON.parse(fs.readFileSync(path.join(SWARM_DIR, "agents.json"), "utf8"));
  } catch (_) {
    return [];
  }
  if (!Array.isArray(roster)) return [];
  return roster
    .filter((a) => a && typeof a.label === "string" && a.label !== "" && !unsafeName(a.label))
    .map((a) => a.label);
}

function send(args) {
  const opts = readOptions(args);
  const target = typeof opts.to === "string" ? opts.to : "";
  if (!AGENTS_CAN_MESSAGE && target !== "@operator") return fail("Agent messaging is disabled for this swarm.");
  const body = typeof opts.body === "string" ? opts.body : "";
  const type = typeof opts.type === "string" ? opts.type : "message";
  if (target === "" || body === "") return fail(SEND_USAGE);
  if (!TYPES.includes(type)) return fail("Invalid message type: " + type);
  if (unsafeName(target)) return fail("Invalid target name: " + JSON.stringify(target));
  const envName = process.env.SWARM_AGENT_NAME;
  const from = envName ? envName : "unknown";
  if (unsafeName(from)) return fail("Invalid sender name: " + JSON.stringify(from));

  const now = Date.now();
  const id = now + "-" + crypto.randomBytes(4).toString("hex");
  const message = JSON.stringify({ id, from, to: target, body, type, timestamp: String(Math.floor(now / 1000)) }) + "\n";
  const deliver = (name) => {
    const inbox = path.join(SWARM_DIR, "inbox", name);
    const nudges = path.join(SWARM_DIR, "nudges");
    fs.mkdirSync(inbox, { recursive: true });
    fs.mkdirSync(nudges, { recursive: true });
    writeReplacing(path.join(inbox, id + ".json"), message);
    writeReplacing(path.join(nudges, name + ".txt"), "Message from " + from + "\n");
  };
  if (target === "@all") rosterLabels().forEach(deliver);
  else deliver(target);
  process.stdout.write("Sent to " + target + "\n");
}

function check(args) {
  const inject = args.includes("--inject");
  const consume = inject || args.includes("--consume");
  const caller = process.env.SWARM_AGENT_NAME;
  if (!caller) return fail("SWARM_AGENT_NAME not set");
  if (unsafeName(caller)) return fail("Invalid agent name: " + JSON.stringify(caller));
  const inbox = path.join(SWARM_DIR, "inbox", caller);
  let names;
  try {
    if (!fs.statSync(inbox).isDirectory()) throw new Error("not a folder");
    names = fs.readdirSync(inbox);
  } catch (_) {
    if (!inject) process.stdout.write("No inbox found for " + caller + "\n");
    return;
  }
  const files = names.filter((n) => n.endsWith(".json")).sort();
  const out = [];
  if (inject) out.push("", "--- QuorSwarm Inbox ---");
  if (files.length === 0 && !inject) {
    process.stdout.write("No messages\n");
    return;
  }
  const text = (v, fallback) => (typeof v === "string" ? v : fallback);
  for (const name of files) {
    const file = path.join(inbox, name);
    let msg = null;
    try {
      msg = JSON.parse(fs.readFileSync(file, "utf8"));
      if (!msg || typeof msg !== "object") msg = null;
    } catch (_) {
      msg = null;
    }
    if (msg) {
      const head = "From: " + text(msg.from, "unknown") + " | Type: " + text(msg.type, "message");
      out.push(inject ? head + " | Time: " + text(msg.timestamp, "") : head, text(msg.body, ""), "");
    }
    if (consume) {
      try { fs.unlinkSync(file); } catch (_) {}
    }
  }
  if (inject) out.push("--- End Inbox ---");
  if (out.length > 0) process.stdout.write(out.join("\n") + "\n");
}

function agents() {
  let bytes;
  try {
    bytes = fs.readFileSync(path.join(SWARM_DIR, "agents.json"));
  } catch (_) {
    return fail("No agents registered");
  }
  process.stdout.write(bytes);
}

const [command, ...rest] = process.argv.slice(2);
if (command === "send") send(rest);
else if (command === "check") check(rest);
else if (command === "agents") agents();
else fail("qv-mail: unknown command '" + (command === undefined ? "" : command) + "'\n" + USAGE);
`;
}

/** `bin/qv-notify.cjs`: writes the caller's latest status. */
export function renderNotifyScript(): string {
  return String.raw`#!/usr/bin/env node
"use strict";
// Swarm status writer: qv-notify [status [title [body]]]
${COMMON}
const [status = "idle", title = "", body = ""] = process.argv.slice(2);
const agent = process.env.SWARM_AGENT_NAME ? process.env.SWARM_AGENT_NAME : "unknown";
const folder = path.join(SWARM_DIR, "status");
try { fs.mkdirSync(folder, { recursive: true }); } catch (_) {}
try {
  if (unsafeName(agent)) throw new Error("Invalid agent name: " + JSON.stringify(agent));
  const record = JSON.stringify({ status, title, body, agent, timestamp: Date.now() }) + "\n";
  writeReplacing(path.join(folder, agent + ".json"), record);
} catch (err) {
  process.stderr.write("[qv-notify] Failed to write status: " + (err && err.message ? err.message : String(err)) + "\n");
}
`;
}

/** `bin/qv-mail`, the launcher for POSIX shells. */
export const POSIX_LAUNCHER = '#!/bin/sh\nSCRIPT_DIR="$(cd "$(dirname "$0")" && pwd)"\nnode "$SCRIPT_DIR/qv-mail.cjs" "$@"\n';

/** `bin/qv-mail.cmd`, the launcher for the Windows command interpreter. */
export const CMD_LAUNCHER = '@echo off\nnode "%~dp0qv-mail.cjs" %*\n';

/** The four scripts in write order, as paths under the swarm folder. */
export function mailScriptFiles(agentsCanMessage: boolean): Array<[path: string, text: string]> {
  return [
    ["bin/qv-mail.cjs", renderMailScript(agentsCanMessage)],
    ["bin/qv-notify.cjs", renderNotifyScript()],
    ["bin/qv-mail", POSIX_LAUNCHER],
    ["bin/qv-mail.cmd", CMD_LAUNCHER],
  ];
}
