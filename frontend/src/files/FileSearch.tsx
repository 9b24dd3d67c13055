// The "Search" tab: content search over the folder's text files. Each search
// takes a generation number; a search that is no longer the latest stops and
// shows nothing. The run yields to the page every few milliseconds.
import { forwardRef, useEffect, useImperativeHandle, useRef, useState } from "react";
import { desktopApi } from "../bridge/desktopBridge";
import { makeMatcher, runSearch, searchStatus, type SearchResult } from "./contentSearch";
import { listFolder, searchFiles, type Lister } from "./fileTree";
import { handKeysToField, holdingKeys, holdKeys, notePress, takeBackTypedSince, type TypedPress } from "./keyHold";

export const SEARCH_DEBOUNCE_MS = 400;

async function readText(path: string): Promise<string | null> {
  try {
    const r = await desktopApi()?.file.read(path);
    return r?.success === true && typeof r.content === "string" ? r.content : null;
  } catch {
    return null;
  }
}

/** Where an opened file shows its cursor (line and column from 1), and whether the editor takes the keys at once. */
export interface OpenAt {
  line?: number;
  column?: number;
  focus?: boolean;
}

export interface FileSearchProps {
  root: string;
  /** Opens a hit's file in the editor, with the cursor where the hit's match starts and the keys there (see `holdKeys`). */
  onOpenFile(path: string, at: OpenAt): void;
  list?: Lister;
}

export const FileSearch = forwardRef<HTMLInputElement, FileSearchProps>(function FileSearch({ root, onOpenFile, list = listFolder }, ref) {
  const [query, setQuery] = useState("");
  const [regex, setRegex] = useState(false);
  const [caseSensitive, setCaseSensitive] = useState(false);
  const [results, setResults] = useState<SearchResult[]>([]);
  const [selected, setSelected] = useState(0);
  const [running, setRunning] = useState(false);
  const [status, setStatus] = useState("");
  const generation = useRef(0);
  const input = useRef<HTMLInputElement>(null);
  useImperativeHandle(ref, () => input.current as HTMLInputElement);
  // Counts the presses on a hit; a click that chooses the hit ends the press it belongs to.
  const presses = useRef(0);
  // The last keys typed into the query, for a press on a hit that the window delivers after them.
  const typed = useRef<TypedPress[]>([]);

  useEffect(() => {
    const gen = ++generation.current;
    if (query === "") {
      setResults([]);
      setStatus("");
      setRunning(false);
      return;
    }
    const stale = () => gen !== generation.current;
    const timer = setTimeout(() => {
      void (async () => {
        setRunning(true);
        setResults([]);
        setStatus("Searching... (0 files)");
        const match = makeMatcher(query, regex, caseSensitive);
        const files = match ? await searchFiles(root, list, stale) : [];
        if (stale()) return;
        const out = match
          ? await runSearch({
            files, read: readText, match, stale,
            progress: (n) => {
              if (!stale()) setStatus(`Searching... (${n} files)`);
            },
          })
          : { results: [], filesRead: 0 };
        if (!out || stale()) return;
        setResults(out.results);
        setSelected(0);
        setStatus(searchStatus(out.results));
        setRunning(false);
      })();
    }, SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [query, regex, caseSensitive, root, list]);

  const openHit = (r: SearchResult) => onOpenFile(r.filePath, { line: r.lineNumber, column: r.column, focus: true });

  /**
   * A press on a hit starts choosing it: the keys typed from then on wait for its file, also those the
   * window delivers before the release or even before the press itself (then they went into the query,
   * which gives them back). The focus stays where it is meanwhile. A press released without a click gives
   * the keys to the query instead.
   */
  const pressHit = (e: React.MouseEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const early = input.current ? takeBackTypedSince(typed.current, input.current, e.nativeEvent.timeStamp, setQuery) : [];
    holdKeys(early);
    const press = ++presses.current;
    window.addEventListener("mouseup", () => setTimeout(() => {
      // The click comes in the same turn as the release; none came.
      if (press === presses.current && input.current && holdingKeys()) handKeysToField(input.current, setQuery);
    }, 0), { capture: true, once: true });
  };

  const onKey = (e: React.KeyboardEvent<HTMLInputElement>) => {
    notePress(typed.current, e.nativeEvent, e.currentTarget);
    if (e.key === "ArrowDown") setSelected((s) => Math.min(results.length - 1, s + 1));
    else if (e.key === "ArrowUp") setSelected((s) => Math.max(0, s - 1));
    else if (e.key === "Enter") {
      if (results[selected]) openHit(results[selected]);
    } else if (e.key === "Escape") {
      setQuery("");
      setResults([]);
    } else return;
    e.preventDefault();
  };

  return (
    <div className="qv-file-search">
      <div className="qv-file-search__bar">
        <input ref={input} type="text" aria-label="Search in files" value={query} onKeyDown={onKey}
          placeholder={regex ? "Regex pattern..." : "Search in files..."} onChange={(e) => setQuery(e.target.value)} />
        <button type="button" className="qv-toggle" aria-pressed={caseSensitive} aria-label="Match case" title="Match case"
          onClick={() => setCaseSensitive((v) => !v)}>Aa</button>
        <button type="button" className="qv-toggle" aria-pressed={regex} aria-label="Use regular expression"
          title="Use regular expression" onClick={() => setRegex((v) => !v)}>.*</button>
      </div>
      {status && <p className="qv-file-search__status" role="status">{status}</p>}
      {query === "" && <p className="qv-file-tree__note">Type to search file contents</p>}
      {query !== "" && running && results.length === 0 && <p className="qv-file-tree__note">Searching...</p>}
      {query !== "" && !running && status !== "" && results.length === 0 && <p className="qv-file-tree__note">No matches found</p>}
      <ul className="qv-file-search__results" role="listbox" aria-label="Search results">
        {results.map((r, i) => (
          <li key={`${r.filePath}:${r.lineNumber}`} role="option" aria-selected={i === selected}
            className="qv-file-search__result" onMouseDown={pressHit} onClick={() => {
              presses.current++;
              setSelected(i);
              openHit(r);
            }}>
            <span className="qv-file-search__file">{r.fileName}:{r.lineNumber}</span>
            <span className="qv-file-search__line">{r.lineContent}</span>
          </li>
        ))}
      </ul>
    </div>
  );
});
