// Shows one back-end terminal session: creates it on mount, streams its
// output into the emulator, sends keys and size changes back, and kills it on
// unmount. A host that hides the view without unmounting keeps it running.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import type { Terminal } from "@xterm/xterm";
import { desktopApi, rejectionText } from "../bridge/desktopBridge";
import { Icon } from "../components/Icon";
import { useInteractionSettingsStore } from "../shortcuts/shortcuts";
import { useThemeSettingsStore } from "../theme/themeSettingsStore";
import { createEmulator } from "./emulator";
import { EmulatorBacklog } from "./flowControl";
import { terminalData, terminalExit } from "./terminalEvents";
import { exitLine, SHIFT_ENTER_SEQUENCE, terminalFontFamily, terminalTheme } from "./terminalTheme";

export interface TerminalViewProps {
  /** The back-end session's id. */
  id: string;
  command?: string;
  cwd?: string;
  label?: string;
  workspaceId?: string;
  /** Called when the terminal area is clicked or focused. */
  onActivate?: () => void;
}

export const TERMINAL_TEXTS = {
  noBridge:
    "Native terminal bridge not available. Start the Quorvelle desktop application to use terminals; " +
    "the page alone, opened in a web browser, cannot start them.",
  errorTitle: "Terminal Error",
  errorHint: "Make sure you're running the Quorvelle desktop application, not the page in a web browser.",
  unknown: "Unknown error",
} as const;

/** Search waits this long after the last change of the query. */
export const SEARCH_DELAY_MS = 150;
/** The first size report after mount. */
export const FIRST_RESIZE_MS = 100;

const isApple = () => typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform);
const modKey = (e: KeyboardEvent) => (isApple() ? e.metaKey : e.ctrlKey);

function copyText(text: string): void {
  try {
    void navigator.clipboard?.writeText(text).catch(() => {});
  } catch {
    // No clipboard: nothing is copied.
  }
}

async function readClipboard(): Promise<string> {
  try {
    return (await navigator.clipboard?.readText()) ?? "";
  } catch {
    return "";
  }
}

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

export function TerminalView(props: TerminalViewProps) {
  // Everything is keyed on the id: a new id is a new view.
  return <TerminalSession key={props.id} {...props} />;
}

