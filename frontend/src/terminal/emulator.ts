// The terminal-emulator widget with its fit and web-link add-ons, made in one
// place so the view depends only on the few operations it uses.
import { FitAddon } from "@xterm/addon-fit";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal, type IDisposable, type ITerminalInitOnlyOptions, type ITerminalOptions } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import "./emulator.css";
import { pageTimeShare, runInOwnTask, type Share, type TimeShare } from "./timeShare";
import { boundDrawingWork, boundWidgetWork, CELL_SIZE, IS_COMBINED } from "./widgetBounds";

export interface Emulator {
  term: Terminal;
  fit(): void;
  /** Opens the widget in `el` (see `Terminal.open`). */
  open(el: HTMLElement): void;
  /** Everything the widget sends to the program (see `watchInput`); use it instead of `term.onData`. */
  onInput(listener: InputListener): IDisposable;
  /** Told after the widget measured its character cell again because a font finished loading (see `measureOnFontLoad`). */
  onCellMeasured(listener: () => void): IDisposable;
  /** The terminal's share of the page's time (see `TimeShare`); null without the widget's internals. */
  share?: Share | null;
}

/** What the widget sends: `answer` for its answers to the program's queries, false for keys, pastes and reports. */
export type InputListener = (data: string, answer: boolean) => void;

type SelectionRange = [number, number] | undefined;

interface RenderServiceInternals {
  _selectionState?: { start: SelectionRange; end: SelectionRange };
  handleSelectionChanged?: (start: SelectionRange, end: SelectionRange, columnSelectMode: boolean) => void;
}

/**
 * The widget asks its renderer to redraw the selection after every scroll,
 * and its DOM renderer answers by building every row again, so each frame of
 * scrolling output built the rows twice. A redraw from no selection to no
 * selection changes nothing and is skipped; any other selection change is
 * drawn as before. Without the widget's internals (another version) nothing
 * is changed. Returns whether the guard is in place.
 */
interface RenderDebouncerInternals {
  _animationFrame?: number;
  _rowStart?: number;
  _rowEnd?: number;
  _rowCount?: number;
  _innerRefresh?: () => void;
}

/** Unparsed output of one emulator above which it counts as flooded. */
export const FLOOD_BACKLOG = 256 * 1024;
/**
 * The least time in which every row is drawn again while an emulator is
 * flooded. Each drawing of the rows is followed by the engine's layout and
 * painting of the rows drawn, on the page's own thread, during which keys
 * wait: on a loaded machine that took 100-300 ms for the whole terminal.
 */
export const FLOOD_FRAME_MS = 300;
/**
 * The bands a flooded emulator's rows are drawn in, one band per drawing,
 * a drawing every FLOOD_FRAME_MS / FLOOD_BANDS. The engine's work after a
 * drawing follows the rows drawn: a quarter of the rows took it 11-23 ms
 * against 36 ms for all of them (median, load 5-10), so a key pressed during
 * a flood waits behind a quarter of the painting.
 */
export const FLOOD_BANDS = 4;

/**
 * While `flooded()` holds, the rows are drawn in bands instead of all at
 * every frame. A flood of output scrolls every row each frame; the engine
 * repaints every row drawn, which costs the page more than the emulator's
 * parsing, so drawing fewer rows less often during a flood leaves the
 * emulator more of the page's time and keeps each of the page's tasks short.
 * Changed rows wait until their band's turn (each band holding waiting rows
 * is drawn within `intervalMs`); when the flood ends, the next frame draws
 * every row still waiting, and without a flood every frame is drawn as
 * before. Without the widget's internals nothing is changed. Returns whether
 * the limit is in place.
 */
