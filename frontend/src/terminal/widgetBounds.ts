// Patches of the terminal widget's handlers that bound the work one piece of
// output costs it: each made on one widget (see `boundWidgetWork`, called
// where the page creates its widgets), each doing exactly what the widget's
// own handler does, and each leaving the widget alone when it lacks the
// internals it relies on (another version of the widget).
import type { Terminal } from "@xterm/xterm";

/**
 * The most code points of width zero (combining marks, joiners, variation
 * selectors, tags) a cell carries after its first character; any further one
 * printed onto the cell is dropped, as some widely used terminals do with
 * more than a few.
 *
 * The widget stacks every such code point on the cell before it, without end,
 * and drawing a cell costs the page far more than parsing it (quadratic in the
 * marks): `a` and 10,000 U+0301 held the window 14-18 s, 100,000 stopped it.
 * Real text stays far below the bound: Unicode's stream-safe format allows at
 * most 30 non-starters in a row (what normalisation is defined for), an emoji
 * tag sequence (a subdivision flag) carries 6 zero-width tags and a cancel
 * tag, a keycap 2, and the widget joins every zero-width code point (a
 * variation selector, ZWJ, a Hangul vowel or final jamo) into the cell before
 * it, so 30 non-starters after such a starter or two still fit in 32.
 */
export const MAX_CELL_MARKS = 32;

/** The widget's cell content bits (common/buffer/Constants.ts). */
export const IS_COMBINED = 0x200000;
const WIDTH_MASK = 0xc00000;
const WIDTH_SHIFT = 22;
/** Words per cell in a line's data: content, foreground, background. */
export const CELL_SIZE = 3;
/** The background word's flag of a cell with extended attributes (kept beside the line's data). */
const HAS_EXTENDED = 0x10000000;
/** The background word's flag of a protected cell (DECSCA), which a selective erase keeps. */
const PROTECTED = 0x20000000;

interface LineInternals {
  _data: Uint32Array;
  _combined: Record<number, string>;
  addCodepointToCell(index: number, codePoint: number, width: number): void;
}

interface InputHandlerInternals {
  print?: (data: Uint32Array, start: number, end: number) => void;
}

interface CoreInternals {
  _inputHandler?: InputHandlerInternals;
  buffer?: { lines?: { get(i: number): unknown } };
}

const coreOf = (term: Terminal) => (term as unknown as { _core?: CoreInternals })._core;

/** The code points in `s` beyond its first, stopping once more than `most` are counted. */
function marksIn(s: string, most: number): number {
  let n = -1;
  for (let i = 0; i < s.length && n <= most; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) i++;
    }
    n++;
  }
  return n;
}

/** How many prints of widgets with the bound are under way (the line's method serves every widget). */
let bounding = 0;
const patchedLines = new WeakSet<object>();

/**
 * Keeps at most MAX_CELL_MARKS zero-width code points on a cell of this
 * widget. The bound is applied where the cell takes the code point (the
 * widget's line's `addCodepointToCell`, which only its print calls), so it
 * holds for output printed live, written again, and copied by a repeat (REP
 * copies the cell, so each copy is as bounded as the cell). A dropped code
 * point changes nothing else: a joined code point never moves the cursor,
 * and the cell's width is still set as the widget sets it. Lines are shared
 * by every widget of the page (one class): the bound acts only inside the
 * print of a widget that has it. Returns whether it is in place.
 */
export function boundCombiningMarks(term: Terminal): boolean {
  const core = coreOf(term);
  const handler = core?._inputHandler;
  const print = handler?.print;
  const line = core?.buffer?.lines?.get(0) as LineInternals | undefined;
  const proto = line ? (Object.getPrototypeOf(line) as LineInternals) : undefined;
  if (!handler || typeof print !== "function" || !proto || typeof proto.addCodepointToCell !== "function"
    || !(line!._data instanceof Uint32Array) || typeof line!._combined !== "object") return false;
  if (!patchedLines.has(proto)) {
    patchedLines.add(proto);
    const add = proto.addCodepointToCell;
    proto.addCodepointToCell = function (this: LineInternals, index: number, codePoint: number, width: number) {
      if (bounding > 0) {
        const at = index * CELL_SIZE;
        const content = this._data[at];
        const text = (content & IS_COMBINED) !== 0 ? this._combined[index] ?? "" : "";
        // A text of at most MAX_CELL_MARKS units holds fewer marks: counted only when longer.
        if (text.length > MAX_CELL_MARKS && marksIn(text, MAX_CELL_MARKS) >= MAX_CELL_MARKS) {
          if (width) this._data[at] = (content & ~WIDTH_MASK) | (width << WIDTH_SHIFT);
          return;
        }
      }
      add.call(this, index, codePoint, width);
    };
  }
  handler.print = function (this: unknown, data: Uint32Array, start: number, end: number) {
    bounding++;
    try {
      print.call(this, data, start, end);
    } finally {
      bounding--;
    }
  };
  return true;
}

interface CellLike {
  content: number;
}

interface LineLike {
  length: number;
  isWrapped: boolean;
  fill(cell: CellLike): void;
  copyFrom(line: LineLike): void;
}

interface BufferInternals {
  lines: { get(i: number): LineLike | undefined; splice(start: number, deleteCount: number, ...items: LineLike[]): void };
  ybase: number;
  y: number;
  x: number;
  scrollTop: number;
  scrollBottom: number;
  getNullCell(attr?: unknown): CellLike;
  getBlankLine(attr: unknown): LineLike;
}

type Params = { params: Int32Array };

interface ScrollHandlerInternals {
  _activeBuffer?: BufferInternals;
  _bufferService?: { cols: number };
  _dirtyRowTracker?: { markRangeDirty(from: number, to: number): void };
  _eraseAttrData?: () => unknown;
  _restrictCursor?: () => void;
  scrollUp?: (params: Params) => boolean;
  scrollDown?: (params: Params) => boolean;
  insertLines?: (params: Params) => boolean;
  deleteLines?: (params: Params) => boolean;
}

/**
 * Moves `count` lines of the buffer: takes them out at `from` and puts them
 * back, blank (`blank` in every cell, not wrapped), at `to` (an index after
 * the removal). The widget does this one line at a time, with a new line for
 * each; the lines taken out are the blank lines put back here. Line markers
 * see one removal and one insertion of `count` lines, which moves and ends
 * them as `count` single steps do.
 */
function replaceWithBlank(buffer: BufferInternals, cols: number, from: number, count: number, to: number, blank: CellLike, attr: unknown): void {
  const taken: LineLike[] = [];
  for (let k = 0; k < count; k++) taken.push(buffer.lines.get(from + k)!);
  buffer.lines.splice(from, count);
  // The first blank line is made cell by cell, the others copied from it (a copy of its cells at once).
  let made: LineLike | null = null;
  for (let k = 0; k < count; k++) {
    const line = taken[k];
    if (line.length !== cols) {
      taken[k] = buffer.getBlankLine(attr);
    } else if (made) {
      line.copyFrom(made);
    } else {
      line.fill(blank);
      line.isWrapped = false;
      made = line;
    }
  }
  buffer.lines.splice(to, 0, ...taken);
}

/**
 * Scrolls (SU, SD) and line inserts and deletes (IL, DL) of any count as one
 * move of at most the scroll region's lines. The widget does each of these
 * one line at a time for the whole count, taking a line out, making a new
 * blank one and putting it in at each step: after as many steps as the
 * region (or, for IL and DL, the part of it from the cursor's line) has
 * lines, every such line is a blank one and any further step changes
 * nothing. Here the lines that end up blank are taken out and put back blank
 * in one move: the same lines, cells, wraps, cursor and markers, for a few
 * operations per line instead of two list shifts and an allocation per step.
 * Returns whether the handlers are in place.
 */
export function blockScrolls(term: Terminal): boolean {
  const handler = (term as unknown as { _core?: { _inputHandler?: ScrollHandlerInternals } })._core?._inputHandler;
  if (!handler || !handler._activeBuffer || !handler._bufferService || !handler._dirtyRowTracker
    || typeof handler._eraseAttrData !== "function" || typeof handler._restrictCursor !== "function"
    || typeof handler.scrollUp !== "function" || typeof handler.scrollDown !== "function"
    || typeof handler.insertLines !== "function" || typeof handler.deleteLines !== "function"
    || typeof handler._activeBuffer.getNullCell !== "function" || typeof handler._activeBuffer.lines?.splice !== "function") return false;
  const h = handler as Required<ScrollHandlerInternals>;
  const count = (params: Params) => params.params[0] || 1;
  // SU: lines leave at the region's top, blank ones (of the erase colour) come in at its bottom.
  h.scrollUp = (params) => {
    const buffer = h._activeBuffer;
    const top = buffer.ybase + buffer.scrollTop;
    const n = Math.min(count(params), buffer.scrollBottom - buffer.scrollTop + 1);
    const attr = h._eraseAttrData();
    replaceWithBlank(buffer, h._bufferService.cols, top, n, buffer.ybase + buffer.scrollBottom - n + 1, buffer.getNullCell(attr), attr);
    h._dirtyRowTracker.markRangeDirty(buffer.scrollTop, buffer.scrollBottom);
    return true;
  };
  // SD: lines leave at the region's bottom, blank ones (of the default colours) come in at its top.
  h.scrollDown = (params) => {
    const buffer = h._activeBuffer;
    const n = Math.min(count(params), buffer.scrollBottom - buffer.scrollTop + 1);
    replaceWithBlank(buffer, h._bufferService.cols, buffer.ybase + buffer.scrollBottom - n + 1, n, buffer.ybase + buffer.scrollTop, buffer.getNullCell(), undefined);
    h._dirtyRowTracker.markRangeDirty(buffer.scrollTop, buffer.scrollBottom);
    return true;
  };
  // IL and DL: the same between the cursor's line and the region's bottom, nothing outside the region.
  const lines = (insert: boolean) => (params: Params) => {
    h._restrictCursor();
    const buffer = h._activeBuffer;
    if (buffer.y > buffer.scrollBottom || buffer.y < buffer.scrollTop) return true;
    const row = buffer.ybase + buffer.y;
    const bottom = buffer.ybase + buffer.scrollBottom;
    const n = Math.min(count(params), bottom - row + 1);
    const attr = h._eraseAttrData();
    const blank = buffer.getNullCell(attr);
    if (insert) replaceWithBlank(buffer, h._bufferService.cols, bottom - n + 1, n, row, blank, attr);
    else replaceWithBlank(buffer, h._bufferService.cols, row, n, bottom - n + 1, blank, attr);
    h._dirtyRowTracker.markRangeDirty(buffer.y, buffer.scrollBottom);
    buffer.x = 0;
    return true;
  };
  h.insertLines = lines(true);
  h.deleteLines = lines(false);
  return true;
}

