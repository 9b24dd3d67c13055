// A stand-in for the terminal-emulator widget: records what the view does to
// it and lets a test play the user's side (typed input, keys, selection).
import { vi } from "vitest";

export class FakeTerminal {
  static all: FakeTerminal[] = [];
  options: Record<string, unknown>;
  cols = 80;
  rows = 24;
  opened = false;
  disposed = false;
  selection = "";
  written: string[] = [];
  /** Write callbacks not yet run: the emulator has not parsed those chunks. */
  unparsed: Array<() => void> = [];
  pasted: string[] = [];
  lines: string[] = [];
  keyHandler: ((e: KeyboardEvent) => boolean) | null = null;
  /** The program's terminal modes as the widget reports them; a program that tracks the mouse sets `mouseTrackingMode`. */
  modes = { mouseTrackingMode: "none" as "none" | "x10" | "vt200" | "drag" | "any" };
  /** The grid the next fit gives, as the fit add-on computes it from the container. */
  fitTo: { cols: number; rows: number } | null = null;
  /** Control-string handlers registered with the parser, by number. */
  oscHandlers = new Map<number, (payload: string) => boolean>();
  parser = {
    registerOscHandler: (ident: number, cb: (payload: string) => boolean) => {
      this.oscHandlers.set(ident, cb);
      return { dispose: () => this.oscHandlers.delete(ident) };
    },
  };
  private dataListeners: Array<(d: string, answer: boolean) => void> = [];
  private selectionListeners: Array<() => void> = [];
  focus = vi.fn();
  clearSelection() {
    this.select("");
  }

  /** Every drawing of changed rows, by any fake widget, in order. */
  static drawings: FakeTerminal[] = [];
  /** The widget's render debouncer as it behaves: changed rows are drawn at the next frame, once per batch. */
  _core = {
    _renderService: {
      _renderDebouncer: {
        _animationFrame: undefined as number | undefined,
        refresh: () => {
          const d = this._core._renderService._renderDebouncer;
          if (d._animationFrame) return;
          d._animationFrame = requestAnimationFrame(() => d._innerRefresh());
        },
        _innerRefresh: () => {
          this._core._renderService._renderDebouncer._animationFrame = undefined;
          FakeTerminal.drawings.push(this);
          for (const l of this.renderListeners) l();
        },
      },
    },
  };