export function limitFloodRedraws(term: Terminal, flooded: () => boolean, intervalMs = FLOOD_FRAME_MS): boolean {
  const core = (term as unknown as { _core?: { _renderService?: { _renderDebouncer?: RenderDebouncerInternals } } })._core;
  const debouncer = core?._renderService?._renderDebouncer;
  const draw = debouncer?._innerRefresh;
  if (!debouncer || typeof draw !== "function") return false;
  let last = -Infinity;
  let band = 0;
  // Rows changed and not drawn yet, kept between the drawings of a flood's bands.
  let owed: boolean[] = [];
  const takeWaiting = (): void => {
    const { _rowStart: from, _rowEnd: to, _rowCount: count } = debouncer;
    if (count === undefined) return;
    if (owed.length !== count) owed = owed.slice(0, count).concat(Array<boolean>(Math.max(0, count - owed.length)).fill(false));
    if (from === undefined || to === undefined) return;
    for (let r = Math.max(from, 0); r <= Math.min(to, count - 1); r++) owed[r] = true;
  };
  const owedIn = (start: number, end: number): [number, number] | null => {
    let first = -1;
    let lastRow = -1;
    for (let r = start; r <= end && r < owed.length; r++) {
      if (!owed[r]) continue;
      if (first < 0) first = r;
      lastRow = r;
    }
    return first < 0 ? null : [first, lastRow];
  };
  const drawRows = (rows: [number, number]): void => {
    debouncer._rowStart = rows[0];
    debouncer._rowEnd = rows[1];
    owed.fill(false, rows[0], rows[1] + 1);
    draw.call(debouncer);
    // Rows the drawing itself changed wait with the others. The rows still
    // waiting are kept here, row by row, not as one range in the debouncer:
    // a range would also span rows drawn meanwhile, and draw them again.
    takeWaiting();
    debouncer._rowStart = undefined;
    debouncer._rowEnd = undefined;
    if (owedIn(0, owed.length - 1) && debouncer._animationFrame === undefined) wait();
  };
  const wait = (): void => {
    // Still the debouncer's own pending frame: further row changes join it, and disposing cancels it.
    debouncer._animationFrame = requestAnimationFrame(next);
  };
  const next = (): void => {
    const now = performance.now();
    const flood = flooded();
    if (flood && now - last < intervalMs / FLOOD_BANDS) {
      wait();
      return;
    }
    last = now;
    takeWaiting();
    const all = owedIn(0, owed.length - 1);
    const size = Math.ceil(owed.length / FLOOD_BANDS);
    if (!all || !flood || all[1] - all[0] < size) {
      // Without a flood (or with no more than a band waiting), every waiting row at once, as the widget draws them.
      if (all) {
        owed.fill(false);
        debouncer._rowStart = all[0];
        debouncer._rowEnd = all[1];
      }
      draw.call(debouncer);
      return;
    }
    // In a flood, one band: the next one after the last drawn that holds waiting rows.
    for (let tries = 0; tries < FLOOD_BANDS; tries++) {
      band = (band + 1) % FLOOD_BANDS;
      const rows = owedIn(band * size, band * size + size - 1);
      if (rows) {
        drawRows(rows);
        return;
      }
    }
  };
  debouncer._innerRefresh = next;
  return true;
}

interface WriteBufferInternals {
  write?: (data: string | Uint8Array, callback?: () => void) => void;
  _innerWrite?: (lastTime?: number, promiseResult?: boolean) => void;
  _didUserInput?: boolean;
  _writeBuffer?: unknown[];
  _bufferOffset?: number;
}

/**
 * Hands the widget's output to the page's scheduler (see `TimeShare`): every
 * write of the widget (the terminal's output, the exit line, a card's replay)
 * waits there, in order, and is parsed in the scheduler's turns, a piece at a
 * time, synchronously in the widget (its write buffer's path for output right
 * after a key, which parses at once); its callback runs once it is parsed, as
 * before. The widget's own slices, from zero-delay timers, run no more: a
 * slice resumed after an asynchronous parser handler (none is loaded here)
 * still goes on from a task of its own. Without the widget's internals
 * nothing is changed and null is returned.
 */
