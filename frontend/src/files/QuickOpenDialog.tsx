// "Quick Open": find a file of the workspace folder by a fuzzy name score;
// the last files chosen are kept in a stored recent list.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { usePagePortal } from "../components/PagePortal";
import { desktopApi } from "../bridge/desktopBridge";
import { Icon } from "../components/Icon";
import { indexFiles, listFolder, type FileEntry, type Lister } from "./fileTree";
import { dropHeldKeys, handKeysToField, holdingKeys, holdKeys } from "./keyHold";
import {
  parseRecent, pushRecent, rankEntries, RECENT_KEY, relativePath, rowExtension, type RankedEntry,
} from "./quickOpen";

export const QUICK_OPEN_DEBOUNCE_MS = 200;
export const INDEX_TTL_MS = 30_000;
const FADE_MS = 150;

/** The index cache: one walk per root, reused for 30 s, dropped when the window regains focus. */
const cache: { root: string; at: number; entries: FileEntry[] } = { root: "", at: 0, entries: [] };
if (typeof window !== "undefined") window.addEventListener("focus", () => (cache.at = 0));

async function cachedIndex(root: string, list: Lister): Promise<FileEntry[]> {
  if (cache.root === root && cache.at > 0 && Date.now() - cache.at < INDEX_TTL_MS) return cache.entries;
  const entries = await indexFiles(root, list);
  Object.assign(cache, { root, at: Date.now(), entries });
  return entries;
}

/** Drops the cached index (tests, and a root that changed on disk). */
export function resetQuickOpenIndex(): void {
  cache.at = 0;
}

function highlighted(name: string, positions: number[]): ReactNode {
  const set = new Set(positions);
  return Array.from(name, (ch, i) => (set.has(i) ? <mark key={i}>{ch}</mark> : ch));
}

export interface QuickOpenDialogProps {
  root: string;
  onOpenFile(path: string): void;
  onClose(): void;
  list?: Lister;
}

type Row = FileEntry & { match?: RankedEntry["match"] };

