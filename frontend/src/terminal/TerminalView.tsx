// Shows one back-end terminal session: creates it on mount, streams its
// output into the emulator, sends keys and size changes back, and kills it on
// unmount. A host that hides the view without unmounting keeps it running.
// The session and its widget live in a `TerminalSession`; this component
// only mounts it and shows its error panel, write notice and search bar.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import type { Terminal } from "@xterm/xterm";
import { Icon } from "../components/Icon";
import { MatchMarks } from "./searchMarks";
import { readClipboard, copyText, TerminalSession, TERMINAL_TEXTS } from "./terminalSession";

export { TERMINAL_TEXTS };

export interface TerminalViewProps {
  /** The back-end session's id. */
  id: string;
  command?: string;
  cwd?: string;
  label?: string;
  workspaceId?: string;
  /** Called when the terminal area is clicked or focused. */
  onActivate?: () => void;
  /** Called with the error panel's text when the terminal could not start. */
  onStartError?: (text: string) => void;
}

/** Search waits this long after the last change of the query. */
export const SEARCH_DELAY_MS = 150;

/** Line indexes of the active buffer whose text contains the query, ignoring case. */
export function findMatches(term: Pick<Terminal, "buffer">, query: string): number[] {
  const q = query.toLowerCase();
  if (q === "") return [];
  const buf = term.buffer.active;
  const out: number[] = [];
  for (let i = 0; i < buf.length; i++) {
    const text = buf.getLine(i)?.translateToString(true) ?? "";
    if (text.toLowerCase().includes(q)) out.push(i);
  }
  return out;
}

/** The sessions of the mounted views, by terminal id. */
const mountedViews = new Map<string, TerminalSession>();

/** Gives the keys to the mounted view of terminal `id`; false when none is mounted. */
export function focusTerminalView(id: string): boolean {
  const session = mountedViews.get(id);
  session?.focus();
  return session !== undefined;
}

export function TerminalView(props: TerminalViewProps) {
  // Everything is keyed on the id: a new id is a new view.
  return <TerminalPane key={props.id} {...props} />;
}

function TerminalPane({ id, command, cwd, label, workspaceId, onActivate, onStartError }: TerminalViewProps) {
  const container = useRef<HTMLDivElement>(null);
  const [session, setSession] = useState<TerminalSession | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [writeError, setWriteError] = useState<string | null>(null);
  const [searchOpen, setSearchOpen] = useState(false);
  const searchInput = useRef<HTMLInputElement>(null);
  // The inputs at mount time: later changes of command, folder or label have no effect.
  const initial = useRef({ command, cwd, label, workspaceId });
  const activate = useRef(onActivate);
  const startFailed = useRef(onStartError);
  useEffect(() => {
    activate.current = onActivate;
    startFailed.current = onStartError;
  });

  useEffect(() => {
    const s = new TerminalSession(container.current!, id, initial.current, {
      onStartError: (text) => {
        setError(text);
        startFailed.current?.(text);
      },
      onWriteError: setWriteError,
      onOpenSearch: () => {
        setSearchOpen(true);
        requestAnimationFrame(() => searchInput.current?.focus());
      },
    });
    setSession(s);
    mountedViews.set(id, s);
    return () => {
      if (mountedViews.get(id) === s) mountedViews.delete(id);
      s.dispose();
    };
  }, [id]);

  const onContextMenu = (e: React.MouseEvent) => {
    e.preventDefault();
    if (!session) return;
    if (session.term.hasSelection()) copyText(session.term.getSelection());
    else session.pasteFrom(readClipboard());
  };

  const closeSearch = () => {
    setSearchOpen(false);
    session?.focus();
  };

  return (
    <div className="qv-terminal" data-terminal-id={id}>
      {error !== null && (
        <div className="qv-terminal__error" role="alert">
          <h3>{TERMINAL_TEXTS.errorTitle}</h3>
          <p>{error}</p>
          {/* Only the page without the desktop program needs telling where terminals run; a refusal of the back end (a shell not installed, the terminal limit) says what went wrong itself. */}
          {error === TERMINAL_TEXTS.noBridge && <p className="qv-terminal__hint">{TERMINAL_TEXTS.errorHint}</p>}
        </div>
      )}
      {writeError !== null && error === null && (
        <div className="qv-terminal__notice" role="status">
          <span>{writeError}</span>
          <button type="button" className="qv-icon-button" aria-label="Dismiss" onClick={() => setWriteError(null)}>
            <Icon name="close" size={14} />
          </button>
        </div>
      )}
      {searchOpen && session && (
        <TerminalSearch term={session.term} inputRef={searchInput} onClose={closeSearch} />
      )}
      <div
        ref={container}
        className="qv-terminal__screen"
        hidden={error !== null}
        onContextMenu={onContextMenu}
        onMouseDown={() => activate.current?.()}
        onFocus={() => activate.current?.()}
        onClick={() => session?.focus()}
      />
    </div>
  );
}

