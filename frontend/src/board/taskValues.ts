// The task dialog's fields and the values they give.
import type { BoardTask, TaskFields, TaskPriority, TaskStatus } from "./boardTaskStore";

export interface TaskForm {
  title: string;
  description: string;
  command: string;
  priority: TaskPriority;
  status: TaskStatus;
  workingDirectory: string;
  tags: string;
}

/** The fields of a new task, or of an edited one with its own values. */
export function formFor(task?: BoardTask): TaskForm {
  if (!task)
    return { title: "", description: "", command: "", priority: "medium", status: "todo", workingDirectory: "", tags: "" };
  return {
    title: task.title,
    description: task.description,
    command: task.command ?? "",
    priority: task.priority,
    status: task.status,
    workingDirectory: task.workingDirectory ?? "",
    tags: (task.tags ?? []).join(", "),
  };
}

/** The tags of the field: split at commas, trimmed, empty parts dropped; undefined for an empty field. */
export function parseTags(field: string): string[] | undefined {
  if (field === "") return undefined;
  return field
    .split(",")
    .map((t) => t.trim())
    .filter((t) => t !== "");
}

/**
 * The values a confirmed dialog stores, or null while the title is blank.
 * `workspaceId` is the edited task's own, or the selected project's for a new task.
 */
export function taskValues(form: TaskForm, workspaceId: string | undefined): TaskFields | null {
  const title = form.title.trim();
  if (title === "") return null;
  const values: TaskFields = {
    title,
    description: form.description.trim(),
    status: form.status,
    priority: form.priority,
  };
  const command = form.command.trim();
  if (command !== "") values.command = command;
  const folder = form.workingDirectory.trim();
  if (folder !== "") values.workingDirectory = folder;
  const tags = parseTags(form.tags);
  if (tags !== undefined) values.tags = tags;
  if (workspaceId !== undefined) values.workspaceId = workspaceId;
  return values;
}

/** A description cut to its first 100 characters and "…" when longer. */
export function cardDescription(text: string): string {
  const chars = Array.from(text);
  return chars.length > 100 ? chars.slice(0, 100).join("") + "…" : text;
}

const RETURN_PATH = /^\/(quorswarm|didevidido|workspace)(\/[^/]+)?$/;

/** Where closing the board goes: an allowed `returnTo` of the navigation state, else home. */
export function closeTarget(state: unknown): string {
  const returnTo = state && typeof state === "object" ? (state as { returnTo?: unknown }).returnTo : undefined;
  return typeof returnTo === "string" && RETURN_PATH.test(returnTo) ? returnTo : "/";
}
