// Rules of the chat page that do not need the page itself.
import type { Workspace } from "../stores/workspaceStore";

export type ChatPanel = "thread" | "agent";

export const CHAT_PAGE_TEXTS = {
  noFolder: "Choose a workspace folder first.",
  grokModel: "Choose an xai/grok model listed by Kilo in Accounts & agents.",
  startFailed: "Could not start this chat.",
  stopFailed: "Could not stop the request.",
  openFailed: "Could not open the workspace folder.",
  slowAnswer:
    "No answer for 30 seconds. The CLI may be waiting for the network or for a sign-in: check your connection and " +
    "the account in Agents settings, or stop the request.",
} as const;

/** How long a request has run with no answer before the page says what the CLI may be waiting for. */
export const SLOW_ANSWER_MS = 30_000;

/** Why the provider cannot be changed inside an existing conversation. */
export const providerLockedText = (panel: ChatPanel) =>
  `The provider is fixed for this ${panel === "agent" ? "agent" : "thread"}. Start a new ${panel === "agent" ? "agent" : "thread"} to use another CLI.`;

/** Elapsed time as "0:07", "1:30", "12:05" (minutes and seconds). */
export function elapsedText(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export const noun = (panel: ChatPanel) => (panel === "agent" ? "agent" : "thread");
export const nounTitle = (panel: ChatPanel) => (panel === "agent" ? "Agent" : "Thread");

/** The last component of a folder path (either slash kind), or "". */
export function lastName(path: string): string {
  const parts = path.replace(/\\/g, "/").replace(/\/+$/, "").split("/");
  return parts[parts.length - 1] ?? "";
}

export function isSystemFolder(ws: Workspace): boolean {
  const name = ws.workingDirectory ? lastName(ws.workingDirectory) : ws.name;
  return name === "__pycache__" || name === "node_modules" || name === ".git" || (name.startsWith(".") && name.length > 1);
}

/** "now", "5m", "3h", "2d": the time since `then`, rounded down. */
export function sinceText(then: number, now: number): string {
  const minutes = Math.floor((now - then) / 60000);
  if (minutes < 1) return "now";
  if (minutes < 60) return `${minutes}m`;
  if (minutes < 1440) return `${Math.floor(minutes / 60)}h`;
  return `${Math.floor(minutes / 1440)}d`;
}

/** The actions menu's position: at the pointer, kept inside the window. */
export function menuPosition(x: number, y: number, width: number, height: number): { left: number; top: number } {
  return {
    left: Math.min(Math.max(x, 8), Math.max(8, width - 192)),
    top: Math.min(Math.max(y, 8), Math.max(8, height - 154)),
  };
}
