// Ends the stored swarm records whose swarm the back end does not run (after
// a restart the back end has none): they read as completed, their agents as
// stopped, so nothing shows or blocks as running that is not. An agent still
// shown at work in such a record was ended by the program's close (its end
// never reached the page): it reads as stopped then, and says so.
import { useProductSessionStore } from "../stores/productSessionStore";
import { liveBackendSwarms } from "./backendSwarms";
import type { SwarmAgentConfig } from "./swarmModel";
import { useSwarmStore, type SwarmRecord } from "./swarmStore";

const EXECUTING = new Set<unknown>(["launching", "running", "paused"]);
const LAUNCHED = new Set<unknown>([...EXECUTING, "completed", "failed"]);
const AGENT_ENDED = new Set<unknown>(["done", "error", "stopped"]);

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const agentsOf = (rec: Record<string, unknown>): unknown[] => {
  const config = rec.config;
  return isRecord(config) && Array.isArray(config.agents) ? config.agents : [];
};
const unsettled = (a: unknown) => isRecord(a) && !AGENT_ENDED.has(a.status);

function ended(rec: SwarmRecord, now: number): SwarmRecord {
  const agents = Array.isArray(rec.config?.agents) ? rec.config.agents : [];
  const executing = EXECUTING.has(rec.status);
  return {
    ...rec,
    status: executing ? "completed" : rec.status,
    completedAt: executing ? now : rec.completedAt,
    config: {
      ...rec.config,
      agents: agents.map((a): SwarmAgentConfig => (AGENT_ENDED.has(a.status) ? a : { ...a, status: "stopped", stoppedAtClose: true })),
    },
  };
}

/**
 * Whether a stored swarm state holds a launched record whose back-end swarm is
 * not live and that still reads as executing or shows an agent at work.
 */
function stale(state: Record<string, unknown>, live: ReadonlySet<string>): boolean {
  const rec = state.swarm;
  if (!isRecord(rec) || !LAUNCHED.has(rec.status)) return false;
  if (!EXECUTING.has(rec.status) && !agentsOf(rec).some(unsettled)) return false;
  return !(typeof state.swarmSessionId === "string" && live.has(state.swarmSessionId));
}

/**
 * Asks the back end once and ends the stale records: the current one, and the
 * saved ones of the other swarm sessions. Nothing changes when the back end
 * cannot be asked, or when the current record changed meanwhile (a launch).
 */
export async function settleStaleSwarms(): Promise<void> {
  const asked = useSwarmStore.getState();
  const list = await liveBackendSwarms();
  if (list === null) return;
  const live = new Set(list.map((s) => s.id));
  const now = Date.now();

  const current = useSwarmStore.getState();
  if (current.swarm && current.swarm === asked.swarm && current.swarmSessionId === asked.swarmSessionId &&
      stale(current as unknown as Record<string, unknown>, live)) {
    useSwarmStore.setState({ swarm: ended(current.swarm, now) });
  }

  const sessions = useProductSessionStore.getState();
  const activeId = sessions.active.quorswarm;
  if (!sessions.sessions.some((s) => s.product === "quorswarm" && s.id !== activeId && stale(s.snapshot, live))) return;
  useProductSessionStore.setState({
    sessions: sessions.sessions.map((s) =>
      s.product === "quorswarm" && s.id !== activeId && stale(s.snapshot, live)
        ? { ...s, snapshot: { ...s.snapshot, swarm: ended(s.snapshot.swarm as SwarmRecord, now) } }
        : s),
  });
}
