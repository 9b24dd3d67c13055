// Content search: the line matcher and the search run, which searches files one
// by one in walk order (reading a few ahead, so the reads' round trips overlap)
// and yields to the page every few milliseconds so a huge file or a slow
// pattern never freezes the window.
import type { FileEntry } from "./fileTree";

export interface SearchResult {
  filePath: string;
  fileName: string;
  lineNumber: number;
  /** Where the first match on the line starts, from 1, counted on the line as in the file (not trimmed). */
  column: number;
  lineContent: string;
}

export const MAX_RESULTS = 100;
export const MAX_PER_FILE = 10;
export const MAX_LINE = 200;
/** Longest stretch of work between yields to the page, in milliseconds. */
export const SLICE_MS = 8;
/** Reads in flight at most: the file being searched and the next ones. */
export const READ_AHEAD = 4;

/** Where the query first matches a line (from 0), or -1 when it does not. */
export type LineMatcher = (line: string) => number;

/** A line test for the query, or null when the query is an invalid expression (no results, no exception). */
export function makeMatcher(query: string, regex: boolean, caseSensitive: boolean): LineMatcher | null {
  if (regex) {
    let re: RegExp;
    try {
      re = new RegExp(query, caseSensitive ? "" : "i");
    } catch {
      return null;
    }
    return (line) => line.search(re);
  }
  if (caseSensitive) return (line) => line.indexOf(query);
  const q = query.toLowerCase();
  return (line) => line.toLowerCase().indexOf(q);
}

const now = () => (typeof performance !== "undefined" ? performance.now() : Date.now());
const yieldToPage = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export interface SearchRun {
  files: FileEntry[];
  read(path: string): Promise<string | null>;
  match: LineMatcher;
  /** True once a newer search has started: the run stops and reports nothing more. */
  stale(): boolean;
  progress?(filesRead: number): void;
}

/**
 * Searches the files in order until 100 results: at most 10 lines per file,
 * lines trimmed and cut to 200 characters. Returns null when abandoned.
 */
export async function runSearch(run: SearchRun): Promise<{ results: SearchResult[]; filesRead: number } | null> {
  const results: SearchResult[] = [];
  let filesRead = 0;
  let sliceStart = now();
  const breathe = async () => {
    if (now() - sliceStart >= SLICE_MS) {
      await yieldToPage();
      sliceStart = now();
    }
    return run.stale();
  };
  // Reads started in walk order and taken in that order; a read that fails
  // counts as an unreadable file.
  const reads: Array<Promise<string | null>> = [];
  let nextRead = 0;
  const readAhead = () => {
    while (nextRead < run.files.length && reads.length < READ_AHEAD) {
      reads.push(run.read(run.files[nextRead++].path).catch(() => null));
    }
  };
  for (const f of run.files) {
    if (results.length >= MAX_RESULTS) break;
    if (await breathe()) return null;
    readAhead();
    const content = await reads.shift()!;
    if (run.stale()) return null;
    filesRead++;
    if (filesRead % 20 === 0) run.progress?.(filesRead);
    if (!content) continue;
    let inFile = 0;
    let start = 0;
    let lineNumber = 0;
    while (start <= content.length && inFile < MAX_PER_FILE && results.length < MAX_RESULTS) {
      let end = content.indexOf("\n", start);
      if (end < 0) end = content.length;
      lineNumber++;
      const line = content.slice(start, end);
      const at = run.match(line);
      if (at >= 0) {
        inFile++;
        results.push({ filePath: f.path, fileName: f.name, lineNumber, column: at + 1, lineContent: line.trim().slice(0, MAX_LINE) });
      }
      start = end + 1;
      if ((lineNumber & 63) === 0 && (await breathe())) return null;
    }
  }
  return { results: results.slice(0, MAX_RESULTS), filesRead };
}

/** The status line after a search: the results and the number of files they are in. */
export function searchStatus(results: readonly SearchResult[]): string {
  const count = results.length;
  const files = new Set(results.map((r) => r.filePath)).size;
  return `${count} result${count === 1 ? "" : "s"} in ${files} file${files === 1 ? "" : "s"}${count >= MAX_RESULTS ? " max reached" : ""}`;
}
