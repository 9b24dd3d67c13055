// Where alerts come from while the application frame is mounted: terminal
// and swarm-agent output and exits, and the changes of the swarm, board and
// chat stores that finish, fail or stop work. Every one goes through
// `raiseAlert`, which honours the user's switches.
import { useBoardTaskStore, type BoardTask } from "../board/boardTaskStore";
import { desktopApi } from "../bridge/desktopBridge";
import { CHAT_TEXTS, useAgentChatStore, useThreadChatStore, type ChatStoreState } from "../chat/chatStore";
import type { AgentStatus } from "../swarm/swarmModel";
import { useSwarmStore, type SwarmRecord } from "../swarm/swarmStore";
import { notificationChime, raiseAlert, TerminalAlertParser, type NotificationChime } from "../terminal/alerts";
import { terminalData, terminalExit } from "../terminal/terminalEvents";

type Alert = { code: number; stopped: boolean };

const WORKING: ReadonlySet<AgentStatus> = new Set(["planning", "building", "reviewing"]);

/** The alerts of one change of the live swarm: its status, its agents' statuses and its tasks. */
export function swarmAlerts(prev: SwarmRecord | null, next: SwarmRecord | null): Alert[] {
  // Another swarm swapped in (a saved session, a new wizard) changed nothing that ran.
  if (!prev || !next || prev.id !== next.id) return [];
  const out: Alert[] = [];
  if (next.status !== prev.status && (next.status === "completed" || next.status === "failed" || next.status === "paused")) {
    out.push({ code: next.status === "failed" ? 1 : 0, stopped: next.status === "paused" });
  }
  const before = new Map(prev.config.agents.map((a) => [a.id, a.status]));
  for (const a of next.config.agents) {
    const was = before.get(a.id);
    if (was === undefined || was === a.status) continue;
    if (a.status === "done" || a.status === "error") out.push({ code: a.status === "error" ? 1 : 0, stopped: false });
    else if (a.status === "waiting" && WORKING.has(was)) out.push({ code: 0, stopped: true });
  }
  const taskStatus = (t: unknown) => {
    const r = t && typeof t === "object" ? (t as { id?: unknown; status?: unknown }) : {};
    return { id: r.id, status: r.status };
  };
  const doneBefore = new Map(prev.tasks.map(taskStatus).map((t) => [t.id, t.status]));
  for (const t of next.tasks.map(taskStatus)) {
    if (t.id !== undefined && t.status === "done" && doneBefore.get(t.id) !== "done") out.push({ code: 0, stopped: false });
  }
  return out;
}

/** The alerts of one change of the board: tasks moved to done or cancelled. */
export function boardAlerts(prev: readonly BoardTask[], next: readonly BoardTask[]): Alert[] {
  const before = new Map(prev.map((t) => [t.id, t.status]));
  const out: Alert[] = [];
  for (const t of next) {
    const was = before.get(t.id);
    if (was === undefined || was === t.status) continue;
    if (t.status === "done" || t.status === "cancelled") out.push({ code: 0, stopped: t.status === "cancelled" });
  }
  return out;
}

/** The alerts of the chat requests that ended in this change, judged by their conversation's last message. */
export function chatAlerts(prev: ChatStoreState, next: ChatStoreState): Alert[] {
  const out: Alert[] = [];
  for (const [sessionId, requestId] of Object.entries(prev.requests)) {
    if (next.requests[sessionId] === requestId) continue;
    const last = next.sessions.find((s) => s.id === sessionId)?.messages.at(-1);
    if (last?.role === "error" && last.text === CHAT_TEXTS.stopped) out.push({ code: 0, stopped: true });
    else out.push({ code: last?.role === "error" ? 1 : 0, stopped: false });
  }
  return out;
}

/** Sign-in terminals of the agent CLIs never raise alerts. */
const silent = (id: string) => id.startsWith("account-");

/** Starts every alert source; returns the function that stops them. */
export function installAlertSources(chime: NotificationChime = notificationChime): () => void {
  const parsers = new Map<string, TerminalAlertParser>();
  const scan = (key: string, data: unknown, fromUser: boolean) => {
    if (typeof data !== "string") return;
    let p = parsers.get(key);
    if (!p) parsers.set(key, (p = new TerminalAlertParser()));
    for (const code of p.feed(data)) raiseAlert(code, fromUser, false, chime);
  };
  const exited = (key: string, code: number | null, fromUser: boolean, stopped = false) => {
    parsers.delete(key);
    raiseAlert(typeof code === "number" ? code : 0, fromUser, stopped, chime);
  };

  const stops = [
    terminalData.onAny((id, data) => {
      if (!silent(id)) scan(id, data, true);
    }),
    // A terminal the user ended is a stop, whatever signal ended it (a hangup gives 129).
    terminalExit.onAny((id, code, stopped) => {
      if (!silent(id)) exited(id, code, true, stopped);
    }),
  ];
  const raise = (alerts: Alert[]) => {
    for (const a of alerts) raiseAlert(a.code, false, a.stopped, chime);
  };
  stops.push(
    useSwarmStore.subscribe((next, prev) => raise(swarmAlerts(prev.swarm, next.swarm))),
    useBoardTaskStore.subscribe((next, prev) => raise(boardAlerts(prev.tasks, next.tasks))),
    useThreadChatStore.subscribe((next, prev) => raise(chatAlerts(prev, next))),
    useAgentChatStore.subscribe((next, prev) => raise(chatAlerts(prev, next))),
  );
  const swarm = desktopApi()?.swarm;
  if (swarm) {
    stops.push(
      swarm.onAgentData((swarmId, agentId, data) => scan(`swarm:${swarmId}:${agentId}`, data, false)),
      swarm.onAgentExit((swarmId, agentId, code, stopped) => exited(`swarm:${swarmId}:${agentId}`, code, false, stopped)),
    );
  }

  // Audio may only start after a user gesture: every one prepares it.
  const unlock = () => chime.unlock();
  window.addEventListener("pointerdown", unlock, true);
  window.addEventListener("keydown", unlock, true);
  return () => {
    for (const s of stops) s();
    window.removeEventListener("pointerdown", unlock, true);
    window.removeEventListener("keydown", unlock, true);
    parsers.clear();
  };
}