export function shareWrites(term: Terminal, timeShare: TimeShare = pageTimeShare): Share | null {
  const core = (term as unknown as { _core?: { _writeBuffer?: WriteBufferInternals } })._core;
  const buffer = core?._writeBuffer;
  const write = buffer?.write;
  const slice = buffer?._innerWrite;
  if (!buffer || typeof write !== "function" || typeof slice !== "function" || typeof buffer._didUserInput !== "boolean") return null;
  let parsing = false;
  let disposed = false;
  const share = timeShare.add({
    parse: (data, parsed) => {
      parsing = true;
      try {
        // An empty write buffer parses a write at once when the user has just typed: so it does here.
        buffer._didUserInput = true;
        write.call(buffer, data, parsed);
      } finally {
        parsing = false;
      }
    },
  });
  buffer.write = (data, callback) => share.write(data, callback);
  // Whether the widget still holds output it has not parsed (after a handler that parsed asynchronously).
  const holding = () =>
    !Array.isArray(buffer._writeBuffer) || typeof buffer._bufferOffset !== "number" || buffer._writeBuffer.length > buffer._bufferOffset;
  buffer._innerWrite = (...args: [lastTime?: number, promiseResult?: boolean]) => {
    if (parsing || args.length > 0) {
      slice.apply(buffer, args);
      return;
    }
    if (disposed || !holding()) return;
    runInOwnTask(() => {
      if (!disposed && holding()) slice.call(buffer);
    });
  };
  const dispose = term.dispose.bind(term);
  term.dispose = () => {
    disposed = true;
    share.close();
    dispose();
  };
  return share;
}

/**
 * A frame draws at most this many screens' worth of a terminal's cells, a
 * cell counted by its text's length (what the engine lays out and paints for
 * it): a screen of text, of wide characters or of letters with a mark or two
 * is drawn in one frame as before.
 */
export const FRAME_SCREENS = 2;

interface DrawnLineInternals {
  _data?: Uint32Array;
  _combined?: Record<number, string>;
  length?: number;
}

/** A row's cost to draw: its cells, each counted by its text's length (at least 1). */
function rowCost(line: DrawnLineInternals | undefined, cols: number): number {
  const data = line?._data;
  if (!(data instanceof Uint32Array)) return cols;
  const combined = line!._combined;
  let cost = cols;
  const n = Math.min(cols, data.length / CELL_SIZE);
  for (let x = 0; x < n; x++) {
    if (!(data[x * CELL_SIZE] & IS_COMBINED)) continue;
    const text = combined?.[x];
    if (text && text.length > 1) cost += text.length - 1;
  }
  return cost;
}

interface RenderCallbackInternals {
  _renderCallback?: (start: number, end: number) => void;
  _rowCount?: number;
  refresh?: (start: number | undefined, end: number | undefined, rowCount: number) => void;
}

/**
 * While a terminal's output waits to be parsed, its rows are drawn again only
 * after the page had DRAW_SHARE times what its last drawing cost for other
 * work: a terminal's drawings take at most a fifth of the page while it is
 * busy, whatever one drawing costs.
 */
export const DRAW_SHARE = 4;
/** ...and a busy terminal is drawn at least this often, however much its drawings cost. */
export const DRAW_WAIT_MAX_MS = 1000;

/** The page's time and tasks for the drawing charge; a test's own otherwise. */
export interface DrawClock {
  now(): number;
  /** Runs `run` from a task of the page's own, after the frame under way has been laid out and painted. */
  afterFrame(run: () => void): void;
  /** Time spent so far in the scheduler's own tasks (see `TimeShare.spentMs`). */
  shared(): number;
}

const pageDrawClock: DrawClock = {
  now: () => performance.now(),
  afterFrame: runInOwnTask,
  shared: () => pageTimeShare.spentMs,
};