function TerminalSearch({ term, inputRef, onClose }: {
  term: Terminal;
  inputRef: React.RefObject<HTMLInputElement | null>;
  onClose(): void;
}) {
  const [query, setQuery] = useState("");
  const [matches, setMatches] = useState<number[]>([]);
  const [current, setCurrent] = useState(-1);
  const [below, setBelow] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const marks = useRef<MatchMarks | null>(null);
  if (marks.current === null) marks.current = new MatchMarks(term);

  useEffect(() => {
    const t = window.setTimeout(() => {
      const found = findMatches(term, query);
      setMatches(found);
      setCurrent(found.length > 0 ? 0 : -1);
      marks.current!.markAll(found, query);
      if (found.length > 0) show(found[0]);
    }, SEARCH_DELAY_MS);
    return () => window.clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query, term]);
  // Closing the bar (Escape, "Close search") unmounts it, and its marks go with it.
  useEffect(() => () => marks.current?.clear(), []);

  /** Marks the line's matches as the current ones and brings the line into view, clear of the search box. */
  const show = (line: number) => {
    marks.current!.markCurrent(line);
    const rows = term.rows;
    const screen = term.element?.querySelector(".xterm-screen")?.getBoundingClientRect();
    const cell = screen && screen.height > 0 ? screen.height / rows : 0;
    // The rows the box covers, at the top of the screen or at its bottom (it sits 4 px from the edge).
    const hidden = cell > 0 && box.current ? Math.ceil((box.current.offsetHeight + 8) / cell) : 0;
    let top = term.buffer.active.viewportY;
    if (line < top + hidden || line >= top + rows) {
      term.scrollToLine(Math.max(0, line - Math.floor(rows / 2)));
      top = term.buffer.active.viewportY;
    }
    // Near the start of the buffer the line cannot move down: the box moves out of its way.
    setBelow(line - top < hidden && line - top < rows - hidden);
  };
  const step = (by: number) => {
    if (matches.length === 0) return;
    const next = (current + by + matches.length) % matches.length;
    setCurrent(next);
    show(matches[next]);
  };
  const onKeyDown = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      step(e.shiftKey ? -1 : 1);
    } else if (e.key === "Escape") {
      e.preventDefault();
      onClose();
    }
  };

  return (
    <div ref={box} className="qv-terminal-search" data-below={below || undefined} role="region" aria-label="Terminal search">
      <input
        ref={inputRef}
        className="qv-input"
        placeholder="Search..."
        aria-label="Search terminal content"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <span className="qv-terminal-search__count" aria-live="polite">
        {query === "" ? "" : matches.length === 0 ? "0/0" : `${current + 1}/${matches.length}`}
      </span>
      <button type="button" className="qv-icon-button" aria-label="Previous match" title="Previous match (Shift+Enter)"
        disabled={matches.length === 0} onClick={() => step(-1)}>
        <Icon name="chevronUp" />
      </button>
      <button type="button" className="qv-icon-button" aria-label="Next match" title="Next match (Enter)"
        disabled={matches.length === 0} onClick={() => step(1)}>
        <Icon name="chevronDown" />
      </button>
      <button type="button" className="qv-icon-button" aria-label="Close search" title="Close search (Escape)" onClick={onClose}>
        <Icon name="close" />
      </button>
    </div>
  );
}
