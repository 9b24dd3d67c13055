// A stand-in for the `claude` and `codex` CLIs, started as
//   node fake-agent-cli.mjs <claude|codex> <arguments the CLI got>
// It finds the local MCP server the way the real CLI does: `claude` from the
// file named by --mcp-config (the Authorization header's ${VAR} expanded from
// its environment) and the hook settings named by --settings; `codex` from
// its `-c mcp_servers.quorvelle.url=...` and `...bearer_token_env_var=...`
// arguments. Its last argument says what to do besides listing: "send:<name>"
// sends a message to that terminal, "receive" waits for one in its inbox.
// It prints one line "QV-RESULT <json>" and exits 0 (1 on failure).
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [cli, ...args] = process.argv.slice(2);
const role = args[args.length - 1] ?? "";
const expand = (text, allowed) =>
  text.replace(/\$\{(\w+)\}|\$(\w+)/g, (whole, a, b) => {
    const name = a ?? b;
    return !allowed || allowed.includes(name) ? (process.env[name] ?? "") : whole;
  });
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};

function connection() {
  if (cli === "claude") {
    const config = JSON.parse(readFileSync(option("--mcp-config"), "utf8"));
    const entry = config.mcpServers.quorvelle;
    const headers = Object.fromEntries(Object.entries(entry.headers).map(([k, v]) => [k, expand(v)]));
    return { url: entry.url, headers };
  }
  const settings = {};
  args.forEach((a, i) => {
    if (a === "-c") {
      const [key, ...value] = args[i + 1].split("=");
      settings[key] = value.join("=");
    }
  });
  const token = process.env[settings["mcp_servers.quorvelle.bearer_token_env_var"]] ?? "";
  return { url: settings["mcp_servers.quorvelle.url"], headers: { Authorization: `Bearer ${token}` } };
}

const payload = (result) => {
  if (result.structuredContent) return result.structuredContent;
  const text = result.content[0].text;
  if (result.isError) throw new Error(text);
  return JSON.parse(text);
};

async function main() {
  const out = { cli };
  const { url, headers } = connection();
  const client = new Client({ name: `fake-${cli}`, version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } }));
  out.tools = (await client.listTools()).tools.length;
  const listed = payload(await client.callTool({ name: "terminals_list", arguments: {} }));
  const terminals = Array.isArray(listed) ? listed : listed.terminals;
  const self = terminals.find((t) => t.isSelf === true);
  out.self = self?.name ?? null;
  out.selfId = self?.id ?? null;
  if (role.startsWith("send:")) {
    const sent = await client.callTool({
      name: "message_send",
      arguments: { to: role.slice(5), body: `hello from ${out.self}` },
    });
    out.sent = !sent.isError;
  }
  if (role === "receive") {
    for (let i = 0; i < 600 && !out.received; ++i) {
      const inbox = payload(await client.callTool({ name: "message_inbox", arguments: {} }));
      const messages = Array.isArray(inbox) ? inbox : inbox.messages;
      if (messages?.length) out.received = messages[0].body;
      else await new Promise((r) => setTimeout(r, 100));
    }
  }
  const settingsFile = option("--settings");
  if (cli === "claude" && settingsFile) {
    const hook = JSON.parse(readFileSync(settingsFile, "utf8")).hooks.Stop[0].hooks[0];
    const hookHeaders = Object.fromEntries(
      Object.entries(hook.headers).map(([k, v]) => [k, expand(v, hook.allowedEnvVars ?? [])]),
    );
    const res = await fetch(hook.url, {
      method: "POST",
      headers: { ...hookHeaders, "content-type": "application/json" },
      body: JSON.stringify({ hook_event_name: "Stop", session_id: "fake", stop_hook_active: false }),
    });
    out.hookStatus = res.status;
  }
  await client.close();
  console.log(`QV-RESULT ${JSON.stringify(out)}`);
}

main().catch((e) => {
  console.log(`QV-RESULT ${JSON.stringify({ cli, error: String(e?.message ?? e) })}`);
  process.exit(1);
});
