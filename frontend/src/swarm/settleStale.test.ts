import { describe, expect, it } from "vitest";
import { useProductSessionStore } from "../stores/productSessionStore";
import { installFakeShell } from "../test/fakeShell";
import { settleStaleSwarms } from "./settleStale";
import { relabel, SKILLS, type SwarmAgentConfig } from "./swarmModel";
import { useSwarmStore, type SwarmRecord, type SwarmStatus } from "./swarmStore";

const agents = (...statuses: SwarmAgentConfig["status"][]) =>
  relabel(statuses.map((_, i) => ({ id: `a${i}`, role: "builder", label: "", cliType: "claude", status: "idle" })))
    .map((a, i) => ({ ...a, status: statuses[i] }));

function record(status: SwarmStatus, ...statuses: SwarmAgentConfig["status"][]): SwarmRecord {
  return {
    id: `rec-${status}`, status, wizardStep: "launch", tasks: [], createdAt: 1, startedAt: 2, completedAt: null,
    config: { name: "Rocket", directory: "/p", mission: "m", agents: agents(...statuses), skills: SKILLS.map((s) => ({ ...s })), contextFiles: [] },
  };
}
const summary = (id: string, state: string) => ({ id, name: id, state, activeAgents: 1, totalAgents: 2, createdAt: 1, goal: "g" });
const snapshot = (swarm: SwarmRecord, swarmSessionId: string) => ({ swarm, swarmHistory: [], swarmSessionId, swarmPath: `/p/.quorvelle/swarms/${swarmSessionId}` });

function seed() {
  useSwarmStore.setState(snapshot(record("running", "building", "done", "error"), "swarm-gone"));
  useProductSessionStore.setState({
    sessions: [
      { id: "s-live", workspaceId: "w", product: "quorswarm", name: "Live", snapshot: snapshot(record("running", "building"), "swarm-live") },
      { id: "s-stale", workspaceId: "w", product: "quorswarm", name: "Stale", snapshot: snapshot(record("launching", "waiting"), "swarm-stopped") },
      { id: "s-active", workspaceId: "w", product: "quorswarm", name: "Current", snapshot: {} },
    ],
    active: { quorswarm: "s-active" },
  });
}
const snap = (id: string) => useProductSessionStore.getState().sessions.find((s) => s.id === id)!.snapshot as { swarm: SwarmRecord };

describe("stored swarm records against the back end", () => {
  it("ends the records whose swarm the back end does not run; agents that had not ended read as stopped", async () => {
    installFakeShell().on("swarm_list", { success: true, swarms: [summary("swarm-live", "running"), summary("swarm-stopped", "stopped")] });
    seed();
    await settleStaleSwarms();
    const current = useSwarmStore.getState().swarm!;
    expect(current.status).toBe("completed");
    expect(typeof current.completedAt).toBe("number");
    expect(current.config.agents.map((a) => a.status)).toEqual(["stopped", "done", "error"]);
    // The agent still at work when the program closed says so; those that had ended are left as they were.
    expect(current.config.agents.map((a) => a.stoppedAtClose)).toEqual([true, undefined, undefined]);
    expect(snap("s-stale").swarm.status).toBe("completed");
    expect(snap("s-stale").swarm.config.agents.map((a) => a.status)).toEqual(["stopped"]);
    expect(snap("s-live").swarm.status).toBe("running");
    expect(snap("s-live").swarm.config.agents.map((a) => a.status)).toEqual(["building"]);
  });

  it("stops the agents still at work in an ended record (the close ended the swarm first), and nothing else", async () => {
    installFakeShell().on("swarm_list", { success: true, swarms: [summary("swarm-live", "running")] });
    // As the close left them: the swarm ended before the last agents' ends reached the page.
    const closed = { ...record("completed", "building", "error", "stopped", "idle"), completedAt: 5 };
    useSwarmStore.setState(snapshot(closed, "swarm-gone"));
    const settled = record("completed", "done", "stopped");
    const draft = record("configuring", "idle", "idle");
    const liveEnded = record("completed", "building");
    useProductSessionStore.setState({
      sessions: [
        { id: "s-settled", workspaceId: "w", product: "quorswarm", name: "Settled", snapshot: snapshot(settled, "swarm-old") },
        { id: "s-draft", workspaceId: "w", product: "quorswarm", name: "Draft", snapshot: { ...snapshot(draft, "x"), swarmSessionId: null } },
        { id: "s-live", workspaceId: "w", product: "quorswarm", name: "Live", snapshot: snapshot(liveEnded, "swarm-live") },
      ],
      active: {},
    });
    await settleStaleSwarms();
    const current = useSwarmStore.getState().swarm!;
    expect(current.status).toBe("completed");
    expect(current.completedAt).toBe(5);
    expect(current.config.agents.map((a) => [a.status, a.stoppedAtClose])).toEqual([
      ["stopped", true], ["error", undefined], ["stopped", undefined], ["stopped", true],
    ]);
    expect(snap("s-settled").swarm).toEqual(settled);
    expect(snap("s-draft").swarm).toEqual(draft);
    expect(snap("s-live").swarm).toEqual(liveEnded);
  });

  it("keeps a record whose swarm runs, and changes nothing when the back end cannot be asked", async () => {
    const shell = installFakeShell().reject("swarm_list", "Command swarm_list not found");
    seed();
    await settleStaleSwarms();
    expect(useSwarmStore.getState().swarm!.status).toBe("running");
    expect(snap("s-stale").swarm.status).toBe("launching");
    shell.on("swarm_list", { success: true, swarms: [summary("swarm-gone", "creating")] });
    await settleStaleSwarms();
    expect(useSwarmStore.getState().swarm!.status).toBe("running");
  });

  it("leaves a record alone that changed while the back end was asked (a launch)", async () => {
    let answer: (v: unknown) => void = () => {};
    installFakeShell().on("swarm_list", () => new Promise((r) => (answer = r)));
    seed();
    const settling = settleStaleSwarms();
    useSwarmStore.setState(snapshot(record("launching", "waiting"), "swarm-new"));
    answer({ success: true, swarms: [] });
    await settling;
    expect(useSwarmStore.getState().swarm!.status).toBe("launching");
  });
});
