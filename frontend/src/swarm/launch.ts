// The launch of a configured swarm: create it in the back end, write its
// folder, then start the agents one after another.
import type { StoreApi } from "zustand";
import type { DesktopApi } from "../bridge/desktopBridge";
import { mailScriptFiles } from "./mailScripts";
import {
  promptFileName, renderAgentPrompt, renderAgentsFile, renderSwarmBoard, stageContextFiles, type SwarmLaunchOptions,
} from "./swarmFiles";
import { agentBackendId, effectiveCli, skillText, type SwarmConfig } from "./swarmModel";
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
        // Agents are wired to the server that runs when they start.
        const notice = await mcpNotice(api!);
        const started = new Set<string>();
        const errors: string[] = [];
        // Why each agent that did not start failed, for its card.
        const reasons = new Map<string, string>();
        for (const agent of options.agents) {
          let reason: string;
          try {
            const reply = (await api!.swarm.spawnAgent({
              swarmId, label: agent.label, role: agent.role, cliType: agent.cliType, workingDirectory: record.config.directory,
            })) as { success?: unknown; agentId?: unknown; error?: unknown } | null;
            if (reply?.success === true && typeof reply.agentId === "string" && reply.agentId !== "") {
              started.add(agent.label);
              continue;
            }
            reason = typeof reply?.error === "string" && reply.error !== "" ? reply.error : "unknown error";
          } catch (err) {
            reason = err instanceof Error ? err.message : String(err);
          }
          reasons.set(agent.label, reason);
          errors.push(`${agent.label}: ${reason}`);
        }
        for (const agent of record.config.agents) {
          if (started.has(agent.label)) store.getState().bindAgentTerminal(agent.id, agentBackendId(swarmId, agent.label));
          else store.getState().updateAgentStatus(agent.id, "error", { startError: reasons.get(agent.label) });
        }
        const problems = [
          errors.length > 0 ? `${started.size} started, ${errors.length} failed. ${errors.join(" · ")}` : "",
          started.size > 0 && notice ? notice : "",
        ].filter((p) => p !== "");
        if (problems.length > 0) deps.setError(problems.join(" "));
        if (started.size === 0) {
          await stopBackend();
          store.getState().updateSwarmStatus("failed");
        } else {
          store.getState().updateSwarmStatus("running");
        }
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

  return { launch, isRunning: () => running };
}
