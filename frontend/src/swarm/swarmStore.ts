// The one current swarm on the client: its configuration while the wizard
// edits it, then its record while it runs. Persisted; the saved sessions of
// the product store swap snapshots of it in and out.
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { randomUuid } from "../lib/uuid";
import { persistStorage } from "../stores/persistStorage";
import { registerLiveProduct } from "../stores/productSessionStore";
import {
  defaultSwarmConfig, swarmConfigFrom, type AgentStatus, type SwarmAgentConfig, type SwarmConfig, type SwarmContextFile,
} from "./swarmModel";

export type SwarmStatus = "configuring" | "launching" | "running" | "completed" | "failed" | "paused";
export type WizardStep = "mission" | "roster" | "launch";
export const WIZARD_STEPS: readonly WizardStep[] = ["mission", "roster", "launch"];

export interface SwarmRecord {
  id: string;
  config: SwarmConfig;
  status: SwarmStatus;
  wizardStep: WizardStep;
  tasks: unknown[];
  createdAt: number;
  startedAt: number | null;
  completedAt: number | null;
}

export interface SwarmState {
  swarm: SwarmRecord | null;
  swarmHistory: string[];
  swarmSessionId: string | null;
  swarmPath: string | null;
}

export interface SwarmActions {
  createSwarm(name?: string, config?: SwarmConfig): void;
  discardSwarm(): void;
  launchSwarm(): void;
  updateSwarmStatus(status: SwarmStatus): void;
  bindSession(swarmId: string, swarmPath: string): void;
  setWizardStep(step: WizardStep): void;
  nextWizardStep(): boolean;
  prevWizardStep(): boolean;
  setName(name: string): void;
  setDirectory(directory: string): void;
  setMission(mission: string): void;
  updateAgents(agents: SwarmAgentConfig[]): void;
  setContextFiles(files: SwarmContextFile[]): void;
  toggleSkill(id: string): void;
  /**
   * `stoppedAtClose` marks a stop by the program's close; `startError`, with status "error", says why the
   * launch could not start the agent. Any later status drops both.
   */
  updateAgentStatus(id: string, status: AgentStatus, options?: { stoppedAtClose?: boolean; startError?: string }): void;
  bindAgentTerminal(id: string, terminalId: string): void;
  dismissAgent(id: string): void;
}

export const SWARM_STORE_KEY = "quorvelle-swarm";
export const SWARM_STORE_VERSION = 2;

/** A saved wizard step of an older version, mapped to today's steps. */
export function migrateWizardStep(step: unknown): WizardStep {
  if (step === "roster") return "roster";
  if (step === "name") return "launch";
  return "mission";
}

/** Migration of a saved state of an older version. */
export function migrateSwarmState(saved: unknown, version: number): SwarmState {
  const s = (saved && typeof saved === "object" ? saved : {}) as Partial<SwarmState> & { swarm?: unknown };
  const base: SwarmState = {
    swarm: null,
    swarmHistory: Array.isArray(s.swarmHistory) ? s.swarmHistory : [],
    swarmSessionId: typeof s.swarmSessionId === "string" ? s.swarmSessionId : null,
    swarmPath: typeof s.swarmPath === "string" ? s.swarmPath : null,
  };
  if (s.swarm && typeof s.swarm === "object") {
    const rec = storedSwarmRecord(s.swarm as SwarmRecord);
    base.swarm = version < SWARM_STORE_VERSION ? { ...rec, wizardStep: migrateWizardStep(rec.wizardStep) } : rec;
  }
  return base;
}

/**
 * A swarm record read from storage (this store's saved state, a saved session)
 * with a configuration of the full shape: a record written by an older or
 * another build may lack lists the pages map over. A missing roster stays empty.
 */
export function storedSwarmRecord(rec: SwarmRecord): SwarmRecord {
  const raw = (rec.config ?? {}) as Partial<SwarmConfig>;
  const config = { ...swarmConfigFrom(raw), agents: Array.isArray(raw.agents) ? raw.agents : [] };
  return { ...rec, config, tasks: Array.isArray(rec.tasks) ? rec.tasks : [] };
}

const cloneConfig = (c: SwarmConfig): SwarmConfig => JSON.parse(JSON.stringify(c)) as SwarmConfig;

