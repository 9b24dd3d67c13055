import { act } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { useProductSessionStore } from "../stores/productSessionStore";
import { installFakeShell } from "../test/fakeShell";
import { watchAgentOutput } from "./printedMarks";
import { relabel, SKILLS } from "./swarmModel";
import { useSwarmStore, type SwarmRecord } from "./swarmStore";

function launched(name: string): SwarmRecord {
  useSwarmStore.getState().createSwarm(name, {
    name, directory: "/p", mission: "m", skills: SKILLS.map((s) => ({ ...s })), contextFiles: [],
    agents: relabel(["builder", "builder"].map((role, i) => ({ id: `${name}-${i}`, role: role as "builder", label: "", cliType: "claude", status: "idle" }))),
  });
  useSwarmStore.getState().launchSwarm();
  return useSwarmStore.getState().swarm!;
}
const printed = (rec: SwarmRecord | null | undefined) => rec?.config.agents.map((a) => a.printed);
const savedRecord = (id: string) => useProductSessionStore.getState().sessions.find((s) => s.id === id)!.snapshot.swarm as SwarmRecord;

describe("marks of agents that printed", () => {
  it("marks each agent at its first output, in the current record and in a saved session's, shown or not", () => {
    const shell = installFakeShell();
    // A saved session whose swarm runs while another session is current.
    const saved = launched("Saved");
    useProductSessionStore.setState({
      sessions: [
        { id: "s-saved", workspaceId: "w", product: "quorswarm", name: "Saved", snapshot: { swarm: saved, swarmHistory: [], swarmSessionId: "swarm-saved", swarmPath: null } },
        { id: "s-current", workspaceId: "w", product: "quorswarm", name: "Current", snapshot: {} },
      ],
      active: { quorswarm: "s-current" },
    });
    launched("Current");
    useSwarmStore.getState().bindSession("swarm-now", "/p/.quorvelle/swarms/swarm-now");
    // A launch starts every agent as having printed nothing.
    expect(printed(useSwarmStore.getState().swarm)).toEqual([false, false]);
    const stop = watchAgentOutput();
    const data = (swarmId: string, agentId: string) => act(() => shell.emit("swarm:agent-data", { swarmId, agentId, data: "x", end: 1 }));
    data("swarm-now", "swarm-now--Builder_2");
    data("swarm-saved", "swarm-saved--Builder_1");
    // Another swarm's agent, and an agent no record holds, mark nothing.
    data("swarm-elsewhere", "swarm-elsewhere--Builder_1");
    data("swarm-now", "swarm-now--Ghost_1");
    expect(printed(useSwarmStore.getState().swarm)).toEqual([false, true]);
    expect(printed(savedRecord("s-saved"))).toEqual([true, false]);
    // Later output changes no record.
    const before = useSwarmStore.getState().swarm;
    data("swarm-now", "swarm-now--Builder_2");
    expect(useSwarmStore.getState().swarm).toBe(before);
    stop();
    data("swarm-now", "swarm-now--Builder_1");
    expect(printed(useSwarmStore.getState().swarm)).toEqual([false, true]);
  });
});
