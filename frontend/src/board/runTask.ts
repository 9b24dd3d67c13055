// "Run in a terminal": a task's command as a new terminal slot of its workspace.
import { randomUuid } from "../lib/uuid";
import type { AddSlotOptions, Workspace } from "../stores/workspaceStore";
import { workspaceFolder } from "../stores/folders";
import type { BoardTask, TaskFields } from "./boardTaskStore";

export const RUN_TEXTS = {
  noWorkspace: "Create or select a project before opening a task terminal.",
  noSlot: "Could not create the task terminal.",
} as const;

/** What the run needs of the workspace store. */
export interface RunWorkspaces {
  workspaces: Workspace[];
  activeWorkspaceId: string | null;
  addSlot(workspaceId: string, options?: AddSlotOptions): void;
  selectSession(workspaceId: string, key: string): void;
  switchWorkspace(id: string): void;
}

export interface RunDeps {
  /** Reads the workspace store afresh (the slot is looked up after adding it). */
  workspaces(): RunWorkspaces;
  updateTask(id: string, changes: Partial<TaskFields>): void;
  navigate(path: string): void;
  newSessionId?: () => string;
}

/**
 * Opens the task in a new terminal slot and moves it to In Progress; returns
 * the failure text, or null when the terminal was opened.
 */
export function runTask(task: BoardTask, selectedProjectId: string | null, deps: RunDeps): string | null {
  const store = deps.workspaces();
  const find = (id: string | null | undefined) => (id ? store.workspaces.find((w) => w.id === id) : undefined);
  const ws = find(task.workspaceId) ?? find(selectedProjectId) ?? find(store.activeWorkspaceId);
  if (!ws) return RUN_TEXTS.noWorkspace;
  const sessionId = (deps.newSessionId ?? randomUuid)();
  store.addSlot(ws.id, {
    sessionId,
    title: task.title,
    command: task.command ?? "",
    workingDirectory: task.workingDirectory ?? workspaceFolder(ws),
  });
  const slot = deps.workspaces().workspaces.find((w) => w.id === ws.id)?.slots.find((s) => s.sessionId === sessionId);
  if (!slot) return RUN_TEXTS.noSlot;
  deps.updateTask(task.id, { status: "in-progress", slotId: slot.id });
  const after = deps.workspaces();
  after.selectSession(ws.id, sessionId);
  after.switchWorkspace(ws.id);
  deps.navigate(`/workspace/${ws.id}`);
  return null;
}