interface RepeatLineInternals {
  _data: Uint32Array;
  _combined: Record<number, string>;
  getString(x: number): string;
  getWidth(x: number): number;
  hasContent(x: number): number;
  setCellFromCodepoint(x: number, codePoint: number, width: number, attr: unknown): void;
  isWrapped: boolean;
}

interface RepeatLinesInternals {
  length: number;
  maxLength: number;
  isFull: boolean;
  get(i: number): RepeatLineInternals | undefined;
}

interface RepeatBufferInternals {
  x: number;
  y: number;
  ybase: number;
  scrollTop: number;
  scrollBottom: number;
  savedY: number;
  lines: RepeatLinesInternals;
}

type RepeatParams = { params: Int32Array; length: number };

interface RepeatHandlerInternals {
  _parser?: { precedingJoinState: number };
  _activeBuffer?: RepeatBufferInternals;
  _bufferService?: { cols: number; rows: number; scroll(eraseAttr: unknown, isWrapped?: boolean): void };
  _coreService?: { decPrivateModes: { wraparound: boolean }; modes: { insertMode: boolean } };
  _optionsService?: { rawOptions: { screenReaderMode: boolean } };
  _charsetService?: { charset: Record<string, string> | undefined };
  _unicodeService?: { wcwidth(cp: number): number };
  _dirtyRowTracker?: { markDirty(y: number): void };
  _curAttrData?: { fg: number; bg: number; extended: { urlId: number } };
  _eraseAttrData?: () => unknown;
  print?: (data: Uint32Array, start: number, end: number) => void;
  repeatPrecedingCharacter?: (params: RepeatParams) => boolean;
  eraseInDisplay?: (params: RepeatParams, respectProtect?: boolean) => boolean;
}

/**
 * Prints `copies` copies of the cell `text` (code points `cps`: a character
 * and the marks joined into its cell), `width` columns wide, as the widget's
 * print does when autowrap is on and insert mode, the screen reader mode, a
 * link and a character set mapping the character are off: with a line of
 * copies written at once instead of every copy (and every mark) going
 * through the print's steps for any character. Each copy that does not fit
 * wraps to the next line (the rest of the line left is blanked, the new line
 * marked wrapped), scrolling at the bottom of the region; a wide character's
 * cut half before the first copy and after the last is blanked; a copy with
 * marks is the cell as the print leaves it (its text kept beside the line,
 * its width the character's); the state a REP right after reads is the last
 * code point's. Returns false (nothing done) in any other case.
 */
function printCopies(h: Required<RepeatHandlerInternals>, text: string, cps: number[], width: number, copies: number): boolean {
  const core = h._coreService;
  const charset = h._charsetService.charset;
  const cp = cps[0];
  if (!core.decPrivateModes.wraparound || core.modes.insertMode || h._optionsService.rawOptions.screenReaderMode
    || h._curAttrData.extended.urlId || (cp < 127 && charset && charset[String.fromCharCode(cp)])
    || h._unicodeService.wcwidth(cp) !== width) return false;
  // Marks: code points of width 0 (never controls), each joined into the character's cell.
  for (let k = 1; k < cps.length; k++) if (cps[k] < 0xa0 || h._unicodeService.wcwidth(cps[k]) !== 0) return false;
  const marked = cps.length > 1;
  const content = marked ? IS_COMBINED | (width << WIDTH_SHIFT) : cp | (width << WIDTH_SHIFT);
  const buffer = h._activeBuffer;
  const cols = h._bufferService.cols;
  const rows = h._bufferService.rows;
  const attr = h._curAttrData;
  let row = buffer.lines.get(buffer.ybase + buffer.y)!;
  h._dirtyRowTracker.markDirty(buffer.y);
  if (buffer.x && row.getWidth(buffer.x - 1) === 2) row.setCellFromCodepoint(buffer.x - 1, 0, 1, attr);
  // A line of copies, the cells' words as the print writes them, to copy from (unless each cell
  // needs its own entry for extended attributes).
  let line: Uint32Array | null = null;
  if (!(attr.bg & HAS_EXTENDED)) {
    line = new Uint32Array(cols * CELL_SIZE);
    for (let x = 0; x + width <= cols; x += width) {
      line[x * CELL_SIZE] = content;
      line[x * CELL_SIZE + 1] = attr.fg;
      line[x * CELL_SIZE + 2] = attr.bg;
      if (width === 2) {
        line[x * CELL_SIZE + 4] = attr.fg;
        line[x * CELL_SIZE + 5] = attr.bg;
      }
    }
  }
  let left = copies;
  while (left > 0) {
    if (buffer.x + width > cols) {
      const old = row;
      let col = buffer.x;
      buffer.x = 0;
      buffer.y++;
      if (buffer.y === buffer.scrollBottom + 1) {
        buffer.y--;
        h._bufferService.scroll(h._eraseAttrData(), true);
      } else {
        if (buffer.y >= rows) buffer.y = rows - 1;
        buffer.lines.get(buffer.ybase + buffer.y)!.isWrapped = true;
      }
      row = buffer.lines.get(buffer.ybase + buffer.y)!;
      while (col < cols) old.setCellFromCodepoint(col++, 0, 1, attr);
    }
    const n = Math.min(left, Math.floor((cols - buffer.x) / width));
    let x = buffer.x;
    if (line) {
      row._data.set(line.subarray(0, n * width * CELL_SIZE), x * CELL_SIZE);
    } else {
      for (let k = 0, at = x; k < n; k++, at += width) {
        row.setCellFromCodepoint(at, cp, width, attr);
        if (width === 2) row.setCellFromCodepoint(at + 1, 0, 0, attr);
        if (marked) row._data[at * CELL_SIZE] = content;
      }
    }
    if (marked) for (let k = 0, at = x; k < n; k++, at += width) row._combined[at] = text;
    x += n * width;
    buffer.x = x;
    left -= n;
  }
  // The state the widget's print leaves: a character of this width, its last mark joined into it.
  h._parser.precedingJoinState = (width << 1) | (marked ? 1 : 0);
  if (buffer.x < cols && row.getWidth(buffer.x) === 0 && !row.hasContent(buffer.x)) row.setCellFromCodepoint(buffer.x, 0, 1, attr);
  h._dirtyRowTracker.markDirty(buffer.y);
  return true;
}

/**
 * The copies of a REP that can change anything: with autowrap off, copies
 * stop at the line's end, where each one more is written over the last
 * column again (a narrow cell: the same cell each time) or, a wide cell that
 * no longer fits, is skipped with the cursor put on the last column: past
 * the first such copy the line, the cursor and the state a REP right after
 * reads stay as they are, and the widget printed every copy (5,000 copies of
 * a cell in the last column, the most the views' count cut leaves on a
 * screen of 120 x 40, cost the page as much as 2 MiB of text). A skipped
 * wide cell's marks join the cell before it, copy after copy (the views'
 * count cut bounds those), and insert mode and the screen reader mode
 * (which reads every copy out) keep every copy.
 */
function stillChanging(h: Required<RepeatHandlerInternals>, marked: boolean, width: number, copies: number): number {
  const core = h._coreService;
  if (core.decPrivateModes.wraparound || core.modes.insertMode || h._optionsService.rawOptions.screenReaderMode || width < 1
    || (marked && width > 1)) return copies;
  const fit = Math.floor(Math.max(0, h._bufferService.cols - h._activeBuffer.x) / width);
  return Math.min(copies, fit + 1);
}

/**
 * REP (`CSI Ps b`) as the widget does it, with less work per copy: the
 * widget copies the repeated cell's text into its buffer once per copy, a
 * call per copy, which cost more than printing the copies, and then prints
 * every copy through every step of its print. Here a cell is printed a line
 * of copies at a time (see `printCopies`, in the common case), and otherwise
 * its copies are made doubling at each step and printed as the widget prints
 * them.
 *
 * A REP whose count the page cut (see `CountLimiter`) carries the copies it
 * left out as a second parameter. Each line of those copies would have
 * wrapped once more at the bottom of the scroll region, and, with the region
 * at the top of the screen, pushed a line into the scrollback, until it is
 * full. The widget's saved cursor (DECSC, `CSI s`) is kept as a line of the
 * whole buffer: while the scrollback has room, a scroll leaves it on its
 * line of text (a row higher on the screen), and once the scrollback is
 * full, on its row (lines leave at the top). So the lines those copies
 * would have added are counted here, up to the scrollback's room: the saved
 * cursor moves up as those scrolls would have moved it, and while the
 * buffer and the lines counted fill the scrollback, each scroll that adds a
 * line to the buffer (which the uncut copies' full buffer would have taken
 * out at the top instead) takes one off the count and leaves the saved
 * cursor on its row. A DECRC then puts the cursor where it puts it after the
 * uncut copies. The count is dropped once the screen's lines are replaced or
 * its scrollback emptied (a reset, an erase of the scrollback). Returns
 * whether the handler is in place.
 */
