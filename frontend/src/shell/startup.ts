// Start-up work AppShell runs once per mount (so again after every sign-in).
import { desktopApi } from "../bridge/desktopBridge";
import { useAgentCliStore } from "../stores/agentCliStore";
import { useAgentSettingsStore } from "../stores/agentSettingsStore";
import { useMcpServersStore } from "../stores/mcpServersStore";
import { useUpdateStore } from "../stores/updateStore";

const clampPercent = (v: unknown) => {
  const n = typeof v === "number" && Number.isFinite(v) ? v : 0;
  return Math.min(100, Math.max(0, n));
};

/** Subscribes to the update events, reads the version and checks once. Returns the unsubscribe. */
export function startUpdateWatcher(): () => void {
  const api = desktopApi();
  const u = useUpdateStore.getState();
  const offs: Array<() => void> = [];
  if (api?.update) {
    const version = (p: unknown) => (p && typeof p === "object" && typeof (p as { version?: unknown }).version === "string"
      ? (p as { version: string }).version : "");
    offs.push(
      api.update.onAvailable((p) => u.patch({ status: "available", availableVersion: version(p) })),
      api.update.onNotAvailable(() => u.patch({ status: "current" })),
      api.update.onProgress((p) => u.patch({ status: "downloading", progress: clampPercent(p?.percent) })),
      api.update.onDownloaded((p) => u.patch({ status: "downloaded", availableVersion: version(p) })),
      api.update.onError(() => u.patch({ status: "error", error: "Update failed. Please try again." })),
    );
    api.app.getVersion().then(
      (v) => typeof v === "string" && u.patch({ version: v }),
      () => {},
    );
  }
  void u.check();
  return () => offs.forEach((off) => off());
}

/** Agent CLI status and latest versions, when the user wants them checked at start. */
export async function startAgentCliCheck(): Promise<void> {
  if (!useAgentSettingsStore.getState().settings.checkCliUpdatesOnStartup) return;
  await useAgentCliStore.getState().refresh();
  await useAgentCliStore.getState().checkUpdates();
}

export function startMcpSync(): Promise<void> {
  return useMcpServersStore.getState().syncToAgents();
}
