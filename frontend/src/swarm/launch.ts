// The launch of a configured swarm: create it in the back end, write its
// folder, then start the agents one after another.
import type { StoreApi } from "zustand";
import type { DesktopApi } from "../bridge/desktopBridge";
import { mailScriptFiles } from "./mailScripts";
import {
  promptFileName, renderAgentPrompt, renderAgentsFile, renderSwarmBoard, stageContextFiles, type SwarmLaunchOptions,
} from "./swarmFiles";
import { agentBackendId, effectiveCli, skillText, type SwarmAgentConfig, type SwarmConfig } from "./swarmModel";
import type { SwarmActions, SwarmState } from "./swarmStore";

export type SwarmStoreApi = StoreApi<SwarmState & SwarmActions>;

/** What the file writers get. Agents run with the CLI they are shown with. */
export function buildLaunchOptions(config: SwarmConfig): SwarmLaunchOptions {
  return {
    name: config.name,
    goal: config.mission,
    workingDirectory: config.directory,
    agents: config.agents.map((a) => ({ label: a.label, role: a.role, cliType: effectiveCli(a.cliType) })),
    contextFiles: config.contextFiles,
    skills: config.skills.filter((s) => s.enabled).map(skillText),
  };
}

export const swarmFolderPath = (directory: string, swarmId: string) => `${directory}/.quorvelle/swarms/${swarmId}`;

const failedReply = (reply: unknown): string | null => {
  const r = reply as { success?: unknown; error?: unknown } | null;
  if (r && typeof r === "object" && r.success === true) return null;
  return r && typeof r === "object" && typeof r.error === "string" && r.error !== "" ? r.error : "";
};

/** An error object as "Error: {message}", a rejected bridge call as its text. */
function failureText(err: unknown): string {
  if (err instanceof Error) return `Error: ${err.message}`;
  if (typeof err === "string") return err;
  return String(err);
}

export const MCP_NOT_RUNNING_NOTICE =
  "Agents cannot reach the MCP server: the local MCP server is not running, so they start without the task board " +
  "and messages. Start it in Settings → MCP Servers before launching.";

/**
 * The notice for agents that will start without the local MCP server, or null
 * when it runs (or its state cannot be read, which says nothing either way).
 */
async function mcpNotice(api: DesktopApi): Promise<string | null> {
  try {
    const reply = (await api.mcp.status()) as { success?: unknown; running?: unknown } | null;
    return reply?.success === true && reply.running === false ? MCP_NOT_RUNNING_NOTICE : null;
  } catch {
    return null;
  }
}

export interface LaunchDeps {
  api: () => DesktopApi | undefined;
  store: SwarmStoreApi;
  agentsCanMessage: () => boolean;
  /** The page's launch error. */
  setError: (error: string | null) => void;
  /** The page's launch-running mark. */
  setRunning: (running: boolean) => void;
}

/**
 * One launcher per page: its mark is set before the first bridge call, so a
 * double click launches once.
 */
