import { create } from "zustand";
import { persist } from "zustand/middleware";
import { persistStorage } from "./persistStorage";

export interface AgentSettings {
  agentsCanMessage: boolean;
  reapFinishedAgents: boolean;
  /** Minutes; 0 means unlimited. */
  swarmTimeBudgetMinutes: number;
  autoCompleteSettledSwarms: boolean;
  autoStopStuckAgents: boolean;
  respawnOnNewMail: boolean;
  checkCliUpdatesOnStartup: boolean;
}

export const AGENT_SETTINGS_DEFAULTS: AgentSettings = {
  agentsCanMessage: true,
  reapFinishedAgents: true,
  swarmTimeBudgetMinutes: 0,
  autoCompleteSettledSwarms: true,
  autoStopStuckAgents: false,
  respawnOnNewMail: true,
  checkCliUpdatesOnStartup: true,
};

export const SWARM_TIME_BUDGET_CHOICES: ReadonlyArray<{ minutes: number; label: string }> = [
  { minutes: 0, label: "Unlimited" },
  { minutes: 30, label: "30 minutes" },
  { minutes: 60, label: "1 hour" },
  { minutes: 120, label: "2 hours" },
  { minutes: 240, label: "4 hours" },
  { minutes: 480, label: "8 hours" },
];

interface AgentSettingsState {
  settings: AgentSettings;
  updateSettings(partial: Partial<AgentSettings>): void;
}

export const createAgentSettingsStore = () =>
  create<AgentSettingsState>()(
    persist(
      (set) => ({
        settings: { ...AGENT_SETTINGS_DEFAULTS },
        updateSettings: (partial) => set((s) => ({ settings: { ...s.settings, ...partial } })),
      }),
      {
        name: "quorvelle-agent-settings",
        storage: persistStorage(),
        version: 0,
        merge: (stored, current) => {
          const s = (stored as { settings?: unknown } | undefined)?.settings;
          const fields = s && typeof s === "object" && !Array.isArray(s) ? s : {};
          return { ...current, settings: { ...AGENT_SETTINGS_DEFAULTS, ...fields } };
        },
      },
    ),
  );

export const useAgentSettingsStore = createAgentSettingsStore();
