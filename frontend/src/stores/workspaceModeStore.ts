import { create } from "zustand";
import { persist } from "zustand/middleware";
import { persistStorage } from "./persistStorage";

export type WorkspaceMode = "agent" | "code" | "thread";
const MODES: readonly string[] = ["agent", "code", "thread"];

interface WorkspaceModeState {
  lastMode: WorkspaceMode;
  setLastMode(mode: WorkspaceMode): void;
}

export const createWorkspaceModeStore = () =>
  create<WorkspaceModeState>()(
    persist(
      (set) => ({
        lastMode: "code",
        setLastMode: (lastMode) => set({ lastMode }),
      }),
      {
        name: "quorvelle-workspace-mode",
        storage: persistStorage(),
        version: 0,
        merge: (stored, current) => {
          const mode = (stored as { lastMode?: unknown } | undefined)?.lastMode;
          return { ...current, lastMode: typeof mode === "string" && MODES.includes(mode) ? (mode as WorkspaceMode) : "code" };
        },
      },
    ),
  );

export const useWorkspaceModeStore = createWorkspaceModeStore();