/**
 * What a frame's drawings cost the page beyond the widget's own code: the
 * engine's style, layout and painting of the rows drawn, on the page's
 * thread, which the widget's drawing does not see (after a change of the
 * widget's options that rewrites its style sheets, far more than the
 * drawing itself). It is measured from the frame's last drawing to the page's
 * next task of its own (less the scheduler's tasks that ran in between) and
 * split among the frame's drawings by the time each took.
 */
class FrameMeter {
  private drawings: Array<{ took: number; told: (engineMs: number) => void }> | null = null;
  private lastEnd = 0;
  private sharedAtFrame = 0;

  constructor(private readonly clock: DrawClock) {}

  drawn(took: number, told: (engineMs: number) => void): void {
    if (!this.drawings) {
      this.drawings = [];
      this.sharedAtFrame = this.clock.shared();
      const drawings = this.drawings;
      this.clock.afterFrame(() => {
        if (this.drawings === drawings) this.drawings = null;
        const engine = Math.max(0, this.clock.now() - this.lastEnd - (this.clock.shared() - this.sharedAtFrame));
        const total = drawings.reduce((n, d) => n + d.took, 0);
        for (const d of drawings) d.told(total > 0 ? (engine * d.took) / total : engine / drawings.length);
      });
    }
    this.drawings.push({ took, told });
    this.lastEnd = this.clock.now();
  }
}

const meters = new WeakMap<DrawClock, FrameMeter>();

/**
 * Charges each drawing of the widget's rows to its share of the page's time
 * (see `TimeShare`), the engine's work after it included (see `FrameMeter`):
 * a terminal whose drawing costs the page much gets fewer turns to parse. And
 * while its output waits, a drawing waits until the page had DRAW_SHARE
 * times the last drawing's cost for other work (at most DRAW_WAIT_MAX_MS):
 * parsed a few milliseconds at a time, output that asks for every row every
 * few characters (a reset, the alternate screen switched, the cursor's blink
 * set and reset) otherwise had every row drawn, and laid out again, between
 * each of its pieces, 1,300 drawings for 64 KiB where whole writes had 10.
 * Once its output is parsed, the next frame draws every row waiting.
 *
 * The widget draws every changed row in one frame, and the engine lays out
 * and paints them in that frame, so what a frame costs grows with what the
 * rows hold: a screen of cells each a letter with 32 marks (2,000 such cells,
 * 66,000 characters) held the page 120-520 ms in one frame, and every other
 * terminal's echo with it. So a drawing takes the waiting rows top down up
 * to FRAME_SCREENS screens' worth of cells (see `rowCost`; a row at least);
 * the rows left wait, with any changed meanwhile, as rows wait while output
 * does (the page has DRAW_SHARE times the part's cost for other work first),
 * and the next part goes on below the last (then from the top), so rows
 * changed again and again above do not keep the others waiting.
 * Without the widget's internals nothing is changed. Returns whether the
 * charge is in place.
 */