export function QuickOpenDialog({ root, onOpenFile, onClose, list = listFolder }: QuickOpenDialogProps) {
  const portal = usePagePortal();
  const [query, setQuery] = useState("");
  const [recent, setRecent] = useState<FileEntry[]>([]);
  const [rows, setRows] = useState<Row[] | null>(null);
  const [searching, setSearching] = useState(false);
  const [selected, setSelected] = useState(0);
  const [closing, setClosing] = useState(false);
  // The query the shown rows were ranked for; Enter before they come chooses once they do.
  const [rankedFor, setRankedFor] = useState("");
  // The query an Enter was typed for before its rows came. The keys typed after that Enter are held
  // meanwhile (they belong to the file it opens), so the query cannot change under it.
  const enterFor = useRef<string | null>(null);
  const chosen = useRef(false);
  const input = useRef<HTMLInputElement>(null);
  const box = useRef<HTMLDivElement>(null);

  // A layout effect: the focus goes back in the same commit that takes the dialog away, so no key
  // typed in between is lost on the page body.
  useLayoutEffect(() => {
    // Closed without a choice, the keys go back where they were (a terminal, a button).
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const dialog = box.current;
    input.current?.focus();
    return () => {
      // Gone before the rows of an Enter's query came: the held keys have no file to go to.
      if (enterFor.current !== null) dropHeldKeys();
      const focus = document.activeElement;
      // Nowhere, or still in the dialog: a click elsewhere that took the focus keeps it.
      const dropped = focus === null || focus === document.body || !!dialog?.contains(focus);
      if (!chosen.current && dropped && previous?.isConnected) previous.focus();
    };
  }, []);

  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        const data = await desktopApi()?.storage.load(RECENT_KEY);
        if (live) setRecent(parseRecent(data));
      } catch {
        // No recent files then.
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    let live = true;
    const timer = setTimeout(() => {
      if (query.trim() === "") {
        setRows(null);
        setSelected(0);
        setRankedFor(query);
        return;
      }
      setSearching(true);
      void cachedIndex(root, list).then((entries) => {
        if (!live) return;
        setRows(rankEntries(query, entries));
        setSelected(0);
        setSearching(false);
        setRankedFor(query);
      });
    }, QUICK_OPEN_DEBOUNCE_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [query, root, list]);

  const close = () => {
    if (closing) return;
    setClosing(true);
    setTimeout(onClose, FADE_MS);
  };

  const shown: Row[] = rows ?? recent;
  const showingRecent = rows === null;

  /** Opens a file row and closes; false when the row is no file (nothing, a folder). */
  const choose = (e: Row | undefined): boolean => {
    if (!e || e.isDirectory) return false;
    chosen.current = true;
    const next = pushRecent(recent, e);
    setRecent(next);
    void desktopApi()?.storage.save(RECENT_KEY, next).catch(() => undefined);
    onOpenFile(e.path);
    onClose();
    return true;
  };

  const onKey = (e: React.KeyboardEvent) => {
    // Back in the field after a click ended the hold: the Enter typed before is not for this query.
    if (e.key !== "Enter") enterFor.current = null;
    if (e.key === "ArrowDown") setSelected((s) => Math.min(shown.length - 1, s + 1));
    else if (e.key === "ArrowUp") setSelected((s) => Math.max(0, s - 1));
    else if (e.key === "Enter") {
      // Typed faster than the rows came: the rows shown are not this query's yet.
      if (rankedFor !== query) {
        enterFor.current = query;
        holdKeys();
      } else choose(shown[selected]);
    }
    else if (e.key === "Escape") close();
    else return;
    e.preventDefault();
    e.stopPropagation();
  };

  /** The rows of the query an Enter was typed for have come: open the best, or take the keys back. */
  const answerEnter = () => {
    enterFor.current = null;
    if (choose(shown[selected])) return;
    // Nothing to open: the keys typed after the Enter go into the field, as if it had not been pressed
    // (unless a click elsewhere ended the hold).
    if (input.current && holdingKeys()) handKeysToField(input.current, setQuery);
  };
  // After every render: the one that shows the rows of the Enter's query answers it.
  useEffect(() => {
    const pending = enterFor.current;
    if (pending !== null && rankedFor === pending && query === pending) answerEnter();
  });

  const announce = showingRecent
    ? query.trim() === "" && recent.length === 0 ? "Type to search" : `${recent.length} recent file${recent.length === 1 ? "" : "s"}`
    : `${shown.length} file${shown.length === 1 ? "" : "s"} found`;

  return portal(
    <div className="qv-quick-open__backdrop" data-closing={closing || undefined}
      onPointerDown={(e) => {
        if (!box.current?.contains(e.target as Node)) close();
      }}>
      <div ref={box} className="qv-quick-open" role="dialog" aria-modal="true" aria-label="Quick Open">
        <input ref={input} className="qv-quick-open__input" placeholder="Search files by name..." aria-label="File search"
          value={query} onChange={(e) => setQuery(e.target.value)} onKeyDown={onKey} />
        <p className="qv-visually-hidden" role="status">{announce}</p>
        {showingRecent && recent.length > 0 && <h3 className="qv-quick-open__heading">Recent Files</h3>}
        <ul className="qv-quick-open__list" role="listbox" aria-label="Files">
          {shown.map((e, i) => (
            <li key={e.path} role="option" aria-selected={i === selected} className="qv-quick-open__row"
              onPointerEnter={() => setSelected(i)} onClick={() => choose(e)}>
              <Icon name={e.isDirectory ? "folder" : "file"} size={14} />
              <span className="qv-quick-open__name">{e.match ? highlighted(e.name, e.match.positions) : e.name}</span>
              <span className="qv-quick-open__path">{relativePath(e.path, root)}</span>
              <span className="qv-quick-open__ext">{rowExtension(e)}</span>
            </li>
          ))}
        </ul>
        {searching && rows === null && <p className="qv-file-tree__note">Searching...</p>}
        {!showingRecent && shown.length === 0 && <p className="qv-file-tree__note">No files found</p>}
        {showingRecent && recent.length === 0 && <p className="qv-file-tree__note">Type to search files...</p>}
        <footer className="qv-quick-open__footer">
          <span>↑↓ to move · Enter to open · Esc to close</span>
          <span>{shown.length}</span>
        </footer>
      </div>
    </div>,
  );
}
