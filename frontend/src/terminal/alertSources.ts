// Where alerts come from while the application frame is mounted: terminal
// and swarm-agent output and exits. The swarm, board and chat stores raise
// their own alerts with `raiseAlert` when their records change.
import { desktopApi } from "../bridge/desktopBridge";
import { notificationChime, raiseAlert, TerminalAlertParser, type NotificationChime } from "./alerts";
import { terminalData, terminalExit } from "./terminalEvents";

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
  const swarm = desktopApi()?.swarm;
  if (swarm) {
    stops.push(
      swarm.onAgentData((swarmId, agentId, data) => scan(`swarm:${swarmId}:${agentId}`, data, false)),
      swarm.onAgentExit((swarmId, agentId, code) => exited(`swarm:${swarmId}:${agentId}`, code, false)),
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
