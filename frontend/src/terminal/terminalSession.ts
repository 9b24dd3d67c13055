// One plain class owns a view's emulator widget and everything attached to it:
// the back-end session, event subscriptions, the size observer and the store
// subscriptions. Every attachment pushes its undo step onto one list, and
// `dispose()` runs that list backwards, so the widget goes last.
import type { Terminal } from "@xterm/xterm";
import { desktopApi, rejectionText } from "../bridge/desktopBridge";
import { useInteractionSettingsStore } from "../shortcuts/shortcuts";
import { useThemeSettingsStore } from "../theme/themeSettingsStore";
import { createEmulator, FLOOD_BACKLOG, limitFloodRedraws } from "./emulator";
import {
  EmulatorBacklog, pageBacklog, pagePieces, CountLimiter, shellStreamGate, TERMINAL_STREAM_HIGH, TERMINAL_STREAM_HOLD_MS, TERMINAL_STREAM_LOW,
  terminalStream, writeInPieces,
} from "./flowControl";
import { OrderedInput } from "./orderedInput";
import { terminalKeyAction } from "./terminalKeys";
import { terminalData, terminalExit } from "./terminalEvents";
import { exitLine, SHIFT_ENTER_SEQUENCE, terminalFontFamily, terminalTheme } from "./terminalTheme";

export const TERMINAL_TEXTS = {
  noBridge:
    "Native terminal bridge not available. Start the Quorvelle desktop application to use terminals; " +
    "the page alone, opened in a web browser, cannot start them.",
  errorTitle: "Terminal Error",
  errorHint: "Make sure you're running the Quorvelle desktop application, not the page in a web browser.",
  unknown: "Unknown error",
  writeFailed: "Input was not delivered to the terminal:",
  ended: "The terminal has ended: its program exited, so what you type here goes nowhere. Close this pane and open a new terminal to go on.",
} as const;

export interface TerminalStart {
  command?: string;
  cwd?: string;
  label?: string;
  workspaceId?: string;
}

export interface TerminalSessionEvents {
  /** The session could not start (or there is no bridge): the view shows the error panel. */
  onStartError(text: string): void;
  /** A write failed (the sentence to show), or a later write went through again (null). */
  onWriteError(text: string | null): void;
  /** The search key: open the search bar. */
  onOpenSearch(): void;
}

type Reply = { success?: boolean; error?: string } | null | undefined;

/** The failure text of a command reply that resolved with `{success: false}`, if it did. */
export function replyFailure(reply: unknown): string | undefined {
  const r = reply as Reply;
  if (r && typeof r === "object" && r.success === false) return r.error || TERMINAL_TEXTS.unknown;
  return undefined;
}

export function copyText(text: string): void {
  try {
    void navigator.clipboard?.writeText(text).catch(() => {});
  } catch {
    // No clipboard: nothing is copied.
  }
}

async function pageClipboardText(): Promise<string> {
  try {
    return (await navigator.clipboard?.readText()) ?? "";
  } catch {
    return "";
  }
}

/**
 * The clipboard's text as a text field pastes it. The page's own read sees
 * only owners that offer text/plain, and many X programs (xclip, xsel, xterm)
 * offer only UTF8_STRING or STRING: the desktop side reads those. The page's
 * read stays for an owner the desktop side finds no text in.
 *
 * With "primary", the primary selection's text (the text last selected, in
 * any program), which only the desktop side can read: without it, or when it
 * fails, nothing.
 */
export async function readClipboard(selection: "clipboard" | "primary" = "clipboard"): Promise<string> {
  const api = desktopApi();
  if (api) {
    try {
      const reply = (await api.window.readClipboardText(selection)) as { success?: boolean; text?: unknown; error?: string } | null;
      if (reply?.success === true && typeof reply.text === "string") {
        if (reply.text !== "" || selection === "primary") return reply.text;
      } else console.warn("[Terminal] Clipboard not read:", replyFailure(reply) ?? reply);
    } catch (err) {
      console.warn("[Terminal] Clipboard not read:", rejectionText(err, TERMINAL_TEXTS.unknown));
    }
  }
  return selection === "primary" ? "" : pageClipboardText();
}

/**
 * A middle click pastes the primary selection, as in every X terminal, unless
 * the program tracks the mouse: then the click is the program's (the emulator
 * reports it), and Shift with the click pastes. The engine's own paste on a
 * middle click is stopped: it would paste the clipboard, and paste twice.
 * Returns the undo step.
 */
