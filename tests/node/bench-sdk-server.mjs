// The reference server of the MCP benchmark (bench/mcp_server_bench.cpp): the
// MCP TypeScript SDK's own server over streamable HTTP in stateless JSON mode,
// with a task_list tool equivalent to ours (500 tasks, sorted, pretty JSON).
// Prints {"port": N} once listening on 127.0.0.1.
import http from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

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

const httpServer = http.createServer(async (req, res) => {
  if (req.method !== "POST") {
    res.writeHead(405).end();
    return;
  }
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  const server = buildServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
});
httpServer.keepAliveTimeout = 60000;
// The benchmark holds our standard input: end with it.
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
httpServer.listen(0, "127.0.0.1", () => {
  console.log(JSON.stringify({ port: httpServer.address().port }));
});
