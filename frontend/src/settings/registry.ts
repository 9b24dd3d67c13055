// The settings page's tabs: their groups, order, texts and icons, the old ids
// that still open them, and the rules that pick and filter them.
import type { IconName } from "../components/Icon";

export type SettingsTabId =
  | "account" | "appearance" | "terminal" | "shortcuts" | "notifications" | "general"
  | "agents" | "mcpServers" | "skills" | "connectedAccounts" | "voice" | "remote"
  | "apikeys" | "changelog" | "system";

export type SettingsGroup = "You" | "Application" | "Agents & AI" | "System";

export interface SettingsTab {
  id: SettingsTabId;
  group: SettingsGroup;
  /** The heading of the tab's content. */
  label: string;
  /** The navigation entry, when it differs from the label. */
  navLabel?: string;
  description: string;
  icon: IconName;
}

export const SETTINGS_GROUPS: readonly SettingsGroup[] = ["You", "Application", "Agents & AI", "System"];

export const SETTINGS_TABS: readonly SettingsTab[] = [
  { id: "account", group: "You", label: "Account", description: "Your profile and current session.", icon: "user" },
  { id: "appearance", group: "Application", label: "Appearance", description: "Themes and how Quorvelle looks.", icon: "sun" },
  {
    id: "terminal", group: "Application", label: "Terminal",
    description: "Typography, input behavior and shell configuration for terminal sessions.", icon: "terminal",
  },
  {
    id: "shortcuts", group: "Application", label: "Keyboard shortcuts", navLabel: "Shortcuts",
    description: "Workspace navigation and panes. Click any binding to change it.", icon: "keyboard",
  },
  { id: "notifications", group: "Application", label: "Notifications", description: "Desktop alerts for terminal sessions.", icon: "bell" },
  { id: "general", group: "Application", label: "General", description: "Workspace layout and everyday preferences.", icon: "settings" },
  { id: "agents", group: "Agents & AI", label: "Agents", description: "Accounts and preferences for your coding agents.", icon: "bot" },
  {
    id: "mcpServers", group: "Agents & AI", label: "MCP Servers",
    description: "The local MCP server, connecting agents, and the servers every agent CLI gets.", icon: "server",
  },
  {
    id: "skills", group: "Agents & AI", label: "Plugins & Skills",
    description: "Import Claude and Codex plugins and skills for your accounts.", icon: "package",
  },
  {
    id: "connectedAccounts", group: "Agents & AI", label: "Connected Accounts",
    description: "External integrations and MCP servers agents can use.", icon: "link",
  },
  {
    id: "voice", group: "Agents & AI", label: "QuorVoice",
    description: "Cloud dictation and microphone controls.", icon: "voice",
  },
  { id: "remote", group: "Agents & AI", label: "Remote", description: "Your centrally hosted Quorvelle MCP connection.", icon: "globe" },
  { id: "apikeys", group: "System", label: "API Keys", description: "Provider keys for AI agents — stored encrypted.", icon: "key" },
  { id: "changelog", group: "System", label: "About", description: "Updates to Quorvelle.", icon: "info" },
  { id: "system", group: "System", label: "System", description: "Platform information and data management.", icon: "cpu" },
];

/** Old tab ids that open their successors. */
export const TAB_ALIASES: Readonly<Record<string, SettingsTabId>> = {
  aiAccounts: "agents",
  workspaceAssistant: "mcpServers",
};

export const navLabel = (t: SettingsTab): string => t.navLabel ?? t.label;

export function tabById(id: SettingsTabId): SettingsTab {
  return SETTINGS_TABS.find((t) => t.id === id)!;
}

/** The tab a requested id opens: its alias target, the tab itself, or Account for anything else. */
export function resolveTab(requested: string | null | undefined): SettingsTabId {
  if (!requested) return "account";
  if (Object.hasOwn(TAB_ALIASES, requested)) return TAB_ALIASES[requested];
  return SETTINGS_TABS.some((t) => t.id === requested) ? (requested as SettingsTabId) : "account";
}

/** The tabs whose navigation entry or label contains the search text (case-insensitive), in order. */
export function filterTabs(search: string): SettingsTab[] {
  const q = search.toLowerCase();
  return SETTINGS_TABS.filter((t) => t.label.toLowerCase().includes(q) || navLabel(t).toLowerCase().includes(q));
}