export function chargeDrawing(term: Terminal, share: Share, clock: DrawClock = pageDrawClock): boolean {
  const core = (term as unknown as {
    _core?: {
      _renderService?: { _renderDebouncer?: RenderCallbackInternals };
      _bufferService?: { cols?: number; buffer?: { ydisp: number; lines: { get(i: number): unknown } } };
    };
  })._core;
  const debouncer = core?._renderService?._renderDebouncer;
  const render = debouncer?._renderCallback;
  if (!debouncer || typeof render !== "function" || typeof debouncer.refresh !== "function") return false;
  const drawRows = render;
  const refresh = debouncer.refresh;
  const service = core?._bufferService;
  let meter = meters.get(clock);
  if (!meter) meters.set(clock, (meter = new FrameMeter(clock)));
  const frames = meter;
  // The next drawing while the output or rows of the last drawing wait: not before this time.
  let notBefore = -Infinity;
  // Rows changed and not drawn yet (by row on the screen); null when none is.
  let owed: Uint8Array | null = null;
  // A part of the rows was drawn and rows are left; the next part starts at `next`.
  let parted = false;
  let next = 0;
  // The frame this drawing asked for itself (the debouncer asks for its own at each change).
  let frame = 0;
  const ask = () => {
    if (frame === 0) frame = requestAnimationFrame(drawOwed);
  };
  /** The rows the next drawing takes: from the first row waiting at `next` or after (or the first), up to FRAME_SCREENS screens' worth of cells. */
  const part = (rows: Uint8Array): [number, number] | null => {
    let from = rows.indexOf(1, next);
    if (from < 0) from = rows.indexOf(1);
    if (from < 0) return null;
    const buffer = service?.buffer;
    const cols = service?.cols ?? 0;
    if (!buffer || typeof buffer.lines?.get !== "function" || cols <= 0) return [from, rows.lastIndexOf(1)];
    const budget = FRAME_SCREENS * cols * rows.length;
    const last = rows.lastIndexOf(1);
    let spent = 0;
    let to = from;
    for (let y = from; y <= last; y++) {
      spent += rowCost(buffer.lines.get(buffer.ydisp + y) as DrawnLineInternals | undefined, cols);
      if (spent > budget && y > from) break;
      if (rows[y]) to = y;
    }
    return [from, to];
  };
  function drawOwed(): void {
    frame = 0;
    const rows = owed;
    if (!rows) return;
    const t0 = clock.now();
    if ((share.pending > 0 || parted) && t0 < notBefore) {
      // The rows wait for a later frame, with any changed meanwhile.
      ask();
      return;
    }
    const drawn = part(rows);
    if (!drawn) {
      owed = null;
      parted = false;
      next = 0;
      return;
    }
    rows.fill(0, drawn[0], drawn[1] + 1);
    parted = rows.includes(1);
    if (parted) {
      next = drawn[1] + 1;
      ask();
    } else {
      owed = null;
      next = 0;
    }
    try {
      drawRows(drawn[0], drawn[1]);
    } finally {
      const took = clock.now() - t0;
      share.charge(took);
      notBefore = t0 + Math.min(DRAW_WAIT_MAX_MS, (1 + DRAW_SHARE) * took);
      frames.drawn(took, (engine) => {
        share.charge(engine);
        notBefore = Math.max(notBefore, t0 + Math.min(DRAW_WAIT_MAX_MS, (1 + DRAW_SHARE) * (took + engine)));
      });
    }
  }
  debouncer._renderCallback = (start, end) => {
    const count = Math.max(debouncer._rowCount ?? end + 1, end + 1);
    if (!owed && share.pending > 0 && clock.now() < notBefore) {
      // The rows wait for a later frame in the debouncer, with any changed meanwhile (and a flood's bands, see `limitFloodRedraws`).
      refresh.call(debouncer, start, end, count);
      return;
    }
    if (!owed || owed.length !== count) {
      // A resize draws every row again: what waited by the old rows is drawn with them.
      owed = new Uint8Array(count);
      parted = false;
      next = 0;
    }
    owed.fill(1, Math.max(0, start), end + 1);
    drawOwed();
  };
  return true;
}

/** The options the widget's parser changes: the cursor's blink (`CSI ? 12 h`/`l`) and new-line mode (`CSI 20 h`/`l`). */
const PARSED_OPTIONS = ["cursorBlink", "convertEol"] as const;

interface OptionsInternals {
  rawOptions?: Record<string, unknown>;
  _onOptionChange?: { fire?: (key: string) => void };
}

/**
 * Each change of the widget's options has its renderer measure the cell and
 * write its style sheets again (0.5 ms, and the engine then styles every
 * row again), and output can change two of them every few characters: 64 KiB
 * of the cursor's blink set and reset held the page for 6 s. Here the
 * changes the parser makes take effect at once in the widget's state (what
 * the parser and a mode report read), and the renderer and the widget's
 * other listeners are told once, after the page's current task, of those
 * whose value then differs from what they were last told. Without the
 * widget's internals nothing is changed. Returns whether it is in place.
 */