export function fastRepeats(term: Terminal): boolean {
  const handler = (term as unknown as { _core?: { _inputHandler?: RepeatHandlerInternals } })._core?._inputHandler;
  if (!handler || typeof handler._parser?.precedingJoinState !== "number" || !handler._activeBuffer || !handler._bufferService
    || typeof handler._bufferService.scroll !== "function"
    || !handler._coreService?.decPrivateModes || !handler._coreService.modes || !handler._optionsService?.rawOptions
    || !handler._charsetService || typeof handler._unicodeService?.wcwidth !== "function" || !handler._dirtyRowTracker
    || !handler._curAttrData?.extended || typeof handler._eraseAttrData !== "function"
    || typeof handler.print !== "function" || typeof handler.repeatPrecedingCharacter !== "function"
    || typeof handler.eraseInDisplay !== "function") return false;
  const active = handler._activeBuffer;
  const line = active.lines?.get(active.ybase + active.y);
  if (!(line?._data instanceof Uint32Array) || typeof line._combined !== "object" || typeof active.lines.maxLength !== "number"
    || typeof active.lines.isFull !== "boolean" || typeof active.savedY !== "number" || typeof active.scrollTop !== "number") return false;
  const h = handler as Required<RepeatHandlerInternals>;
  const service = h._bufferService;
  const scroll = service.scroll;
  // The lines the copies left out would have added to `counted`'s scrollback (its list of lines
  // `countedLines`, `countedFrom` lines long at the last count), beyond the lines it holds.
  let uncounted = 0;
  let counted: RepeatBufferInternals | null = null;
  let countedLines: RepeatLinesInternals | null = null;
  let countedFrom = 0;
  /** The lines counted for `buffer` (none once its lines were replaced, emptied or cut). */
  const countFor = (buffer: RepeatBufferInternals): number =>
    buffer === counted && buffer.lines === countedLines && buffer.lines.length >= countedFrom ? uncounted : 0;
  service.scroll = (eraseAttr, isWrapped) => {
    if (uncounted === 0) {
      scroll.call(service, eraseAttr, isWrapped);
      return;
    }
    const buffer = h._activeBuffer;
    if (buffer !== counted) {
      scroll.call(service, eraseAttr, isWrapped);
      return;
    }
    const lines = buffer.lines;
    uncounted = countFor(buffer);
    // The buffer with the lines counted is full: the uncut copies' buffer takes a line out at the top here.
    const full = uncounted > 0 && buffer.scrollTop === 0 && !lines.isFull && lines.length + uncounted >= lines.maxLength;
    scroll.call(service, eraseAttr, isWrapped);
    if (full) {
      buffer.savedY++;
      uncounted--;
    }
    uncounted = Math.max(0, Math.min(uncounted, lines.maxLength - lines.length));
    countedFrom = lines.length;
  };
  /** `copies` copies of a cell `width` columns wide were left out of the REP just printed. */
  const leftOut = (copies: number, width: number) => {
    const buffer = h._activeBuffer;
    // Each line of them wraps at the region's bottom, where the cursor is: at the top of the screen, a scroll that adds a line.
    if (width < 1 || !h._coreService.decPrivateModes.wraparound || buffer.scrollTop !== 0 || buffer.y !== buffer.scrollBottom) return;
    const lines = buffer.lines;
    const before = countFor(buffer);
    const added = Math.min(Math.floor(copies / Math.max(1, Math.floor(service.cols / width))), lines.maxLength - lines.length - before);
    if (added <= 0) return;
    counted = buffer;
    countedLines = lines;
    countedFrom = lines.length;
    uncounted = before + added;
    // Those scrolls move the saved cursor's line up as many rows.
    buffer.savedY -= added;
  };
  // An erase of the scrollback (ED 3) leaves the screen's lines and keeps the saved cursor's line
  // as it was counted in the whole buffer: the uncut copies' scrollback, longer by the lines counted,
  // lost that many more lines before it.
  const erase = h.eraseInDisplay;
  h.eraseInDisplay = function (this: unknown, params, respectProtect) {
    const buffer = h._activeBuffer;
    const lines = params.params[0] === 3 ? countFor(buffer) : 0;
    const done = erase.call(this, params, respectProtect);
    if (lines > 0 && buffer.lines.length < countedFrom) {
      buffer.savedY += lines;
      uncounted = 0;
    }
    return done;
  };
  h.repeatPrecedingCharacter = (params) => {
    // Nothing to repeat unless a character was printed right before (the widget's own test).
    const joinState = h._parser.precedingJoinState;
    if (!joinState) return true;
    const copies = params.params[0] || 1;
    const buffer = h._activeBuffer;
    const width = (joinState >> 1) & 3;
    // The cell the cursor has just passed (the character's width is in the state), as the widget reads it.
    const text = buffer.lines.get(buffer.ybase + buffer.y)!.getString(buffer.x - width);
    const one: number[] = [];
    for (let i = 0; i < text.length;) {
      const c = text.codePointAt(i) || 0;
      one.push(c);
      i += c > 0xffff ? 2 : 1;
    }
    if (one.length === 0 || !printCopies(h, text, one, width, copies)) {
      const data = new Uint32Array(one.length * stillChanging(h, one.length > 1, width, copies));
      data.set(one);
      for (let filled = one.length; filled < data.length;) {
        const n = Math.min(filled, data.length - filled);
        data.copyWithin(filled, 0, n);
        filled += n;
      }
      h.print(data, 0, data.length);
    }
    if (params.length > 1 && params.params[1] > 0) leftOut(params.params[1], width);
    return true;
  };
  return true;
}

interface ScreenLineInternals {
  length: number;
  isWrapped: boolean;
  _data: Uint32Array;
  fill(cell: unknown): void;
  clone(): ScreenLineInternals;
  copyFrom(line: ScreenLineInternals): void;
}

interface ScreenListInternals {
  length: number;
  push(line: ScreenLineInternals): void;
  get(i: number): ScreenLineInternals | undefined;
}

interface ScreenBufferInternals {
  lines: ScreenListInternals;
  _rows: number;
  _bufferService: object;
  getBlankLine(attr: unknown, isWrapped?: boolean): ScreenLineInternals;
  getNullCell(attr?: unknown): unknown;
  fillViewportRows(fillAttr?: unknown): void;
  clear(): void;
  tabs: Record<number, boolean>;
  _cols: number;
  _optionsService: { rawOptions: { tabStopWidth: number } };
  setupTabStops(from?: number): void;
}

interface ScreenSetInternals {
  _normal: ScreenBufferInternals;
  _alt: ScreenBufferInternals;
  _activeBuffer: ScreenBufferInternals;
  _onBufferActivate: { fire(e: { activeBuffer: unknown; inactiveBuffer: unknown }): void };
  reset(): void;
  setupTabStops(from?: number): void;
}

/** A screen's fields beyond those of ScreenBufferInternals, as a reset in place sets them. */
interface ScreenStateInternals {
  lines: ScreenListInternals & { _array: unknown[]; _startIndex: number; _length: number; _maxLength: number };
  _hasScrollback: boolean;
  ydisp: number;
  ybase: number;
  y: number;
  x: number;
  savedY: number;
  savedX: number;
  savedCurAttrData: { clone(): unknown };
  savedCharset: unknown;
  markers: unknown[];
  _isClearing: boolean;
  _memoryCleanupQueue: { clear(): void };
  _memoryCleanupPosition: number;
  _cols: number;
  _rows: number;
  scrollTop: number;
  scrollBottom: number;
  tabs: Record<number, boolean>;
  _getCorrectBufferLength(rows: number): number;
  setupTabStops(from?: number): void;
}

/**
 * Every field of a new screen, each of which a reset in place sets as a new
 * screen has it, or keeps (the services, the screen's kind, its null and
 * blank cells, which every use sets again): a screen with any other field
 * (another version of the widget) is made new.
 */
const SCREEN_FIELDS = new Set(["_hasScrollback", "_optionsService", "_bufferService", "ydisp", "ybase", "y", "x", "tabs", "savedY",
  "savedX", "savedCurAttrData", "savedCharset", "markers", "_nullCell", "_whitespaceCell", "_isClearing", "_memoryCleanupQueue",
  "_memoryCleanupPosition", "_cols", "_rows", "lines", "scrollTop", "scrollBottom"]);
/** The fields of a screen's list of lines, each set by a reset in place or kept (its size, its events). */
const LIST_FIELDS = new Set(["_store", "_maxLength", "onDeleteEmitter", "onDelete", "onInsertEmitter", "onInsert", "onTrimEmitter",
  "onTrim", "_array", "_startIndex", "_length"]);
const SET_FIELDS = new Set(["_store", "_optionsService", "_bufferService", "_onBufferActivate", "onBufferActivate", "_normal", "_alt", "_activeBuffer"]);

/**
 * Whether `screen` can be emptied in place as a new screen of its kind
 * (`fresh`): nothing refers to its lines by their place (no markers), its
 * list keeps the size a new one would have, and it has no field unknown.
 */
