/// <reference types="node" />
// Runs the generated mail scripts with the real `node` in temporary swarm folders.
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { CMD_LAUNCHER, mailScriptFiles, POSIX_LAUNCHER } from "./mailScripts";

interface Run {
  code: number | null;
  out: string;
  err: string;
}

const folders: string[] = [];
afterEach(() => {
  for (const f of folders.splice(0)) rmSync(f, { recursive: true, force: true });
});

/** A swarm folder with the scripts, the roster and the back end's empty subfolders. */
function swarmFolder(labels: string[] = ["Coordinator 1", "Builder 1", "Builder 2"], canMessage = true): string {
  const root = mkdtempSync(join(tmpdir(), "qv-mail-"));
  folders.push(root);
  const dir = join(root, ".quorvelle", "swarms", "swarm-1-abcdef01");
  for (const sub of ["bin", "inbox", "nudges", "status", "knowledge"]) mkdirSync(join(dir, sub), { recursive: true });
  for (const [path, text] of mailScriptFiles(canMessage)) writeFileSync(join(dir, path), text);
  writeFileSync(join(dir, "agents.json"), JSON.stringify(labels.map((label) => ({ label, role: label.split(" ")[0].toLowerCase() })), null, 2));
  return dir;
}

function run(dir: string, script: string, args: string[], agent: string | null): Promise<Run> {
  const env = { ...process.env };
  delete env.SWARM_AGENT_NAME;
  if (agent !== null) env.SWARM_AGENT_NAME = agent;
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [join(dir, "bin", script), ...args], { env, cwd: tmpdir() });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("close", (code) => resolve({ code, out, err }));
  });
}
const mail = (dir: string, args: string[], agent: string | null = "Builder 1") => run(dir, "qv-mail.cjs", args, agent);
const inboxFiles = (dir: string, who: string) => {
  const d = join(dir, "inbox", who);
  return existsSync(d) ? readdirSync(d).sort() : [];
};
const readJson = (file: string) => JSON.parse(readFileSync(file, "utf8"));

const SEND_USAGE = 'Usage: qv-mail send --to <agent|@all|@operator> [--type message|status|escalation|worker_done] --body "message"\n';
const USAGE = "Usage: qv-mail send|check [--inject|--consume]|agents\n";

describe("qv-mail outputs and exit codes", () => {
  it.each<[string, string[], string | null, Partial<Run>, boolean?]>([
    ["send without a target", ["send", "--body", "hi"], "Builder 1", { code: 1, err: SEND_USAGE, out: "" }],
    ["send without a body", ["send", "--to", "Builder 2"], "Builder 1", { code: 1, err: SEND_USAGE }],
    ["send with another type", ["send", "--to", "Builder 2", "--type", "chat", "--body", "x"], "Builder 1", { code: 1, err: "Invalid message type: chat\n" }],
    ["send done", ["send", "--to", "Builder 2", "--body", "x"], "Builder 1", { code: 0, out: "Sent to Builder 2\n", err: "" }],
    ["switch off, to an agent", ["send", "--to", "Coordinator 1", "--body", "x"], "Builder 1", { code: 1, err: "Agent messaging is disabled for this swarm.\n" }, false],
    ["switch off, no target", ["send", "--body", "x"], "Builder 1", { code: 1, err: "Agent messaging is disabled for this swarm.\n" }, false],
    ["switch off, to the operator", ["send", "--to", "@operator", "--body", "x"], "Builder 1", { code: 0, out: "Sent to @operator\n" }, false],
    ["check without a name", ["check"], null, { code: 1, err: "SWARM_AGENT_NAME not set\n" }],
    ["check without an inbox", ["check"], "Scout 9", { code: 0, out: "No inbox found for Scout 9\n" }],
    ["inject without an inbox", ["check", "--inject"], "Scout 9", { code: 0, out: "" }],
    ["no command", [], "Builder 1", { code: 1, err: "qv-mail: unknown command ''\n" + USAGE }],
    ["another command", ["read"], "Builder 1", { code: 1, err: "qv-mail: unknown command 'read'\n" + USAGE }],
  ])("%s", async (_what, args, agent, expected, canMessage = true) => {
    const dir = swarmFolder(undefined, canMessage);
    expect(await mail(dir, args, agent)).toMatchObject(expected);
  });

  it("an empty inbox: plain check says No messages, inject prints the empty frame", async () => {
    const dir = swarmFolder();
    mkdirSync(join(dir, "inbox", "Builder 1"));
    expect(await mail(dir, ["check"])).toEqual({ code: 0, out: "No messages\n", err: "" });
    expect(await mail(dir, ["check", "--inject"])).toEqual({ code: 0, out: "\n--- QuorSwarm Inbox ---\n--- End Inbox ---\n", err: "" });
  });

  it("agents prints agents.json byte for byte, or fails without it", async () => {
    const dir = swarmFolder();
    const bytes = readFileSync(join(dir, "agents.json"), "utf8");
    expect(await mail(dir, ["agents"])).toEqual({ code: 0, out: bytes, err: "" });
    rmSync(join(dir, "agents.json"));
    expect(await mail(dir, ["agents"])).toEqual({ code: 1, out: "", err: "No agents registered\n" });
  });
});