export function createLauncher(deps: LaunchDeps) {
  let running = false;

  async function prepare(api: DesktopApi, options: SwarmLaunchOptions): Promise<{ swarmId: string; swarmPath: string } | { error: string }> {
    let created: unknown;
    try {
      created = await api.swarm.create({
        name: options.name, goal: options.goal, workingDirectory: options.workingDirectory, maxAgents: options.agents.length,
      });
    } catch (err) {
      return { error: failureText(err) };
    }
    const swarmId = (created as { swarmId?: unknown } | null)?.swarmId;
    const createError = failedReply(created);
    if (createError !== null || typeof swarmId !== "string" || swarmId === "") return { error: createError || "Failed to create swarm" };
    const swarmPath = swarmFolderPath(options.workingDirectory, swarmId);
    // Every write is checked: an agent started without its brief or its mail scripts cannot work.
    const write = async (name: string, text: string) => {
      if (failedReply(await api.file.write(`${swarmPath}/${name}`, text, "utf8")) !== null) throw new Error(`Could not write ${name}`);
    };
    try {
      await write("agents.json", renderAgentsFile(options));
      await write("SWARM_BOARD.md", renderSwarmBoard(options));
      for (const [name, text] of mailScriptFiles(deps.agentsCanMessage())) await write(name, text);
      await stageContextFiles(api, options, swarmPath);
      const time = Date.now();
      for (const agent of options.agents) await write(promptFileName(agent.label, time), renderAgentPrompt(options, agent, swarmId));
    } catch (err) {
      try {
        await api.swarm.stop(swarmId);
      } catch {
        // The error below is what the user needs to see.
      }
      return { error: failureText(err) };
    }
    return { swarmId, swarmPath };
  }

  /**
   * Starts `agents` one after another, each one's outcome kept in the record as it comes (its
   * terminal, or why it did not start), so a page loaded again meanwhile knows it; then ends the
   * launch from what the record holds for every agent of the swarm.
   */
  async function startAgents(api: DesktopApi, swarmId: string, agents: SwarmAgentConfig[], stopBackend: () => Promise<void>) {
    const { store } = deps;
    // Agents are wired to the server that runs when they start.
    const notice = await mcpNotice(api);
    const directory = store.getState().swarm?.config.directory ?? "";
    for (const agent of agents) {
      let reason: string | null = null;
      try {
        const reply = (await api.swarm.spawnAgent({
          swarmId, label: agent.label, role: agent.role, cliType: effectiveCli(agent.cliType), workingDirectory: directory,
        })) as { success?: unknown; agentId?: unknown; error?: unknown } | null;
        if (reply?.success !== true || typeof reply.agentId !== "string" || reply.agentId === "")
          reason = typeof reply?.error === "string" && reply.error !== "" ? reply.error : "unknown error";
      } catch (err) {
        reason = err instanceof Error ? err.message : String(err);
      }
      if (reason === null) store.getState().bindAgentTerminal(agent.id, agentBackendId(swarmId, agent.label));
      else store.getState().updateAgentStatus(agent.id, "error", { startError: reason });
    }
    const all = store.getState().swarm?.config.agents ?? [];
    const started = all.filter((a) => a.terminalId !== undefined && a.startError === undefined).length;
    const errors = all.filter((a) => a.startError !== undefined).map((a) => `${a.label}: ${a.startError}`);
    const problems = [
      errors.length > 0 ? `${started} started, ${errors.length} failed. ${errors.join(" · ")}` : "",
      started > 0 && notice ? notice : "",
    ].filter((p) => p !== "");
    if (problems.length > 0) deps.setError(problems.join(" "));
    if (started === 0) {
      await stopBackend();
      store.getState().updateSwarmStatus("failed");
    } else {
      store.getState().updateSwarmStatus("running");
    }
  }

  async function launch(): Promise<void> {
    const { store } = deps;
    const record = store.getState().swarm;
    if (!record || record.status !== "configuring" || running) return;
    running = true;
    deps.setRunning(true);
    deps.setError(null);
    try {
      const api = deps.api();
      const options = buildLaunchOptions(record.config);
      const prepared = api ? await prepare(api, options) : { error: "Failed to create swarm" };
      if ("error" in prepared) {
        deps.setError(prepared.error);
        return;
      }
      const { swarmId, swarmPath } = prepared;
      // From here on the back-end swarm exists: a launch that fails stops it, so no agent runs unseen.
      let stopped = false;
      const stopBackend = async () => {
        if (stopped) return;
        stopped = true;
        try {
          await api!.swarm.stop(swarmId);
        } catch {
          // Nothing more can be done; the record ends failed either way.
        }
      };
      try {
        store.getState().bindSession(swarmId, swarmPath);
        store.getState().launchSwarm();
        await startAgents(api!, swarmId, record.config.agents, stopBackend);
      } catch (err) {
        await stopBackend();
        deps.setError(err instanceof Error ? err.message : "Unexpected error during swarm launch");
        try {
          if (store.getState().swarm?.status !== "configuring") store.getState().updateSwarmStatus("failed");
        } catch {
          // The error above is what the user needs to see.
        }
      }
    } finally {
      running = false;
      deps.setRunning(false);
    }
  }

  /**
   * Carries on a launch that a page loaded again cut short: the record is still launching, the agents
   * the launch started are asked of the back end (which runs them whatever became of the page), and
   * the agents it had not reached are started now, so each card has its agent or says why it has none,
   * as after a launch that ran to its end. A swarm the back end no longer runs is left to the view,
   * which shows it ended.
   */
  async function resume(): Promise<void> {
    const { store } = deps;
    const { swarm: record, swarmSessionId: swarmId } = store.getState();
    if (!record || record.status !== "launching" || !swarmId || running) return;
    const api = deps.api();
    if (!api) return;
    running = true;
    deps.setRunning(true);
    try {
      const status = (await api.swarm.status(swarmId).catch(() => null)) as { success?: unknown; status?: { state?: unknown } } | null;
      if (status?.success !== true || status.status?.state === "stopped") return;
      const unknown: SwarmAgentConfig[] = [];
      for (const agent of record.config.agents) {
        if (agent.terminalId !== undefined || agent.startError !== undefined) continue;
        const agentId = agentBackendId(swarmId, agent.label);
        const output = (await api.swarm.agentOutput(swarmId, agentId).catch(() => null)) as { success?: unknown } | null;
        if (output?.success === true) store.getState().bindAgentTerminal(agent.id, agentId);
        else unknown.push(agent);
      }
      if (store.getState().swarmSessionId !== swarmId) return;
      await startAgents(api, swarmId, unknown, async () => {
        await api.swarm.stop(swarmId).catch(() => {});
      });
    } catch (err) {
      deps.setError(err instanceof Error ? err.message : "Unexpected error during swarm launch");
    } finally {
      running = false;
      deps.setRunning(false);
    }
  }

  return { launch, resume, isRunning: () => running };
}