export function coalesceOptionChanges(term: Terminal): boolean {
  const service = (term as unknown as { _core?: { optionsService?: OptionsInternals } })._core?.optionsService;
  const raw = service?.rawOptions;
  const emitter = service?._onOptionChange;
  const fire = emitter?.fire;
  if (!raw || !emitter || typeof fire !== "function") return false;
  const told = new Map<string, unknown>(PARSED_OPTIONS.map((key) => [key, raw[key]]));
  let waiting = false;
  emitter.fire = (key: string) => {
    if (!told.has(key)) {
      fire.call(emitter, key);
      return;
    }
    if (waiting) return;
    waiting = true;
    queueMicrotask(() => {
      waiting = false;
      for (const [k, was] of told) {
        if (raw[k] === was) continue;
        told.set(k, raw[k]);
        fire.call(emitter, k);
      }
    });
  };
  return true;
}

interface ColourChangeInternals {
  _themeService?: { _onChangeColors?: { fire?: (colors: unknown) => void } };
  _handleColorEvent?: (event: unknown) => void;
  _renderService?: { _renderRows?: (start: number, end: number) => void; _fullRefresh?: () => void };
}

/**
 * Each colour a program sets (a palette entry, the default foreground,
 * background or cursor colour, or any of them restored) has the widget tell
 * its renderer, which writes its style sheets again (the theme's holds every
 * palette entry), and the page then styles the whole terminal again: a
 * sequence of 4,000 palette entries, or 100 KB of small colour sets, held the
 * window for 9 s and more. Here the colours output changes take effect at
 * once in the widget's colours (what a query answers and what a drawing
 * reads), every row is asked to be drawn again as the widget asks, and the
 * renderer and the widget's other listeners are told once, right before the
 * terminal's next drawing, with the colours as they are then: at most once
 * per drawing, within what the drawing costs the terminal's share (see
 * `chargeDrawing`), and the sheets as the last of the changes leaves them.
 * Colours changed otherwise (the page's theme) are told at once, as before.
 * Call it once the widget is open; without the widget's internals nothing is
 * changed. Returns whether it is in place.
 */
export function coalesceColourChanges(term: Terminal): boolean {
  const core = (term as unknown as { _core?: ColourChangeInternals })._core;
  const emitter = core?._themeService?._onChangeColors;
  const fire = emitter?.fire;
  const handle = core?._handleColorEvent;
  const render = core?._renderService;
  const draw = render?._renderRows;
  const refreshAll = render?._fullRefresh;
  if (!core || !emitter || typeof fire !== "function" || typeof handle !== "function" || !render || typeof draw !== "function"
    || typeof refreshAll !== "function") return false;
  let fromOutput = 0;
  let waiting: unknown = null;
  core._handleColorEvent = function (this: unknown, event: unknown) {
    fromOutput++;
    try {
      handle.call(this, event);
    } finally {
      fromOutput--;
    }
  };
  emitter.fire = (colors: unknown) => {
    if (fromOutput === 0) {
      waiting = null;
      fire.call(emitter, colors);
      return;
    }
    if (waiting === null) refreshAll.call(render);
    waiting = colors;
  };
  render._renderRows = function (this: unknown, start: number, end: number) {
    if (waiting !== null) {
      const colors = waiting;
      waiting = null;
      // Every row is already asked for (since the first change): the renderer's own ask again would draw them twice.
      const own = Object.getOwnPropertyDescriptor(render, "_fullRefresh");
      render._fullRefresh = () => {};
      try {
        fire.call(emitter, colors);
      } finally {
        if (own) Object.defineProperty(render, "_fullRefresh", own);
        else delete render._fullRefresh;
      }
    }
    draw.call(this, start, end);
  };
  return true;
}