describe("qv-mail delivery", () => {
  it("writes a compact message file and a nudge into the target's folders, spaces kept", async () => {
    const dir = swarmFolder();
    expect((await mail(dir, ["send", "--type", "status", "--to", "Builder 2", "--body", "tests pass"])).code).toBe(0);
    const [name, ...more] = inboxFiles(dir, "Builder 2");
    expect(more).toEqual([]);
    expect(name).toMatch(/^\d{13}-[0-9a-f]{8}\.json$/);
    const text = readFileSync(join(dir, "inbox", "Builder 2", name), "utf8");
    const msg = JSON.parse(text);
    expect(Object.keys(msg)).toEqual(["id", "from", "to", "body", "type", "timestamp"]);
    expect(msg).toMatchObject({ id: name.slice(0, -5), from: "Builder 1", to: "Builder 2", body: "tests pass", type: "status" });
    expect(msg.timestamp).toBe(String(Math.floor(Number(name.split("-")[0]) / 1000)));
    expect(text).toBe(JSON.stringify(msg) + "\n");
    expect(readFileSync(join(dir, "nudges", "Builder 2.txt"), "utf8")).toBe("Message from Builder 1\n");
    expect(readdirSync(join(dir, "nudges"))).toEqual(["Builder 2.txt"]);
  });

  it("@all writes the same file into every roster inbox, the sender's own included, each saying @all", async () => {
    const dir = swarmFolder();
    expect(await mail(dir, ["send", "--to", "@all", "--body", "sync"])).toMatchObject({ code: 0, out: "Sent to @all\n" });
    const names = ["Coordinator 1", "Builder 1", "Builder 2"].map((who) => inboxFiles(dir, who));
    expect(names.every((n) => n.length === 1 && n[0] === names[0][0])).toBe(true);
    for (const who of ["Coordinator 1", "Builder 1", "Builder 2"]) expect(readJson(join(dir, "inbox", who, names[0][0])).to).toBe("@all");
  });

  it("an unset sender is unknown; a label outside the roster still gets its own inbox", async () => {
    const dir = swarmFolder();
    await mail(dir, ["send", "--to", "Ghost 1", "--body", "boo"], null);
    const [name] = inboxFiles(dir, "Ghost 1");
    expect(readJson(join(dir, "inbox", "Ghost 1", name)).from).toBe("unknown");
  });

  it("reads options left to right: a value starting with -- is not taken, later keys win", async () => {
    const dir = swarmFolder();
    await mail(dir, ["send", "stray", "--to", "Builder 2", "--body", "--type", "status", "--to", "Coordinator 1"]);
    const [name] = inboxFiles(dir, "Coordinator 1");
    expect(readJson(join(dir, "inbox", "Coordinator 1", name))).toMatchObject({ body: "true", type: "status", to: "Coordinator 1" });
    expect(inboxFiles(dir, "Builder 2")).toEqual([]);
  });

  it.each([
    ["../../../../escape", "target"], ["a/b", "target"], ["a\\b", "target"], ["bad\u0007name", "target"],
  ])("refuses the target %j and writes nothing outside the swarm folder", async (target) => {
    const dir = swarmFolder();
    const run = await mail(dir, ["send", "--to", target, "--body", "x"]);
    expect(run.code).toBe(1);
    expect(run.err).toMatch(/^Invalid target name: /);
    expect(readdirSync(join(dir, "inbox"))).toEqual([]);
    expect(readdirSync(join(dir, "nudges"))).toEqual([]);
    expect(existsSync(join(dir, "..", "..", "..", "..", "escape"))).toBe(false);
  });

  it("refuses a sender or caller name that could leave the inbox folder", async () => {
    const dir = swarmFolder();
    const victim = join(dir, "victim");
    mkdirSync(victim);
    writeFileSync(join(victim, "keep.json"), "{}");
    expect(await mail(dir, ["send", "--to", "Builder 2", "--body", "x"], "../x")).toMatchObject({ code: 1, err: 'Invalid sender name: "../x"\n' });
    expect(await mail(dir, ["check", "--consume"], "../victim")).toMatchObject({ code: 1, err: 'Invalid agent name: "../victim"\n' });
    expect(readdirSync(victim)).toEqual(["keep.json"]);
  });

  it("plain checks leave mail in place; consuming checks print it once and then No messages", async () => {
    const dir = swarmFolder();
    await mail(dir, ["send", "--to", "Builder 1", "--body", "first"], "Coordinator 1");
    await new Promise((r) => setTimeout(r, 5));
    await mail(dir, ["send", "--to", "Builder 1", "--type", "worker_done", "--body", "second"], "Builder 2");
    const plain = "From: Coordinator 1 | Type: message\nfirst\n\nFrom: Builder 2 | Type: worker_done\nsecond\n\n";
    expect((await mail(dir, ["check"])).out).toBe(plain);
    expect((await mail(dir, ["check"])).out).toBe(plain);
    expect((await mail(dir, ["check", "--consume"])).out).toBe(plain);
    expect((await mail(dir, ["check", "--consume"])).out).toBe("No messages\n");
  });

  it("inject prints a framed block with times and consumes; unreadable files print nothing and go", async () => {
    const dir = swarmFolder();
    await mail(dir, ["send", "--to", "Builder 1", "--body", "hello"], "Coordinator 1");
    const inbox = join(dir, "inbox", "Builder 1");
    writeFileSync(join(inbox, "0000-broken.json"), "{half");
    writeFileSync(join(inbox, "0001-odd.json"), JSON.stringify({ from: 5, body: ["x"], type: null, timestamp: 7 }));
    writeFileSync(join(inbox, "note.txt"), "not mail");
    const [name] = inboxFiles(dir, "Builder 1").filter((n) => /^\d{13}/.test(n));
    const ts = readJson(join(inbox, name)).timestamp;
    const run = await mail(dir, ["check", "--inject"]);
    expect(run.out).toBe(
      `\n--- QuorSwarm Inbox ---\nFrom: unknown | Type: message | Time: \n\n\nFrom: Coordinator 1 | Type: message | Time: ${ts}\nhello\n\n--- End Inbox ---\n`,
    );
    expect(readdirSync(inbox)).toEqual(["note.txt"]);
  });

  it("8 concurrent senders and a consuming checker lose and duplicate nothing", async () => {
    const dir = swarmFolder(["Coordinator 1", ...Array.from({ length: 8 }, (_, i) => `Builder ${i + 1}`)]);
    const PER_SENDER = 5;
    const expected = new Set<string>();
    const senders = Array.from({ length: 8 }, async (_, s) => {
      for (let m = 0; m < PER_SENDER; m++) {
        const body = `b${s + 1}-m${m}`;
        expected.add(body);
        const r = await mail(dir, ["send", "--to", "Coordinator 1", "--body", body], `Builder ${s + 1}`);
        if (r.code !== 0) throw new Error(r.err);
      }
    });
    const seen: string[] = [];
    let sending = true;
    const all = Promise.all(senders).finally(() => (sending = false));
    const collect = async () => {
      const r = await mail(dir, ["check", "--consume"], "Coordinator 1");
      for (const line of r.out.split("\n")) if (/^b\d-m\d$/.test(line)) seen.push(line);
    };
    while (sending) await collect();
    await all;
    await collect();
    expect(seen.length).toBe(8 * PER_SENDER);
    expect(new Set(seen)).toEqual(expected);
    expect(inboxFiles(dir, "Coordinator 1")).toEqual([]);
  });
});

