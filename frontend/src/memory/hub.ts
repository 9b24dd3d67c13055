// Reading and creating a project's `.quormemory` folder through the file commands.
import { desktopApi } from "../bridge/desktopBridge";
import { isNoteFile, STARTER_NOTES, type Note } from "./notes";

export const HUB_TEXTS = {
  unavailable: "Native file API is unavailable",
  mkdirFailed: "Could not create the .quormemory folder",
} as const;

type FileApi = NonNullable<ReturnType<typeof desktopApi>>["file"];

function fileApi(): FileApi {
  const file = desktopApi()?.file;
  if (!file) throw new Error(HUB_TEXTS.unavailable);
  return file;
}

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object";

/** The notes folder of a project folder. */
export function hubPath(projectFolder: string): string {
  return `${projectFolder.replace(/[\\/]+$/, "")}${separator(projectFolder)}.quormemory`;
}

/** A backslash for paths with backslashes and no slash, else a slash. */
const separator = (path: string): string => (path.includes("\\") && !path.includes("/") ? "\\" : "/");

const join = (hub: string, name: string): string => `${hub}${separator(hub)}${name}`;

/** Whether the notes folder exists; any failure counts as absent. */
export async function hubExists(projectFolder: string): Promise<boolean> {
  try {
    const reply = await fileApi().exists(hubPath(projectFolder));
    return isRecord(reply) && reply.exists === true;
  } catch {
    return false;
  }
}

/** The notes directly inside the notes folder, in listing order. A rejected read fails the whole load. */
export async function readNotes(projectFolder: string): Promise<Note[]> {
  const file = fileApi();
  const hub = hubPath(projectFolder);
  const listing = await file.list(hub);
  if (!isRecord(listing) || listing.success !== true || !Array.isArray(listing.entries)) return [];
  const notes: Note[] = [];
  for (const entry of listing.entries) {
    if (!isRecord(entry) || entry.isDirectory === true || typeof entry.name !== "string" || !isNoteFile(entry.name))
      continue;
    const path = typeof entry.path === "string" && entry.path !== "" ? entry.path : join(hub, entry.name);
    const reply = await file.read(path);
    if (isRecord(reply) && reply.success === true && typeof reply.content === "string")
      notes.push({ name: entry.name, content: reply.content });
  }
  return notes;
}

/** Creates the notes folder and writes the three starter notes. */
export async function createHub(projectFolder: string): Promise<void> {
  const file = fileApi();
  const hub = hubPath(projectFolder);
  const made = await file.mkdir(hub);
  if (!isRecord(made) || made.success !== true) {
    const error = isRecord(made) && typeof made.error === "string" && made.error !== "" ? made.error : HUB_TEXTS.mkdirFailed;
    throw new Error(error);
  }
  for (const note of STARTER_NOTES) await file.write(join(hub, note.name), note.content);
}
