// The live status lines of the launcher cards, as pure functions of what the
// stores hold.
import type { Workspace } from "../stores/workspaceStore";

export type ModuleStatusState = "idle" | "running";

export interface ModuleStatus {
  state: ModuleStatusState;
  text: string;
}

/** "1 workspace", "2 workspaces". */
export const counted = (n: number, word: string, plural = `${word}s`): string => `${n} ${n === 1 ? word : plural}`;

export function spaceStatus(workspaces: readonly Workspace[]): ModuleStatus | undefined {
  const listed = workspaces.filter((w) => !w.isArchived);
  if (listed.length === 0) return undefined;
  const running = listed.reduce((n, w) => n + w.slots.filter((s) => s.status === "running").length, 0);
  const text = counted(listed.length, "workspace") + (running > 0 ? ` · ${counted(running, "terminal")} running` : "");
  return { state: running > 0 ? "running" : "idle", text };
}

const EXECUTING = new Set(["launching", "running", "paused"]);

export function isSwarmExecuting(status: string | undefined): boolean {
  return status !== undefined && EXECUTING.has(status);
}

/**
 * `running`: the swarms of QuorSwarm sessions the back end reports as running
 * (from `swarm_list`), oldest first; a stored record says nothing about what
 * runs now. `byAgents`: the swarms agents started through MCP that the back
 * end runs, oldest first; no session lists them, so they are not counted
 * with the sessions' swarms but named apart.
 * `sessions`: QuorSwarm session names, oldest first.
 */
export function swarmStatus(
  running: readonly { name: string }[], sessions: readonly { name: string }[], byAgents: readonly { name: string }[] = [],
): ModuleStatus | undefined {
  const started = (n: number) => `${n} started by ${n === 1 ? "an agent" : "agents"}`;
  if (running.length > 0) {
    const also = byAgents.length > 0 ? ` · ${started(byAgents.length)}` : "";
    return { state: "running", text: `${running.length} running · ${running[running.length - 1].name}${also}` };
  }
  if (byAgents.length > 0) return { state: "running", text: `${started(byAgents.length)} · ${byAgents[byAgents.length - 1].name}` };
  if (sessions.length === 0) return undefined;
  return { state: "idle", text: `${counted(sessions.length, "swarm")} · last: ${sessions[sessions.length - 1].name}` };
}

export function canvasStatus(sessions: readonly { id: string; name: string }[], activeId?: string): ModuleStatus | undefined {
  if (sessions.length === 0) return undefined;
  const last = sessions.find((s) => s.id === activeId) ?? sessions[sessions.length - 1];
  return { state: "idle", text: `${counted(sessions.length, "canvas", "canvases")} · last: ${last.name}` };
}

export function boardStatus(tasks: readonly { status: string }[]): ModuleStatus | undefined {
  if (tasks.length === 0) return undefined;
  const open = tasks.filter((t) => t.status !== "done" && t.status !== "cancelled").length;
  const doing = tasks.filter((t) => t.status === "in-progress").length;
  return { state: doing > 0 ? "running" : "idle", text: `${open} open` + (doing > 0 ? ` · ${doing} in progress` : "") };
}

/** `unavailable`: why dictation cannot work on this install (the voice status's reason, as shown), or null. */
export function voiceStatus(settings: unknown, unavailable: string | null = null): ModuleStatus | undefined {
  if (!settings || typeof settings !== "object") return undefined;
  const s = settings as { enabled?: unknown; shortcut?: unknown };
  if (s.enabled !== true) return undefined;
  if (unavailable) return { state: "idle", text: unavailable };
  return { state: "idle", text: `Ready · hold ${typeof s.shortcut === "string" ? s.shortcut : ""} to talk` };
}

export function memoryStatus(count: number, newest: number | undefined, now: number): ModuleStatus | undefined {
  if (count === 0) return undefined;
  return { state: "idle", text: counted(count, "note") + (newest !== undefined ? ` · updated ${relativeTime(newest, now)}` : "") };
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** A past moment relative to `now`: "just now", "5 min ago", "3 h ago", "yesterday", "4 days ago", else the date. */
export function relativeTime(then: number, now: number, formatDate = (t: number) => new Date(t).toLocaleDateString()): string {
  const d = now - then;
  if (d < MINUTE) return "just now";
  if (d < HOUR) return `${Math.floor(d / MINUTE)} min ago`;
  if (d < DAY) return `${Math.floor(d / HOUR)} h ago`;
  if (d < 2 * DAY) return "yesterday";
  if (d < 7 * DAY) return `${Math.floor(d / DAY)} days ago`;
  return formatDate(then);
}