function TerminalSession({ id, command, cwd, label, workspaceId, onActivate }: TerminalViewProps) {
  const container = useRef<HTMLDivElement>(null);
  const termRef = useRef<Terminal | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [searchOpen, setSearchOpen] = useState(false);
  const searchInput = useRef<HTMLInputElement>(null);
  // The inputs at mount time: later changes of command, folder or label have no effect.
  const initial = useRef({ command, cwd, label, workspaceId });
  const activate = useRef(onActivate);
  activate.current = onActivate;

  useEffect(() => {
    const el = container.current!;
    const prefs = useInteractionSettingsStore.getState().preferences;
    const { term, fit } = createEmulator(
      {
        cursorStyle: "block",
        cursorBlink: true,
        fontSize: 14,
        fontFamily: terminalFontFamily("JetBrains Mono"),
        fontWeight: 400,
        letterSpacing: 0,
        lineHeight: 1.4,
        theme: terminalTheme(useThemeSettingsStore.getState().theme),
        minimumContrastRatio: 4.5,
        scrollback: 5000,
        allowProposedApi: true,
      },
      (uri) => {
        if (/^https?:/i.test(uri)) desktopApi()?.window.openExternal(uri).catch(() => {});
      },
    );
    termRef.current = term;
    term.open(el);
    fit();

    const api = desktopApi();
    const sendSize = () => {
      api?.terminal.resize(id, term.cols, term.rows).catch(() => {});
    };
    const applyFont = (size: number, family: string) => {
      term.options.fontSize = size;
      term.options.fontFamily = terminalFontFamily(family);
      fit();
      sendSize();
    };
    applyFont(prefs.fontSize, prefs.fontFamily);
    const stopFont = useInteractionSettingsStore.subscribe((s, prev) => {
      const p = s.preferences;
      if (p.fontSize !== prev.preferences.fontSize || p.fontFamily !== prev.preferences.fontFamily)
        applyFont(p.fontSize, p.fontFamily);
    });
    const stopTheme = useThemeSettingsStore.subscribe((s, prev) => {
      if (s.theme.id === prev.theme.id) return;
      try {
        term.options.theme = terminalTheme(s.theme);
      } catch (err) {
        console.error("[Terminal] Failed to update theme:", err);
      }
    });

    term.attachCustomKeyEventHandler((e) => handleKey(e, term, id, () => {
      setSearchOpen(true);
      requestAnimationFrame(() => searchInput.current?.focus());
    }));
    term.onSelectionChange(() => {
      if (useInteractionSettingsStore.getState().preferences.copyOnSelect && term.hasSelection()) {
        const text = term.getSelection();
        if (text !== "") copyText(text);
      }
    });

    const timer = window.setTimeout(sendSize, FIRST_RESIZE_MS);
    let stopData = () => {};
    let stopExit = () => {};
    const backlog = new EmulatorBacklog();

    if (!api) {
      setError(TERMINAL_TEXTS.noBridge);
      term.write(TERMINAL_TEXTS.noBridge);
    } else {
      const { command: cmd, cwd: dir, label: name, workspaceId: ws } = initial.current;
      api.terminal
        .create(id, dir ? dir : ".", cmd, { label: name, workspaceId: ws })
        .then((reply: { success?: boolean; error?: string } | null) => {
          if (reply && reply.success === false) throw reply.error || TERMINAL_TEXTS.unknown;
        })
        .catch((err: unknown) => {
          console.error("Failed to create terminal:", err);
          setError(rejectionText(err, TERMINAL_TEXTS.unknown));
        });
      stopData = terminalData.on(id, (data) => {
        if (typeof data !== "string") return;
        term.write(data, backlog.written(data.length));
      });
      stopExit = terminalExit.on(id, (code) => {
        term.write(exitLine(code));
      });
      term.onData((data) => {
        api.terminal.write(id, data).catch((err: unknown) => console.error(`[Terminal ${id}] Write error:`, err));
      });
    }

    const onSizeChange = () => {
      if (el.clientWidth > 0 && el.clientHeight > 0) {
        fit();
        sendSize();
      }
    };
    window.addEventListener("resize", onSizeChange);
    const observer = new ResizeObserver(onSizeChange);
    observer.observe(el);
    const frame = requestAnimationFrame(() => term.focus());

    return () => {
      window.clearTimeout(timer);
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", onSizeChange);
      observer.disconnect();
      stopData();
      stopExit();
      api?.terminal.kill(id).catch(() => {});
      stopFont();
      stopTheme();
      backlog.close();
      termRef.current = null;
      term.dispose();
    };
    // Keyed on the id alone (the parent re-keys on a new id).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const onContextMenu = (e: React.MouseEvent) => {
    e.preventDefault();
    const term = termRef.current;
    if (!term) return;
    if (term.hasSelection()) copyText(term.getSelection());
    else void readClipboard().then((text) => text !== "" && term.paste(text));
  };

  const closeSearch = () => {
    setSearchOpen(false);
    termRef.current?.focus();
  };

  return (
    <div className="qv-terminal" data-terminal-id={id}>
      {error !== null && (
        <div className="qv-terminal__error" role="alert">
          <h3>{TERMINAL_TEXTS.errorTitle}</h3>
          <p>{error}</p>
          <p className="qv-terminal__hint">{TERMINAL_TEXTS.errorHint}</p>
        </div>
      )}
      {searchOpen && termRef.current && (
        <TerminalSearch term={termRef.current} inputRef={searchInput} onClose={closeSearch} />
      )}
      <div
        ref={container}
        className="qv-terminal__screen"
        hidden={error !== null}
        onContextMenu={onContextMenu}
        onMouseDown={() => activate.current?.()}
        onFocus={() => activate.current?.()}
        onClick={() => termRef.current?.focus()}
      />
    </div>
  );
}

/**
 * The view's own keys. Returns false for keys the view consumes, so the
 * emulator does not also send them to the process.
 */
export function handleKey(e: KeyboardEvent, term: Terminal, id: string, openSearch: () => void): boolean {
  const down = e.type === "keydown";
  const mod = modKey(e);
  const key = e.key.toLowerCase();
  const ctrlShift = e.ctrlKey && e.shiftKey && !e.altKey;

  if (e.key === "Enter" && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey &&
      useInteractionSettingsStore.getState().preferences.shiftEnter) {
    if (down) {
      e.preventDefault();
      desktopApi()?.terminal.write(id, SHIFT_ENTER_SEQUENCE)
        .catch((err: unknown) => console.error(`[Terminal ${id}] Write error:`, err));
    }
    return false;
  }
  if (mod && !e.altKey && key === "f" && !e.shiftKey) {
    if (down) openSearch();
    return true;
  }
  // Copy with a selection is consumed; without one the key reaches the process (Ctrl+C interrupts).
  if ((mod && !e.shiftKey && !e.altKey && key === "c") || (ctrlShift && key === "c")) {
    if (!term.hasSelection()) return !ctrlShift;
    if (down) copyText(term.getSelection());
    return false;
  }
  // Paste goes through the emulator's paste (bracketed paste, line endings); the key is not sent.
  if (mod && !e.shiftKey && !e.altKey && key === "v") {
    // The browser's own paste event follows and the emulator pastes it.
    return false;
  }
  if (ctrlShift && key === "v") {
    if (down) {
      e.preventDefault();
      void readClipboard().then((text) => text !== "" && term.paste(text));
    }
    return false;
  }
  return true;
}

function TerminalSearch({ term, inputRef, onClose }: {
  term: Terminal;
  inputRef: React.RefObject<HTMLInputElement | null>;
  onClose(): void;
}) {
  const [query, setQuery] = useState("");
  const [matches, setMatches] = useState<number[]>([]);
  const [current, setCurrent] = useState(-1);

  useEffect(() => {
    const t = window.setTimeout(() => {
      const found = findMatches(term, query);
      setMatches(found);
      setCurrent(found.length > 0 ? 0 : -1);
      if (found.length > 0) show(found[0]);
    }, SEARCH_DELAY_MS);
    return () => window.clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query, term]);

  const show = (line: number) => {
    term.selectLines(line, line);
    term.scrollToLine(line);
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
    <div className="qv-terminal-search" role="region" aria-label="Terminal search">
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