function emptiable(screen: ScreenStateInternals, fresh: ScreenStateInternals): boolean {
  const lines = screen.lines;
  return Array.isArray(screen.markers) && screen.markers.length === 0 && Array.isArray(lines._array)
    && typeof lines._startIndex === "number" && typeof lines._length === "number" && lines._maxLength === lines._array.length
    && lines._maxLength === screen._getCorrectBufferLength(screen._rows) && screen._rows === fresh._rows && screen._cols === fresh._cols
    && onlyFields(screen, SCREEN_FIELDS) && onlyFields(lines, LIST_FIELDS);
}

/** Objects found to have only known fields (the widget's classes set every field when they make an object). */
const knownShapes = new WeakSet<object>();
function onlyFields(o: object, fields: Set<string>): boolean {
  if (knownShapes.has(o)) return true;
  if (!Object.keys(o).every((k) => fields.has(k))) return false;
  knownShapes.add(o);
  return true;
}

/**
 * Sets `screen` as a new screen of its kind (`fresh`, made by the widget) is set, keeping its list of
 * lines, emptied; its tab stops are set after, as the widget's reset sets them again after making its screens.
 */
function emptyInPlace(screen: ScreenStateInternals, fresh: ScreenStateInternals): void {
  const lines = screen.lines;
  for (let i = 0; i < lines._length; i++) lines._array[(lines._startIndex + i) % lines._maxLength] = undefined;
  lines._startIndex = 0;
  lines._length = 0;
  screen.ydisp = 0;
  screen.ybase = 0;
  screen.y = 0;
  screen.x = 0;
  screen.savedY = 0;
  screen.savedX = 0;
  screen.savedCurAttrData = fresh.savedCurAttrData.clone() as ScreenStateInternals["savedCurAttrData"];
  screen.savedCharset = fresh.savedCharset;
  screen._isClearing = false;
  screen._memoryCleanupQueue.clear();
  screen._memoryCleanupPosition = 0;
  screen.scrollTop = 0;
  screen.scrollBottom = screen._rows - 1;
}

/** The widgets (by their buffer service, shared by both screens and kept across resets) whose screens reuse lines. */
const reusing = new WeakSet<object>();
/** Lines those widgets' screens let go, at most a screenful each, for their next empty screen. */
const spareLines = new WeakMap<object, ScreenLineInternals[]>();
const patchedScreens = new WeakSet<object>();

/** Keeps up to a screenful of the lines `buffer` is about to let go for its widget's next empty screen. */
function keepSpare(buffer: ScreenBufferInternals): void {
  const lines = buffer.lines;
  const spare = spareLines.get(buffer._bufferService) ?? [];
  for (let i = lines.length - 1; i >= 0 && spare.length < buffer._rows; i--) {
    const line = lines.get(i);
    if (line && line._data instanceof Uint32Array) spare.push(line);
  }
  spareLines.set(buffer._bufferService, spare);
}

/**
 * Empty screens filled without new lines. The widget fills an empty screen
 * (at each reset, RIS, and each switch to the alternate screen) with a new
 * line per row, each a new array set cell by cell, and lets the lines of the
 * screen it replaces go: a RIS cost as much as 150 lines of text, a switch
 * to the alternate screen and back 20. Here the lines a widget's screen lets
 * go (the normal and alternate screens' at a reset, the alternate screen's
 * when the normal one is shown again; lines nothing refers to once let go)
 * are kept, up to a screenful, and an empty screen is filled with kept
 * lines of its width: the first filled with the screen's blank cell (as
 * the widget fills a new line), every other row a copy of its cells (the
 * same words and attributes, each row a line of its own); new lines where
 * none is kept. A reset also makes its two screens new, each with a list
 * for the whole scrollback: here, when no marker refers to their lines, it
 * empties them in place instead (see `emptyInPlace`). A new screen's tab
 * stops (every tabStopWidth columns) are a copy of the same stops made
 * once, not set one at a time. The buffer classes are shared by every
 * widget of the page: the reuse acts only on widgets that have it. Returns
 * whether it is in place.
 */
export function reuseScreenLines(term: Terminal): boolean {
  const service = (term as unknown as { _core?: { _bufferService?: { buffers?: ScreenSetInternals } } })._core?._bufferService;
  const set = service?.buffers;
  const buffer = set?._normal;
  const first = buffer?.lines?.get?.(0);
  if (!service || !set || typeof set.reset !== "function" || !buffer || !set._alt || buffer._bufferService !== service
    || typeof buffer._rows !== "number" || typeof buffer.getBlankLine !== "function" || typeof buffer.getNullCell !== "function"
    || typeof buffer.fillViewportRows !== "function" || typeof buffer.clear !== "function"
    || typeof buffer.lines.push !== "function" || typeof buffer.setupTabStops !== "function" || typeof buffer.tabs !== "object"
    || !first || typeof first.clone !== "function"
    || typeof first.copyFrom !== "function" || typeof first.fill !== "function" || !(first._data instanceof Uint32Array)) return false;
  reusing.add(service);
  const setProto = Object.getPrototypeOf(set) as ScreenSetInternals;
  const proto = Object.getPrototypeOf(buffer) as ScreenBufferInternals;
  if (patchedScreens.has(proto)) return true;
  patchedScreens.add(proto);
  const reset = setProto.reset;
  // Screens as the widget makes them, of each kind, for a reset in place to compare with (remade for another size).
  const Screen = buffer.constructor as new (hasScrollback: boolean, options: unknown, service: unknown) => ScreenStateInternals;
  let fresh: { cols: number; rows: number; normal: ScreenStateInternals; alt: ScreenStateInternals } | undefined;
  setProto.reset = function (this: ScreenSetInternals) {
    const normal = this._normal as unknown as ScreenStateInternals & ScreenBufferInternals;
    const alt = this._alt as unknown as ScreenStateInternals & ScreenBufferInternals;
    if (!normal || !alt || !reusing.has(normal._bufferService)) {
      reset.call(this);
      return;
    }
    keepSpare(alt);
    keepSpare(normal);
    const service = normal._bufferService as { cols: number; rows: number };
    if (!fresh || fresh.cols !== service.cols || fresh.rows !== service.rows) {
      const options = (normal as unknown as { _optionsService: unknown })._optionsService;
      fresh = { cols: service.cols, rows: service.rows, normal: new Screen(true, options, service), alt: new Screen(false, options, service) };
    }
    if (!onlyFields(this, SET_FIELDS) || typeof this._onBufferActivate?.fire !== "function"
      || normal._hasScrollback !== true || alt._hasScrollback !== false || !emptiable(normal, fresh.normal) || !emptiable(alt, fresh.alt)) {
      reset.call(this);
      return;
    }
    // What the widget's reset does, with its two screens emptied in place instead of made new.
    emptyInPlace(normal, fresh.normal);
    emptyInPlace(alt, fresh.alt);
    normal.fillViewportRows();
    this._activeBuffer = this._normal;
    this._onBufferActivate.fire({ activeBuffer: this._normal, inactiveBuffer: this._alt });
    this.setupTabStops();
  };
  const clear = proto.clear;
  proto.clear = function (this: ScreenBufferInternals) {
    if (reusing.has(this._bufferService)) keepSpare(this);
    clear.call(this);
  };
  // The tab stops of a new screen, every tabStopWidth columns: a copy of the same stops made once. The
  // widget reads, sets and clears a stop by its column alone: an array copies far faster than an object.
  const setupTabStops = proto.setupTabStops;
  const stops = new Map<string, boolean[]>();
  proto.setupTabStops = function (this: ScreenBufferInternals, from?: number) {
    const width = this._optionsService?.rawOptions?.tabStopWidth;
    if (from != null || !reusing.has(this._bufferService) || typeof this._cols !== "number" || typeof width !== "number" || !(width >= 1)) {
      setupTabStops.call(this, from);
      return;
    }
    const key = `${this._cols} ${width}`;
    let made = stops.get(key);
    if (!made) {
      if (stops.size >= 64) stops.clear();
      made = [];
      for (let x = 0; x < this._cols; x += width) made[x] = true;
      stops.set(key, made);
    }
    this.tabs = made.slice();
  };
  const fill = proto.fillViewportRows;
  proto.fillViewportRows = function (this: ScreenBufferInternals, fillAttr?: unknown) {
    if (!reusing.has(this._bufferService) || this.lines.length !== 0 || this._rows < 2) {
      fill.call(this, fillAttr);
      return;
    }
    const cols = (this._bufferService as { cols: number }).cols;
    const spare = spareLines.get(this._bufferService) ?? [];
    spareLines.delete(this._bufferService);
    const kept = () => {
      let line = spare.pop();
      while (line && (line.length !== cols || line._data.length !== cols * CELL_SIZE)) line = spare.pop();
      return line;
    };
    // The first row: a kept line filled with the screen's blank cell (as a new line has it), or a new line.
    let blank = kept();
    if (blank) {
      filling++;
      try {
        blank.fill(this.getNullCell(fillAttr));
      } finally {
        filling--;
      }
      blank.isWrapped = false;
    } else {
      blank = this.getBlankLine(fillAttr);
    }
    this.lines.push(blank);
    for (let i = 1; i < this._rows; i++) {
      const line = kept();
      if (line) line.copyFrom(blank);
      this.lines.push(line ?? blank.clone());
    }
  };
  return true;
}

interface FillCell {
  content: number;
  fg: number;
  bg: number;
}

