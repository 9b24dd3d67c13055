// The local MCP server's failed automatic start, raised once as a
// notification: at start-up the page may come before or after the attempt,
// so the status is read at once and again whenever the server's state is
// announced.
import { desktopApi } from "../bridge/desktopBridge";
import { useNotificationStore, type AppNotification } from "../stores/notificationStore";

export const MCP_START_FAILED_TITLE = "The local MCP server did not start";

/** The notification for an `mcp_status` reply that holds a failed automatic start, else null. */
export function mcpStartFailureNotice(reply: unknown): AppNotification | null {
  const r = reply as { success?: unknown; running?: unknown; startFailure?: unknown } | null;
  if (!r || r.success !== true || r.running === true) return null;
  const f = r.startFailure as { error?: unknown; advice?: unknown; automatic?: unknown; at?: unknown } | null | undefined;
  if (!f || typeof f !== "object" || f.automatic !== true || typeof f.error !== "string") return null;
  const advice = typeof f.advice === "string" && f.advice !== "" ? ` ${f.advice}` : "";
  return {
    key: `mcp-start-failure:${String(f.at)}`,
    title: MCP_START_FAILED_TITLE,
    text: `${f.error}. Agents start without it.${advice}`,
    path: "/settings/mcpServers",
  };
}

/** Watches for a failed automatic start; returns the function that stops watching. */
export function installMcpStartNotice(): () => void {
  const mcp = desktopApi()?.mcp;
  if (!mcp) return () => {};
  let live = true;
  const read = async () => {
    try {
      const notice = mcpStartFailureNotice(await mcp.status());
      if (live && notice) useNotificationStore.getState().notify(notice);
    } catch {
      // The MCP tab reports a status that cannot be read.
    }
  };
  void read();
  const off = mcp.onStatusChange(() => void read());
  return () => {
    live = false;
    off();
  };
}
