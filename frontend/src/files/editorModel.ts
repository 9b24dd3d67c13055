// The editor's pure parts: the language table, reading a file for editing,
// the save with its on-disk check, and the disk watch.
import { desktopApi } from "../bridge/desktopBridge";

export type Grammar =
  | "typescript" | "tsx" | "javascript" | "jsx" | "json" | "html" | "css" | "markdown" | "python" | "rust"
  | "java" | "cpp" | "php" | "yaml" | "xml" | "sql" | null;

const LANGUAGES: Array<[string[], string, Grammar]> = [
  [["ts"], "TypeScript", "typescript"],
  [["tsx"], "TypeScript", "tsx"],
  [["js"], "JavaScript", "javascript"],
  [["jsx"], "JavaScript", "jsx"],
  [["json"], "JSON", "json"],
  [["html", "htm"], "HTML", "html"],
  [["css"], "CSS", "css"],
  [["scss"], "SCSS", "css"],
  [["sass"], "Sass", "css"],
  [["less"], "Less", "css"],
  [["md", "mdx"], "Markdown", "markdown"],
  [["py"], "Python", "python"],
  [["rb"], "Ruby", null],
  [["rs"], "Rust", "rust"],
  [["go"], "Go", null],
  [["java"], "Java", "java"],
  [["kt"], "Kotlin", "java"],
  [["cpp", "cc", "cxx", "hpp"], "C++", "cpp"],
  [["c", "h"], "C", "cpp"],
  [["cs"], "C#", null],
  [["php"], "PHP", "php"],
  [["swift"], "Swift", null],
  [["yaml", "yml"], "YAML", "yaml"],
  [["xml"], "XML", "xml"],
  [["sql"], "SQL", "sql"],
  [["sh", "bash", "zsh"], "Shell", null],
];

/** The language shown and the grammar used for a file name. */
export function languageFor(fileName: string): { name: string; grammar: Grammar } {
  const dot = fileName.lastIndexOf(".");
  const ext = dot < 0 ? "" : fileName.slice(dot + 1).toLowerCase();
  for (const [exts, name, grammar] of LANGUAGES) if (exts.includes(ext)) return { name, grammar };
  return { name: "Plain Text", grammar: null };
}

/** The indentation used when the file has none of its own. */
export const DEFAULT_INDENT = "  ";

/**
 * The indentation the text already uses, so new lines match it: a tab when
 * more lines start with a tab than with spaces, otherwise the most frequent
 * step by which a line's leading spaces exceed the previous line's (2 to 8;
 * a step of 1 is a comment's aligned star, not a level). The default when
 * the text indents nothing.
 */
export function detectIndent(text: string): string {
  let tabbed = 0;
  let spaced = 0;
  let prev = 0;
  const steps = new Map<number, number>();
  for (const line of text.split("\n")) {
    if (line.trim() === "") continue;
    if (line.startsWith("\t")) {
      tabbed++;
      continue;
    }
    const width = line.length - line.replace(/^ +/, "").length;
    if (width > 0) spaced++;
    const step = width - prev;
    if (step >= 2 && step <= 8) steps.set(step, (steps.get(step) ?? 0) + 1);
    prev = width;
  }
  if (tabbed > spaced) return "\t";
  let best = 0;
  let seen = 0;
  for (const [step, n] of steps) if (n > seen || (n === seen && step < best)) [best, seen] = [step, n];
  return best > 0 ? " ".repeat(best) : DEFAULT_INDENT;
}

/** The tab's title: the last segment of the path. */
export function fileNameOf(path: string): string {
  const seg = path.replace(/\\/g, "/").split("/").pop();
  return seg || "Untitled";
}

export interface DiskStat {
  mtime: number;
  size: number;
}

/** Everything the editor asks of the disk; the real one goes through the file commands. */
export interface Disk {
  read(path: string): Promise<{ content: string } | { error: string }>;
  stat(path: string): Promise<DiskStat | null>;
  write(path: string, content: string): Promise<{ ok: true } | { error: string }>;
}