describe("qv-notify and the launchers", () => {
  it("writes the status file, defaults idle with empty title and body", async () => {
    const dir = swarmFolder();
    rmSync(join(dir, "status"), { recursive: true });
    expect(await run(dir, "qv-notify.cjs", [], "Builder 1")).toEqual({ code: 0, out: "", err: "" });
    const rec = readJson(join(dir, "status", "Builder 1.json"));
    expect(Object.keys(rec)).toEqual(["status", "title", "body", "agent", "timestamp"]);
    expect(rec).toMatchObject({ status: "idle", title: "", body: "", agent: "Builder 1" });
    expect(typeof rec.timestamp).toBe("number");
    await run(dir, "qv-notify.cjs", ["building", "Auth", "half way"], null);
    expect(readJson(join(dir, "status", "unknown.json"))).toMatchObject({ status: "building", title: "Auth", body: "half way", agent: "unknown" });
    expect(readdirSync(join(dir, "status")).sort()).toEqual(["Builder 1.json", "unknown.json"]);
  });

  it("reports a failed write and still exits 0, also for a name that would leave the folder", async () => {
    const dir = swarmFolder();
    rmSync(join(dir, "status"), { recursive: true });
    writeFileSync(join(dir, "status"), "a file where the folder should be");
    const blocked = await run(dir, "qv-notify.cjs", ["done"], "Builder 1");
    expect(blocked.code).toBe(0);
    expect(blocked.err).toMatch(/^\[qv-notify\] Failed to write status: .+\n$/);
    const escaping = await run(dir, "qv-notify.cjs", ["done"], "../../x");
    expect(escaping).toMatchObject({ code: 0, err: '[qv-notify] Failed to write status: Invalid agent name: "../../x"\n' });
  });

  it("the launchers have their exact lines", () => {
    expect(POSIX_LAUNCHER).toBe('#!/bin/sh\nSCRIPT_DIR="$(cd "$(dirname "$0")" && pwd)"\nnode "$SCRIPT_DIR/qv-mail.cjs" "$@"\n');
    expect(CMD_LAUNCHER).toBe('@echo off\nnode "%~dp0qv-mail.cjs" %*\n');
    expect(mailScriptFiles(true).map(([p, t]) => [p, t.split("\n")[0]])).toEqual([
      ["bin/qv-mail.cjs", "#!/usr/bin/env node"], ["bin/qv-notify.cjs", "#!/usr/bin/env node"],
      ["bin/qv-mail", "#!/bin/sh"], ["bin/qv-mail.cmd", "@echo off"],
    ]);
  });

  it("the POSIX launcher runs by name from PATH and passes its arguments unchanged", async () => {
    const dir = swarmFolder();
    chmodSync(join(dir, "bin", "qv-mail"), 0o755);
    const env = { ...process.env, PATH: `${join(dir, "bin")}:${process.env.PATH}`, SWARM_AGENT_NAME: "Builder 1" };
    const result = await new Promise<Run>((resolve) => {
      const child = spawn("qv-mail", ["send", "--to", "Builder 2", "--body", "two words; $HOME * \"q\""], { env, cwd: tmpdir() });
      let out = "";
      let err = "";
      child.stdout.on("data", (d) => (out += d));
      child.stderr.on("data", (d) => (err += d));
      child.on("close", (code) => resolve({ code, out, err }));
    });
    expect(result).toEqual({ code: 0, out: "Sent to Builder 2\n", err: "" });
    const [name] = inboxFiles(dir, "Builder 2");
    expect(readJson(join(dir, "inbox", "Builder 2", name)).body).toBe('two words; $HOME * "q"');
  });
});
