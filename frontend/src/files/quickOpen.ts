// Quick open's pure parts: the fuzzy name score and the recent-files list.
import type { FileEntry } from "./fileTree";

const SEPARATORS = "_-./\\";

export interface FuzzyMatch {
  score: number;
  /** Indices of the matched characters of the name. */
  positions: number[];
}

/** Scores a query against a name; null when not every character of the query is found in order. */
export function fuzzyScore(query: string, name: string): FuzzyMatch | null {
  if (query.length > name.length) return null;
  let score = 0;
  let qi = 0;
  let last = -2;
  const positions: number[] = [];
  for (let i = 0; i < name.length && qi < query.length; i++) {
    const c = name[i];
    const q = query[qi];
    if (c.toLowerCase() !== q.toLowerCase()) continue;
    if (last === i - 1) score += 8;
    if (i === 0 || SEPARATORS.includes(name[i - 1])) score += 10;
    if (c === q) score += 1;
    positions.push(i);
    last = i;
    qi++;
  }
  if (qi < query.length) return null;
  score += Math.max(0, 20 - name.length);
  if (name.toLowerCase().startsWith(query.toLowerCase())) score += 15;
  return { score, positions };
}

export interface RankedEntry extends FileEntry {
  match: FuzzyMatch;
}

/** Scores the index, stops after 100 matches, and gives the 50 best, highest first. */
export function rankEntries(query: string, entries: readonly FileEntry[]): RankedEntry[] {
  const hits: RankedEntry[] = [];
  for (const e of entries) {
    const match = fuzzyScore(query, e.name);
    if (!match) continue;
    hits.push({ ...e, match });
    if (hits.length >= 100) break;
  }
  return hits.sort((a, b) => b.match.score - a.match.score).slice(0, 50);
}

export const RECENT_KEY = "quick-open-recent";
export const RECENT_LIMIT = 8;

/** The stored recent list, or empty when the stored value is not a list. */
export function parseRecent(data: unknown): FileEntry[] {
  if (!Array.isArray(data)) return [];
  return data
    .filter((e): e is FileEntry => !!e && typeof e.name === "string" && typeof e.path === "string")
    .map((e) => ({ name: e.name, path: e.path, isDirectory: e.isDirectory === true }))
    .slice(0, RECENT_LIMIT);
}

/** The recent list with `entry` first, no duplicate path, at most 8. */
export function pushRecent(list: readonly FileEntry[], entry: FileEntry): FileEntry[] {
  const e = { name: entry.name, path: entry.path, isDirectory: entry.isDirectory };
  return [e, ...list.filter((r) => r.path !== entry.path)].slice(0, RECENT_LIMIT);
}

/** The path shown under a name: the root replaced by "." and "\" by "/". */
export function relativePath(path: string, root: string): string {
  const rel = root !== "" && path.startsWith(root) ? `.${path.slice(root.length)}` : path;
  return rel.replace(/\\/g, "/");
}

/** The extension shown on a row: after the last "." unless that dot starts the name. */
export function rowExtension(e: FileEntry): string {
  if (e.isDirectory) return "";
  const dot = e.name.lastIndexOf(".");
  return dot > 0 ? e.name.slice(dot + 1) : "";
}
