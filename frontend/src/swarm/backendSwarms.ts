// What the back end runs, as opposed to what the stored records say: the
// back end keeps no swarm across runs, so a record saved as running may
// describe a swarm that no longer exists.
import { desktopApi } from "../bridge/desktopBridge";

export interface BackendSwarm {
  id: string;
  name: string;
}

const record = (v: unknown): Record<string, unknown> => (v && typeof v === "object" ? (v as Record<string, unknown>) : {});

/**
 * The back end's swarms that are starting or running, oldest first
 * (`swarm_list`); null when the back end could not be asked.
 */
export async function liveBackendSwarms(): Promise<BackendSwarm[] | null> {
  const api = desktopApi();
  if (!api) return null;
  try {
    const reply = record(await api.swarm.list());
    if (reply.success !== true || !Array.isArray(reply.swarms)) return null;
    return reply.swarms.map(record)
      .filter((s) => (s.state === "creating" || s.state === "running") && typeof s.id === "string")
      .map((s) => ({ id: s.id as string, name: typeof s.name === "string" ? s.name : "" }));
  } catch {
    return null;
  }
}