interface FillLineInternals {
  length: number;
  _data: Uint32Array;
  _combined: Record<number, string>;
  _extendedAttrs: Record<number, unknown>;
  fill(cell: FillCell, respectProtect?: boolean): void;
}

interface FillHandlerInternals {
  _activeBuffer?: { lines?: { get(i: number): unknown } };
  _resetBufferLine?: (y: number, respectProtect?: boolean) => void;
  screenAlignmentPattern?: () => boolean;
}

/** How many line resets and alignment patterns of widgets with fast fills are under way (the line's method serves every widget). */
let filling = 0;
const patchedFills = new WeakSet<object>();

/**
 * Lines filled with one cell a few array copies at a time. Erasing the
 * screen (ED, each line of it) and the alignment pattern (DECALN) fill each
 * line through the widget's line fill, which sets its cells one at a time:
 * 64 KiB of `CSI 2 J` cost as much as 5 MiB of text. Here a line's fill
 * (unless the cell joins marks or carries kept attributes, or a selective
 * erase meets a protected cell on the line) sets the first cell and copies
 * it over the line in doubling steps: the same words in every cell, and the
 * line's joined texts and kept attributes dropped or kept as the widget's
 * fill does. Lines are shared by every
 * widget of the page: the fill acts only inside those calls of a widget
 * that has it. Returns whether it is in place.
 */
export function fastFills(term: Terminal): boolean {
  const handler = (term as unknown as { _core?: { _inputHandler?: FillHandlerInternals } })._core?._inputHandler;
  const line = handler?._activeBuffer?.lines?.get(0) as FillLineInternals | undefined;
  const reset = handler?._resetBufferLine;
  const align = handler?.screenAlignmentPattern;
  if (!handler || typeof reset !== "function" || typeof align !== "function" || !line || typeof line.fill !== "function"
    || !(line._data instanceof Uint32Array) || typeof line._combined !== "object" || typeof line._extendedAttrs !== "object") return false;
  const proto = Object.getPrototypeOf(line) as FillLineInternals;
  if (!patchedFills.has(proto)) {
    patchedFills.add(proto);
    const fill = proto.fill;
    proto.fill = function (this: FillLineInternals, cell: FillCell, respectProtect?: boolean) {
      const n = this.length * CELL_SIZE;
      const data = this._data;
      if (filling === 0 || (cell.content & IS_COMBINED) || (cell.bg & HAS_EXTENDED) || n === 0 || data.length < n) {
        fill.call(this, cell, respectProtect);
        return;
      }
      if (respectProtect) {
        // Cells marked protected (DECSCA) keep what they hold: the widget's own fill, cell by cell.
        for (let at = 2; at < n; at += CELL_SIZE) {
          if (data[at] & PROTECTED) {
            fill.call(this, cell, respectProtect);
            return;
          }
        }
      } else {
        this._combined = {};
        this._extendedAttrs = {};
      }
      data[0] = cell.content;
      data[1] = cell.fg;
      data[2] = cell.bg;
      for (let done = CELL_SIZE; done < n; done *= 2) data.copyWithin(done, 0, Math.min(done, n - done));
    };
  }
  const during = <A extends unknown[], R>(f: (...args: A) => R) => function (this: unknown, ...args: A): R {
    filling++;
    try {
      return f.apply(this, args);
    } finally {
      filling--;
    }
  };
  handler._resetBufferLine = during(reset);
  handler.screenAlignmentPattern = during(align);
  return true;
}

interface WidthCacheInternals {
  _measureElements: HTMLElement[];
  _holey?: Map<string, number>;
  _measure(text: string, variant: number): number;
}

/** The longest cell text (UTF-16 units) the widget's own measure takes: longer than any real character with its marks. */
export const LONG_CELL_TEXT = 16;
/** The most cell texts of more than one unit whose widths the widget keeps before forgetting them all. */
export const MEASURED_TEXTS = 4096;
const patchedCaches = new WeakSet<object>();
/** The texts (by font variant) measured with no width, per map of measured texts: a new map (a font change) forgets them. */
const zeroWidths = new WeakMap<object, Set<string>>();

/**
 * The widget's DOM renderer sizes every cell to its column by the width of
 * the cell's text, measured once per text (and font style) by laying out 32
 * copies of it in a hidden element and kept for good. A cell of a character
 * and 32 marks costs that layout about 2 ms (the engine shapes 1,056 code
 * points), so a screen of such cells, each another mix of marks, held the
 * window 4 s, and every new text stayed in the map. Texts longer than
 * LONG_CELL_TEXT units (a character with more marks than real text puts on
 * one, at most 32) are measured from one copy, to a fraction of a pixel as
 * before; shorter ones as the widget measures them. Once the map holds
 * MEASURED_TEXTS texts it is emptied, and texts are measured again as they
 * come. The widget keeps no width of 0 (a text measured while its page is
 * hidden measures 0), so a cell of zero-width characters alone (a
 * vowel separator and tags, in hostile output) was laid out again for every
 * such cell at every drawing: a screen of them cost 1 s a drawing. A text of no width measured while laid out is
 * kept as such (beside the map, up to MEASURED_TEXTS texts, forgotten with
 * it at a change of font). The measure is the widget's class's, shared by
 * every widget of the page. Call it once the widget is open (its renderer
 * made); returns whether it is in place.
 */
export function measureLongTextsOnce(term: Terminal): boolean {
  const renderer = (term as unknown as { _core?: { _renderService?: { _renderer?: { value?: { _widthCache?: WidthCacheInternals } } } } })
    ._core?._renderService?._renderer?.value;
  const cache = renderer?._widthCache;
  if (!cache || !Array.isArray(cache._measureElements) || typeof cache._measure !== "function") return false;
  const proto = Object.getPrototypeOf(cache) as WidthCacheInternals;
  if (patchedCaches.has(proto) || typeof proto._measure !== "function") return true;
  patchedCaches.add(proto);
  const measure = proto._measure;
  proto._measure = function (this: WidthCacheInternals, text: string, variant: number) {
    const holey = this._holey;
    if (holey && holey.size >= MEASURED_TEXTS) holey.clear();
    const noWidth = holey ? zeroWidths.get(holey) : undefined;
    const key = `${variant}${text}`;
    if (noWidth?.has(key)) return 0;
    const el = this._measureElements[variant];
    let width: number;
    if (text.length <= LONG_CELL_TEXT) width = measure.call(this, text, variant);
    else {
      el.textContent = text;
      width = el.getBoundingClientRect().width;
    }
    // A text laid out (its element has boxes, so not in a hidden page) and of no width has none.
    if (width === 0 && holey && el && el.getClientRects().length > 0) {
      const kept = noWidth ?? new Set<string>();
      if (!noWidth) zeroWidths.set(holey, kept);
      if (kept.size >= MEASURED_TEXTS) kept.clear();
      kept.add(key);
    }
    return width;
  };
  return true;
}

interface MeasuredCellInternals {
  getChars(): string;
  isBold(): number | boolean;
  isItalic(): number | boolean;
}

interface RowRendererInternals {
  renderRows?: (start: number, end: number) => void;
  _widthCache?: WidthCacheInternals & { _container?: HTMLElement; _flat?: Float32Array };
  _bufferService?: { buffer?: { ydisp: number; lines: { get(i: number): unknown } } };
  _rowFactory?: { _workCell?: MeasuredCellInternals };
}
const patchedRows = new WeakSet<object>();
/** The widget's copies of a short text laid out to measure it (WidthCacheSettings.REPEAT). */
const MEASURE_COPIES = 32;

/**
 * The texts the widget's row factory will measure to draw rows `start` to
 * `end` and has not measured yet: (text, font variant) by the key the width
 * cache keeps it under. Cells of one character below U+0100 are left to the
 * widget (the few it measures once each).
 */
function unmeasured(renderer: RowRendererInternals, start: number, end: number): Map<string, [string, number]> {
  const wanted = new Map<string, [string, number]>();
  const buffer = renderer._bufferService?.buffer;
  const cache = renderer._widthCache;
  const work = renderer._rowFactory?._workCell;
  const Cell = work?.constructor as (new () => MeasuredCellInternals) | undefined;
  if (!buffer || !cache?._holey || !Cell) return wanted;
  const zeros = zeroWidths.get(cache._holey);
  const cell = new Cell();
  for (let y = start; y <= end; y++) {
    const line = buffer.lines.get(y + buffer.ydisp) as (LineInternals & { length: number; loadCell(x: number, cell: unknown): unknown }) | undefined;
    if (!line || !(line._data instanceof Uint32Array)) break;
    const data = line._data;
    for (let x = 0; x < line.length; x++) {
      const content = data[x * CELL_SIZE];
      if (!(content & IS_COMBINED) && (content & 0x1fffff) < 256) continue;
      line.loadCell(x, cell);
      const text = cell.getChars();
      if (!text) continue;
      const bold = cell.isBold();
      const italic = cell.isItalic();
      const key = text + (bold ? "B" : "") + (italic ? "I" : "");
      const variant = (bold ? 1 : 0) | (italic ? 2 : 0);
      if (cache._holey.has(key) || wanted.has(key) || zeros?.has(`${variant}${text}`)) continue;
      wanted.set(key, [text, variant]);
    }
  }
  return wanted;
}