export function pastePrimaryOnMiddleClick(el: HTMLElement, term: Terminal, paste: (read: Promise<string>) => void): () => void {
  // The engine's pastes into the widget: the keys and clicks that paste are
  // handled here, so none of its own is wanted.
  const stopPaste = (e: Event) => {
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  const onUp = (e: MouseEvent) => {
    if (e.button !== 1) return;
    if (term.modes.mouseTrackingMode !== "none" && !e.shiftKey) return;
    paste(readClipboard("primary"));
  };
  el.addEventListener("paste", stopPaste, true);
  el.addEventListener("mouseup", onUp);
  return () => {
    el.removeEventListener("paste", stopPaste, true);
    el.removeEventListener("mouseup", onUp);
  };
}

export class TerminalSession {
  readonly term: Terminal;
  private readonly fit: () => void;
  private readonly toDispose: Array<() => void> = [];
  private disposed = false;
  /** True once the back end has the session; sizes sent before would fail. */
  private created = false;
  private sentSize: { cols: number; rows: number } | null = null;
  private writeFailing = false;
  /** The process has exited: the back end no longer has the session. */
  private ended = false;
  /** What goes to the session, in the order the keys came; a paste's text is read later. */
  private readonly ordered = new OrderedInput(
    (data, answer) => this.send(data, answer),
    (text) => this.paste(text),
    // Answers on their way count as output not parsed yet: a program that asks faster than they go out is held.
    (n) => this.backlog?.written(n) ?? (() => {}),
  );
  /** This terminal's output not parsed yet, and its answers not sent yet (see EmulatorBacklog). */
  private backlog: EmulatorBacklog | null = null;

  constructor(
    private readonly el: HTMLElement,
    readonly id: string,
    start: TerminalStart,
    private readonly events: TerminalSessionEvents,
  ) {
    const prefs = useInteractionSettingsStore.getState().preferences;
    const { term, fit, open, onInput, onCellMeasured, share } = createEmulator(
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
    this.term = term;
    this.fit = fit;
    this.toDispose.push(() => term.dispose());
    this.toDispose.push(() => this.ordered.close());
    open(el);
    // While this terminal is behind with its output, the back end holds this terminal alone.
    const backlog = new EmulatorBacklog(pageBacklog, shellStreamGate(terminalStream(id)), undefined,
      TERMINAL_STREAM_HIGH, TERMINAL_STREAM_LOW, TERMINAL_STREAM_HOLD_MS, () => share?.costPerChar ?? 0);
    this.backlog = backlog;
    this.toDispose.push(() => backlog.close());
    // A terminal held back on its stream is flooded, whatever it has left to parse.
    limitFloodRedraws(term, () => backlog.holding || backlog.size > FLOOD_BACKLOG);
    fit();
    const measured = onCellMeasured(() => this.onSizeChange());
    this.toDispose.push(() => measured.dispose());

    this.applyFont(prefs.fontSize, prefs.fontFamily);
    this.toDispose.push(
      useInteractionSettingsStore.subscribe((s, prev) => {
        const p = s.preferences;
        if (p.fontSize !== prev.preferences.fontSize || p.fontFamily !== prev.preferences.fontFamily)
          this.applyFont(p.fontSize, p.fontFamily);
      }),
    );
    // The view's surface paints the background (see emulator.css): the widget's layers paint none.
    this.toDispose.push(
      useThemeSettingsStore.subscribe((s, prev) => {
        if (s.theme.id === prev.theme.id) return;
        try {
          term.options.theme = terminalTheme(s.theme);
        } catch (err) {
          console.error("[Terminal] Failed to update theme:", err);
        }
      }),
    );

    term.attachCustomKeyEventHandler((e) => this.handleKey(e));
    const selection = term.onSelectionChange(() => {
      if (useInteractionSettingsStore.getState().preferences.copyOnSelect && term.hasSelection()) {
        const text = term.getSelection();
        if (text !== "") copyText(text);
      }
    });
    this.toDispose.push(() => selection.dispose());
    this.toDispose.push(pastePrimaryOnMiddleClick(el, term, (read) => this.pasteFrom(read)));

    const api = desktopApi();
    if (!api) {
      events.onStartError(TERMINAL_TEXTS.noBridge);
      term.write(TERMINAL_TEXTS.noBridge);
    } else {
      // Registered before the data subscriptions, so it runs after they end.
      this.toDispose.push(() => void api.terminal.kill(id).catch(() => {}));
      // The program starts at the grid shown: a shell that drew its first
      // prompt at another width would draw it again once told the real one,
      // and the first drawing would stay, cut, above the second.
      if (this.shown()) this.sentSize = { cols: term.cols, rows: term.rows };
      api.terminal
        .create(id, start.cwd ? start.cwd : ".", start.command, { label: start.label, workspaceId: start.workspaceId, ...this.sentSize })
        .then((reply: unknown) => {
          const failure = replyFailure(reply);
          if (failure !== undefined) throw failure;
          if (this.disposed) return;
          this.created = true;
          this.sendSize();
        })
        .catch((err: unknown) => {
          console.error("Failed to create terminal:", err);
          if (!this.disposed) events.onStartError(rejectionText(err, TERMINAL_TEXTS.unknown));
        });
      const counts = new CountLimiter();
      // Counts are cut in the terminal's turn to parse (see TimeShare), at the size it parses them at:
      // the cut is work its output costs the page, as the parsing is.
      const cut = (piece: string) => counts.feed(piece, term.cols, term.rows);
      const shared = share ? { write: (part: string, parsed: () => void) => share.write(part, parsed, cut) } : null;
      this.toDispose.push(
        terminalData.on(id, (data) => {
          if (typeof data !== "string") return;
          if (shared) writeInPieces(shared, data, (n) => backlog.written(n), pagePieces.take(data.length));
          else {
            const text = cut(data);
            writeInPieces(term, text, (n) => backlog.written(n), pagePieces.take(text.length));
          }
        }),
      );
      this.toDispose.push(terminalExit.on(id, (code) => {
        this.ended = true;
        term.write(exitLine(code));
      }));
      const input = onInput((data, answer) => this.ordered.input(data, answer));
      this.toDispose.push(() => input.dispose());
    }

    const observer = new ResizeObserver(() => this.onSizeChange());
    observer.observe(el);
    this.toDispose.push(() => observer.disconnect());
    const onResize = () => this.onSizeChange();
    window.addEventListener("resize", onResize);
    this.toDispose.push(() => window.removeEventListener("resize", onResize));
    const frame = requestAnimationFrame(() => term.focus());
    this.toDispose.push(() => cancelAnimationFrame(frame));
  }

  /**
   * Sends input to the session; a failure, resolved or rejected, is logged and reported to the view.
   * `answer`: the emulator's answers to the program's queries (one or a batch), each of which the back
   * end lets in only while the program that asked is still in front. Answers the promise of the call.
   */
  send(data: string, answer = false): Promise<void> | undefined {
    const api = desktopApi();
    if (!api) return undefined;
    return api.terminal.write(this.id, data, answer).then(
      (reply: unknown) => {
        const failure = replyFailure(reply);
        if (failure !== undefined) this.writeFailed(failure);
        else if (this.writeFailing) {
          this.writeFailing = false;
          if (!this.disposed) this.events.onWriteError(null);
        }
      },
      (err: unknown) => this.writeFailed(rejectionText(err, TERMINAL_TEXTS.unknown)),
    );
  }

  /** Pastes text through the emulator (bracketed paste, line endings). */
  paste(text: string): void {
    if (text !== "" && !this.disposed) this.term.paste(text);
  }

  /** Pastes the text `read` gives once it has it, in its place among the keys (see `OrderedInput`). */
  pasteFrom(read: Promise<string>): void {
    this.ordered.pasteFrom(read);
  }

  focus(): void {
    this.term.focus();
  }

  /** Runs every undo step, newest first. Safe to call twice. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    for (const undo of this.toDispose.splice(0).reverse()) {
      try {
        undo();
      } catch (err) {
        console.error(`[Terminal ${this.id}] Dispose step failed:`, err);
      }
    }
  }

  private writeFailed(text: string): void {
    console.error(`[Terminal ${this.id}] Write error:`, text);
    this.writeFailing = true;
    if (!this.disposed) this.events.onWriteError(this.ended ? TERMINAL_TEXTS.ended : `${TERMINAL_TEXTS.writeFailed} ${text}`);
  }

  /** Sends the grid size once the back end has the session, and then only when it changed. */
  private sendSize(): void {
    if (!this.created || this.disposed) return;
    const { cols, rows } = this.term;
    if (this.sentSize && this.sentSize.cols === cols && this.sentSize.rows === rows) return;
    this.sentSize = { cols, rows };
    desktopApi()?.terminal.resize(this.id, cols, rows).catch(() => {});
  }

  private applyFont(size: number, family: string): void {
    this.term.options.fontSize = size;
    this.term.options.fontFamily = terminalFontFamily(family);
    this.fit();
    this.sendSize();
  }

  /** The view is laid out: its grid is the one the user sees. */
  private shown(): boolean {
    return this.el.clientWidth > 0 && this.el.clientHeight > 0;
  }

  private onSizeChange(): void {
    if (this.shown()) {
      this.fit();
      this.sendSize();
    }
  }

  /**
   * The view's own keys (see `terminalKeyAction`). Returns false for keys the
   * view consumes, so the emulator does not also send them to the process.
   */
  private handleKey(e: KeyboardEvent): boolean {
    const term = this.term;
    const down = e.type === "keydown";
    const action = terminalKeyAction(e, { shiftEnter: useInteractionSettingsStore.getState().preferences.shiftEnter });
    switch (action) {
      case "send":
        return true;
      case "copyAndSend":
        if (down && term.hasSelection()) copyText(term.getSelection());
        return true;
      default:
        // Consumed: no default action either (the browser's own paste or find).
        if (down) {
          e.preventDefault();
          if (action === "newline") this.ordered.input(SHIFT_ENTER_SEQUENCE);
          else if (action === "copy") {
            if (term.hasSelection()) copyText(term.getSelection());
          } else if (action === "paste") this.pasteFrom(readClipboard());
          else this.events.onOpenSearch();
        }
        return false;
    }
  }
}
