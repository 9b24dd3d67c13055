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
const IS_COMBINED = 0x200000;
const WIDTH_MASK = 0xc00000;
const WIDTH_SHIFT = 22;
/** Words per cell in a line's data: content, foreground, background. */
const CELL_SIZE = 3;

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
        if ((content & IS_COMBINED) !== 0 && marksIn(this._combined[index] ?? "", MAX_CELL_MARKS) >= MAX_CELL_MARKS) {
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

/** Every bound of this file on one widget, as the page's widgets are made (see `createEmulator`). */
export function boundWidgetWork(term: Terminal): void {
  boundCombiningMarks(term);
}
