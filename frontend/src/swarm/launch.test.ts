import { describe, expect, it, vi } from "vitest";
import { installFakeShell } from "../test/fakeShell";
import { MemoryFiles } from "../test/memoryFiles";
import { createLauncher, MCP_NOT_RUNNING_NOTICE } from "./launch";
import { createSwarmStore } from "./swarmStore";
import { relabel, SKILLS, type SwarmAgentConfig, type SwarmConfig } from "./swarmModel";

const DIR = "/home/dev/proj";
const ID = "swarm-1700000000000-abcd1234";
const PATH = `${DIR}/.quorvelle/swarms/${ID}`;

const roster = (...roles: SwarmAgentConfig["role"][]) =>
  relabel(roles.map((role, i) => ({ id: `c${i}`, role, label: "", cliType: "claude", status: "idle" })));

function setup({ agents = roster("coordinator", "builder", "builder"), canMessage = true, config = {} as Partial<SwarmConfig> } = {}) {
  const shell = installFakeShell();
  const fs = new MemoryFiles().attach(shell);
  shell.on("swarm_create", { success: true, swarmId: ID });
  shell.on("swarm_stop", { success: true });
  shell.on("mcp_status", { success: true, running: true, toolCount: 26, url: "http://127.0.0.1:3847/mcp", tokenInMemory: false, tokenStorage: "keyring", earlierTokenAccepted: false, earlierTokenStored: null, credentialStore: { state: "available", text: null, prompt: false }, startFailure: null });
  shell.on("swarm_spawn_agent", ({ options }: Record<string, unknown>) => {
    const o = options as { swarmId: string; label: string };
    return { success: true, agentId: `${o.swarmId}--${o.label.replace(/ /g, "_")}` };
  });
  const store = createSwarmStore();
  store.getState().createSwarm("Rocket", {
    name: "Rocket", directory: DIR, mission: "  Ship it", agents, skills: SKILLS.map((s) => ({ ...s })), contextFiles: [], ...config,
  });
  const seen = { errors: [] as Array<string | null>, running: [] as boolean[] };
  const launcher = createLauncher({
    api: () => window.desktopAPI,
    store,
    agentsCanMessage: () => canMessage,
    setError: (e) => seen.errors.push(e),
    setRunning: (r) => seen.running.push(r),
  });
  const lastError = () => seen.errors[seen.errors.length - 1];
  return { shell, fs, store, launcher, seen, lastError };
}

