// Which agents printed anything, marked in their swarm records. The agents'
// output lives only as long as the program (the back end keeps no swarm
// across runs, and the page keeps output in memory), so after a restart this
// mark is all a card has to tell an agent that printed from one that did not.
// It is set from the first output of each agent, whether or not a run view of
// its swarm is shown, in the current record or a saved session's.
import { desktopApi } from "../bridge/desktopBridge";
import { useProductSessionStore } from "../stores/productSessionStore";
import { agentBackendId } from "./swarmModel";
import { useSwarmStore, type SwarmRecord } from "./swarmStore";

/** The record with the agent marked; the same record when it was marked already; null when it has no such agent. */
function marked(rec: SwarmRecord | null | undefined, swarmId: string, agentId: string): SwarmRecord | null {
  const agents = rec?.config?.agents;
  if (!rec || !Array.isArray(agents)) return null;
  const at = agents.findIndex((a) => agentBackendId(swarmId, a.label) === agentId);
  if (at < 0) return null;
  if (agents[at].printed === true) return rec;
  const next = agents.slice();
  next[at] = { ...agents[at], printed: true };
  return { ...rec, config: { ...rec.config, agents: next } };
}

/**
 * Marks the agent `agentId` of the back-end swarm `swarmId` as having printed, in the record that
 * launched that swarm. Returns whether such a record holds the agent.
 */
export function markAgentPrinted(swarmId: string, agentId: string): boolean {
  const current = useSwarmStore.getState();
  if (current.swarmSessionId === swarmId) {
    const next = marked(current.swarm, swarmId, agentId);
    if (next && next !== current.swarm) useSwarmStore.setState({ swarm: next });
    return next !== null;
  }
  const { sessions, active } = useProductSessionStore.getState();
  let found = false;
  let changed = false;
  const list = sessions.map((s) => {
    if (found || s.product !== "quorswarm" || s.id === active.quorswarm || s.snapshot.swarmSessionId !== swarmId) return s;
    const rec = s.snapshot.swarm as SwarmRecord | null | undefined;
    const next = marked(rec, swarmId, agentId);
    if (!next) return s;
    found = true;
    if (next === rec) return s;
    changed = true;
    return { ...s, snapshot: { ...s.snapshot, swarm: next } };
  });
  if (changed) useProductSessionStore.setState({ sessions: list });
  return found;
}

/** Marks every agent whose output arrives from now on; returns the function that stops. */
export function watchAgentOutput(): () => void {
  const api = desktopApi();
  if (!api) return () => {};
  // Agents found marked: later output needs no look-up.
  const done = new Set<string>();
  return api.swarm.onAgentData((swarmId, agentId) => {
    const key = `${swarmId}\n${agentId}`;
    if (done.has(key)) return;
    if (markAgentPrinted(swarmId, agentId)) done.add(key);
  });
}