export const createSwarmStore = () =>
  create<SwarmState & SwarmActions>()(
    persist(
      (set, get) => {
        const configuring = () => get().swarm?.status === "configuring";
        const patchConfig = (patch: Partial<SwarmConfig>) => {
          if (!configuring()) return;
          set((s) => (s.swarm ? { swarm: { ...s.swarm, config: { ...s.swarm.config, ...patch } } } : {}));
        };
        const patchAgents = (fn: (agents: SwarmAgentConfig[]) => SwarmAgentConfig[]) =>
          set((s) => (s.swarm ? { swarm: { ...s.swarm, config: { ...s.swarm.config, agents: fn(s.swarm.config.agents) } } } : {}));
        const moveStep = (delta: 1 | -1) => {
          const rec = get().swarm;
          if (!rec) return false;
          const at = WIZARD_STEPS.indexOf(rec.wizardStep);
          const next = at + delta;
          if (at < 0 || next < 0 || next >= WIZARD_STEPS.length) return false;
          set({ swarm: { ...rec, wizardStep: WIZARD_STEPS[next] } });
          return true;
        };
        return {
          swarm: null,
          swarmHistory: [],
          swarmSessionId: null,
          swarmPath: null,
          createSwarm(name, config) {
            const cfg = config ? cloneConfig(config) : defaultSwarmConfig();
            if (name) cfg.name = name;
            set({
              swarm: {
                id: `swarm-${randomUuid()}`,
                config: cfg,
                status: "configuring",
                wizardStep: config && config.mission.trim() !== "" ? "launch" : "mission",
                tasks: [],
                createdAt: Date.now(),
                startedAt: null,
                completedAt: null,
              },
              swarmSessionId: null,
              swarmPath: null,
            });
          },
          discardSwarm() {
            const rec = get().swarm;
            if (!rec) return;
            set((s) => ({ swarm: null, swarmHistory: [...s.swarmHistory, rec.id], swarmSessionId: null, swarmPath: null }));
          },
          launchSwarm() {
            const rec = get().swarm;
            if (!rec || rec.status !== "configuring") return;
            set({
              swarm: {
                ...rec,
                status: "launching",
                startedAt: Date.now(),
                config: {
                  ...rec.config,
                  // Each agent gets its terminal (or its reason for having none) from this launch.
                  agents: rec.config.agents.map(({ startError: _dropped, terminalId: _earlier, ...a }) => ({ ...a, status: "waiting", printed: false })),
                },
              },
            });
          },
          updateSwarmStatus(status) {
            const rec = get().swarm;
            if (!rec) return;
            const ends = status === "completed" || status === "failed";
            set({ swarm: { ...rec, status, ...(ends ? { completedAt: Date.now() } : {}) } });
          },
          bindSession(swarmId, swarmPath) {
            set({ swarmSessionId: swarmId, swarmPath });
          },
          setWizardStep(step) {
            const rec = get().swarm;
            if (rec) set({ swarm: { ...rec, wizardStep: step } });
          },
          nextWizardStep: () => moveStep(1),
          prevWizardStep: () => moveStep(-1),
          setName: (name) => patchConfig({ name }),
          setDirectory: (directory) => patchConfig({ directory }),
          setMission: (mission) => patchConfig({ mission }),
          updateAgents: (agents) => patchConfig({ agents }),
          setContextFiles: (contextFiles) => patchConfig({ contextFiles }),
          toggleSkill(id) {
            const rec = get().swarm;
            if (!rec || !configuring()) return;
            patchConfig({ skills: rec.config.skills.map((s) => (s.id === id ? { ...s, enabled: !s.enabled } : s)) });
          },
          updateAgentStatus(id, status, options) {
            const now = Date.now();
            const atClose = status === "stopped" && options?.stoppedAtClose === true;
            const startError = status === "error" ? options?.startError : undefined;
            patchAgents((agents) => agents.map((a) => {
              if (a.id !== id) return a;
              const { stoppedAtClose: _dropped, startError: _reason, ...rest } = a;
              return {
                ...rest, status, lastActivity: now,
                ...(atClose ? { stoppedAtClose: true } : {}),
                ...(startError !== undefined ? { startError } : {}),
              };
            }));
          },
          bindAgentTerminal(id, terminalId) {
            patchAgents((agents) => agents.map((a) => (a.id === id ? { ...a, terminalId } : a)));
          },
          dismissAgent(id) {
            const rec = get().swarm;
            if (!rec) return;
            const agents = rec.config.agents.filter((a) => a.id !== id);
            const empty = agents.length === 0;
            set({
              swarm: {
                ...rec,
                config: { ...rec.config, agents },
                ...(empty ? { status: "completed" as const, completedAt: Date.now() } : {}),
              },
            });
          },
        };
      },
      {
        name: SWARM_STORE_KEY,
        storage: persistStorage(),
        version: SWARM_STORE_VERSION,
        partialize: (s) => ({
          swarm: s.swarm,
          swarmHistory: s.swarmHistory,
          swarmSessionId: s.swarmSessionId,
          swarmPath: s.swarmPath,
        }),
        migrate: (saved, version) => migrateSwarmState(saved, version),
        merge: (saved, current) => ({ ...current, ...migrateSwarmState(saved, SWARM_STORE_VERSION) }),
      },
    ),
  );

export const useSwarmStore = createSwarmStore();

/** The swarm store as the saved-sessions store sees it. */
registerLiveProduct("quorswarm", {
  getState: () => useSwarmStore.getState() as unknown as Record<string, unknown>,
  setState: (fields) => {
    const next = { ...fields } as Partial<SwarmState>;
    if (next.swarm && typeof next.swarm === "object") next.swarm = storedSwarmRecord(next.swarm);
    useSwarmStore.setState(next);
  },
  config: () => {
    const rec = useSwarmStore.getState().swarm;
    return rec ? { folder: rec.config.directory, name: rec.config.name } : null;
  },
  start: (name, folder, swarmConfig) => {
    const store = useSwarmStore.getState();
    // The configuration comes from whoever started the session: take it as a full one.
    store.createSwarm(name, swarmConfig === undefined ? undefined : swarmConfigFrom(swarmConfig));
    store.setDirectory(folder);
  },
  discard: () => useSwarmStore.getState().discardSwarm(),
});
