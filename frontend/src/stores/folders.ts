// Folder rules shared by the sidebar, the session setup and the pages.
import type { Workspace } from "./workspaceStore";

/** The workspace's folder: its own, else the first slot folder that is not blank, else "". */
export function workspaceFolder(ws: Pick<Workspace, "workingDirectory" | "slots">): string {
  if (ws.workingDirectory) return ws.workingDirectory;
  return ws.slots.find((s) => s.workingDirectory.trim() !== "")?.workingDirectory ?? "";
}

/**
 * The comparable form of a folder path: trailing "/" removed ("/" itself
 * stays). Paths are case-sensitive and "\" is an ordinary character.
 */
export function folderKey(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed === "" && path !== "" ? "/" : trimmed;
}

/** Whether two paths name the same folder. */
export const sameFolder = (a: string, b: string): boolean => folderKey(a) === folderKey(b);

/** The last non-empty segment of a path, or "" when it has none. */
export function lastSegment(path: string): string {
  const parts = path.split("/").filter((p) => p !== "");
  return parts[parts.length - 1] ?? "";
}

const SYSTEM_NAMES = new Set(["__pycache__", "node_modules", ".git"]);

/** Tool and hidden folders, which the sidebar and the setup page hide until asked. */
export function isSystemFolder(ws: Pick<Workspace, "name" | "workingDirectory" | "slots">): boolean {
  const folder = workspaceFolder(ws);
  const name = (folder ? lastSegment(folder) : ws.name).trim();
  return SYSTEM_NAMES.has(name) || (name.startsWith(".") && name.length > 1);
}

/** The notes folder's own workspace, which the sidebar never lists. */
export function isNotesFolder(ws: Pick<Workspace, "name" | "workingDirectory">): boolean {
  if (ws.name.trim().toLowerCase() === ".quormemory") return true;
  return ws.workingDirectory.split("/").some((seg) => seg.toLowerCase() === ".quormemory");
}

/**
 * The folder a `dialog_open_directory` reply picked, or "" when cancelled.
 * The reply is `{canceled, filePaths}`.
 */
export function pickedFolder(reply: unknown): string {
  if (!reply || typeof reply !== "object") return "";
  const r = reply as { canceled?: unknown; filePaths?: unknown };
  if (r.canceled === true || !Array.isArray(r.filePaths)) return "";
  return typeof r.filePaths[0] === "string" ? r.filePaths[0] : "";
}