describe("the launch sequence", () => {
  it("creates, writes the folder in order, then spawns each agent in roster order and ends running", async () => {
    const { shell, fs, store, launcher, seen } = setup();
    await launcher.launch();
    expect(shell.callsOf("swarm_create")).toEqual([{ options: { name: "Rocket", goal: "  Ship it", workingDirectory: DIR, maxAgents: 3 } }]);
    const writes = shell.callsOf("file_write").map((w) => (w.filePath as string).slice(PATH.length + 1));
    expect(writes.slice(0, 6)).toEqual(["agents.json", "SWARM_BOARD.md", "bin/qv-mail.cjs", "bin/qv-notify.cjs", "bin/qv-mail", "bin/qv-mail.cmd"]);
    const prompts = writes.slice(6);
    expect(prompts.map((p) => p.replace(/-\d+\.md$/, ""))).toEqual(["prompt-Coordinator_1", "prompt-Builder_1", "prompt-Builder_2"]);
    expect(new Set(prompts.map((p) => p.match(/-(\d+)\.md$/)![1])).size).toBe(1);
    expect(fs.files.get(`${PATH}/bin/qv-mail.cjs`)).toContain("const AGENTS_CAN_MESSAGE = true;");
    expect(shell.callsOf("swarm_spawn_agent").map((c) => c.options)).toEqual([
      { swarmId: ID, label: "Coordinator 1", role: "coordinator", cliType: "claude", workingDirectory: DIR },
      { swarmId: ID, label: "Builder 1", role: "builder", cliType: "claude", workingDirectory: DIR },
      { swarmId: ID, label: "Builder 2", role: "builder", cliType: "claude", workingDirectory: DIR },
    ]);
    // Every file was in place before the first agent started.
    const order = shell.calls.map((c) => c.cmd);
    expect(order.lastIndexOf("file_write")).toBeLessThan(order.indexOf("swarm_spawn_agent"));
    const s = store.getState();
    expect([s.swarm!.status, s.swarmSessionId, s.swarmPath]).toEqual(["running", ID, PATH]);
    expect(s.swarm!.config.agents.map((a) => [a.status, a.terminalId])).toEqual([
      ["waiting", `${ID}--Coordinator_1`], ["waiting", `${ID}--Builder_1`], ["waiting", `${ID}--Builder_2`],
    ]);
    expect(seen.errors).toEqual([null]);
    expect(seen.running).toEqual([true, false]);
  });

  it("writes the messaging switch as set at launch and sends unknown CLIs as claude", async () => {
    const agents = roster("builder", "builder");
    agents[0].cliType = "aider";
    agents[1].cliType = "codex";
    const { shell, fs, launcher } = setup({ agents, canMessage: false });
    await launcher.launch();
    expect(fs.files.get(`${PATH}/bin/qv-mail.cjs`)).toContain("const AGENTS_CAN_MESSAGE = false;");
    expect(shell.callsOf("swarm_spawn_agent").map((c) => (c.options as { cliType: string }).cliType)).toEqual(["claude", "codex"]);
  });

  it("a double click launches once", async () => {
    const { shell, launcher } = setup();
    await Promise.all([launcher.launch(), launcher.launch()]);
    expect(shell.callsOf("swarm_create")).toHaveLength(1);
  });

  it.each([
    ["a refusal with its text", { success: false, error: "workingDirectory does not exist" }, "workingDirectory does not exist"],
    ["a refusal without text", { success: false }, "Failed to create swarm"],
    ["a reply without an id", { success: true }, "Failed to create swarm"],
  ])("a failed create (%s) keeps the wizard with the error and writes nothing", async (_what, reply, message) => {
    const { shell, store, launcher, lastError } = setup();
    shell.on("swarm_create", reply);
    await launcher.launch();
    expect(lastError()).toBe(message);
    expect(store.getState().swarm!.status).toBe("configuring");
    expect(shell.callsOf("file_write")).toEqual([]);
    expect(shell.callsOf("swarm_stop")).toEqual([]);
  });

  it.each([
    ["the roster", "agents.json", "Error: Could not write agents.json"],
    ["a script", "bin/qv-mail.cjs", "Error: Could not write bin/qv-mail.cjs"],
    ["a prompt", "prompt-Builder_2-", "Error: Could not write prompt-Builder_2-"],
  ])("a failed write of %s stops the new swarm and starts no agent", async (_what, file, message) => {
    const { shell, store, launcher, lastError } = setup();
    shell.on("file_write", ({ filePath }: Record<string, unknown>) =>
      (filePath as string).startsWith(`${PATH}/${file}`) ? { success: false, error: "ENOSPC" } : { success: true });
    await launcher.launch();
    expect(lastError()!.startsWith(message)).toBe(true);
    expect(shell.callsOf("swarm_stop")).toEqual([{ swarmId: ID }]);
    expect(shell.callsOf("swarm_spawn_agent")).toEqual([]);
    expect(store.getState().swarm!.status).toBe("configuring");
  });

  it("a context file that cannot be staged aborts before any spawn; a rejected write shows its text", async () => {
    const ctx = { config: { contextFiles: [{ path: `${DIR}/gone.md`, size: 1, description: "gone.md", addedAt: 1 }] } };
    const first = setup(ctx);
    first.shell.on("swarm_stop", () => {
      throw "stop failed";
    });
    await first.launcher.launch();
    expect(first.lastError()).toBe("Error: Could not read context file: 01-gone.md");
    expect(first.shell.callsOf("swarm_spawn_agent")).toEqual([]);

    const second = setup();
    second.shell.reject("file_write", "Access denied: path outside allowed directories");
    await second.launcher.launch();
    expect(second.lastError()).toBe("Access denied: path outside allowed directories");
    expect(second.shell.callsOf("swarm_stop")).toHaveLength(1);
  });

  it("agents started while the MCP server is stopped are said to be unable to reach it", async () => {
    const stopped = { success: true, running: false, toolCount: 26, url: null, tokenInMemory: false, tokenStorage: null, earlierTokenAccepted: false, earlierTokenStored: null, credentialStore: { state: "available", text: null, prompt: false }, startFailure: null };
    const { shell, store, launcher, lastError } = setup();
    shell.on("mcp_status", stopped);
    await launcher.launch();
    expect(lastError()).toBe(MCP_NOT_RUNNING_NOTICE);
    expect(MCP_NOT_RUNNING_NOTICE.startsWith("Agents cannot reach the MCP server: ")).toBe(true);
    const order = shell.calls.map((c) => c.cmd);
    expect(order.indexOf("mcp_status")).toBeLessThan(order.indexOf("swarm_spawn_agent"));
    expect(store.getState().swarm!.status).toBe("running");

    // Beside a failed spawn both are said; when no agent started, only the failures.
    const mixed = setup();
    mixed.shell.on("mcp_status", stopped);
    mixed.shell.on("swarm_spawn_agent", ({ options }: Record<string, unknown>) => {
      const o = options as { label: string };
      return o.label === "Builder 1" ? { success: false, error: "no claude" } : { success: true, agentId: `${ID}--${o.label.replace(/ /g, "_")}` };
    });
    await mixed.launcher.launch();
    expect(mixed.lastError()).toBe(`2 started, 1 failed. Builder 1: no claude ${MCP_NOT_RUNNING_NOTICE}`);

    const none = setup();
    none.shell.on("mcp_status", stopped);
    none.shell.on("swarm_spawn_agent", { success: false, error: "no claude" });
    await none.launcher.launch();
    expect(none.lastError()).not.toContain("MCP server");
  });

  it("one failed spawn is reported and marked; the others run and the swarm is running", async () => {
    const { shell, store, launcher, lastError } = setup();
    shell.on("swarm_spawn_agent", ({ options }: Record<string, unknown>) => {
      const o = options as { label: string };
      if (o.label === "Builder 1") return { success: false, error: "Prompt file not found for agent \"Builder 1\"" };
      return { success: true, agentId: `${ID}--${o.label.replace(/ /g, "_")}` };
    });
    await launcher.launch();
    expect(lastError()).toBe('2 started, 1 failed. Builder 1: Prompt file not found for agent "Builder 1"');
    expect(store.getState().swarm!.config.agents.map((a) => a.status)).toEqual(["waiting", "error", "waiting"]);
    // Its card says why; the others have no such reason.
    expect(store.getState().swarm!.config.agents.map((a) => a.startError)).toEqual([undefined, 'Prompt file not found for agent "Builder 1"', undefined]);
    expect(store.getState().swarm!.status).toBe("running");
    expect(shell.callsOf("swarm_stop")).toEqual([]);
  });

  it("when no agent starts, the swarm is stopped and the record fails; thrown and bare failures are named", async () => {
    const { shell, store, launcher, lastError } = setup({ agents: roster("coordinator", "builder") });
    let n = 0;
    shell.on("swarm_spawn_agent", () => {
      if (n++ === 0) throw "Swarm has reached max agents (1)";
      return { success: false };
    });
    await launcher.launch();
    expect(lastError()).toBe("0 started, 2 failed. Coordinator 1: Swarm has reached max agents (1) · Builder 1: unknown error");
    expect(store.getState().swarm!.config.agents.map((a) => a.startError)).toEqual(["Swarm has reached max agents (1)", "unknown error"]);
    expect(shell.callsOf("swarm_stop")).toEqual([{ swarmId: ID }]);
    expect(store.getState().swarm!.status).toBe("failed");
    expect(typeof store.getState().swarm!.completedAt).toBe("number");
  });

  it("does nothing unless the record is configuring", async () => {
    const { shell, store, launcher } = setup();
    store.getState().updateSwarmStatus("running");
    await launcher.launch();
    expect(shell.calls).toEqual([]);
  });

  it.each([
    [new Error("store broke"), "store broke"],
    ["not an error", "Unexpected error during swarm launch"],
  ])("a failure after the record left configuring stops the back-end swarm and fails the record with the message (%s)", async (thrown, message) => {
    const { shell, store, launcher, lastError, seen } = setup();
    store.setState({
      bindAgentTerminal: () => {
        throw thrown;
      },
    });
    await launcher.launch();
    expect(lastError()).toBe(message);
    expect(store.getState().swarm!.status).toBe("failed");
    expect(shell.callsOf("swarm_stop")).toEqual([{ swarmId: ID }]);
    expect(seen.running).toEqual([true, false]);
  });

  it("a failure while binding the new swarm, before the record left configuring, stops the back-end swarm too", async () => {
    const { shell, store, launcher, lastError, seen } = setup();
    store.setState({
      bindSession: () => {
        throw new Error("store broke");
      },
    });
    await launcher.launch();
    expect(lastError()).toBe("store broke");
    expect(store.getState().swarm!.status).toBe("configuring");
    expect(shell.callsOf("swarm_stop")).toEqual([{ swarmId: ID }]);
    expect(shell.callsOf("swarm_spawn_agent")).toEqual([]);
    expect(seen.running).toEqual([true, false]);
  });

  it("an error path that fails as well still ends the launch with the first error and the swarm stopped", async () => {
    const { shell, store, launcher, lastError, seen } = setup();
    const broken = () => {
      throw new Error("store broke");
    };
    store.setState({ bindAgentTerminal: broken, updateSwarmStatus: broken });
    await expect(launcher.launch()).resolves.toBeUndefined();
    expect(lastError()).toBe("store broke");
    expect(shell.callsOf("swarm_stop")).toEqual([{ swarmId: ID }]);
    expect(seen.running).toEqual([true, false]);
  });

  it("a full local storage does not break the launch: the agents start and the swarm runs, kept in memory", async () => {
    const { shell, store, launcher, seen } = setup();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    });
    try {
      await launcher.launch();
    } finally {
      vi.restoreAllMocks();
    }
    expect(seen.errors).toEqual([null]);
    expect(store.getState().swarm!.status).toBe("running");
    expect(shell.callsOf("swarm_spawn_agent")).toHaveLength(3);
    expect(shell.callsOf("swarm_stop")).toEqual([]);
    expect(warn).toHaveBeenCalled();
  });

  describe("a launch cut short by the page loading again", () => {
    const summary = (state: string) => ({
      success: true, status: { id: ID, name: "Rocket", state, activeAgents: 1, totalAgents: 4, createdAt: 1, goal: "Ship it" },
    });
    /** A record as the launch left it: Coordinator 1 bound, Builder 1 failed, the launch cut short before Builder 2 and 3. */
    function cutShort() {
      const t = setup({ agents: roster("coordinator", "builder", "builder", "builder") });
      const s = t.store.getState();
      s.bindSession(ID, PATH);
      s.launchSwarm();
      const [c1, b1] = t.store.getState().swarm!.config.agents;
      t.store.getState().bindAgentTerminal(c1.id, `${ID}--Coordinator_1`);
      t.store.getState().updateAgentStatus(b1.id, "error", { startError: "codex is not installed" });
      // The back end runs Builder 2 (its spawn was under way when the page went) and the coordinator.
      const known = new Set([`${ID}--Coordinator_1`, `${ID}--Builder_2`]);
      t.shell.on("swarm_agent_output", ({ agentId }: Record<string, unknown>) => known.has(agentId as string)
        ? { success: true, data: "", end: 0, dropped: false }
        : { success: false, error: `Agent ${agentId as string} not found in swarm ${ID}` });
      return t;
    }

    it("binds the agents the back end runs, starts those the launch had not reached, and ends as a whole launch does", async () => {
      const { shell, store, launcher, lastError, seen } = cutShort();
      shell.on("swarm_status", summary("running"));
      shell.on("swarm_spawn_agent", ({ options }: Record<string, unknown>) => {
        const o = options as { swarmId: string; label: string };
        return o.label === "Builder 3" ? { success: false, error: "claude is not installed" } : { success: true, agentId: `${o.swarmId}--${o.label.replace(/ /g, "_")}` };
      });
      await launcher.resume();
      expect(shell.callsOf("swarm_spawn_agent").map((c) => (c.options as { label: string }).label)).toEqual(["Builder 3"]);
      expect(store.getState().swarm!.config.agents.map((a) => [a.label, a.terminalId ?? null, a.startError ?? null])).toEqual([
        ["Coordinator 1", `${ID}--Coordinator_1`, null],
        ["Builder 1", null, "codex is not installed"],
        ["Builder 2", `${ID}--Builder_2`, null],
        ["Builder 3", null, "claude is not installed"],
      ]);
      expect(store.getState().swarm!.status).toBe("running");
      expect(lastError()).toBe("2 started, 2 failed. Builder 1: codex is not installed · Builder 3: claude is not installed");
      expect(seen.running).toEqual([true, false]);
      expect(shell.callsOf("swarm_stop")).toEqual([]);
      // Once ended, it is not carried on again.
      await launcher.resume();
      expect(shell.callsOf("swarm_spawn_agent")).toHaveLength(1);
    });

    it.each([
      ["gone", { success: false, error: `Swarm ${ID} not found` }],
      ["stopped", summary("stopped")],
    ])("starts nothing in a swarm the back end has %s", async (_what, reply) => {
      const { shell, store, launcher } = cutShort();
      shell.on("swarm_status", reply);
      await launcher.resume();
      expect(shell.callsOf("swarm_spawn_agent")).toEqual([]);
      expect(store.getState().swarm!.status).toBe("launching");
    });
  });
});