export const desktopDisk: Disk = {
  async read(path) {
    const r = await desktopApi()?.file.read(path);
    if (r && r.success === true && typeof r.content === "string") return { content: r.content };
    return { error: (r && typeof r.error === "string" && r.error) || "Failed to read file" };
  },
  async stat(path) {
    try {
      const r = await desktopApi()?.file.stat(path);
      if (!r || r.success !== true || !r.stat) return null;
      return { mtime: Number(r.stat.mtime ?? Date.now()), size: Number(r.stat.size ?? 0) };
    } catch {
      return null;
    }
  },
  async write(path, content) {
    const r = await desktopApi()?.file.write(path, content);
    if (r && r.success === true) return { ok: true };
    return { error: (r && typeof r.error === "string" && r.error) || "Failed to save file" };
  },
};

/**
 * Whether text read from disk must open read-only: the back end replaces bytes
 * that are not UTF-8 with U+FFFD, and NUL marks binary content. Saving such
 * text would rewrite the file's bytes.
 */
export function isBinaryText(content: string): boolean {
  return content.includes("\u0000") || content.includes("\uFFFD");
}

/** What the editor knows of a file on disk. */
export interface DocDisk {
  path: string;
  /** The text as last read from or written to disk. */
  saved: string;
  /** Modification time last seen by the watch. */
  seenMtime: number;
  /** Time and size of the file the text is based on (open, reload or save). */
  baseMtime: number;
  baseSize: number;
}

export type SaveOutcome = "saved" | "cancelled" | { error: string };

/**
 * Saves `text`: when the file's time or size differs from what the text is
 * based on, `confirmOverwrite` decides first. On success the saved text and
 * the recorded time and size follow the write, so the own save is no change.
 */
export async function saveDoc(doc: DocDisk, text: string, disk: Disk, confirmOverwrite: () => Promise<boolean>): Promise<SaveOutcome> {
  const before = await disk.stat(doc.path);
  if (before && (before.mtime !== doc.baseMtime || before.size !== doc.baseSize) && !(await confirmOverwrite()))
    return "cancelled";
  const w = await disk.write(doc.path, text);
  if ("error" in w) return { error: w.error };
  doc.saved = text;
  const after = await disk.stat(doc.path);
  const mtime = after?.mtime ?? Date.now();
  doc.seenMtime = mtime;
  doc.baseMtime = mtime;
  doc.baseSize = after?.size ?? new TextEncoder().encode(text).length;
  return "saved";
}

export interface WatchHooks {
  disk: Disk;
  /** The selected tab's disk record, or undefined. */
  doc(): DocDisk | undefined;
  isModified(): boolean;
  /** Replaces the unmodified text with the file's new content. */
  reload(content: string): void;
  /** Shows "File changed on disk. You have unsaved changes.". */
  notify(): void;
}

export const WATCH_MS = 2000;

/** Checks the selected file every 2 s; returns the stop function. Failures are ignored. */
export function startDiskWatch(hooks: WatchHooks, intervalMs = WATCH_MS): () => void {
  let busy = false;
  let stopped = false;
  const tick = async () => {
    const doc = hooks.doc();
    if (!doc || busy) return;
    busy = true;
    try {
      const st = await hooks.disk.stat(doc.path);
      if (stopped || !st || st.mtime <= doc.seenMtime) return;
      doc.seenMtime = st.mtime;
      if (hooks.isModified()) {
        hooks.notify();
        return;
      }
      const r = await hooks.disk.read(doc.path);
      if (stopped || "error" in r) return;
      doc.saved = r.content;
      doc.baseMtime = st.mtime;
      doc.baseSize = st.size;
      hooks.reload(r.content);
    } catch {
      // The next tick tries again.
    } finally {
      busy = false;
    }
  };
  const timer = setInterval(() => void tick(), intervalMs);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

/** The tab selected after closing the one at `index` of `count`: the one taking its place, else the last. */
export function selectionAfterClose(index: number, count: number): number {
  const left = count - 1;
  if (left <= 0) return -1;
  return Math.min(index, left - 1);
}

/**
 * The scroll position of a strip `view` px wide, scrolled to `scroll`, that
 * shows the whole of an item from `start` to `start + size`, moving as
 * little as possible; an item wider than the strip shows from its start.
 * Positions may be fractions of a pixel; the strip scrolls by whole pixels,
 * so the answer is rounded towards showing the item whole.
 */
export function scrollToReveal(scroll: number, view: number, start: number, size: number): number {
  if (start < scroll) return Math.floor(start);
  if (start + size > scroll + view) return start + size - view > start ? Math.floor(start) : Math.ceil(start + size - view);
  return scroll;
}
