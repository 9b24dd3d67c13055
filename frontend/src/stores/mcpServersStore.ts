import { create } from "zustand";
import { persist } from "zustand/middleware";
import { desktopApi, rejectionText } from "../bridge/desktopBridge";
import { persistStorage } from "./persistStorage";

export interface McpLocalConfig {
  enabled: boolean;
  transport: string;
  port: number;
  toolEnabled: Record<string, boolean>;
}

export interface ExternalMcpServer {
  id: string;
  name: string;
  transport: "http" | "stdio";
  endpoint: string;
  enabled: boolean;
  bearerTokenEnvVar?: string;
  createdAt: number;
}

export interface SyncServer {
  name: string;
  url: string;
  bearerTokenEnvVar?: string;
}

export interface SkippedServer {
  id: string;
  name: string;
  reason: string;
}

interface AgentSyncState {
  isSyncing: boolean;
  results: unknown[];
  skipped: SkippedServer[];
  error: string | null;
  lastSyncedAt: number | null;
}

interface McpServersState {
  config: McpLocalConfig;
  servers: ExternalMcpServer[];
  isCentralEnabled: boolean;
  agentSync: AgentSyncState;
}
interface McpServersActions {
  setConfig(partial: Partial<McpLocalConfig>): void;
  setToolEnabled(tool: string, on: boolean): void;
  addServer(server: ExternalMcpServer): void;
  updateServer(id: string, partial: Partial<ExternalMcpServer>): void;
  removeServer(id: string): void;
  setCentralEnabled(on: boolean): void;
  /** Writes the enabled servers into the agent CLIs' settings; calls run one after another. */
  syncToAgents(): Promise<void>;
}

/**
 * The hosted MCP endpoint this build was made with; empty means not
 * configured, and then the hosted entry is never synced.
 */
export const HOSTED_MCP_URL: string = (import.meta.env.VITE_QV_HOSTED_MCP_URL ?? "").trim();
export const HOSTED_SERVER_NAME = "quorvelle";
export const HOSTED_TOKEN_VARIABLE = "QUORVELLE_API_KEY";

export const MCP_TEXTS = {
  stdio: "stdio servers are not synced to agent CLIs.",
  badVariable: "The token variable name is not valid.",
  desktopOnly: "Syncing MCP servers to agent CLIs is only available in the Quorvelle desktop app.",
  badChars: "The URL contains characters that are not allowed.",
  notUrl: "Enter a full URL, e.g. https://mcp.example.com/mcp",
  credentials: "Do not put credentials in the URL; use a token variable.",
  plainHttp: "Plain http is only allowed for localhost; use https.",
  notHttps: "The URL must start with https://.",
} as const;