export function skipEmptySelectionRedraws(term: Terminal): boolean {
  const core = (term as unknown as { _core?: { _renderService?: RenderServiceInternals } })._core;
  const service = core?._renderService;
  const state = service?._selectionState;
  const redraw = service?.handleSelectionChanged;
  if (!service || !state || typeof redraw !== "function") return false;
  service.handleSelectionChanged = (start, end, columnSelectMode) => {
    const current = service._selectionState ?? state;
    if (!start && !end && !current.start && !current.end) return;
    redraw.call(service, start, end, columnSelectMode);
  };
  return true;
}

interface EraseInternals {
  eraseInDisplay?: (params: { params: ArrayLike<number> }, respectProtect?: boolean) => boolean;
  _activeBuffer?: { x: number; y: number; ybase: number; lines: { get(index: number): { isWrapped: boolean } | undefined } };
  _bufferService?: { cols: number };
  _dirtyRowTracker?: { markDirty(y: number): void };
  _restrictCursor?: (maxCol?: number) => void;
  _eraseInBufferLine?: (y: number, start: number, end: number, clearWrap?: boolean, respectProtect?: boolean) => void;
  _resetBufferLine?: (y: number, respectProtect?: boolean) => void;
}

/**
 * The widget's erase above the cursor (ED 1, `CSI 1 J`, and its selective
 * form `CSI ? 1 J`), with the cursor in the last column, also takes the
 * wrap off the line below the cursor's, but finds that line by its row on
 * the screen counted from the top of the scrollback. With no scrollback (a
 * new terminal, after a reset, after the scrollback is cleared) and the
 * cursor on the last row, there is no such line: the handler throws inside
 * the parser, the write under way never completes, and the terminal parses
 * no output again. With a scrollback, the wrap comes off a line in it
 * instead. Here ED 1 does what the widget's handler means, with the line
 * below the cursor's found on the screen; the other erases are the
 * widget's. Without the widget's internals nothing is changed. Returns
 * whether the erase is in place.
 */
export function eraseAboveOnScreen(term: Terminal): boolean {
  const handler = (term as unknown as { _core?: { _inputHandler?: EraseInternals } })._core?._inputHandler;
  const erase = handler?.eraseInDisplay;
  if (
    !handler ||
    typeof erase !== "function" ||
    !handler._activeBuffer ||
    !handler._bufferService ||
    !handler._dirtyRowTracker ||
    typeof handler._restrictCursor !== "function" ||
    typeof handler._eraseInBufferLine !== "function" ||
    typeof handler._resetBufferLine !== "function"
  )
    return false;
  handler.eraseInDisplay = function (this: Required<EraseInternals>, params, respectProtect = false) {
    if (params.params[0] !== 1) return erase.call(this, params, respectProtect);
    const cols = this._bufferService.cols;
    this._restrictCursor(cols);
    const buffer = this._activeBuffer;
    let y = buffer.y;
    this._dirtyRowTracker.markDirty(y);
    this._eraseInBufferLine(y, 0, buffer.x + 1, true, respectProtect);
    // The whole line is erased: the line below it no longer continues it.
    if (buffer.x + 1 >= cols) {
      const below = buffer.lines.get(buffer.ybase + y + 1);
      if (below) below.isWrapped = false;
    }
    while (y--) this._resetBufferLine(y, respectProtect);
    this._dirtyRowTracker.markDirty(0);
    return true;
  };
  return true;
}

interface InputHandlerInternals {
  parse?: (...args: unknown[]) => unknown;
}

/**
 * Tells the widget's answers from the rest of its input. The widget answers a
 * program's queries (device attributes, cursor position, colours, modes)
 * while it parses the program's output, and sends the answer as input like a
 * key; the back end lets an answer in only while the program that asked is
 * still in front of the terminal, so one that comes back after the program
 * ended does not land at the shell's prompt. Whatever the widget sends while
 * parsing output is an answer; keys, pastes, mouse and focus reports come
 * from the page's events, never from inside the parser. Without the widget's
 * internals everything counts as typed, as before.
 */
