// Pure helpers of the Files panel: listing, sorting, skipping, the tree walks
// of content search and quick open, size formatting and the name-box rules.
import { desktopApi } from "../bridge/desktopBridge";

export interface FileEntry {
  name: string;
  path: string;
  isDirectory: boolean;
}

export interface TreeNode extends FileEntry {
  expanded: boolean;
  children?: TreeNode[];
}

/** Names the tree never shows. */
export const TREE_SKIP = ["node_modules", ".git", ".svn", "__pycache__", ".DS_Store", "Thumbs.db"];
/** Names content search never enters. */
export const SEARCH_SKIP = [...TREE_SKIP, "dist", "build", ".next"];
/** Names quick open never indexes. */
export const INDEX_SKIP = ["node_modules", ".git", "__pycache__", "dist", "build", ".next", ".cache", ".vscode", ".idea"];

/** Lists a folder the way every walk here needs it: entries or, on any failure, nothing. */
export type Lister = (dir: string) => Promise<FileEntry[]>;

export const listFolder: Lister = async (dir) => {
  try {
    const reply = await desktopApi()?.file.list(dir);
    if (!reply || reply.success !== true || !Array.isArray(reply.entries)) return [];
    return (reply.entries as Array<Record<string, unknown>>)
      .filter((e) => typeof e.name === "string" && typeof e.path === "string")
      .map((e) => ({ name: e.name as string, path: e.path as string, isDirectory: e.isDirectory === true }));
  } catch {
    return [];
  }
};

/** Folders first, then names in locale order; skipped names left out. */
export function sortEntries(entries: FileEntry[], skip: readonly string[] = TREE_SKIP): FileEntry[] {
  return entries
    .filter((e) => !skip.includes(e.name))
    .sort((a, b) => (a.isDirectory !== b.isDirectory ? (a.isDirectory ? -1 : 1) : a.name.localeCompare(b.name)));
}

export async function loadChildren(dir: string, list: Lister = listFolder): Promise<TreeNode[]> {
  return sortEntries(await list(dir)).map((e) => ({ ...e, expanded: false }));
}

/** The tree with the node at `path` replaced by `fn(node)`. */
export function updateNode(nodes: TreeNode[], path: string, fn: (n: TreeNode) => TreeNode): TreeNode[] {
  return nodes.map((n) => {
    if (n.path === path) return fn(n);
    if (n.children) return { ...n, children: updateNode(n.children, path, fn) };
    return n;
  });
}

/** Filters the loaded tree by a case-insensitive substring of names. */
export function filterTree(nodes: TreeNode[], filter: string): TreeNode[] {
  const q = filter.toLowerCase();
  if (q === "") return nodes;
  const out: TreeNode[] = [];
  for (const n of nodes) {
    const kids = n.children ? filterTree(n.children, filter) : [];
    if (kids.length > 0) out.push({ ...n, expanded: true, children: kids });
    else if (n.name.toLowerCase().includes(q)) out.push({ ...n, children: n.isDirectory ? n.children : undefined });
  }
  return out;
}

export interface VisibleRow {
  node: TreeNode;
  depth: number;
  parent: string | null;
}

/** The rows shown, in order: expanded folders show their loaded children. */
export function visibleRows(nodes: TreeNode[], depth = 0, parent: string | null = null): VisibleRow[] {
  const rows: VisibleRow[] = [];
  for (const n of nodes) {
    rows.push({ node: n, depth, parent });
    if (n.isDirectory && n.expanded && n.children) rows.push(...visibleRows(n.children, depth + 1, n.path));
  }
  return rows;
}

/** Byte count as shown in the tree's tooltip. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** The folder part of a path (everything before the last separator). */
export function parentOf(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (i < 0) return path;
  return i === 0 ? path.slice(0, 1) : path.slice(0, i);
}

/** Joins a folder and a name with "/" unless the folder already ends in a separator. */
export function joinPath(dir: string, name: string): string {
  return dir.endsWith("/") || dir.endsWith("\\") ? dir + name : `${dir}/${name}`;
}

/** The range preselected when renaming: the part before the last ".", or all of a name without a later dot. */
export function renameSelection(name: string): [number, number] {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? [0, dot] : [0, name.length];
}

/**
 * Why a name typed into the name box cannot be used, or null when it can.
 * A name that already exists in the folder is refused rather than replacing that entry.
 */
export function nameProblem(name: string, existing: readonly string[], keep?: string): string | null {
  if (name.includes("/") || name.includes("\\")) return "A name cannot contain \"/\" or \"\\\".";
  if (name === "." || name === "..") return "A name cannot be \".\" or \"..\".";
  if (name !== keep && existing.includes(name)) return `"${name}" already exists in this folder.`;
  return null;
}

/** Extensions content search reads. */
export const SEARCH_EXTENSIONS = new Set([
  "ts", "tsx", "js", "jsx", "json", "html", "css", "scss", "md", "py", "rs", "go", "java", "cpp", "c", "h", "sh",
  "yaml", "yml", "xml", "sql", "txt", "toml", "cfg", "ini", "gitignore", "lock", "log", "svg", "vue", "svelte",
]);

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

/** The files content search reads: folders to depth 4 (the root is 0), skip list, known extensions. */
export async function searchFiles(root: string, list: Lister = listFolder, stale: () => boolean = () => false): Promise<FileEntry[]> {
  const files: FileEntry[] = [];
  const walk = async (dir: string, depth: number): Promise<void> => {
    if (depth > 4 || stale()) return;
    for (const e of sortEntries(await list(dir), SEARCH_SKIP)) {
      if (e.isDirectory) await walk(e.path, depth + 1);
      else if (SEARCH_EXTENSIONS.has(extensionOf(e.name))) files.push(e);
    }
  };
  await walk(root, 0);
  return files;
}

export const INDEX_DEPTH = 8;
export const INDEX_LIMIT = 5000;

/** Quick open's index: files and folders to depth 8; no folder is listed once 5000 entries are in. */
export async function indexFiles(root: string, list: Lister = listFolder): Promise<FileEntry[]> {
  const out: FileEntry[] = [];
  const walk = async (dir: string, depth: number): Promise<void> => {
    if (depth > INDEX_DEPTH || out.length >= INDEX_LIMIT) return;
    const entries = (await list(dir)).filter((e) => !INDEX_SKIP.includes(e.name));
    out.push(...entries);
    for (const e of entries) if (e.isDirectory) await walk(e.path, depth + 1);
  };
  await walk(root, 0);
  return out;
}