/** Why an MCP server address is refused, or undefined when it is fine. */
export function validateMcpUrl(url: string): string | undefined {
  if (/[\s${}"\\<>`]/.test(url)) return MCP_TEXTS.badChars;
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return MCP_TEXTS.notUrl;
  }
  if (u.username || u.password) return MCP_TEXTS.credentials;
  if (u.protocol === "https:" && u.hostname) return undefined;
  if (u.protocol === "http:") {
    if (["localhost", "127.0.0.1", "[::1]"].includes(u.hostname)) return undefined;
    return MCP_TEXTS.plainHttp;
  }
  return MCP_TEXTS.notHttps;
}

export function isValidTokenVariable(name: string): boolean {
  return /^[A-Z_][A-Z0-9_]{0,63}$/.test(name);
}

/** A CLI-safe server name made from a display name. */
export function syncSlug(name: string): string {
  const slug = name
    .normalize("NFKD")
    .replace(/[\u0300-\u036f]/g, "")
    .toLowerCase()
    .replace(/[^a-z0-9_-]+/g, "-")
    .replace(/^[-_]+/, "")
    .replace(/-+$/, "")
    .slice(0, 64);
  return slug || "server";
}

function uniqueName(name: string, used: Set<string>): string {
  const slug = syncSlug(name);
  let candidate = slug;
  for (let n = 2; used.has(candidate); n++) candidate = `${slug.slice(0, 60)}-${n}`;
  used.add(candidate);
  return candidate;
}

function serverProblem(s: ExternalMcpServer): string | undefined {
  if (s.transport !== "http") return MCP_TEXTS.stdio;
  const urlProblem = validateMcpUrl((s.endpoint ?? "").trim());
  if (urlProblem) return urlProblem;
  const variable = (s.bearerTokenEnvVar ?? "").trim();
  if (variable && !isValidTokenVariable(variable)) return MCP_TEXTS.badVariable;
  return undefined;
}

/** The list sent to the agent CLIs, and the servers left out with their reasons. */
export function buildSyncList(
  servers: ExternalMcpServer[], isCentralEnabled: boolean, hostedUrl: string = HOSTED_MCP_URL,
): { list: SyncServer[]; skipped: SkippedServer[] } {
  const used = new Set([HOSTED_SERVER_NAME]);
  const list: SyncServer[] =
    isCentralEnabled && hostedUrl
      ? [{ name: HOSTED_SERVER_NAME, url: hostedUrl, bearerTokenEnvVar: HOSTED_TOKEN_VARIABLE }]
      : [];
  const skipped: SkippedServer[] = [];
  for (const s of servers) {
    if (!s.enabled) continue;
    const reason = serverProblem(s);
    if (reason) {
      skipped.push({ id: s.id, name: s.name, reason });
      continue;
    }
    const entry: SyncServer = { name: uniqueName(s.name, used), url: s.endpoint.trim() };
    const variable = (s.bearerTokenEnvVar ?? "").trim();
    if (variable) entry.bearerTokenEnvVar = variable;
    list.push(entry);
  }
  return { list, skipped };
}

const DEFAULT_CONFIG: McpLocalConfig = { enabled: true, transport: "http", port: 3847, toolEnabled: {} };

export const createMcpServersStore = () => {
  let queue: Promise<void> = Promise.resolve();
  return create<McpServersState & McpServersActions>()(
    persist(
      (set, get) => {
        const syncOnce = async () => {
          const { servers, isCentralEnabled } = get();
          const { list, skipped } = buildSyncList(servers, isCentralEnabled);
          const sync = desktopApi()?.mcp?.syncAgentClis;
          if (!sync) {
            set((s) => ({ agentSync: { ...s.agentSync, skipped, error: MCP_TEXTS.desktopOnly } }));
            return;
          }
          set((s) => ({ agentSync: { ...s.agentSync, isSyncing: true, skipped, error: null } }));
          try {
            const reply = await sync(list);
            set((s) => ({
              agentSync: {
                ...s.agentSync, isSyncing: false, results: Array.isArray(reply) ? reply : [], error: null,
                lastSyncedAt: Date.now(),
              },
            }));
          } catch (err) {
            set((s) => ({ agentSync: { ...s.agentSync, isSyncing: false, error: rejectionText(err) } }));
          }
        };
        return {
          config: { ...DEFAULT_CONFIG },
          servers: [],
          isCentralEnabled: true,
          agentSync: { isSyncing: false, results: [], skipped: [], error: null, lastSyncedAt: null },
          setConfig: (partial) => set((s) => ({ config: { ...s.config, ...partial } })),
          setToolEnabled: (tool, on) =>
            set((s) => ({ config: { ...s.config, toolEnabled: { ...s.config.toolEnabled, [tool]: on } } })),
          addServer: (server) => set((s) => ({ servers: [...s.servers, server] })),
          updateServer: (id, partial) =>
            set((s) => ({ servers: s.servers.map((x) => (x.id === id ? { ...x, ...partial } : x)) })),
          removeServer: (id) => set((s) => ({ servers: s.servers.filter((x) => x.id !== id) })),
          setCentralEnabled: (isCentralEnabled) => set({ isCentralEnabled }),
          syncToAgents() {
            const run = queue.then(syncOnce, syncOnce);
            queue = run.catch(() => {});
            return run;
          },
        };
      },
      {
        name: "quorvelle-mcp-servers",
        storage: persistStorage(),
        version: 0,
        partialize: (s) => ({ config: s.config, servers: s.servers, isCentralEnabled: s.isCentralEnabled }),
      },
    ),
  );
};

export const useMcpServersStore = createMcpServersStore();
