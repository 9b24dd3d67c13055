// The reference server of the MCP benchmark (bench/mcp_server.cpp): the MCP
// TypeScript SDK's own server over streamable HTTP, used as agent CLIs use a
// server: each client initializes one session and keeps it (its session id
// on every request), answered as JSON. A task_list tool equivalent to ours
// (500 tasks, sorted, pretty JSON), rendered anew on every call as ours is
// when the board changes between calls.
//
// `--workers N` runs N processes (node's cluster module sharing the port; a
// client's keep-alive connection, and so its session, stays with one of
// them), as many as our server's worker threads; the benchmark starts it
// pinned to the same CPUs as our server.
// Prints {"port": N} once listening on 127.0.0.1.
import cluster from "node:cluster";
import { randomUUID } from "node:crypto";
import http from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const at = process.argv.indexOf("--workers");
const workers = at > 0 ? Math.max(1, Number(process.argv[at + 1])) : 1;

if (cluster.isPrimary && workers > 1) {
  cluster.schedulingPolicy = cluster.SCHED_RR;
  let listening = 0;
  for (let i = 0; i < workers; i++) cluster.fork();
  cluster.on("listening", (_worker, address) => {
    if (++listening === workers) console.log(JSON.stringify({ port: address.port }));
  });
  const stop = () => {
    for (const w of Object.values(cluster.workers)) w.kill();
    process.exit(0);
  };
  // The benchmark holds our standard input: end with it.
  process.stdin.on("end", stop);
  process.on("SIGTERM", stop);
  process.stdin.resume();
} else {
  serve();
}

function serve() {
  const now = Date.now();
  const tasks = new Map();
  for (let i = 0; i < 500; i++) {
    const id = `task-${now + i}-${(i * 2654435761 >>> 0).toString(16).padStart(8, "0").slice(0, 6)}`;
    tasks.set(id, {
      id,
      title: `Task ${i}`,
      description: `Work item number ${i} of the benchmark board`,
      status: ["open", "assigned", "building", "review", "done"][i % 5],
      assigneeId: `agent-${i % 8}`,
      priority: i % 7,
      createdAt: now + i,
      updatedAt: now + i,
    });
  }

  function buildServer() {
    const server = new McpServer({ name: "sdk-reference", version: "1.0.0" });
    server.tool("task_list", "List all tasks", { status: z.string().optional() }, async ({ status }) => {
      const list = [...tasks.values()]
        .filter((t) => status === undefined || t.status === status)
        .sort((a, b) => a.priority - b.priority || a.createdAt - b.createdAt);
      return { content: [{ type: "text", text: JSON.stringify(list, null, 2) }] };
    });
    return server;
  }

  // The kept sessions by id.
  const sessions = new Map();
  const httpServer = http.createServer(async (req, res) => {
    if (req.method !== "POST") {
      res.writeHead(405).end();
      return;
    }
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
    const id = req.headers["mcp-session-id"];
    let transport = id === undefined ? undefined : sessions.get(id);
    if (transport === undefined) {
      if (id !== undefined || body.method !== "initialize") {
        res.writeHead(400, { "content-type": "application/json" }).end(
          JSON.stringify({ jsonrpc: "2.0", id: null, error: { code: -32000, message: "no session" } }),
        );
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      transport.onclose = () => {
        if (transport.sessionId) sessions.delete(transport.sessionId);
      };
      await buildServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  });
  httpServer.keepAliveTimeout = 60000;
  if (cluster.isPrimary) {
    process.stdin.on("end", () => process.exit(0));
    process.stdin.resume();
  }
  httpServer.listen(0, "127.0.0.1", () => {
    if (cluster.isPrimary) console.log(JSON.stringify({ port: httpServer.address().port }));
  });
}
