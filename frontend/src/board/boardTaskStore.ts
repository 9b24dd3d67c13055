// QuorBoard's tasks: a personal board kept in the page's local storage.
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { registerBoardSource } from "../stores/sources";
import { persistStorage } from "../stores/persistStorage";

export type TaskStatus = "todo" | "in-progress" | "in-review" | "done" | "cancelled";
export type TaskPriority = "low" | "medium" | "high";

export interface BoardTask {
  id: string;
  title: string;
  description: string;
  status: TaskStatus;
  priority: TaskPriority;
  command?: string;
  workingDirectory?: string;
  tags?: string[];
  workspaceId?: string;
  slotId?: string;
  createdAt: number;
  updatedAt: number;
}

export type TaskFields = Omit<BoardTask, "id" | "createdAt" | "updatedAt">;

export const STATUSES: ReadonlyArray<{ status: TaskStatus; title: string; color: string }> = [
  { status: "todo", title: "To Do", color: "var(--qv-text-muted)" },
  { status: "in-progress", title: "In Progress", color: "var(--qv-status-info)" },
  { status: "in-review", title: "In Review", color: "var(--qv-role-reviewer)" },
  { status: "done", title: "Done", color: "var(--qv-status-success)" },
  { status: "cancelled", title: "Cancelled", color: "var(--qv-status-danger)" },
];

export const PRIORITIES: ReadonlyArray<{ priority: TaskPriority; label: string; color: string }> = [
  { priority: "low", label: "Low", color: "var(--qv-text-muted)" },
  { priority: "medium", label: "Medium", color: "var(--qv-status-warning)" },
  { priority: "high", label: "High", color: "var(--qv-status-danger)" },
];

interface BoardState {
  tasks: BoardTask[];
}
interface BoardActions {
  addTask(fields: TaskFields): string;
  updateTask(id: string, changes: Partial<TaskFields>): void;
  deleteTask(id: string): void;
  moveTask(id: string, status: TaskStatus): void;
}

const randomPart = (): string => {
  let out = "";
  while (out.length < 6) out += Math.random().toString(36).slice(2);
  return out.slice(0, 6);
};

export const createBoardTaskStore = () =>
  create<BoardState & BoardActions>()(
    persist(
      (set) => ({
        tasks: [],
        addTask(fields) {
          const now = Date.now();
          const id = `task-${now}-${randomPart()}`;
          set((s) => ({ tasks: [...s.tasks, { ...fields, id, createdAt: now, updatedAt: now }] }));
          return id;
        },
        updateTask(id, changes) {
          set((s) => ({ tasks: s.tasks.map((t) => (t.id === id ? { ...t, ...changes, updatedAt: Date.now() } : t)) }));
        },
        deleteTask(id) {
          set((s) => ({ tasks: s.tasks.filter((t) => t.id !== id) }));
        },
        moveTask(id, status) {
          set((s) => ({ tasks: s.tasks.map((t) => (t.id === id ? { ...t, status, updatedAt: Date.now() } : t)) }));
        },
      }),
      {
        name: "workspace-command-grid-tasks",
        storage: persistStorage(),
        partialize: (s) => ({ tasks: s.tasks }),
      },
    ),
  );

export const useBoardTaskStore = createBoardTaskStore();

/** The home page reads the tasks through this source. */
registerBoardSource({
  tasks: () => useBoardTaskStore.getState().tasks,
  subscribe: (listener) => useBoardTaskStore.subscribe(listener),
});