/**
 * Cells measured together. The widget measures each text its rows show for
 * the first time on its own (its copies laid out, then read): a layout of
 * the page for each, so a screen of cells each with another mix of marks
 * cost 2,744 layouts, 0.9-1.1 s, in one drawing. Here, before rows are
 * drawn, the texts they show that are not measured yet are laid out at once,
 * each in the widget's measuring element's font and style on a line of its
 * own in the widget's measuring box, the same copies as the widget's measure
 * (see `measureLongTextsOnce`), and read after one layout; their widths are
 * kept as the widget keeps them (a width of 0 as `measureLongTextsOnce`
 * keeps it). Nothing is measured so while the box is not laid out (a hidden
 * page). The renderer is the widget's class's, shared by every widget of the
 * page. Call it once the widget is open, after `measureLongTextsOnce`;
 * returns whether it is in place.
 */
export function measureRowsTogether(term: Terminal): boolean {
  const renderer = (term as unknown as { _core?: { _renderService?: { _renderer?: { value?: RowRendererInternals } } } })
    ._core?._renderService?._renderer?.value;
  const cache = renderer?._widthCache;
  if (!renderer || typeof renderer.renderRows !== "function" || !cache || !(cache._container instanceof HTMLElement)
    || !Array.isArray(cache._measureElements) || !(cache._holey instanceof Map) || !renderer._bufferService?.buffer
    || typeof renderer._rowFactory?._workCell?.getChars !== "function") return false;
  const proto = Object.getPrototypeOf(renderer) as RowRendererInternals;
  if (patchedRows.has(proto)) return true;
  const render = proto.renderRows;
  if (typeof render !== "function") return false;
  patchedRows.add(proto);
  proto.renderRows = function (this: RowRendererInternals, start: number, end: number) {
    try {
      measureTogether(this, start, end);
    } catch {
      // Whatever is not measured here the widget measures as it draws.
    }
    render.call(this, start, end);
  };
  return true;
}

function measureTogether(renderer: RowRendererInternals, start: number, end: number): void {
  const cache = renderer._widthCache;
  const box = cache?._container;
  if (!cache?._holey || !(box instanceof HTMLElement) || !Array.isArray(cache._measureElements)) return;
  const wanted = unmeasured(renderer, start, end);
  if (wanted.size < 2 || box.getClientRects().length === 0) return;
  const doc = box.ownerDocument;
  const lines = doc.createElement("div");
  const spans: Array<[string, string, number, HTMLElement]> = [];
  for (const [key, [text, variant]] of wanted) {
    const like = cache._measureElements[variant];
    if (!like) continue;
    const line = doc.createElement("div");
    const span = doc.createElement("span");
    span.className = like.className;
    span.style.cssText = like.style.cssText;
    span.textContent = text.length <= LONG_CELL_TEXT ? text.repeat(MEASURE_COPIES) : text;
    line.appendChild(span);
    lines.appendChild(line);
    spans.push([key, text, variant, span]);
  }
  box.appendChild(lines);
  try {
    const holey = cache._holey;
    if (holey.size + spans.length >= MEASURED_TEXTS) holey.clear();
    for (const [key, text, variant, span] of spans) {
      const width = text.length <= LONG_CELL_TEXT ? span.offsetWidth / MEASURE_COPIES : span.getBoundingClientRect().width;
      if (width > 0) holey.set(key, width);
      else if (span.getClientRects().length > 0) {
        const kept = zeroWidths.get(holey) ?? new Set<string>();
        zeroWidths.set(holey, kept);
        if (kept.size >= MEASURED_TEXTS) kept.clear();
        kept.add(`${variant}${text}`);
      }
    }
  } finally {
    lines.remove();
  }
}

interface ViewportInternals {
  _sync?: (ydisp?: number) => void;
  scrollLines?: (disp: number) => void;
  scrollToLine?: (line: number, disableSmoothScroll?: boolean) => void;
  _renderService?: { addRefreshCallback?: (callback: FrameRequestCallback) => number };
}
const patchedViewports = new WeakSet<object>();

/**
 * The widget sets its scroll area's height and position (the scroll bar's
 * element and the engine's layout of it) at every scroll of its buffer, at
 * once: a screen that grows line by line after each reset set it anew for
 * every line, and the engine laid the area out again at each frame between
 * the page's tasks (about half the page's time for a stream of resets). Here
 * a buffer's scroll asks for that sync once, at the widget's next drawing
 * frame, where it is made from the buffer as it is then (the widget already
 * syncs a resize and a screen switch that way). Anything that scrolls from
 * the area's position has it synced first: a wheel turn, a press on the
 * scroll bar, a touch, and the widget's own scrolls by lines and to a line
 * (keys, selection, the page's calls), so none starts from a stale place.
 * Call it once the widget is open; returns whether it is in place.
 */
export function syncScrollAtFrames(term: Terminal): boolean {
  const viewport = (term as unknown as { _core?: { _viewport?: ViewportInternals } })._core?._viewport;
  const element = term.element;
  if (!viewport || !element) return false;
  if (patchedViewports.has(viewport)) return true;
  const { _sync: sync, scrollLines, scrollToLine, _renderService: render } = viewport;
  if (typeof sync !== "function" || typeof scrollLines !== "function" || typeof scrollToLine !== "function"
    || typeof render?.addRefreshCallback !== "function") return false;
  patchedViewports.add(viewport);
  let queued = false;
  const flush = () => {
    if (!queued) return;
    queued = false;
    sync.call(viewport);
  };
  viewport._sync = function (this: ViewportInternals, ...args: [number?]) {
    // The buffer's scroll calls it with nothing; a queued sync names its line.
    if (args.length > 0) return sync.apply(this, args);
    if (queued) return;
    queued = true;
    render.addRefreshCallback!(flush);
  };
  viewport.scrollLines = function (this: ViewportInternals, disp: number) {
    flush();
    return scrollLines.call(this, disp);
  };
  viewport.scrollToLine = function (this: ViewportInternals, line: number, disableSmoothScroll?: boolean) {
    flush();
    return scrollToLine.call(this, line, disableSmoothScroll);
  };
  for (const type of ["wheel", "mousedown", "touchstart"]) element.addEventListener(type, flush, { capture: true, passive: true });
  return true;
}

interface RowsRendererInternals {
  _rowElements?: HTMLElement[];
  clear?: () => void;
}
const patchedRenderers = new WeakSet<object>();

/**
 * The widget's DOM renderer empties every row's element at each reset and
 * screen switch, rows it emptied a moment before included (a stream of
 * resets emptied the whole screen for each, between two drawings); each such
 * change costs the engine's next frame. Here only rows that hold something
 * are emptied, which leaves the rows as the widget's own would. The renderer
 * is the widget's class's, shared by every widget of the page. Call it once
 * the widget is open; returns whether it is in place.
 */
export function clearFilledRowsOnly(term: Terminal): boolean {
  const renderer = (term as unknown as { _core?: { _renderService?: { _renderer?: { value?: RowsRendererInternals } } } })
    ._core?._renderService?._renderer?.value;
  if (!renderer || !Array.isArray(renderer._rowElements) || typeof renderer.clear !== "function") return false;
  const proto = Object.getPrototypeOf(renderer) as RowsRendererInternals;
  if (patchedRenderers.has(proto)) return true;
  const clear = proto.clear;
  if (typeof clear !== "function") return false;
  patchedRenderers.add(proto);
  proto.clear = function (this: RowsRendererInternals) {
    if (!Array.isArray(this._rowElements)) return clear.call(this);
    for (const row of this._rowElements) if (row.firstChild) row.replaceChildren();
  };
  return true;
}

interface FocusRendererInternals {
  handleBlur?: () => void;
  renderRows?: (start: number, end: number) => void;
  _rowContainer?: HTMLElement;
  _bufferService?: { rows?: number; buffer?: { y: number; ybase: number; ydisp: number } };
  _rowFactory?: { _selectionStart?: unknown; _selectionEnd?: unknown; handleSelectionChanged?: unknown };
}

/**
 * When a terminal loses the focus (a click on another pane, a key sent to
 * another card), the widget's DOM renderer builds every row of its screen
 * again, at once, though only the cursor's cell and selected cells are drawn
 * otherwise without the focus: a screen of heavily marked cells left behind
 * cost the page 100-170 ms of layout at the next click on another pane, and
 * that pane's first key waited for it. Here a blur builds the cursor's row
 * again (as a focus does), and every row while the widget holds a selection,
 * as before; the rows end as the widget's own blur leaves them. Call it once
 * the widget is open; returns whether it is in place.
 */
export function blurRedrawsCursorRow(term: Terminal): boolean {
  const renderer = (term as unknown as { _core?: { _renderService?: { _renderer?: { value?: FocusRendererInternals } } } })
    ._core?._renderService?._renderer?.value;
  const blur = renderer?.handleBlur;
  if (!renderer || typeof blur !== "function" || typeof renderer.renderRows !== "function" || !(renderer._rowContainer instanceof HTMLElement)
    || typeof renderer._bufferService?.buffer?.y !== "number" || typeof renderer._rowFactory?.handleSelectionChanged !== "function") return false;
  renderer.handleBlur = function (this: FocusRendererInternals) {
    const factory = this._rowFactory;
    const buffer = this._bufferService?.buffer;
    const rows = this._bufferService?.rows;
    if (!factory || factory._selectionStart || factory._selectionEnd || !buffer || typeof rows !== "number" || !this._rowContainer || !this.renderRows)
      return blur.call(this);
    this._rowContainer.classList.remove("xterm-focus");
    // The cursor's row on the screen (the view may be scrolled up); none when it is out of view.
    const y = buffer.ybase + buffer.y - buffer.ydisp;
    if (y >= 0 && y < rows) this.renderRows(y, y);
  };
  return true;
}

