import { create } from "zustand";
import { desktopApi } from "../bridge/desktopBridge";

/**
 * Back-end settings the front end relies on before `config_get_all` answers.
 * An empty default shell starts the user's login shell.
 */
export const CONFIG_DEFAULTS: Readonly<Record<string, unknown>> = {
  "terminal.defaultShell": "",
  "appearance.themeId": "zuravedez-azar",
  "appearance.reduceMotion": false,
  "notifications.enabled": true,
  "mcp.autoStart": true,
  "messaging.autoDeliver": true,
};

interface ConfigValuesState {
  values: Record<string, unknown>;
  loaded: boolean;
}
interface ConfigValuesActions {
  /** Loads every setting once; a failure keeps the defaults. */
  init(): Promise<void>;
  /** Changes the value at once and writes it to the back end; a failed write is ignored. */
  set(key: string, value: unknown): void;
}

export const createConfigValuesStore = () =>
  create<ConfigValuesState & ConfigValuesActions>()((set, get) => ({
    values: { ...CONFIG_DEFAULTS },
    loaded: false,
    async init() {
      if (get().loaded) return;
      const api = desktopApi();
      try {
        if (!api) throw new Error("no bridge");
        const reply = await api.config.getAll();
        const stored = reply !== null && typeof reply === "object" && !Array.isArray(reply) ? reply : {};
        set({ values: { ...CONFIG_DEFAULTS, ...stored }, loaded: true });
      } catch {
        set({ loaded: true });
      }
    },
    set(key, value) {
      set((s) => ({ values: { ...s.values, [key]: value } }));
      desktopApi()?.config.set(key, value).catch(() => {});
    },
  }));

export const useConfigValuesStore = createConfigValuesStore();

/** The setting's current value, or `fallback` when it has none. */
export function configValue<T>(key: string, fallback: T): T {
  const v = useConfigValuesStore.getState().values[key];
  return v === undefined || v === null ? fallback : (v as T);
}
