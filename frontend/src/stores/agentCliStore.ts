import { create } from "zustand";
import { desktopApi, rejectionText } from "../bridge/desktopBridge";

export interface CliStatus {
  key: string;
  program?: string;
  installed?: boolean;
  version?: string;
  canListModels?: boolean;
  install?: { kind?: string; target?: string };
  /** The user's shell did not answer in time: the CLI was looked for without its PATH. */
  shellDidNotAnswer?: boolean;
  [k: string]: unknown;
}

interface AgentCliState {
  statuses: CliStatus[];
  isChecking: boolean;
  checkError: string | null;
  busy: Record<string, "installing" | "listing">;
  errors: Record<string, string>;
  models: Record<string, unknown[]>;
  latest: Record<string, string>;
  isCheckingUpdates: boolean;
}
interface AgentCliActions {
  refresh(): Promise<void>;
  checkUpdates(): Promise<void>;
  install(cli: string): Promise<void>;
  updateAll(): Promise<void>;
  listModels(cli: string): Promise<void>;
}

export const DESKTOP_ONLY_CLI = "Agent CLI tools are only available in the Quorvelle desktop app.";

/** Said where a CLI is not found while the last check could not read the PATH of the user's shell. */
export const SHELL_DID_NOT_ANSWER = "Your shell did not answer in time, so its PATH could not be read.";

const without = <V,>(map: Record<string, V>, key: string) => {
  const next = { ...map };
  delete next[key];
  return next;
};

export const createAgentCliStore = () =>
  create<AgentCliState & AgentCliActions>()((set, get) => {
    const runForCli = async (
      cli: string, mode: "installing" | "listing",
      run: () => Promise<unknown>, apply: (reply: Record<string, unknown>) => boolean, fallback: string,
    ) => {
      set((s) => ({ busy: { ...s.busy, [cli]: mode }, errors: without(s.errors, cli) }));
      try {
        const reply = ((await run()) ?? {}) as Record<string, unknown>;
        if (!apply(reply)) {
          const error = typeof reply.error === "string" && reply.error ? reply.error : fallback;
          set((s) => ({ errors: { ...s.errors, [cli]: error } }));
        }
      } catch (err) {
        set((s) => ({ errors: { ...s.errors, [cli]: rejectionText(err) } }));
      } finally {
        set((s) => ({ busy: without(s.busy, cli) }));
      }
    };

    return {
      statuses: [],
      isChecking: false,
      checkError: null,
      busy: {},
      errors: {},
      models: {},
      latest: {},
      isCheckingUpdates: false,
      async refresh() {
        const api = desktopApi()?.agentCli;
        if (!api) {
          set({ checkError: DESKTOP_ONLY_CLI });
          return;
        }
        set({ isChecking: true, checkError: null });
        try {
          const reply = await api.statusAll();
          set({ statuses: Array.isArray(reply) ? (reply as CliStatus[]) : [] });
        } catch (err) {
          set({ checkError: rejectionText(err) });
        } finally {
          set({ isChecking: false });
        }
      },
      async checkUpdates() {
        const api = desktopApi()?.agentCli;
        if (!api) return;
        set({ isCheckingUpdates: true });
        try {
          const reply = await api.latestVersions();
          const latest: Record<string, string> = {};
          if (Array.isArray(reply))
            for (const e of reply as Array<{ key?: unknown; latest?: unknown }>)
              if (typeof e?.key === "string" && typeof e.latest === "string" && e.latest) latest[e.key] = e.latest;
          set({ latest });
        } catch {
          // The page shows no update hints.
        } finally {
          set({ isCheckingUpdates: false });
        }
      },
      async install(cli) {
        const api = desktopApi()?.agentCli;
        if (!api) {
          set((s) => ({ errors: { ...s.errors, [cli]: DESKTOP_ONLY_CLI } }));
          return;
        }
        await runForCli(cli, "installing", () => api.install(cli), (reply) => {
          if (reply.success !== true || !reply.status || typeof reply.status !== "object") return false;
          const status = reply.status as CliStatus;
          set((s) => ({ statuses: s.statuses.map((x) => (x.key === cli ? status : x)) }));
          return true;
        }, "Install failed");
      },
      async updateAll() {
        const targets = get().statuses.filter((s) => s.installed === true && s.install?.kind === "npm");
        for (const s of targets) await get().install(s.key);
      },
      async listModels(cli) {
        const api = desktopApi()?.agentCli;
        if (!api) {
          set((s) => ({ errors: { ...s.errors, [cli]: DESKTOP_ONLY_CLI } }));
          return;
        }
        await runForCli(cli, "listing", () => api.listModels(cli), (reply) => {
          if (reply.success !== true) return false;
          set((s) => ({ models: { ...s.models, [cli]: Array.isArray(reply.models) ? reply.models : [] } }));
          return true;
        }, "Could not list models");
      },
    };
  });

export const useAgentCliStore = createAgentCliStore();

function versionParts(v: string): number[] {
  const core = v.split(/[-+]/)[0];
  return core.split(".").map((p) => {
    const m = /^\d+/.exec(p);
    return m ? Number(m[0]) : 0;
  });
}

/** True when `latest` is a newer version than the installed one. */
export function updateAvailable(status: CliStatus | undefined, latest: string | undefined): boolean {
  if (!status?.installed || !status.version || !latest) return false;
  const a = versionParts(latest);
  const b = versionParts(status.version);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}
