// Quick open's pure parts: the fuzzy name score, the ranking of the index and the recent-files list.
import type { FileEntry } from "./fileTree";

export interface FuzzyMatch {
  score: number;
  /** Indices of the matched characters of the name. */
  positions: number[];
}

// Case is compared as toLowerCase compares it, one UTF-16 unit at a time: ASCII in place, any other
// unit through toLowerCase, remembered. The one unit whose lower case is two units gets an id of its own.
const wideFolds = new Map<number, number>();
const longFolds = new Map<string, number>();

function foldWide(c: number): number {
  let folded = wideFolds.get(c);
  if (folded === undefined) {
    const lower = String.fromCharCode(c).toLowerCase();
    if (lower.length === 1) folded = lower.charCodeAt(0);
    else {
      folded = longFolds.get(lower) ?? -1 - longFolds.size;
      longFolds.set(lower, folded);
    }
    wideFolds.set(c, folded);
  }
  return folded;
}

function fold(c: number): number {
  if (c >= 128) return foldWide(c);
  return c >= 65 && c <= 90 ? c + 32 : c;
}

/** "_", "-", ".", "/" and "\\": a character after one of them starts a word. */
function isSeparator(c: number): boolean {
  return c === 95 || c === 45 || c === 46 || c === 47 || c === 92;
}

/** A query made ready for scoring many names. */
interface Query {
  text: string;
  lowered: string;
  /** The query's units with their case folded. */
  folded: number[];
}

function prepare(text: string): Query {
  return { text, lowered: text.toLowerCase(), folded: Array.from({ length: text.length }, (_, i) => fold(text.charCodeAt(i))) };
}

/**
 * Whether the first `end` units of `name`, lower-cased, equal `lowered` (`whole`) or start with it.
 * Plain ASCII is compared in place; anything else goes through toLowerCase, as the rule is written.
 */
function lowersTo(name: string, end: number, lowered: string, whole: boolean): boolean {
  const n = Math.min(end, lowered.length);
  for (let i = 0; i < n; i++) {
    const c = name.charCodeAt(i);
    const l = lowered.charCodeAt(i);
    if (c >= 128 || l >= 128) {
      const mine = name.slice(0, end).toLowerCase();
      return whole ? mine === lowered : mine.startsWith(lowered);
    }
    if ((c >= 65 && c <= 90 ? c + 32 : c) !== l) return false;
  }
  // ASCII so far, and lower case never makes ASCII shorter or longer.
  return whole ? end === lowered.length : end >= lowered.length;
}

/**
 * The score of the walk over `name`, without the prefix bonus, or null when not every character of the
 * query is found in order. The matched indices go into `positions` when one is given.
 */
function walkScore(query: Query, name: string, positions: number[] | null): number | null {
  const { text, folded } = query;
  if (text.length > name.length) return null;
  let score = 0;
  let qi = 0;
  let last = -2;
  for (let i = 0; i < name.length && qi < text.length; i++) {
    const c = name.charCodeAt(i);
    if (fold(c) !== folded[qi]) continue;
    if (last === i - 1) score += 8;
    if (i === 0 || isSeparator(name.charCodeAt(i - 1))) score += 10;
    if (c === text.charCodeAt(qi)) score += 1;
    positions?.push(i);
    last = i;
    qi++;
  }
  if (qi < text.length) return null;
  return score + Math.max(0, 20 - name.length);
}

function prefixBonus(query: Query, name: string): number {
  return lowersTo(name, name.length, query.lowered, false) ? 15 : 0;
}

/** Scores a query against a name; null when not every character of the query is found in order. */
export function fuzzyScore(query: string, name: string): FuzzyMatch | null {
  const q = prepare(query);
  const positions: number[] = [];
  const walked = walkScore(q, name, positions);
  if (walked === null) return null;
  return { score: walked + prefixBonus(q, name), positions };
}

export interface RankedEntry extends FileEntry {
  match: FuzzyMatch;
}

/** Rows shown for a query. */
const ROWS = 50;

/** Where a name's extension starts (a folder's name has none), or the name's length. */
function baseEnd(e: FileEntry): number {
  const dot = e.isDirectory ? -1 : e.name.lastIndexOf(".");
  return dot > 0 ? dot : e.name.length;
}

interface Candidate {
  /** 0: the name is the query; 1: the name before its extension is; 2: any other match. */
  rank: number;
  score: number;
  /** Place in the index. */
  index: number;
}

/**
 * The 50 best matches of the whole index, best first: a name equal to the query (case aside), then a
 * name whose part before the extension equals it, then by score; equal ones in index order. One pass
 * keeps the best 50 found so far, so a large index is never sorted whole.
 */
export function rankEntries(query: string, entries: readonly FileEntry[]): RankedEntry[] {
  const q = prepare(query);
  // Best first. A name comes later in the index than every one kept, so it goes after those it ties with.
  const best: Candidate[] = [];
  const staysBefore = (kept: Candidate, rank: number, score: number) =>
    kept.rank < rank || (kept.rank === rank && kept.score >= score);
  for (let index = 0; index < entries.length; index++) {
    const e = entries[index];
    const walked = walkScore(q, e.name, null);
    if (walked === null) continue;
    const score = walked + prefixBonus(q, e.name);
    const rank = lowersTo(e.name, e.name.length, q.lowered, true) ? 0 : lowersTo(e.name, baseEnd(e), q.lowered, true) ? 1 : 2;
    if (best.length === ROWS && staysBefore(best[ROWS - 1], rank, score)) continue;
    let lo = 0;
    let hi = best.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (staysBefore(best[mid], rank, score)) lo = mid + 1;
      else hi = mid;
    }
    best.splice(lo, 0, { rank, score, index });
    if (best.length > ROWS) best.pop();
  }
  return best.map(({ index }) => {
    const e = entries[index];
    const positions: number[] = [];
    const walked = walkScore(q, e.name, positions)!;
    return { ...e, match: { score: walked + prefixBonus(q, e.name), positions } };
  });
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
