// Workspaces and their terminal slots, as far as the application frame uses
// them (title bar, shortcuts, mode switch, close dialog). The workspace pages
// extend this store with their own operations.
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { desktopApi } from "../bridge/desktopBridge";
import { randomUuid } from "../lib/uuid";
import { useConfigValuesStore } from "./configValuesStore";

export type SlotStatus = "idle" | "running" | "error";

export interface TerminalSlot {
  id: string;
  sessionId?: string;
  title: string;
  status: SlotStatus;
  workingDirectory: string;
  command: string;
  isPinned: boolean;
}

export type DockLayout = string | { axis: "x" | "y"; ratio?: number; children: [DockLayout, DockLayout] };

export interface Workspace {
  id: string;
  name: string;
  workingDirectory: string;
  slots: TerminalSlot[];
  createdAt: number;
  lastUsed: number;
  isPinned?: boolean;
  isArchived?: boolean;
  activeSessionId?: string;
  sessionLayouts?: Record<string, DockLayout>;
  terminalLayout?: DockLayout;
}

export interface AddSlotOptions {
  sessionId?: string;
  title?: string;
  command?: string;
  workingDirectory?: string;
}

interface WorkspaceState {
  workspaces: Workspace[];
  activeWorkspaceId: string | null;
}
interface WorkspaceActions {
  /** Returns the new id, or "" when the workspace limit is reached. */
  createWorkspace(name: string, slotCount: number, folder?: string, command?: string): string;
  switchWorkspace(id: string): void;
  addSlot(workspaceId: string, options?: AddSlotOptions): void;
  updateSlot(workspaceId: string, slotId: string, patch: Partial<TerminalSlot>): void;
  /** Kills the running terminals of the active workspace, one after another, and marks its slots idle. */
  killAll(): Promise<void>;
  getActiveWorkspace(): Workspace | undefined;
}

export const MAX_WORKSPACES = 10;
export const MAX_SLOTS_PER_SESSION = 13;

/** The shell for new slots; empty means the user's login shell. */
const defaultShell = (): string => {
  const v = useConfigValuesStore.getState().values["terminal.defaultShell"];
  return typeof v === "string" ? v : "";
};

export const sessionKey = (slot: TerminalSlot): string => slot.sessionId ?? "legacy";

/** The session shown on the workspace page. */
export function activeSessionKey(ws: Workspace): string {
  if (ws.activeSessionId && ws.slots.some((s) => sessionKey(s) === ws.activeSessionId)) return ws.activeSessionId;
  return ws.slots[0] ? sessionKey(ws.slots[0]) : "legacy";
}

function trimLoaded(state: WorkspaceState): WorkspaceState {
  const workspaces = Array.isArray(state.workspaces) ? state.workspaces.slice(0, MAX_WORKSPACES) : [];
  const active = workspaces.some((w) => w.id === state.activeWorkspaceId)
    ? state.activeWorkspaceId
    : (workspaces[0]?.id ?? null);
  return { workspaces, activeWorkspaceId: active };
}

export const createWorkspaceStore = () =>
  create<WorkspaceState & WorkspaceActions>()(
    persist(
      (set, get) => ({
        workspaces: [],
        activeWorkspaceId: null,
        createWorkspace(name, slotCount, folder = "", command = "") {
          const { workspaces } = get();
          if (workspaces.length >= MAX_WORKSPACES) {
            console.warn(`Maximum ${MAX_WORKSPACES} workspaces allowed`);
            return "";
          }
          const cmd = command || defaultShell();
          const taken = new Set(workspaces.flatMap((w) => w.slots.map((s) => s.id)));
          const slots: TerminalSlot[] = [];
          for (let i = 1; i <= Math.min(slotCount, MAX_SLOTS_PER_SESSION); i++) {
            const plain = `slot-${i}`;
            slots.push({
              id: taken.has(plain) ? `slot-${randomUuid()}` : plain,
              title: `Slot ${i}`,
              status: "idle",
              workingDirectory: folder,
              command: cmd,
              isPinned: false,
            });
          }
          const now = Date.now();
          const ws: Workspace = {
            id: `workspace-${randomUuid()}`,
            name: name || `Workspace ${workspaces.length + 1}`,
            workingDirectory: folder,
            slots,
            createdAt: now,
            lastUsed: now,
          };
          set({ workspaces: [...workspaces, ws], activeWorkspaceId: ws.id });
          return ws.id;
        },
        switchWorkspace(id) {
          if (!get().workspaces.some((w) => w.id === id)) return;
          set((s) => ({
            activeWorkspaceId: id,
            workspaces: s.workspaces.map((w) => (w.id === id ? { ...w, lastUsed: Date.now() } : w)),
          }));
        },
        addSlot(workspaceId, options = {}) {
          const ws = get().workspaces.find((w) => w.id === workspaceId);
          if (!ws) return;
          const key = options.sessionId ?? "legacy";
          if (ws.slots.filter((s) => sessionKey(s) === key).length >= MAX_SLOTS_PER_SESSION) return;
          const slot: TerminalSlot = {
            id: `slot-${randomUuid()}`,
            ...(options.sessionId !== undefined ? { sessionId: options.sessionId } : {}),
            title: options.title || `Slot ${ws.slots.length + 1}`,
            status: "idle",
            workingDirectory:
              options.workingDirectory !== undefined
                ? options.workingDirectory
                : ws.workingDirectory || ws.slots[0]?.workingDirectory || "",
            command: options.command || defaultShell(),
            isPinned: false,
          };
          set((s) => ({
            workspaces: s.workspaces.map((w) => (w.id === workspaceId ? { ...w, slots: [...w.slots, slot] } : w)),
          }));
        },
        updateSlot(workspaceId, slotId, patch) {
          set((s) => ({
            workspaces: s.workspaces.map((w) =>
              w.id === workspaceId
                ? { ...w, slots: w.slots.map((x) => (x.id === slotId ? { ...x, ...patch } : x)) }
                : w,
            ),
          }));
        },
        async killAll() {
          const ws = get().getActiveWorkspace();
          if (!ws) return;
          const terminal = desktopApi()?.terminal;
          for (const slot of ws.slots) {
            if (slot.status !== "running" || !terminal) continue;
            try {
              await terminal.kill(slot.id);
            } catch {
              // The window closes all the same; stop-all ends what is left.
            }
          }
          set((s) => ({
            workspaces: s.workspaces.map((w) =>
              w.id === ws.id ? { ...w, slots: w.slots.map((x) => ({ ...x, status: "idle" as const })) } : w,
            ),
          }));
        },
        getActiveWorkspace() {
          const { workspaces, activeWorkspaceId } = get();
          return workspaces.find((w) => w.id === activeWorkspaceId);
        },
      }),
      {
        name: "workspace-command-grid-workspaces",
        version: 0,
        partialize: (s) => ({ workspaces: s.workspaces, activeWorkspaceId: s.activeWorkspaceId }),
        merge: (stored, current) => ({
          ...current,
          ...trimLoaded({ ...current, ...((stored as Partial<WorkspaceState>) ?? {}) }),
        }),
      },
    ),
  );

export const useWorkspaceStore = createWorkspaceStore();
