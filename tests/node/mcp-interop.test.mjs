// The official MCP TypeScript SDK client against the real server started by
// build/tests/qv-mcp-serve: connect with the operator token, list the tools,
// keep tasks, and get clean errors for a bad token and a foreign Host.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import http from "node:http";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const buildDir = process.env.QV_BUILD_DIR ?? "build";
let server;
let info;
let home;

before(async () => {
  home = mkdtempSync(join(tmpdir(), "qv-mcp-interop-"));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CONFIG_HOME: join(home, ".config"),
    SECRET_BACKEND: "file",
    SECRET_FILE_TEST_PATH: join(home, "test.keyring"),
    SECRET_FILE_TEST_PASSWORD: "quorvelle-interop",
  };
  server = spawn(join(buildDir, "tests", "qv-mcp-serve"), ["agent-one", "agent-two"], {
    env,
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: server.stdout });
  info = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("server did not start within 60 s")), 60000);
    // Log lines share standard output; the connection line is the JSON one.
    lines.on("line", (line) => {
      if (!line.startsWith("{")) return;
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
    server.once("exit", (code) => reject(new Error(`server exited with ${code}`)));
  });
});

after(async () => {
  if (server) {
    const exited = new Promise((resolve) => server.once("exit", resolve));
    server.stdin.end();
    await exited;
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

// fetch never sends a Host header of the caller's choice; this one does,
// as a browser page of another site or a DNS-rebinding attack would.
function fetchWithHost(host) {
  return (url, init = {}) =>
    new Promise((resolve, reject) => {
      const u = new URL(url);
      const headers = Object.fromEntries(new Headers(init.headers ?? {}).entries());
      headers.host = host;
      const req = http.request(
        { hostname: u.hostname, port: u.port, path: u.pathname + u.search, method: init.method ?? "GET", headers },
        (res) => {
          const chunks = [];
          res.on("data", (c) => chunks.push(c));
          res.on("end", () => {
            const body = Buffer.concat(chunks);
            const out = new Headers();
            for (const [k, v] of Object.entries(res.headers)) out.set(k, Array.isArray(v) ? v.join(", ") : v);
            resolve(new Response(body.length ? body : null, { status: res.statusCode, headers: out }));
          });
        },
      );
      req.on("error", reject);
      if (init.body) req.write(init.body);
      req.end();
    });
}

function connect(token, host) {
  const client = new Client({ name: "quorvelle-interop", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(info.url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
    ...(host ? { fetch: fetchWithHost(host) } : {}),
  });
  return { client, connected: client.connect(transport) };
}

test("operator token: list the 26 tools, create and list tasks", async () => {
  const { client, connected } = connect(info.token);
  await connected;
  try {
    assert.equal(client.getServerVersion().name, "quorvelle-mcp");
    const { tools } = await client.listTools();
    assert.equal(tools.length, 26);
    assert.equal(tools[0].name, "swarm_create");
    assert.equal(tools.at(-1).name, "file_claims");
    assert.deepEqual(tools.find((t) => t.name === "task_create").inputSchema.required, ["title", "description"]);

    const created = await client.callTool({
      name: "task_create",
      arguments: { title: "Write the parser", description: "JSON first", priority: 1 },
    });
    assert.notEqual(created.isError, true);
    const task = JSON.parse(created.content[0].text).task;
    assert.equal(task.status, "open");

    const listed = await client.callTool({ name: "task_list", arguments: {} });
    const tasks = JSON.parse(listed.content[0].text);
    assert.ok(tasks.some((t) => t.id === task.id && t.title === "Write the parser"));

    const swarms = await client.callTool({ name: "swarm_list", arguments: {} });
    assert.notEqual(swarms.isError, true);
    assert.deepEqual(JSON.parse(swarms.content[0].text), []);

    // The operator has no terminal identity to send messages from.
    const anonymous = await client.callTool({ name: "message_send", arguments: { to: "agent-two", body: "hi" } });
    assert.equal(anonymous.isError, true);
    assert.match(anonymous.content[0].text, /needs a terminal identity/);

    await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), /Unknown tool: no_such_tool/);
    await client.ping();
  } finally {
    await client.close();
  }
});

test("one agent messages another, which reads it from its inbox", async () => {
  const one = connect(info.agents["agent-one"]);
  const two = connect(info.agents["agent-two"]);
  await Promise.all([one.connected, two.connected]);
  try {
    const listed = await one.client.callTool({ name: "terminals_list", arguments: {} });
    const peers = JSON.parse(listed.content[0].text);
    assert.deepEqual(
      peers.map((p) => [p.id, p.isSelf]),
      [
        ["agent-one", true],
        ["agent-two", false],
      ],
    );

    const sent = await one.client.callTool({
      name: "message_send",
      arguments: { to: "AGENT-TWO", body: "The parser is ready for review." },
    });
    assert.notEqual(sent.isError, true);
    const receipt = JSON.parse(sent.content[0].text);
    assert.equal(receipt.delivered, false);
    assert.equal(receipt.reason, "inbox_only");

    const inbox = await two.client.callTool({ name: "message_inbox", arguments: {} });
    assert.notEqual(inbox.isError, true);
    const { messages } = JSON.parse(inbox.content[0].text);
    assert.equal(messages.length, 1);
    assert.equal(messages[0].id, receipt.messageId);
    assert.equal(messages[0].from, "agent-one");
    assert.equal(messages[0].to, "agent-two");
    assert.equal(messages[0].body, "The parser is ready for review.");

    // Consumed: the inbox is empty now, and the sender's own inbox never had it.
    const again = await two.client.callTool({ name: "message_inbox", arguments: {} });
    assert.deepEqual(JSON.parse(again.content[0].text).messages, []);
    const own = await one.client.callTool({ name: "message_inbox", arguments: { consume: false } });
    assert.deepEqual(JSON.parse(own.content[0].text).messages, []);
  } finally {
    await Promise.all([one.client.close(), two.client.close()]);
  }
});

test("a wrong token is refused with 401", async () => {
  for (const token of ["qv_mcp_wrong", `qv_term_${"0".repeat(64)}`, `${info.agents["agent-two"]}0`]) {
    const { client, connected } = connect(token);
    await assert.rejects(connected, (err) => /401|Unauthorized|Invalid or missing token/i.test(String(err?.message ?? err)));
    await client.close();
  }
});

test("a foreign Host or Origin is refused with 403", async () => {
  // A page of another site: refused by its Origin.
  const direct = await fetch(info.url, {
    method: "POST",
    headers: { Authorization: `Bearer ${info.token}`, "Content-Type": "application/json", Origin: "http://evil.example" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
  });
  assert.equal(direct.status, 403);
  assert.equal(await direct.text(), "Forbidden host or origin");

  const { client, connected } = connect(info.token, `evil.example:${info.port}`);
  await assert.rejects(connected, (err) => /403|Forbidden host or origin/i.test(String(err?.message ?? err)));
  await client.close();

  // The same client with the right Host connects, so the refusal above was the Host's.
  const good = connect(info.token, `localhost:${info.port}`);
  await good.connected;
  await good.client.close();
});
