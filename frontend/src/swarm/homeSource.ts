// What the home page and the "New session" dialog read of the swarm: the
// current record (a stable object between changes), its changes, and the
// project loader.
import { loadProjectSwarmConfig } from "./projectConfig";
import type { SwarmConfig } from "./swarmModel";
import { useSwarmStore, type SwarmRecord } from "./swarmStore";

export const swarmHomeSource = {
  current: (): SwarmRecord | undefined => useSwarmStore.getState().swarm ?? undefined,
  backendId: (): string | null => useSwarmStore.getState().swarmSessionId,
  subscribe: (listener: () => void): (() => void) => useSwarmStore.subscribe(listener),
  loadProjectSwarmConfig: (workspaceName: string, folder: string) =>
    loadProjectSwarmConfig(workspaceName, folder) as Promise<SwarmConfig & Record<string, unknown>>,
};
