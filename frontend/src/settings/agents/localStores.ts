// The settings lists kept only in this page's local storage: connected
// accounts, the Workspace Assistant preview and the custom agent definitions.
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { persistStorage } from "../../stores/persistStorage";

export type ConnectedProvider = "github" | "google" | "slack" | "notion" | "linear" | "custom";
export const CONNECTED_PROVIDERS: readonly ConnectedProvider[] = ["github", "google", "slack", "notion", "linear", "custom"];

export interface ConnectedAccount {
  id: string;
  kind: "oauth" | "mcp";
  provider: ConnectedProvider;
  label: string;
  endpoint?: string;
  connected: boolean;
  createdAt: number;
}

interface ConnectedAccountsState {
  accounts: ConnectedAccount[];
  addAccount(account: ConnectedAccount): void;
  updateAccount(id: string, fields: Partial<ConnectedAccount>): void;
  removeAccount(id: string): void;
  setConnected(id: string, connected: boolean): void;
}

export const createConnectedAccountsStore = () =>
  create<ConnectedAccountsState>()(
    persist(
      (set) => ({
        accounts: [],
        addAccount: (account) => set((s) => ({ accounts: [...s.accounts, account] })),
        updateAccount: (id, fields) =>
          set((s) => ({ accounts: s.accounts.map((a) => (a.id === id ? { ...a, ...fields } : a)) })),
        removeAccount: (id) => set((s) => ({ accounts: s.accounts.filter((a) => a.id !== id) })),
        setConnected: (id, connected) =>
          set((s) => ({ accounts: s.accounts.map((a) => (a.id === id ? { ...a, connected } : a)) })),
      }),
      { name: "quorvelle-connected-accounts", storage: persistStorage(), version: 0, partialize: (s) => ({ accounts: s.accounts }) },
    ),
  );
export const useConnectedAccountsStore = createConnectedAccountsStore();

export interface WorkspaceAssistantConfig {
  enabled: boolean;
  model: string;
  persona: string;
  hotkey: string;
  toolAccess: string[];
}

export const WORKSPACE_ASSISTANT_DEFAULTS: WorkspaceAssistantConfig = {
  enabled: false,
  model: "claude-sonnet-4-6",
  persona: "You are the Workspace Assistant inside Quorvelle. Be concise and action-oriented.",
  hotkey: "Ctrl+Shift+Space",
  toolAccess: [],
};

export const createWorkspaceAssistantStore = () =>
  create<{ config: WorkspaceAssistantConfig; updateConfig(partial: Partial<WorkspaceAssistantConfig>): void }>()(
    persist(
      (set) => ({
        config: { ...WORKSPACE_ASSISTANT_DEFAULTS },
        updateConfig: (partial) => set((s) => ({ config: { ...s.config, ...partial } })),
      }),
      { name: "quorvelle-workspace-assistant", storage: persistStorage(), version: 0, partialize: (s) => ({ config: s.config }) },
    ),
  );
export const useWorkspaceAssistantStore = createWorkspaceAssistantStore();

export type CustomAgentProvider = "anthropic" | "openai" | "google" | "ollama" | "custom";

export interface CustomAgent {
  id: string;
  name: string;
  icon: string;
  executable: string;
  systemPrompt?: string;
  model?: string;
  provider?: CustomAgentProvider;
  contextTemplate?: string;
  args: string[];
  tags?: string[];
  envVars: Record<string, string>;
  workingDirectory?: string;
  autoStart: boolean;
}

export const DEFAULT_TEMPLATE = "{executable} --project {projectDir}";

const STARTING_AGENTS: CustomAgent[] = [
  {
    id: "claude-code", name: "Claude Code", icon: "🤖", executable: "claude", systemPrompt: "", model: "claude-sonnet-4-6",
    provider: "anthropic", contextTemplate: DEFAULT_TEMPLATE, args: [], tags: ["coding", "review", "debugging"],
    envVars: {}, workingDirectory: "", autoStart: false,
  },
  {
    id: "ollama", name: "Ollama", icon: "🦙", executable: "ollama run", systemPrompt: "", model: "llama3", provider: "ollama",
    contextTemplate: "{executable} {model}", args: [], tags: ["local", "chat"], envVars: {}, workingDirectory: "", autoStart: false,
  },
];

interface CustomAgentState {
  agents: CustomAgent[];
  addAgent(agent: CustomAgent): void;
  updateAgent(id: string, fields: Partial<CustomAgent>): void;
  removeAgent(id: string): void;
}

export const createCustomAgentStore = () =>
  create<CustomAgentState>()(
    persist(
      (set) => ({
        agents: STARTING_AGENTS.map((a) => ({ ...a, tags: [...(a.tags ?? [])] })),
        addAgent: (agent) => set((s) => ({ agents: [...s.agents, agent] })),
        updateAgent: (id, fields) => set((s) => ({ agents: s.agents.map((a) => (a.id === id ? { ...a, ...fields } : a)) })),
        removeAgent: (id) => set((s) => ({ agents: s.agents.filter((a) => a.id !== id) })),
      }),
      { name: "workspace-command-grid-agents", storage: persistStorage(), version: 0, partialize: (s) => ({ agents: s.agents }) },
    ),
  );
export const useCustomAgentStore = createCustomAgentStore();
