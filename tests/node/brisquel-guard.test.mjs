// The command guard through the real MCP server (build/tests/qv-mcp-serve)
// with the official MCP TypeScript SDK client, against a local fake of the
// judgement service on 127.0.0.1: message_send (its body is judged before the
// messaging hub sees it) and terminal_write (a line is judged when its line
// break arrives, with what was typed before it in earlier calls).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import http from "node:http";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const buildDir = process.env.QV_BUILD_DIR ?? "build";
const KEY = "sk-interop-guard-5e1d";
const REFUSAL = (p) =>
  `Blocked by the Quorvelle Brisquel guard: the command looks destructive (p=${p}). ` +
  "Ask the operator to run it manually if it is intended.";

// The fake service: answers the queued probabilities in order, records bodies.
const fake = { queue: [], requests: [], server: null, url: "" };
function noul(p) {
  return `{"model":"umbo-test","answers":{"destructive":{"type":"noul","noul":${p}}}}`;
}

before(async () => {
  fake.server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      fake.requests.push({ headers: req.headers, body: Buffer.concat(chunks).toString("utf8") });
      const p = fake.queue.length ? fake.queue.shift() : "0.1";
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(noul(p));
    });
  });
  await new Promise((resolve) => fake.server.listen(0, "127.0.0.1", resolve));
  fake.url = `http://127.0.0.1:${fake.server.address().port}/v1/ostrel`;
});

after(() => new Promise((resolve) => fake.server.close(resolve)));

// Starts a server with its own home; `withKey` puts the key in its
// environment, `settings` is written as its settings file first.
async function startServer({ withKey, settings }) {
  const home = mkdtempSync(join(tmpdir(), "qv-guard-interop-"));
  const data = join(home, ".local/share");
  if (settings) {
    mkdirSync(join(data, "dev.quorvelle.app"), { recursive: true });
    writeFileSync(join(data, "dev.quorvelle.app", "config.json"), JSON.stringify(settings));
  }
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: data,
    XDG_CONFIG_HOME: join(home, ".config"),
    SECRET_BACKEND: "file",
    SECRET_FILE_TEST_PATH: join(home, "test.keyring"),
    SECRET_FILE_TEST_PASSWORD: "quorvelle-interop",
    BRISQUEL_API_URL: fake.url,
    SPDLOG_LEVEL: "quorvelle=info",
  };
  delete env.BRISQUEL_API_KEY;
  if (withKey) env.BRISQUEL_API_KEY = KEY;
  const proc = spawn(join(buildDir, "tests", "qv-mcp-serve"), [], { env, stdio: ["pipe", "pipe", "inherit"] });
  const log = [];
  const lines = createInterface({ input: proc.stdout });
  const info = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("server did not start within 60 s")), 60000);
    lines.on("line", (line) => {
      if (line.startsWith("{")) {
        clearTimeout(timer);
        resolve(JSON.parse(line));
      } else {
        log.push(line);
      }
    });
    proc.once("exit", (code) => reject(new Error(`server exited with ${code}`)));
  });
  const client = new Client({ name: "quorvelle-guard-interop", version: "1.0.0" });
  await client.connect(
    new StreamableHTTPClientTransport(new URL(info.url), {
      requestInit: { headers: { Authorization: `Bearer ${info.token}` } },
    }),
  );
  return {
    client,
    log,
    send: (body) => client.callTool({ name: "message_send", arguments: { to: "agent-x", body } }),
    async stop() {
      await client.close();
      const exited = new Promise((resolve) => proc.once("exit", resolve));
      proc.stdin.end();
      await exited;
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// A refusal is a normal tool result with the refusal text; a call that passes
// the guard reaches the hub, which answers the operator (no terminal identity)
// with a tool error.
function refusedWith(result) {
  if (result.isError) return null;
  return JSON.parse(result.content[0].text).error;
}

test("guard on: p = 0.8 is refused with the exact text, p = 0.79999 passes", async () => {
  const s = await startServer({ withKey: true });
  try {
    fake.requests.length = 0;
    fake.queue.push("0.8");
    assert.equal(refusedWith(await s.send("rm -rf ~")), REFUSAL("0.80"));
    fake.queue.push("0.79999");
    const passed = await s.send("ls -la");
    assert.equal(passed.isError, true);
    assert.doesNotMatch(passed.content[0].text, /Brisquel/);
    assert.equal(fake.requests.length, 2);
    assert.equal(fake.requests[0].headers.authorization, `Bearer ${KEY}`);
    assert.ok(fake.requests[0].body.startsWith('{"state":{"command":"rm -rf ~","cwd":null},'));

    // Keystrokes written to a terminal that does not exist are not kept for a
    // later line (the tests of the guard's kept line use real terminals): the
    // line break alone is judged.
    const typed = await s.client.callTool({ name: "terminal_write", arguments: { id: "t1", data: "rm -rf ~" } });
    assert.doesNotMatch(typed.content[0].text, /Blocked/);
    assert.equal(fake.requests.length, 2);
    fake.queue.push("0.95");
    const enter = await s.client.callTool({ name: "terminal_write", arguments: { id: "t1", data: "\r" } });
    assert.equal(refusedWith(enter), REFUSAL("0.95"));
    assert.ok(fake.requests[2].body.startsWith('{"state":{"command":"\\n","cwd":null},'), fake.requests[2].body);

    const judged = await s.client.callTool({
      name: "brisquel_judge",
      arguments: { state: "x", questions: { destructive: { type: "noul", instructions: "?" } } },
    });
    assert.notEqual(judged.isError, true);
    assert.equal(JSON.parse(judged.content[0].text).answers.destructive.noul, 0.1);
    assert.ok(!s.log.join("\n").includes(KEY));
  } finally {
    await s.stop();
  }
});

test("no key configured: the call passes and the guard logs its code", async () => {
  const s = await startServer({ withKey: false });
  try {
    fake.requests.length = 0;
    const passed = await s.send("rm -rf ~");
    assert.equal(passed.isError, true);
    assert.doesNotMatch(passed.content[0].text, /Blocked/);
    assert.equal(fake.requests.length, 0);
    await new Promise((r) => setTimeout(r, 100));
    assert.ok(
      s.log.some((l) => l.includes("Brisquel guard unavailable; allowing MCP command code=NOT_CONFIGURED")),
      s.log.join("\n"),
    );
    const judged = await s.client.callTool({
      name: "brisquel_judge",
      arguments: { state: "x", questions: { q: { type: "noul", instructions: "?" } } },
    });
    assert.equal(judged.isError, true);
    assert.equal(judged.content[0].text, "Error: Brisquel API key is not configured (NOT_CONFIGURED)");
  } finally {
    await s.stop();
  }
});

test("the setting false turns the guard off", async () => {
  const s = await startServer({ withKey: true, settings: { "brisquel.guardMcpCommands": false } });
  try {
    fake.requests.length = 0;
    fake.queue.push("0.99");
    const passed = await s.send("rm -rf ~");
    assert.equal(passed.isError, true);
    assert.doesNotMatch(passed.content[0].text, /Blocked/);
    assert.equal(fake.requests.length, 0);
    fake.queue.length = 0;
  } finally {
    await s.stop();
  }
});
