// The order of the workspace page's four panels and how dropping one moves it.
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { persistStorage } from "../stores/persistStorage";

export type PanelId = "workspaces" | "files" | "terminals" | "editor";
export const DEFAULT_PANELS: readonly PanelId[] = ["workspaces", "files", "terminals", "editor"];

interface PanelLayoutState {
  panels: PanelId[];
  mode: "move" | "swap";
  locked: boolean;
}
interface PanelLayoutActions {
  movePanel(dragged: PanelId, target: PanelId): void;
  setMode(mode: "move" | "swap"): void;
  setLocked(locked: boolean): void;
  reset(): void;
}

/** Reads back a stored layout, field by field, over the defaults. */
export function readBackPanelLayout(stored: unknown): PanelLayoutState {
  const s = (stored && typeof stored === "object" ? stored : {}) as Record<string, unknown>;
  const p = s.panels;
  const valid =
    Array.isArray(p) && p.length === DEFAULT_PANELS.length && DEFAULT_PANELS.every((id) => p.filter((x) => x === id).length === 1);
  return {
    panels: valid ? [...(p as PanelId[])] : [...DEFAULT_PANELS],
    mode: s.mode === "swap" ? "swap" : "move",
    locked: s.locked === true,
  };
}

/** The panel order after dropping `dragged` on `target`. */
export function movedPanels(panels: PanelId[], dragged: PanelId, target: PanelId, mode: "move" | "swap"): PanelId[] {
  const from = panels.indexOf(dragged);
  const to = panels.indexOf(target);
  if (from < 0 || to < 0 || from === to) return panels;
  const next = [...panels];
  if (mode === "swap") {
    [next[from], next[to]] = [next[to], next[from]];
    return next;
  }
  next.splice(from, 1);
  next.splice(to, 0, dragged);
  return next;
}

export const createPanelLayoutStore = () =>
  create<PanelLayoutState & PanelLayoutActions>()(
    persist(
      (set, get) => ({
        panels: [...DEFAULT_PANELS],
        mode: "move",
        locked: false,
        movePanel(dragged, target) {
          if (get().locked) return;
          set({ panels: movedPanels(get().panels, dragged, target, get().mode) });
        },
        setMode: (mode) => set({ mode }),
        setLocked: (locked) => set({ locked }),
        reset: () => set({ panels: [...DEFAULT_PANELS], mode: "move", locked: false }),
      }),
      {
        name: "quorvelle-panel-layout",
        storage: persistStorage(),
        version: 0,
        partialize: (s) => ({ panels: s.panels, mode: s.mode, locked: s.locked }),
        merge: (stored, current) => ({ ...current, ...readBackPanelLayout(stored) }),
      },
    ),
  );

export const usePanelLayoutStore = createPanelLayoutStore();