interface StyledRendererInternals {
  _element?: HTMLElement;
  _themeStyleElement?: HTMLStyleElement;
  _dimensionsStyleElement?: HTMLStyleElement;
  _injectCss?: (...args: unknown[]) => void;
  _updateDimensions?: (...args: unknown[]) => void;
}
const patchedStyles = new WeakSet<object>();
const keptStyles = new WeakSet<HTMLStyleElement>();
/** The page's own accessors of a node's text (none outside a page). */
const nodeText = () => (typeof Node === "undefined" ? undefined : Object.getOwnPropertyDescriptor(Node.prototype, "textContent"));

/** Has `style` keep its text when given the same text again. */
function keepSameText(style: HTMLStyleElement | undefined): void {
  const text = nodeText();
  if (!style || keptStyles.has(style) || !text?.get || !text.set) return;
  const { get, set } = text;
  keptStyles.add(style);
  Object.defineProperty(style, "textContent", {
    configurable: true,
    get() {
      return get.call(this);
    },
    set(text: string | null) {
      if (text !== get.call(this)) set.call(this, text);
    },
  });
}

/** A colour in the renderer's theme sheet: `#` and 3 to 8 hex digits, or `rgb(...)` / `rgba(...)`. */
const SHEET_COLOUR = /#[\da-fA-F]{3,8}\b|rgba?\([^()]*\)/g;
/** The custom property that holds the theme sheet's colour number N (`--qv-sheet-colour-N`). */
export const SHEET_COLOUR_PROPERTY = "--qv-sheet-colour-";

/**
 * Has the theme sheet `style` take its colours from custom properties of
 * `host` (the widget's element, which every element the sheet styles is in):
 * the text given to it is written with each colour replaced by its property
 * (`var(--qv-sheet-colour-N)`, numbered in the order the colours come), and
 * the colours are set as the properties' values. A text that differs from
 * the last only in its colours (every change of the colours, from the theme
 * or from output) sets the properties that changed, and the sheet is left as
 * it is; any other text is written. The style is the one the widget's text
 * gives, colour for colour, and the sheet reads (`textContent`) as the
 * widget wrote it. The sheet as it is is written so at once.
 */
function colourFromProperties(style: HTMLStyleElement | undefined, host: HTMLElement | undefined): void {
  const text = nodeText();
  if (!style || !host || keptStyles.has(style) || !text?.get || !text.set) return;
  const { get, set } = text;
  keptStyles.add(style);
  let given = "";
  let written = get.call(style) ?? "";
  let colours: string[] = [];
  Object.defineProperty(style, "textContent", {
    configurable: true,
    get() {
      return given;
    },
    set(next: string | null) {
      const now: string[] = [];
      const template = (next ?? "").replace(SHEET_COLOUR, (colour) => `var(${SHEET_COLOUR_PROPERTY}${now.push(colour) - 1})`);
      for (let k = 0; k < now.length; k++) if (now[k] !== colours[k]) host.style.setProperty(SHEET_COLOUR_PROPERTY + k, now[k]);
      for (let k = now.length; k < colours.length; k++) host.style.removeProperty(SHEET_COLOUR_PROPERTY + k);
      colours = now;
      given = next ?? "";
      if (template !== written) set.call(this, (written = template));
    },
  });
  // The sheet as the widget wrote it, now from the properties (in the same task: the engine styles the page once).
  style.textContent = written;
}

/**
 * The widget's DOM renderer writes its two style sheets (the theme's and
 * the cells' dimensions) again at every change of any of the widget's
 * options, a mode a program sets included (the cursor's blink, `CSI ? 12 h`
 * and `l`), and at every change of the theme's colours, whether their text
 * changed or not, and its scroll area writes its own (the scroll bar's
 * colours) at every change of the colours; a style sheet written, whatever
 * it holds, has the engine work out the style of the whole page again from
 * every sheet of the page at its next frame: 75-110 ms with two terminals,
 * more with each terminal, on two busy cores. A stream of such modes among
 * resets and erases cost the page 0.9-1.7 s per 64 KiB, 0.23-0.4 s without
 * these writes. Here a sheet given the text it holds is left as it is, and
 * the theme's takes its colours from custom properties of the widget's
 * element (see `colourFromProperties`): a change of colours (a program's
 * palette, its default colours) sets those properties, which has the engine
 * style that terminal alone again (3-7 ms). A text of another shape (a new
 * font, a new size) is written as before. The renderer is the widget's
 * class's, shared by every widget of the page. Call it once the widget is
 * open; returns whether it is in place.
 */
export function keepUnchangedStyles(term: Terminal): boolean {
  const core = (term as unknown as { _core?: { _renderService?: { _renderer?: { value?: StyledRendererInternals } }; _viewport?: { _styleElement?: unknown } } })
    ._core;
  const renderer = core?._renderService?._renderer?.value;
  const text = nodeText();
  if (!renderer || !text?.get || !text.set || !(renderer._themeStyleElement instanceof HTMLStyleElement)
    || !(renderer._dimensionsStyleElement instanceof HTMLStyleElement) || !(renderer._element instanceof HTMLElement)) return false;
  const proto = Object.getPrototypeOf(renderer) as StyledRendererInternals;
  const { _injectCss: inject, _updateDimensions: update } = proto;
  if (!patchedStyles.has(proto)) {
    if (typeof inject !== "function" || typeof update !== "function") return false;
    patchedStyles.add(proto);
    // Each makes its sheet when it has none yet: the sheets of every renderer are kept once made.
    proto._injectCss = function (this: StyledRendererInternals, ...args: unknown[]) {
      colourFromProperties(this._themeStyleElement, this._element);
      inject.apply(this, args);
      colourFromProperties(this._themeStyleElement, this._element);
    };
    proto._updateDimensions = function (this: StyledRendererInternals, ...args: unknown[]) {
      keepSameText(this._dimensionsStyleElement);
      update.apply(this, args);
      keepSameText(this._dimensionsStyleElement);
    };
  }
  colourFromProperties(renderer._themeStyleElement, renderer._element);
  keepSameText(renderer._dimensionsStyleElement);
  const scrollBar = core?._viewport?._styleElement;
  if (scrollBar instanceof HTMLStyleElement) keepSameText(scrollBar);
  return true;
}

/** The widget's bound on an OSC sequence's payload (UTF-16 units): the whole sequence is dropped past it. */
export const OSC_PAYLOAD_LIMIT = 10_000_000;
/** Longer than any colour spec the widget reads (`rgb:hhhh/hhhh/hhhh` is the longest): a longer one names no colour. */
const MAX_COLOUR_SPEC = 24;
/** The widget's indices of the default foreground, background and cursor colours (after the palette's 256). */
const SPECIAL_COLOURS = 256;
/** The widget's colour requests (common/Types.ts, ColorRequestType). */
const REPORT = 0;
const SET = 1;
const RESTORE = 2;

type Rgb = [number, number, number];
type ColourRequest = { type: number; index?: number; color?: Rgb };

/**
 * A colour spec as the widget reads one: `rgb:` and one to four hex digits
 * per channel, or `#` and 3, 6, 9 or 12 hex digits (case aside); undefined
 * for anything else (the widget knows no colour names).
 */
export function parseColourSpec(spec: string): Rgb | undefined {
  const low = spec.toLowerCase();
  if (low.startsWith("rgb:")) {
    const m = /^([\da-f]{1,4})\/([\da-f]{1,4})\/([\da-f]{1,4})$/.exec(low.slice(4));
    if (!m || m[1].length !== m[2].length || m[1].length !== m[3].length) return undefined;
    const base = 16 ** m[1].length - 1;
    return [m[1], m[2], m[3]].map((c) => Math.round((parseInt(c, 16) / base) * 255)) as Rgb;
  }
  if (low.startsWith("#")) {
    const hex = low.slice(1);
    if (!/^[\da-f]+$/.test(hex) || ![3, 6, 9, 12].includes(hex.length)) return undefined;
    const n = hex.length / 3;
    return [0, 1, 2].map((i) => {
      const c = parseInt(hex.slice(n * i, n * i + n), 16);
      return n === 1 ? c << 4 : n === 2 ? c : n === 3 ? c >> 4 : c >> 8;
    }) as Rgb;
  }
  return undefined;
}

/** A colour's answer to a query, as the widget writes it (16 bits a channel). */
const rgbText = (rgb: Rgb) => `rgb:${rgb.map((c) => c.toString(16).padStart(2, "0").repeat(2)).join("/")}`;

interface ColourHandlerInternals {
  _parser?: { _oscParser?: { _handlers?: Record<number, unknown[] | undefined> } };
  _onColor?: { fire?: (event: ColourRequest[]) => void };
  _coreService?: { triggerDataEvent?: (data: string, wasUserInput?: boolean) => void };
}

interface ThemeInternals {
  colors?: { ansi?: Array<{ rgba: number }> };
}

/**
 * One colour sequence read as its payload comes (the widget's OSC handler
 * interface): its slots (`;`-separated) are read a code point at a time, and
 * only what the sequence comes to is kept, so neither the work nor the memory
 * of a slot depends on what came before it. At its end (unless cut or past the
 * widget's payload limit, when the widget drops it too) `finish` hands the
 * widget what it comes to.
 */
abstract class ColourSequence {
  private length = 0;
  private dropped = false;
  /** The slot being read: its number, its text (up to MAX_COLOUR_SPEC), and whether it was longer. */
  protected slot = 0;
  protected text = "";
  protected long = false;
  protected any = false;
  private number = 0;
  private digits = 0;
  private digitsOnly = true;

  start(): void {
    this.length = 0;
    this.dropped = false;
    this.reset();
  }

