import { matchPath } from "react-router";
import type { WorkspaceMode } from "../stores/workspaceModeStore";

/** Pages that stay mounted once visited, hidden while another route shows. */
export type HostKey = "space" | "swarm" | "canvas" | "chat" | "agent";

const HOST_PATTERNS: Record<HostKey, string[]> = {
  space: ["/workspace", "/workspace/:id"],
  swarm: ["/quorswarm"],
  canvas: ["/didevidido"],
  chat: ["/chat"],
  agent: ["/agent"],
};

export const HOST_KEYS = Object.keys(HOST_PATTERNS) as HostKey[];

/** The kept-alive host that shows this path, if any. */
export function hostForPath(path: string): HostKey | undefined {
  return HOST_KEYS.find((k) => HOST_PATTERNS[k].some((p) => matchPath({ path: p, end: true }, path)));
}

/** The workspace mode a path belongs to, if any. */
export function modeForPath(path: string): WorkspaceMode | undefined {
  const under = (p: string) => path === p || path.startsWith(p + "/");
  if (under("/chat")) return "thread";
  if (under("/agent")) return "agent";
  if (under("/workspace") || under("/sessions") || under("/quorspace") || under("/workspaces")) return "code";
  return undefined;
}

const SETTINGS_BUTTON_HIDDEN = ["/workspace", "/workspaces", "/quorswarm", "/didevidido", "/quorboard", "/quorvoice", "/quorspace", "/sessions"];

/** Whether the title bar shows its settings button (pages with a sidebar footer have their own). */
export function titleBarShowsSettings(path: string, homeSidebarVisible: boolean): boolean {
  if (path === "/" && homeSidebarVisible) return false;
  return !SETTINGS_BUTTON_HIDDEN.some((p) => path.startsWith(p));
}
