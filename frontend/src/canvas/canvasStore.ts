// The DideVidido canvas: free-floating terminal panes and their agent
// bindings. This is also the live state of the active DideVidido session.
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { registerLiveProduct } from "../stores/productSessionStore";
import { persistStorage } from "../stores/persistStorage";

export interface CanvasTerminal {
  id: string;
  x: number;
  y: number;
  width: number;
  height: number;
  zIndex: number;
  title: string;
  cwd: string;
  command?: string;
}

export interface CanvasConfig {
  directory: string;
  terminalCount: number;
}

export interface AgentBinding {
  terminalId: string;
  agentId: string;
  command: string;
}

export const CANVAS = {
  defaultWidth: 600,
  defaultHeight: 400,
  minWidth: 320,
  minHeight: 200,
  minimizedHeight: 28,
  maxTerminals: 24,
  origin: 40,
  gap: 30,
  renumberAbove: 10000,
  keyStep: 20,
} as const;

export interface CanvasState {
  terminals: CanvasTerminal[];
  config: CanvasConfig | null;
  nextZIndex: number;
  agentBindings: Record<string, AgentBinding>;
  minimizedPanes: Record<string, boolean>;
}

interface CanvasActions {
  setConfig(directory: string, count: number): void;
  addTerminal(terminal: CanvasTerminal): void;
  removeTerminal(id: string): void;
  updatePosition(id: string, x: number, y: number): void;
  updateSize(id: string, width: number, height: number): void;
  bringToFront(id: string): void;
  toggleMinimize(id: string): void;
  setAgentBinding(binding: AgentBinding): void;
  removeAgentBinding(id: string): void;
  setAgentBindings(list: AgentBinding[]): void;
  clearCanvas(): void;
}

export type CanvasStore = CanvasState & CanvasActions;

const EMPTY: CanvasState = { terminals: [], config: null, nextZIndex: 1, agentBindings: {}, minimizedPanes: {} };

/** The wizard's grid of `count` panes. */
export function gridTerminals(directory: string, count: number, now: number): CanvasTerminal[] {
  const columns = Math.ceil(Math.sqrt(count));
  return Array.from({ length: count }, (_, p) => ({
    id: `canvas-term-${now}-${p}`,
    x: CANVAS.origin + (p % columns) * (CANVAS.defaultWidth + CANVAS.gap),
    y: CANVAS.origin + Math.floor(p / columns) * (CANVAS.defaultHeight + CANVAS.gap),
    width: CANVAS.defaultWidth,
    height: CANVAS.defaultHeight,
    zIndex: p + 1,
    title: `Terminal ${p + 1}`,
    cwd: directory,
  }));
}

/** A pane added after the wizard. */
export function newCanvasTerminal(count: number, zIndex: number, cwd: string, now = Date.now(), random = Math.random): CanvasTerminal {
  return {
    id: `canvas-term-${now}`,
    x: 60 + random() * 200,
    y: 60 + random() * 200,
    width: CANVAS.defaultWidth,
    height: CANVAS.defaultHeight,
    zIndex,
    title: `Terminal ${count + 1}`,
    cwd,
  };
}

const clampCount = (n: number): number => Math.min(CANVAS.maxTerminals, Math.max(1, Math.floor(n) || 1));

const without = <T,>(map: Record<string, T>, key: string): Record<string, T> => {
  const out = { ...map };
  delete out[key];
  return out;
};

export const createCanvasStore = () =>
  create<CanvasStore>()(
    persist(
      (set, get) => {
        const mapTerminal = (id: string, change: (t: CanvasTerminal) => CanvasTerminal) =>
          set((s) => ({ terminals: s.terminals.map((t) => (t.id === id ? change(t) : t)) }));
        return {
          ...EMPTY,
          setConfig(directory, count) {
            const n = clampCount(count);
            set({ terminals: gridTerminals(directory, n, Date.now()), config: { directory, terminalCount: n }, nextZIndex: n + 1 });
          },
          addTerminal(terminal) {
            if (get().terminals.length >= CANVAS.maxTerminals) return;
            set((s) => ({ terminals: [...s.terminals, terminal] }));
          },
          removeTerminal(id) {
            set((s) => ({
              terminals: s.terminals.filter((t) => t.id !== id),
              agentBindings: without(s.agentBindings, id),
              minimizedPanes: without(s.minimizedPanes, id),
            }));
          },
          updatePosition(id, x, y) {
            mapTerminal(id, (t) => ({ ...t, x: Math.max(0, x), y: Math.max(0, y) }));
          },
          updateSize(id, width, height) {
            mapTerminal(id, (t) => ({ ...t, width: Math.max(CANVAS.minWidth, width), height: Math.max(CANVAS.minHeight, height) }));
          },
          bringToFront(id) {
            const { terminals, nextZIndex } = get();
            if (nextZIndex > CANVAS.renumberAbove) {
              const order = [...terminals].sort((a, b) => a.zIndex - b.zIndex).map((t) => t.id);
              const rank = new Map(order.map((tid, i) => [tid, i + 1]));
              const n = terminals.length;
              set({
                terminals: terminals.map((t) => ({ ...t, zIndex: t.id === id ? n + 1 : rank.get(t.id)! })),
                nextZIndex: n + 2,
              });
              return;
            }
            set({ terminals: terminals.map((t) => (t.id === id ? { ...t, zIndex: nextZIndex } : t)), nextZIndex: nextZIndex + 1 });
          },
          toggleMinimize(id) {
            set((s) => ({ minimizedPanes: { ...s.minimizedPanes, [id]: !s.minimizedPanes[id] } }));
          },
          setAgentBinding(binding) {
            set((s) => ({ agentBindings: { ...s.agentBindings, [binding.terminalId]: binding } }));
            mapTerminal(binding.terminalId, (t) => ({ ...t, command: binding.command }));
          },
          removeAgentBinding(id) {
            set((s) => ({ agentBindings: without(s.agentBindings, id) }));
            mapTerminal(id, (t) => {
              const rest = { ...t };
              delete rest.command;
              return rest;
            });
          },
          setAgentBindings(list) {
            const agentBindings: Record<string, AgentBinding> = {};
            for (const b of list) agentBindings[b.terminalId] = b;
            set((s) => ({
              agentBindings,
              terminals: s.terminals.map((t) => (agentBindings[t.id] ? { ...t, command: agentBindings[t.id].command } : t)),
            }));
          },
          clearCanvas() {
            set({ ...EMPTY });
          },
        };
      },
      {
        name: "quorvelle-canvas",
        storage: persistStorage(),
        version: 0,
        partialize: (s): CanvasState => ({
          terminals: s.terminals,
          config: s.config,
          nextZIndex: s.nextZIndex,
          agentBindings: s.agentBindings,
          minimizedPanes: s.minimizedPanes,
        }),
      },
    ),
  );

export const useCanvasStore = createCanvasStore();

/** The canvas store as the saved-sessions store sees it. */
registerLiveProduct("didevidido", {
  getState: () => useCanvasStore.getState() as unknown as Record<string, unknown>,
  setState: (fields) => useCanvasStore.setState(fields as Partial<CanvasState>),
  config: () => {
    const config = useCanvasStore.getState().config;
    return config ? { folder: config.directory } : null;
  },
  start: () => useCanvasStore.getState().clearCanvas(),
  discard: () => useCanvasStore.getState().clearCanvas(),
});
