// The agent library as the settings page sees it: account profiles, imported
// plugins and skills, and each vendor's default profile. Every operation goes
// through one guard, so a second click while one runs does nothing.
import { create } from "zustand";
import { desktopApi, invoke } from "../../bridge/desktopBridge";

export type Vendor = "claude" | "codex";

export interface AgentProfile {
  id: string;
  provider: Vendor;
  name: string;
}

export interface LibraryExtension {
  id: string;
  name: string;
  kind: "plugin" | "skill";
  provider: Vendor;
  profileId: string;
  installed: boolean;
}

interface LibraryState {
  profiles: AgentProfile[];
  extensions: LibraryExtension[];
  defaults: Record<string, string>;
  busy: boolean;
  error: string;
}

interface LibraryActions {
  load(): Promise<boolean>;
  addProfile(vendor: Vendor, name: string): Promise<boolean>;
  setDefault(vendor: Vendor, id: string): Promise<boolean>;
  importFolder(vendor: Vendor, profileId: string): Promise<boolean>;
  install(id: string): Promise<boolean>;
}

export const DEFAULT_PROFILE = "default";
export const LIBRARY_TEXTS = {
  failed: "The operation failed. Please retry.",
  picker: "Could not open the folder picker.",
} as const;

/** The default profile id of a vendor. */
export const defaultProfileOf = (defaults: Record<string, string>, vendor: Vendor) => defaults[vendor] ?? DEFAULT_PROFILE;

export const createExtensionLibraryStore = () =>
  create<LibraryState & LibraryActions>()((set, get) => {
    const guarded = async (run: () => Promise<unknown>): Promise<boolean> => {
      if (get().busy) return false;
      set({ busy: true, error: "" });
      try {
        const state = (await run()) as Partial<LibraryState> | null | undefined;
        if (state && typeof state === "object") {
          set({
            profiles: Array.isArray(state.profiles) ? state.profiles : [],
            extensions: Array.isArray(state.extensions) ? state.extensions : [],
            defaults: state.defaults && typeof state.defaults === "object" ? state.defaults : {},
          });
        }
        return true;
      } catch (err) {
        set({ error: typeof err === "string" && err !== "" ? err : LIBRARY_TEXTS.failed });
        return false;
      } finally {
        set({ busy: false });
      }
    };
    return {
      profiles: [],
      extensions: [],
      defaults: {},
      busy: false,
      error: "",
      load: () => guarded(() => invoke("extensions_list")),
      addProfile: (vendor, name) => guarded(() => invoke("agent_profile_save", { vendor, name, defaultId: null })),
      setDefault: (vendor, id) => guarded(() => invoke("agent_profile_save", { vendor, name: "", defaultId: id })),
      async importFolder(vendor, profileId) {
        if (get().busy) return false;
        let path: string | undefined;
        try {
          const picked = (await desktopApi()?.dialog.openDirectory()) as { canceled?: boolean; filePaths?: string[] } | undefined;
          if (picked && !picked.canceled) path = picked.filePaths?.[0];
        } catch {
          set({ error: LIBRARY_TEXTS.picker });
          return false;
        }
        if (!path) return false;
        const chosen = path;
        return guarded(() => invoke("extension_import", { path: chosen, vendor, profileId }));
      },
      install: (id) => guarded(() => invoke("extension_install", { id })),
    };
  });

export const useExtensionLibraryStore = createExtensionLibraryStore();
