// Workspaces and their terminal slots: the persisted model behind the
// workspace page, the sidebar, the title bar and the session setup.
import { create, type StoreApi } from "zustand";
import { persist } from "zustand/middleware";
import { desktopApi } from "../bridge/desktopBridge";
import { randomUuid } from "../lib/uuid";
import { useConfigValuesStore } from "./configValuesStore";
import { persistStorage } from "./persistStorage";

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

/** How a slot's status shows: its dot, its word, and why, for a terminal that could not start. */
export interface SlotLook {
  state: "running" | "stopped" | "idle" | "error";
  label: "Running" | "Stopped" | "Idle" | "Failed";
  detail?: string;
}

/**
 * A slot's status as the pane and the sidebar show it. A slot whose terminal could not start
 * (`startError`, kept for the page's run) is "Failed"; one whose program ended with an error "Stopped".
 */
export function slotLook(slot: Pick<TerminalSlot, "status">, startError?: string): SlotLook {
  if (slot.status === "error" && startError !== undefined) return { state: "error", label: "Failed", detail: startError };
  if (slot.status === "running") return { state: "running", label: "Running" };
  if (slot.status === "error") return { state: "stopped", label: "Stopped" };
  return { state: "idle", label: "Idle" };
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
/** What lives for one run of the page only. */
interface WorkspaceRunState {
  /**
   * Why a slot's own terminal could not start, by slot id, for the slots whose
   * start failed since the page loaded. Such a slot's stored status is "error";
   * it is shown as failed, not as stopped.
   */
  startErrors: Record<string, string>;
}
interface WorkspaceActions {
  /** Returns the new id, or "" when the workspace limit is reached. */
  createWorkspace(name: string, slotCount: number, folder?: string, command?: string): string;
  /** Removes the workspace; its terminals are left to the caller (`closeSlotTerminals`). */
  deleteWorkspace(id: string): void;
  switchWorkspace(id: string): void;
  renameWorkspace(id: string, name: string): void;
  /** Moves the workspace and all its slots to a folder; blank folders and NUL characters are refused. */
  setWorkspaceDirectory(id: string, folder: string): void;
  archiveWorkspace(id: string, archived: boolean): void;
  toggleWorkspacePin(id: string): void;
  selectSession(workspaceId: string, key: string): void;
  setSessionLayout(workspaceId: string, key: string, layout: DockLayout): void;
  addSlot(workspaceId: string, options?: AddSlotOptions): void;
  updateSlot(workspaceId: string, slotId: string, patch: Partial<TerminalSlot>): void;
  removeSlot(workspaceId: string, slotId: string): void;
  /**
   * Records that the slot's own terminal could not start (its status becomes "error"), or, with null,
   * that it is starting again.
   */
  setSlotStartError(workspaceId: string, slotId: string, text: string | null): void;
  /**
   * Kills the running terminals of the active workspace, one after another, and marks its slots
   * idle, except those whose program failed by itself: they keep their error.
   */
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

function mapWorkspace(list: Workspace[], id: string, change: (w: Workspace) => Workspace): Workspace[] {
  return list.map((w) => (w.id === id ? change(w) : w));
}

/** The stored layout of a session: its own entry, or for "legacy" alone the old whole-workspace layout. */
export function storedSessionLayout(ws: Workspace, key: string): DockLayout | undefined {
  const own = ws.sessionLayouts?.[key];
  if (own !== undefined) return own;
  return key === "legacy" ? ws.terminalLayout : undefined;
}

/** The slots of one session, in slot order. */
export const sessionSlots = (ws: Workspace, key: string): TerminalSlot[] => ws.slots.filter((s) => sessionKey(s) === key);

/** The distinct session keys of a workspace, in slot order. */
export function sessionKeys(ws: Workspace): string[] {
  return [...new Set(ws.slots.map(sessionKey))];
}

/** The failure text of a `terminal_kill` reply, or null when it counts as closed ("Terminal not found" does). */
export function killFailure(reply: unknown): string | null {
  if (reply === null || typeof reply !== "object") return null;
  const r = reply as { success?: unknown; error?: unknown };
  if (r.success !== false) return null;
  if (r.error === "Terminal not found") return null;
  return typeof r.error === "string" && r.error !== "" ? r.error : "Unknown error";
}

/** Sends `terminal_kill` for `id`; true when the terminal counts as closed, false when the kill failed or threw. */
export async function closeTerminal(terminal: { kill(id: string): Promise<unknown> }, id: string): Promise<boolean> {
  try {
    return killFailure(await terminal.kill(id)) === null;
  } catch {
    return false;
  }
}

/** Sets every "running" slot of every workspace whose terminal is not among `live` to "idle". */
export function markSlotsNotRunning(live: ReadonlySet<string>): void {
  const stale = (s: TerminalSlot) => s.status === "running" && !live.has(s.id);
  const { workspaces } = useWorkspaceStore.getState();
  if (!workspaces.some((w) => w.slots.some(stale))) return;
  useWorkspaceStore.setState({
    workspaces: workspaces.map((w) =>
      w.slots.some(stale) ? { ...w, slots: w.slots.map((s) => (stale(s) ? { ...s, status: "idle" as const } : s)) } : w,
    ),
  });
}

export const CLOSE_TEXTS = {
  unavailable: "Terminal service is unavailable.",
  partial: "Some terminals could not be closed. Please retry.",
} as const;

/**
 * Kills the slots' terminals one after another and removes each slot whose
 * terminal is gone. Slots whose kill failed stay, so the user can retry; the
 * thrown text then says so.
 */
export async function closeSlotTerminals(
  workspaceId: string,
  slotIds: string[],
  store: Pick<StoreApi<WorkspaceState & WorkspaceActions>, "getState"> = useWorkspaceStore,
): Promise<void> {
  const terminal = desktopApi()?.terminal;
  if (!terminal) throw new Error(CLOSE_TEXTS.unavailable);
  let failed = false;
  for (const id of slotIds) {
    if (!(await closeTerminal(terminal, id))) {
      failed = true;
      continue;
    }
    store.getState().removeSlot(workspaceId, id);
  }
  if (failed) throw new Error(CLOSE_TEXTS.partial);
}

function withoutKey(map: Record<string, string>, key: string): Record<string, string> {
  if (!(key in map)) return map;
  const rest = { ...map };
  delete rest[key];
  return rest;
}

function trimLoaded(state: WorkspaceState): WorkspaceState {
  const workspaces = Array.isArray(state.workspaces) ? state.workspaces.slice(0, MAX_WORKSPACES) : [];
  const active = workspaces.some((w) => w.id === state.activeWorkspaceId)
    ? state.activeWorkspaceId
    : (workspaces[0]?.id ?? null);
  return { workspaces, activeWorkspaceId: active };
}

export const createWorkspaceStore = () =>
  create<WorkspaceState & WorkspaceRunState & WorkspaceActions>()(
    persist(
      (set, get) => ({
        workspaces: [],
        activeWorkspaceId: null,
        startErrors: {},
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
        deleteWorkspace(id) {
          set((s) => {
            const workspaces = s.workspaces.filter((w) => w.id !== id);
            const activeWorkspaceId = s.activeWorkspaceId === id ? (workspaces[0]?.id ?? null) : s.activeWorkspaceId;
            const gone = s.workspaces.find((w) => w.id === id)?.slots ?? [];
            const startErrors = gone.reduce((map, slot) => withoutKey(map, slot.id), s.startErrors);
            return { workspaces, activeWorkspaceId, startErrors };
          });
        },
        renameWorkspace(id, name) {
          set((s) => ({ workspaces: mapWorkspace(s.workspaces, id, (w) => ({ ...w, name })) }));
        },
        setWorkspaceDirectory(id, folder) {
          if (folder.trim() === "" || folder.includes("\0")) return;
          set((s) => ({
            workspaces: mapWorkspace(s.workspaces, id, (w) => ({
              ...w,
              workingDirectory: folder,
              slots: w.slots.map((x) => ({ ...x, workingDirectory: folder })),
            })),
          }));
        },
        archiveWorkspace(id, archived) {
          set((s) => ({ workspaces: mapWorkspace(s.workspaces, id, (w) => ({ ...w, isArchived: archived })) }));
        },
        toggleWorkspacePin(id) {
          set((s) => ({ workspaces: mapWorkspace(s.workspaces, id, (w) => ({ ...w, isPinned: !w.isPinned })) }));
        },
        selectSession(workspaceId, key) {
          set((s) => ({ workspaces: mapWorkspace(s.workspaces, workspaceId, (w) => ({ ...w, activeSessionId: key })) }));
        },
        setSessionLayout(workspaceId, key, layout) {
          set((s) => ({
            workspaces: mapWorkspace(s.workspaces, workspaceId, (w) => ({
              ...w,
              sessionLayouts: { ...(w.sessionLayouts ?? {}), [key]: layout },
            })),
          }));
        },
        removeSlot(workspaceId, slotId) {
          set((s) => ({
            workspaces: mapWorkspace(s.workspaces, workspaceId, (w) => ({ ...w, slots: w.slots.filter((x) => x.id !== slotId) })),
            startErrors: withoutKey(s.startErrors, slotId),
          }));
        },
        setSlotStartError(workspaceId, slotId, text) {
          const ws = get().workspaces.find((w) => w.id === workspaceId);
          if (!ws?.slots.some((x) => x.id === slotId)) return;
          if (text === null) {
            if (slotId in get().startErrors) set((s) => ({ startErrors: withoutKey(s.startErrors, slotId) }));
            return;
          }
          set((s) => ({
            workspaces: mapWorkspace(s.workspaces, workspaceId, (w) => ({
              ...w, slots: w.slots.map((x) => (x.id === slotId ? { ...x, status: "error" as const } : x)),
            })),
            startErrors: { ...s.startErrors, [slotId]: text },
          }));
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
          // Read as they are now: an exit of its own that arrived during the kills has set its slot's error.
          set((s) => ({
            workspaces: s.workspaces.map((w) =>
              w.id === ws.id
                ? { ...w, slots: w.slots.map((x) => (x.status === "error" ? x : { ...x, status: "idle" as const })) }
                : w,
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
        storage: persistStorage(),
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