export function watchInput(term: Terminal, listener: InputListener): IDisposable {
  const handler = (term as unknown as { _core?: { _inputHandler?: InputHandlerInternals } })._core?._inputHandler;
  const parse = handler?.parse;
  let parsing = 0;
  if (handler && typeof parse === "function") {
    handler.parse = function (this: unknown, ...args: unknown[]) {
      parsing++;
      try {
        return parse.apply(this, args);
      } finally {
        parsing--;
      }
    };
  }
  const data = term.onData((text) => listener(text, parsing > 0));
  return {
    dispose: () => {
      data.dispose();
      if (handler && typeof parse === "function") handler.parse = parse;
    },
  };
}

/**
 * The widget measures its character cell when it opens and when its font
 * options change, never when a font finishes loading. A terminal opened
 * while the page's web font was still loading (the first terminals a freshly
 * loaded page shows) kept the fallback font's cell: its rows stayed lower
 * (19 px against 21 for the same font size) and more of them fitted than in
 * the same box later. Each time a load of the page's fonts is done (the font
 * face set's `ready`, and its `loadingdone`; the engine tells of no single
 * load here), a terminal whose font was not all in when its cell was last
 * measured, and is now, has its cell measured again (the font family set
 * anew, which is what makes the widget measure) and `changed` runs, so the
 * owner can fit the grid again. A terminal measured with its font in place
 * is left alone: measuring costs the page a layout, and a dozen terminals
 * measured again at once after a reload held the page for seconds.
 */
export function measureOnFontLoad(term: Terminal, changed: () => void): IDisposable {
  const fonts = typeof document !== "undefined" ? (document as Document & { fonts?: FontFaceSet }).fonts : undefined;
  if (!fonts || typeof fonts.addEventListener !== "function") return { dispose() {} };
  const font = () => `${term.options.fontSize ?? 15}px ${term.options.fontFamily ?? "monospace"}`;
  const loaded = (f: string) => {
    try {
      return fonts.check(f);
    } catch {
      return true;
    }
  };
  // The font the cell was measured with while all of it was in.
  let measuredWith = loaded(font()) ? font() : null;
  let disposed = false;
  const measure = () => {
    const f = font();
    if (disposed || measuredWith === f || !loaded(f)) return;
    measuredWith = f;
    const family = term.options.fontFamily;
    // The widget measures only when the value changes: a trailing blank names the same fonts.
    term.options.fontFamily = `${family ?? "monospace"} `;
    term.options.fontFamily = family;
    changed();
  };
  fonts.addEventListener("loadingdone", measure);
  void fonts.ready.then(measure, () => {});
  return {
    dispose: () => {
      disposed = true;
      fonts.removeEventListener("loadingdone", measure);
    },
  };
}

/** Creates the widget; `openLink` receives every activated web address. */
export function createEmulator(options: ITerminalOptions & ITerminalInitOnlyOptions, openLink: (uri: string) => void): Emulator {
  const term = new Terminal(options);
  boundWidgetWork(term);
  eraseAboveOnScreen(term);
  coalesceOptionChanges(term);
  const share = shareWrites(term);
  const fitAddon = new FitAddon();
  term.loadAddon(fitAddon);
  term.loadAddon(new WebLinksAddon((_event, uri) => openLink(uri)));
  return {
    term,
    open: (el) => {
      term.open(el);
      skipEmptySelectionRedraws(term);
      coalesceColourChanges(term);
      boundDrawingWork(term);
      if (share) chargeDrawing(term, share);
    },
    fit: () => {
      try {
        fitAddon.fit();
      } catch {
        // A container without size (hidden) cannot be fitted; the next resize fits.
      }
    },
    onInput: (listener) => watchInput(term, listener),
    onCellMeasured: (listener) => measureOnFontLoad(term, listener),
    share,
  };
}