  put(data: Uint32Array, start: number, end: number): void {
    if (this.dropped) return;
    for (let i = start; i < end; i++) {
      const cp = data[i];
      this.length += cp > 0xffff ? 2 : 1;
      if (this.length > OSC_PAYLOAD_LIMIT) {
        this.dropped = true;
        this.reset();
        return;
      }
      this.any = true;
      if (cp === 0x3b) {
        this.close();
        this.slot++;
        this.clearSlot();
        continue;
      }
      // A number as the widget takes one (`^\d+$`, then its value): past 255 it names no entry.
      if (cp >= 0x30 && cp <= 0x39) this.number = Math.min(256, this.number * 10 + cp - 0x30);
      else this.digitsOnly = false;
      this.digits++;
      if (!this.wanted()) continue;
      if (this.text.length < MAX_COLOUR_SPEC) this.text += String.fromCodePoint(cp);
      else this.long = true;
    }
  }

  end(success: boolean): boolean {
    const apply = success && !this.dropped;
    try {
      if (apply) this.finish();
    } finally {
      this.start();
    }
    return apply;
  }

  protected reset(): void {
    this.slot = 0;
    this.any = false;
    this.clearSlot();
  }

  private clearSlot(): void {
    this.text = "";
    this.long = false;
    this.number = 0;
    this.digits = 0;
    this.digitsOnly = true;
  }

  /** The slot's text, or null when it is longer than any spec. */
  protected get slotText(): string | null {
    return this.long ? null : this.text;
  }

  /** The slot's number (digits only, as the widget takes it; at most 256), or -1. */
  protected get slotNumber(): number {
    return this.digits > 0 && this.digitsOnly ? this.number : -1;
  }

  /** Whether the slot being read counts (its text is kept). */
  protected wanted(): boolean {
    return true;
  }

  /** The slot being read ends (at a `;`). */
  protected abstract close(): void;
  /** The sequence ends whole: the last slot is still open. */
  protected abstract finish(): void;
}

/**
 * OSC 4 (`c;spec` pairs: set palette entry c, or answer it for a `?`): the
 * sets kept as the last colour of each entry, the queries as the entry they
 * ask and the colour the sequence set it to before them (or none, for the
 * palette's own). At the end the queries are answered, in order, in one
 * write, from the palette as it was and the sequence's sets before each, and
 * the widget is handed the last set of each entry: the palette and every
 * answer as the widget's own handler leaves and writes them, entry by entry.
 */
class PaletteSequence extends ColourSequence {
  private index = -1;
  private readonly sets = new Int32Array(256).fill(-1);
  private asked: number[] = [];

  constructor(private readonly handler: ColourHandlerInternals, private readonly theme: () => ThemeInternals | undefined) {
    super();
  }

  protected override reset(): void {
    super.reset();
    this.index = -1;
    this.sets.fill(-1);
    this.asked = [];
  }

  protected close(): void {
    if (this.slot % 2 === 0) {
      const n = this.slotNumber;
      this.index = n >= 0 && n < 256 ? n : -1;
      return;
    }
    const spec = this.slotText;
    if (this.index < 0 || spec === null) return;
    if (spec === "?") {
      this.asked.push(this.index * 0x2000000 + this.sets[this.index] + 1);
      return;
    }
    const rgb = parseColourSpec(spec);
    if (rgb) this.sets[this.index] = (rgb[0] << 16) | (rgb[1] << 8) | rgb[2];
  }

  protected finish(): void {
    // A spec after the last `;` closes its pair; a lone entry number is left, as the widget leaves it.
    if (this.slot % 2 === 1) this.close();
    const ansi = this.theme()?.colors?.ansi;
    // Before the widget is opened it has no colours, and leaves colour sequences alone.
    if (!ansi) return;
    let answers = "";
    for (const ask of this.asked) {
      const index = Math.floor(ask / 0x2000000);
      const set = (ask % 0x2000000) - 1;
      const rgba = set >= 0 ? set << 8 : ansi[index]?.rgba ?? 0;
      answers += `\x1b]4;${index};${rgbText([(rgba >>> 24) & 255, (rgba >>> 16) & 255, (rgba >>> 8) & 255])}\x1b\\`;
    }
    const event: ColourRequest[] = [];
    this.sets.forEach((rgb, index) => {
      if (rgb >= 0) event.push({ type: SET, index, color: [(rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255] });
    });
    if (answers) this.handler._coreService?.triggerDataEvent?.(answers);
    if (event.length) this.handler._onColor?.fire?.(event);
  }
}

/** OSC 104 (palette entries back to the theme's, every entry when the payload is empty). */
class PaletteRestoreSequence extends ColourSequence {
  private readonly restore = new Uint8Array(256);

  constructor(private readonly handler: ColourHandlerInternals) {
    super();
  }

  protected override reset(): void {
    super.reset();
    this.restore.fill(0);
  }

  protected close(): void {
    const n = this.slotNumber;
    if (n >= 0 && n < 256) this.restore[n] = 1;
  }

  protected finish(): void {
    if (!this.any) {
      this.handler._onColor?.fire?.([{ type: RESTORE }]);
      return;
    }
    this.close();
    const event: ColourRequest[] = [];
    this.restore.forEach((on, index) => {
      if (on) event.push({ type: RESTORE, index });
    });
    if (event.length) this.handler._onColor?.fire?.(event);
  }
}

/**
 * OSC 10, 11 and 12 (set or ask the default foreground, background and
 * cursor colours, each following slot the next of them): the widget reads at
 * most the slots up to the cursor's, and is handed each as its own handler
 * hands it (it answers the queries itself). OSC 110, 111 and 112
 * (`restores`) take no slot.
 */
class SpecialColourSequence extends ColourSequence {
  private requests: ColourRequest[] = [];

  constructor(private readonly handler: ColourHandlerInternals, private readonly offset: number, private readonly restores: boolean) {
    super();
  }

  protected override reset(): void {
    super.reset();
    this.requests = [];
  }

  protected override wanted(): boolean {
    return !this.restores && this.offset + this.slot < 3;
  }

  protected close(): void {
    if (!this.wanted()) return;
    const index = SPECIAL_COLOURS + this.offset + this.slot;
    const spec = this.slotText;
    if (spec === "?") this.requests.push({ type: REPORT, index });
    else if (spec !== null) {
      const color = parseColourSpec(spec);
      if (color) this.requests.push({ type: SET, index, color });
    }
  }

  protected finish(): void {
    if (this.restores) {
      this.handler._onColor?.fire?.([{ type: RESTORE, index: SPECIAL_COLOURS + this.offset }]);
      return;
    }
    this.close();
    for (const request of this.requests) this.handler._onColor?.fire?.([request]);
  }
}

/**
 * The widget's colour sequences (OSC 4, 10, 11, 12 and their resets 104,
 * 110, 111, 112) read as their payload comes. The widget keeps a sequence's
 * whole payload (up to 10 million units) and reads it at its end, in one go:
 * an OSC 4 splits it into slots and takes them from the front of the list
 * one at a time, which moves the rest each time, so 8,000 slots took 45 ms
 * and 80,000 more than two minutes; and every entry it sets has the widget
 * tell its renderer, which writes its style sheets again. Here each slot is
 * read as it comes, in the pieces the page parses output in, and only what
 * the sequence comes to is kept: the last colour each palette entry is set to
 * (256 at most) and the queries; at its end the widget is handed the sets
 * once each, and the queries are answered in one write, with the same
 * palette, colours and answers as the widget's own handlers. Each widget's
 * own handler of these sequences is replaced; a widget whose handlers differ
 * is left alone. Returns whether they are in place.
 */
export function streamColourSequences(term: Terminal): boolean {
  const core = term as unknown as { _core?: { _inputHandler?: ColourHandlerInternals; _themeService?: ThemeInternals } };
  const handler = core._core?._inputHandler;
  const handlers = handler?._parser?._oscParser?._handlers;
  if (!handler || !handlers || typeof handler._onColor?.fire !== "function" || typeof handler._coreService?.triggerDataEvent !== "function") return false;
  const theme = () => core._core?._themeService;
  const made: Array<[number, ColourSequence]> = [
    [4, new PaletteSequence(handler, theme)],
    [104, new PaletteRestoreSequence(handler)],
    ...[0, 1, 2].flatMap((k): Array<[number, ColourSequence]> => [
      [10 + k, new SpecialColourSequence(handler, k, false)],
      [110 + k, new SpecialColourSequence(handler, k, true)],
    ]),
  ];
  // The widget's own: one string handler each (its whole payload kept, read at the end).
  const own = (id: number) => {
    const list = handlers[id];
    const h = list?.length === 1 ? (list[0] as { _handler?: unknown; _data?: unknown }) : undefined;
    return h && typeof h._handler === "function" && typeof h._data === "string";
  };
  if (!made.every(([id]) => own(id))) return false;
  for (const [id, sequence] of made) handlers[id]![0] = sequence;
  return true;
}

/** The bounds of this file that act on an open widget's drawing, as the page opens its widgets (see `createEmulator`). */
export function boundDrawingWork(term: Terminal): void {
  measureLongTextsOnce(term);
  measureRowsTogether(term);
  syncScrollAtFrames(term);
  clearFilledRowsOnly(term);
  keepUnchangedStyles(term);
  blurRedrawsCursorRow(term);
}

/** Every bound of this file on one widget, as the page's widgets are made (see `createEmulator`). */
export function boundWidgetWork(term: Terminal): void {
  boundCombiningMarks(term);
  streamColourSequences(term);
  blockScrolls(term);
  fastRepeats(term);
  reuseScreenLines(term);
  fastFills(term);
}