  constructor(options: Record<string, unknown>) {
    this.options = { ...options };
    if (typeof options.cols === "number" && typeof options.rows === "number") [this.cols, this.rows] = [options.cols, options.rows];
    FakeTerminal.all.push(this);
  }
  resize(cols: number, rows: number) {
    [this.cols, this.rows] = [cols, rows];
  }
  /** Output parsed changed rows: they are drawn at a coming frame. */
  rowsChanged() {
    this._core._renderService._renderDebouncer.refresh();
  }
  /** As the widget's `refresh(start, end)`: the rows are drawn at a coming frame. */
  refresh(_start: number, _end: number) {
    this.rowsChanged();
  }
  private renderListeners: Array<() => void> = [];
  /** As the widget's `onRender`: told after each drawing of rows. */
  onRender(cb: () => void) {
    this.renderListeners.push(cb);
    return { dispose: () => (this.renderListeners = this.renderListeners.filter((l) => l !== cb)) };
  }
  /** The widget's root (.xterm) with its viewport and screen, as the real widget builds them. */
  element: HTMLElement | undefined;
  open(parent: HTMLElement) {
    this.opened = true;
    const root = document.createElement("div");
    root.className = "xterm";
    for (const name of ["xterm-viewport", "xterm-screen"]) {
      const child = document.createElement("div");
      child.className = name;
      root.appendChild(child);
    }
    parent.appendChild(root);
    this.element = root;
  }
  /**
   * Takes output in. Like the real widget while it parses, it hands control
   * strings of registered numbers to their handlers (they do not show) and
   * answers a cursor-position query (ESC [ 6 n) as input.
   */
  write(data: string, cb?: () => void) {
    this.written.push(
      // eslint-disable-next-line no-control-regex
      data.replace(/\x1b\](\d+);([^\x07]*)\x07|\x1b\[6n/g, (whole, ident?: string, payload?: string) => {
        if (ident === undefined) {
          this.answer("\x1b[1;1R");
          return "";
        }
        const handler = this.oscHandlers.get(Number(ident));
        return handler && handler(payload ?? "") ? "" : whole;
      }),
    );
    if (cb) this.unparsed.push(cb);
  }
  /** Runs the pending write callbacks, as the emulator does once it has parsed them. */
  parseAll() {
    const cbs = this.unparsed;
    this.unparsed = [];
    for (const cb of cbs) cb();
  }
  paste(text: string) {
    this.pasted.push(text);
    this.type(text);
  }
  onData(cb: (d: string) => void) {
    this.dataListeners.push((d) => cb(d));
    return { dispose() {} };
  }
  /** As the emulator factory's `onInput`: typed input and answers, told apart. */
  onInput(cb: (d: string, answer: boolean) => void) {
    this.dataListeners.push(cb);
    return { dispose: () => (this.dataListeners = this.dataListeners.filter((l) => l !== cb)) };
  }
  onSelectionChange(cb: () => void) {
    this.selectionListeners.push(cb);
    return { dispose() {} };
  }
  attachCustomKeyEventHandler(h: (e: KeyboardEvent) => boolean) {
    this.keyHandler = h;
  }
  hasSelection() {
    return this.selection !== "";
  }
  getSelection() {
    return this.selection;
  }
  /** Selects `text` (a test playing the user), or, as the widget's `select(column, row, length)`, nothing for length 0. */
  select(text: string | number, _row?: number, length?: number) {
    if (typeof text === "number" && length !== 0) throw new Error("the fake selects ranges by their text");
    this.selection = typeof text === "string" ? text : "";
    for (const l of this.selectionListeners) l();
  }
  dispose() {
    this.disposed = true;
  }
  /** What the emulator sends as input (typed keys, pastes). */
  type(data: string) {
    for (const l of this.dataListeners) l(data, false);
  }
  /** What the emulator sends while it parses output: its answer to a query there. */
  answer(data: string) {
    for (const l of this.dataListeners) l(data, true);
  }
  /** Presses a key: true when the emulator would go on to handle it itself. */
  press(init: KeyboardEventInit & { type?: string }): { passed: boolean; event: KeyboardEvent } {
    const event = new KeyboardEvent(init.type ?? "keydown", { cancelable: true, ...init });
    return { passed: this.keyHandler ? this.keyHandler(event) : true, event };
  }
  /** The first line shown; the cursor sits on the first line of the buffer. */
  viewportY = 0;
  /** Search marks: the live decorations (a decoration goes with its marker), with their marker's line. */
  decorations: Array<{ marker: object; line: number; x: number; width: number; backgroundColor?: string; classes: string[] }> = [];
  registerMarker(cursorYOffset = 0) {
    const marker = {
      line: cursorYOffset,
      dispose: () => {
        this.decorations = this.decorations.filter((d) => d.marker !== marker);
      },
    };
    return marker;
  }
  registerDecoration(o: { marker: { line: number }; x?: number; width?: number; backgroundColor?: string }) {
    const d = { marker: o.marker, line: o.marker.line, x: o.x ?? 0, width: o.width ?? 1, backgroundColor: o.backgroundColor, classes: [] as string[] };
    this.decorations.push(d);
    const el = { classList: { add: (c: string) => d.classes.push(c) } };
    return { onRender: (cb: (e: typeof el) => void) => cb(el), dispose() {} };
  }
  scrollToLine = vi.fn((line: number) => {
    this.viewportY = Math.max(0, Math.min(line, this.lines.length - this.rows));
  });
  get buffer() {
    const lines = this.lines;
    const line = (i: number) => ({
      length: lines[i].length,
      translateToString: (trim: boolean) => (trim ? lines[i].replace(/\s+$/, "") : lines[i]),
      getCell: (x: number) => (x < lines[i].length ? plainCell(lines[i][x]) : undefined),
    });
    return {
      active: {
        length: lines.length,
        baseY: 0,
        cursorY: 0,
        viewportY: this.viewportY,
        getLine: (i: number) => (i < lines.length ? line(i) : undefined),
      },
    };
  }
  get text(): string {
    return this.written.join("");
  }
}

const no = () => 0;
/** A cell of plain text, in the terminal's own colours. */
const plainCell = (chars: string) => ({
  getChars: () => chars, getWidth: () => 1, getFgColor: no, getBgColor: no,
  isFgRGB: () => false, isFgPalette: () => false, isBgRGB: () => false, isBgPalette: () => false,
  isBold: no, isItalic: no, isDim: no, isUnderline: no, isInverse: no, isInvisible: no, isStrikethrough: no,
});

/** The module mock of the view's emulator factory. */
export const fakeEmulatorModule = {
  // The fake widget has no renderer internals: the flood limit is not in place, as with another widget version.
  FLOOD_BACKLOG: 256 * 1024,
  limitFloodRedraws: () => false,
  createEmulator: (options: Record<string, unknown>, openLink: (uri: string) => void) => {
    const term = new FakeTerminal(options);
    (term as unknown as { openLink: typeof openLink }).openLink = openLink;
    const fit = vi.fn(() => {
      if (term.fitTo) Object.assign(term, term.fitTo);
    });
    return {
      term, fit, open: (el: HTMLElement) => term.open(el),
      onInput: (cb: (d: string, answer: boolean) => void) => term.onInput(cb),
      onCellMeasured: () => ({ dispose() {} }),
    };
  },
};

export const lastTerminal = (): FakeTerminal => FakeTerminal.all[FakeTerminal.all.length - 1];
