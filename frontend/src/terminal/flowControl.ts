// Back-pressure from the terminal emulators to the window shell. Output the
// page has received but an emulator has not parsed yet is counted per
// emulator: once one emulator is behind (too much of its output waits, or
// some of it has waited too long), the page asks the shell to hold that
// emulator's stream, and the back end stops reading that terminal, so a flood
// waits in its own pseudo-terminal while every other terminal's output, the
// agents' ends and every other event keep coming. The page's count over all
// emulators holds every delivery only far above that, as a bound on the
// page's memory with many streams behind at once.

import { MAX_CELL_MARKS } from "./widgetBounds";

/** Releases one hold. Calling it again does nothing. */
export type Release = () => void;

/** The shell's side: `hold` pauses event deliveries to this page until released. */
export interface DeliveryGate {
  hold(): Release;
}

/** Output characters written to emulators and not yet parsed above which deliveries are held. */
export const HIGH_WATER = 16 * 1024 * 1024;
/** Deliveries resume once the unparsed output falls below this. */
export const LOW_WATER = 8 * 1024 * 1024;

/** One emulator's unparsed output above which its stream is held. */
export const STREAM_HIGH = 256 * 1024;
/** A held stream flows again once its unparsed output is at most this... */
export const STREAM_LOW = 64 * 1024;
/**
 * ...or when output of the stream has waited unparsed this long, the stream
 * is held too, whatever its size: what a character costs the emulator varies
 * by hundreds of times (a cut repeat prints a line for a few characters), so
 * time tells how far behind an emulator is where a count cannot. A held
 * stream flows again once nothing of it has waited half this long.
 */
export const STREAM_HOLD_MS = 150;
/**
 * The marks of an agent's card. Its terminal is fed by frames (see OutputPump), so output beyond a
 * few frames' worth only waits, and the card's state, which waits for its terminal to show what the
 * agent printed, would wait behind it once the agent has ended.
 */
export const CARD_STREAM_HIGH = 64 * 1024;
export const CARD_STREAM_LOW = 16 * 1024;
/**
 * The marks of a workspace terminal. The page shares its time among terminals by what their output
 * costs (see TimeShare), so what one terminal keeps unparsed holds no other one back; the stream is
 * held to bound the page's memory and how far the terminal's picture lags its program, in time: once
 * what waits would take the page longer than TERMINAL_STREAM_HOLD_MS to parse, as the terminal's
 * last pieces cost, or once it waited that long. At 256 KiB and 150 ms a lone `cat` flood waited
 * for its stream to flow again, and ran at about half the rate it had before streams were held one
 * by one; at 2 MiB alone, a flood of whole-screen scrolls kept 2 MiB in the page, half a minute of
 * work the terminal still showed after Ctrl+C.
 */
export const TERMINAL_STREAM_HIGH = 2 * 1024 * 1024;
export const TERMINAL_STREAM_LOW = 1024 * 1024;
export const TERMINAL_STREAM_HOLD_MS = 300;

/**
 * The shell's delivery gate, when its IPC internals offer one
 * (`window.__QUORVELLE_IPC__.hold()`); otherwise a gate that holds nothing.
 */
export function shellDeliveryGate(): DeliveryGate {
  return ipcGate(undefined);
}

/**
 * The shell's gate for one output stream (a terminal's, `terminal:<id>`, or an
 * agent's, `agent:<swarm>/<agent>`): `hold` stops that stream's producer until
 * released; without the shell's gate, a gate that holds nothing.
 */
export function shellStreamGate(stream: string): DeliveryGate {
  return ipcGate(stream);
}

/** A gate on the shell's IPC hold: of every delivery (`stream` undefined) or of one stream's. */
function ipcGate(stream: string | undefined): DeliveryGate {
  return {
    hold() {
      const ipc = (typeof window === "undefined" ? undefined : window.__QUORVELLE_IPC__) as
        | { hold?: (stream?: string) => unknown }
        | undefined;
      if (!ipc || typeof ipc.hold !== "function") return () => {};
      try {
        const release = stream === undefined ? ipc.hold() : ipc.hold(stream);
        if (typeof release === "function") {
          let done = false;
          return () => {
            if (done) return;
            done = true;
            (release as () => void)();
          };
        }
      } catch {
        // A shell that cannot hold delivers as before.
      }
      return () => {};
    },
  };
}

export const terminalStream = (id: string): string => `terminal:${id}`;
export const agentStream = (swarmId: string, agentId: string): string => `agent:${swarmId}/${agentId}`;

/** Counts unparsed output across every terminal of the page and holds the shell above the high mark. */
export class WriteBacklog {
  private pending = 0;
  private release: Release | null = null;

  constructor(
    private readonly gate: DeliveryGate = shellDeliveryGate(),
    private readonly high = HIGH_WATER,
    private readonly low = LOW_WATER,
  ) {}

  get size(): number {
    return this.pending;
  }

  get holding(): boolean {
    return this.release !== null;
  }

  add(n: number): void {
    this.pending += n;
    if (this.pending > this.high && !this.release) this.release = this.gate.hold();
  }

  done(n: number): void {
    this.pending = Math.max(0, this.pending - n);
    if (this.pending < this.low && this.release) {
      const r = this.release;
      this.release = null;
      r();
    }
  }
}

export const pageBacklog = new WriteBacklog();

/**
 * The part of the page's backlog that one emulator owns, so a disposed
 * emulator gives its share back; with the gate of the emulator's stream, the
 * stream is held while the emulator is behind (see STREAM_HIGH and
 * STREAM_HOLD_MS) and let go once it has caught up.
 */
export class EmulatorBacklog {
  private own = 0;
  private closed = false;
  private release: Release | null = null;
  /** When each write not parsed yet was made, by write, oldest first. */
  private readonly waiting = new Map<number, number>();
  private nextWrite = 0;

  constructor(
    private readonly shared: WriteBacklog = pageBacklog,
    private readonly stream: DeliveryGate | null = null,
    private readonly now: () => number = () => performance.now(),
    private readonly high = STREAM_HIGH,
    private readonly low = STREAM_LOW,
    /** How long output may wait unparsed before the stream is held (see STREAM_HOLD_MS). */
    private readonly holdMs = STREAM_HOLD_MS,
    /**
     * What a character of this emulator's output costs the page to parse lately, in ms (0: not
     * known): output that will take longer than `holdMs` to parse holds the stream before it has
     * waited that long, so a flood of costly output keeps no more than that in the page.
     */
    private readonly costPerChar: () => number = () => 0,
  ) {}

  /** Characters written to this emulator and not parsed yet. */
  get size(): number {
    return this.own;
  }

  /** Whether this emulator's stream is held. */
  get holding(): boolean {
    return this.release !== null;
  }

  /** Call before writing `n` characters; the returned callback marks them parsed. */
  written(n: number): () => void {
    if (this.closed) return () => {};
    this.own += n;
    this.shared.add(n);
    const write = this.nextWrite++;
    const at = this.now();
    this.waiting.set(write, at);
    if (this.stream && !this.release && (this.own > this.high || at - this.oldest(at) > this.holdMs || this.own * this.costPerChar() > this.holdMs))
      this.release = this.stream.hold();
    let done = false;
    return () => {
      if (done || this.closed) return;
      done = true;
      this.own -= n;
      this.waiting.delete(write);
      this.shared.done(n);
      if (this.release && this.caughtUp()) this.letGo();
    };
  }

  /** The emulator is gone: whatever it still held no longer counts, and its stream is let go. */
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.shared.done(this.own);
    this.own = 0;
    this.waiting.clear();
    this.letGo();
  }

  /** When the oldest write not parsed yet was made (`now` when none waits). */
  private oldest(now: number): number {
    for (const at of this.waiting.values()) return at;
    return now;
  }

  private caughtUp(): boolean {
    if (this.own === 0) return true;
    const now = this.now();
    return this.own <= this.low && now - this.oldest(now) <= this.holdMs / 2 && this.own * this.costPerChar() <= this.holdMs / 2;
  }

  private letGo(): void {
    const r = this.release;
    this.release = null;
    r?.();
  }
}

/**
 * Output longer than this is written to the widget in pieces of at most this
 * many characters, each counted parsed on its own: the shell hands over up to
 * 64 KiB at once. (The page's scheduler cuts them smaller where they cost
 * more: see TimeShare.)
 */
export const MAX_WRITE = 16 * 1024;

/**
 * The piece size for a page's first output. Until the engine has compiled
 * the widget's parser, it runs in the engine's interpreter, many times
 * slower: a first flood's 16 Ki pieces each held the page 50-70 ms (load 4),
 * 4 Ki pieces 12-21 ms. Once warm, smaller pieces cost throughput (each write
 * has a fixed cost in the widget: 4 Ki pieces made a flood 30-40 % slower),
 * so they are used for the page's first COLD_CHARS only.
 */
export const COLD_WRITE = 4 * 1024;
export const COLD_CHARS = 1024 * 1024;

/** Picks each write's piece size from what the page's emulators were given so far. */
export class PieceSizes {
  private written = 0;

  /** The piece size for output of `n` characters, counted as written. */
  take(n: number): number {
    const size = this.written < COLD_CHARS ? COLD_WRITE : MAX_WRITE;
    this.written += n;
    return size;
  }
}

export const pagePieces = new PieceSizes();

const isHighSurrogate = (c: number) => c >= 0xd800 && c <= 0xdbff;

/**
 * Writes `data` in pieces of at most `max` characters, none ending between
 * the two halves of a character. `written(n)` is called before each piece of
 * `n` characters is written, and answers the callback run once it is parsed.
 */
export function writeInPieces(
  term: { write(data: string, parsed: () => void): void },
  data: string,
  written: (n: number) => () => void,
  max = MAX_WRITE,
): void {
  let at = 0;
  while (at < data.length) {
    let end = Math.min(data.length, at + max);
    if (end < data.length && end - at > 1 && isHighSurrogate(data.charCodeAt(end - 1))) end--;
    const part = at === 0 && end === data.length ? data : data.slice(at, end);
    term.write(part, written(part.length));
    at = end;
  }
}

/** The widget's largest parameter value: longer numbers stop growing there. */
const MAX_PARAM = 0x7fffffff;

const gcd = (a: number, b: number): number => {
  while (b) [a, b] = [b, a % b];
  return a;
};

/**
 * The count that a REP (`CSI Ps b`, print the preceding character Ps times)
 * of `count` copies can be cut to on a screen of `cols` x `rows` with the same
 * screen and cursor afterwards.
 *
 * Each copy advances the cursor by the character's width w (1 or 2), so a
 * line holds L = floor(cols / w) copies. With autowrap on, a copy past the
 * line's end wraps to the next line, scrolling at the bottom of the scroll
 * region (or, below the region, writing the last row again). Once the copies
 * have wrapped rows + 1 times, every row the copies reach (the whole region,
 * and the rows between the cursor and it) has been filled with whole lines of
 * copies and the cursor's line was started afresh: from then on the screen
 * and the cursor depend only on the count modulo L. (rows + 2) * cols copies
 * always make those rows + 1 wraps (the first line takes at most L). With
 * autowrap off, every copy past the last column overwrites it, so any count of
 * at least cols gives the same; except that a wide character that no longer
 * fits is skipped and its marks join the cell before it: copies of a wide
 * cell with marks pile marks onto one cell, up to the widgets' bound of 32
 * (MAX_CELL_MARKS), so such copies (`stacking`) are cut to that many more. Not
 * knowing the width here, counts are kept modulo M = lcm(cols, floor(cols /
 * 2)), right for either width; `width`: the character's width when it is
 * known, and M = L.
 *
 * What differs: fewer lines of copies are pushed into the scrollback (which
 * keeps more of its older lines), so the wrapped run a later change of width
 * rejoins is shorter; what is on screen is the same. Where the widget's
 * state depends on how full the scrollback is (a saved cursor, see
 * `fastRepeats`), the widget is told the copies left out.
 */
export function repeatLimit(count: number, cols: number, rows: number, width: 0 | 1 | 2 = 0, stacking = width === 0): number {
  const wide = Math.max(1, Math.floor(cols / 2));
  const period = width === 1 ? cols : width === 2 ? wide : (cols / gcd(cols, wide)) * wide;
  const fill = fillCount(cols, rows, stacking);
  return count < fill + period ? count : fill + ((count - fill) % period);
}

/** The copies after which any more only continue the run (see `repeatLimit`). */
const fillCount = (cols: number, rows: number, stacking: boolean) => (rows + 2) * cols + (stacking ? MAX_CELL_MARKS : 0);

/**
 * The code points the widget draws with no width of their own, which it
 * joins into the cell before them: the zero-width ranges of its width table
 * (Unicode 6, the widget's only one), each written as its start's distance
 * from the previous range's end and its length less one, in hex.
 */
const ZERO_WIDTH =
  "300+6f 114+3 2+1 108+2c 2+0 2+1 2+1 2+0 39+3 d+5 36+13 12+0 66+e 3+1 2+3 22+0 2+0 1f+1a 5c+a " +
  "3b+8 10e+1 3a+0 5+7 5+0 4+3 e+1 1e+0 3b+0 5+3 9+0 15+1 1e+1 3a+0 5+1 5+1 3+2 23+1 10+1 3a+0 5+4 " +
  "2+1 5+0 15+1 1e+0 3b+0 3+0 2+2 a+0 9+0 2c+0 3e+0 d+0 71+2 6+2 2+3 8+1 66+0 3+0 7+0 6+1 15+1 5e+2 " +
  "a+0 7d+0 8+2 2+0 5b+0 3+6 d+7 63+0 3+5 2+1 c+5 4b+1 1c+0 2+0 2+0 38+d 2+4 2+1 9+7 2+23 a+0 67+3 " +
  "2+0 4+1 2+0 1f+1 107+9f 160+0 3b3+2 1e+2 1e+1 1f+1 41+1 2+6 9+0 3+a a+0 2e+2 9c+0 77+2 5+1 a+0 " +
  "7+2 dc+1 e8+3 31+0 2+4 2+0 6+0 29+8 24d+a 34+1 20c+4 1b+4 32+3 7+5 61+1f f3b+5 6a+1 776c+0 5+0 " +
  "1a+1 52f8+0 2e2+f 11+3 dc+0 fa+2 a06+2 2+1 6+3 29+2 5+0 c728+2 a+f 3+6 1f+3 95+2 c2dbd+0 1f+5f " +
  "81+ef";

let zeroWidthRanges: Uint32Array | null = null;

function isZeroWidth(cp: number): boolean {
  if (!zeroWidthRanges) {
    const parts = ZERO_WIDTH.split(" ");
    const ranges = new Uint32Array(parts.length * 2);
    let end = 0;
    parts.forEach((part, k) => {
      const [gap, length] = part.split("+").map((h) => parseInt(h, 16));
      ranges[2 * k] = end + gap;
      ranges[2 * k + 1] = end = end + gap + length;
    });
    zeroWidthRanges = ranges;
  }
  const r = zeroWidthRanges;
  let lo = 0;
  let hi = r.length / 2 - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (cp > r[2 * mid + 1]) lo = mid + 1;
    else if (cp < r[2 * mid]) hi = mid - 1;
    else return true;
  }
  return false;
}

/** The columns the widget gives code point `cp` (its width table: controls 0, marks 0, East Asian wide 2). */
export function cellWidth(cp: number): 0 | 1 | 2 {
  if (cp < 0x20) return 0;
  if (cp < 0x7f) return 1;
  if (cp < 0xa0 || isZeroWidth(cp)) return 0;
  if (cp < 0x10000) {
    const wide = (cp >= 0x1100 && cp < 0x1160) || cp === 0x2329 || cp === 0x232a || (cp >= 0x2e80 && cp < 0xa4d0 && cp !== 0x303f)
      || (cp >= 0xac00 && cp < 0xd7a4) || (cp >= 0xf900 && cp < 0xfb00) || (cp >= 0xfe10 && cp < 0xfe1a)
      || (cp >= 0xfe30 && cp < 0xfe70) || (cp >= 0xff00 && cp < 0xff61) || (cp >= 0xffe0 && cp < 0xffe7);
    return wide ? 2 : 1;
  }
  return (cp >= 0x20000 && cp <= 0x2fffd) || (cp >= 0x30000 && cp <= 0x3fffd) ? 2 : 1;
}

/** The most UTF-16 units of output followed as the text of one cell: a character and 32 marks. */
const CELL_TEXT = 66;
/** The most marks on a cell followed here: what the page's widgets keep. */
const CELL_MARKS = MAX_CELL_MARKS;

/**
 * The width of the one cell that printing `text` right after a control
 * sequence (or a REP) makes, and that a REP right after it copies: a
 * printable character of width 1 or 2 and at most CELL_MARKS code points of
 * width 0, which the widget joins into its cell (its width stays the
 * character's); 0 for anything else. `]` is left out: one of the widget's
 * character sets prints it as `|`, which the same set prints as `f` when a
 * REP copies it.
 */
function cellWidthOf(text: string): 0 | 1 | 2 {
  return (cellOf(text) & 3) as 0 | 1 | 2;
}

/** `cellWidthOf` and, from bit 2 on, the cell's marks. */
function cellOf(text: string): number {
  let width: 0 | 1 | 2 = 0;
  let marks = 0;
  let first = true;
  for (let i = 0; i < text.length; i++) {
    let cp = text.charCodeAt(i);
    if (cp >= 0xd800 && cp <= 0xdfff) {
      const low = i + 1 < text.length ? text.charCodeAt(i + 1) : 0;
      if (cp > 0xdbff || low < 0xdc00 || low > 0xdfff) return 0;
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
      i++;
    }
    const w = cellWidth(cp);
    if (first) {
      first = false;
      if (w === 0 || cp === 0x5d) return 0;
      width = w;
    } else if (w !== 0 || cp < 0xa0 || ++marks > CELL_MARKS) {
      return 0;
    }
  }
  return width | (marks << 2);
}

const GROUND = 0;
const ESCAPE = 1;
const PARAMS = 2;

/** The widget's most parameters and sub-parameters of one sequence (common/parser/Params.ts). */
const MAX_PARAMS = 32;
const MAX_SUB_PARAMS = 32;

/**
 * The parameters of a control sequence as the widget reads them: each value
 * stops growing at MAX_PARAM, a sequence keeps at most MAX_PARAMS parameters
 * and MAX_SUB_PARAMS sub-parameters, and what comes past those is refused (the
 * widget's Params, step for step). Its size is fixed whatever the sequence's
 * length, and `text` writes it back as the shortest parameter text the widget
 * reads as the same parameters, in the same state for whatever follows.
 */
class HeldParams {
  private readonly values = new Int32Array(MAX_PARAMS);
  private readonly subs = new Int32Array(MAX_SUB_PARAMS);
  /** Each parameter's sub-parameters: from `subFrom` to before `subTo` in `subs`. */
  private readonly subFrom = new Uint8Array(MAX_PARAMS);
  private readonly subTo = new Uint8Array(MAX_PARAMS);
  private length = 0;
  private subLength = 0;
  private rejectDigits = false;
  private rejectSubDigits = false;
  private digitIsSub = false;
  /** The parameter at which a sub-parameter was first refused because there were MAX_SUB_PARAMS already (-1: none). */
  private subsFullAt = -1;
  /** Whether any character of parameters came (the widget then reads a private marker as an error). */
  private seen = false;

  /** A sequence's start: one parameter of 0. */
  reset(): void {
    this.length = 0;
    this.subLength = 0;
    this.rejectDigits = false;
    this.rejectSubDigits = false;
    this.digitIsSub = false;
    this.subsFullAt = -1;
    this.seen = false;
    this.addParam(0);
  }

  /** One character of the parameters: a digit, `;` or `:`. */
  add(c: number): void {
    this.seen = true;
    if (c === 0x3b) this.addParam(0);
    else if (c === 0x3a) this.addSubParam(-1);
    else this.addDigit(c - 0x30);
  }

  private addParam(value: number): void {
    this.digitIsSub = false;
    if (this.length >= MAX_PARAMS) {
      this.rejectDigits = true;
      return;
    }
    this.subFrom[this.length] = this.subLength;
    this.subTo[this.length] = this.subLength;
    this.values[this.length++] = value;
  }

  private addSubParam(value: number): void {
    this.digitIsSub = true;
    if (!this.length) return;
    if (this.rejectDigits || this.subLength >= MAX_SUB_PARAMS) {
      if (!this.rejectDigits && this.subsFullAt < 0) this.subsFullAt = this.length - 1;
      this.rejectSubDigits = true;
      return;
    }
    this.subs[this.subLength++] = value;
    this.subTo[this.length - 1]++;
  }

  private addDigit(digit: number): void {
    const n = this.digitIsSub ? this.subLength : this.length;
    if (this.rejectDigits || !n || (this.digitIsSub && this.rejectSubDigits)) return;
    const store = this.digitIsSub ? this.subs : this.values;
    const cur = store[n - 1];
    store[n - 1] = ~cur ? Math.min(cur * 10 + digit, MAX_PARAM) : digit;
  }

  /** Parameter text the widget reads, from a sequence's start, as these parameters. */
  text(): string {
    let s = "";
    let sub = false;
    for (let p = 0; p < this.length; p++) {
      if (p) s += ";";
      if (this.values[p]) s += this.values[p];
      sub = false;
      for (let k = this.subFrom[p]; k < this.subTo[p]; k++) {
        s += this.subs[k] === -1 ? ":" : `:${this.subs[k]}`;
        sub = true;
      }
      // The sub-parameter refused there (every later one is refused too).
      if (p === this.subsFullAt) {
        s += ":";
        sub = true;
      }
    }
    // A parameter refused past the last: every digit after it is refused too.
    if (this.rejectDigits) {
      s += ";";
      sub = false;
    }
    // Where further digits go; another separator here is refused and changes nothing else.
    if (sub !== this.digitIsSub) s += this.digitIsSub ? ":" : ";";
    return s === "" && this.seen ? "0" : s;
  }
}

const ESC = 0x1b;
const CSI8 = 0x9b;

/** C0 controls the widget carries out inside an escape sequence without ending it (CAN, SUB and ESC end it), and DEL, which it skips. */
const keepsSequence = (c: number) => (c < 0x20 && c !== 0x18 && c !== 0x1a && c !== ESC) || c === 0x7f;

/**
 * The finals of the sequences (no prefix, no intermediates) whose work the
 * widget does one step at a time for their first parameter's count, and the
 * screen's size that any larger count acts as. Every other handler's work is
 * bounded by the screen whatever its numbers (ICH `@`, DCH `P`, ECH `X`, SL
 * `SP @`, SR `SP A`, DECIC `' }`, DECDC `' ~` touch at most a line's cells
 * on each line; the cursor moves clamp).
 *
 * - SU `S`, SD `T`: each step takes one line out at one end of the scroll
 *   region and adds a blank one at the other; nothing goes into the
 *   scrollback. After as many steps as the region has lines (at most the
 *   screen's rows), the region is blank lines of the one attribute, and
 *   every further step changes nothing.
 * - IL `L`, DL `M`: the same between the cursor's line and the region's
 *   bottom (nothing at all with the cursor outside the region).
 * - CHT `I`, CBT `Z`: each step moves the cursor to the next (previous) tab
 *   stop, or to the last (first) column once there is none: after at most
 *   cols steps the cursor stays where it is.
 *
 * So a count above the bound is cut to the bound, with the same screen,
 * scrollback and cursor.
 */
const stepBound = (final: number, cols: number, rows: number): number =>
  final === 0x49 || final === 0x5a ? cols : rows;
const isStepFinal = (c: number) => c === 0x53 || c === 0x54 || c === 0x4c || c === 0x4d || c === 0x49 || c === 0x5a;

/**
 * Cuts the counts of the sequences whose cost in the widget grows with a
 * count (REP, see `repeatLimit`; SU, SD, IL, DL, CHT and CBT, see
 * `stepBound`) to what the screen can show, so the widget does work bounded
 * by the screen's size per sequence whatever the count, and leaves the same
 * screen, scrollback and cursor. Every other character passes unchanged;
 * only the parameters of a control sequence that may still turn out to be
 * one of these are held, until it ends or cannot be one, and a sequence split
 * between outputs is followed across them, read as the widget reads it (C0
 * controls carried out inside it, sub-parameters, the 8-bit CSI). Held across
 * outputs, the parameters are kept as the widget reads them (`HeldParams`:
 * a bounded size, whatever comes) and the controls inside go out at once, as
 * the widget carries them out at once: a sequence that never ends costs the
 * page neither memory nor, once it ends, more than its parameters. A REP
 * right after a REP and the text of one cell (a character and its marks, as
 * the widget reads them: see `cellWidthOf`) repeats that cell, of the
 * character's width; once such a REP has filled the screen, the next one of
 * the same cell, after one more copy and nothing else, only continues the
 * run of copies and is cut to at most a line (cols) of copies. A cut REP
 * says, as its second parameter, how many copies it left out (the widget's
 * REP reads its first alone; the page's widgets read both, see
 * `fastRepeats`), and no REP reaches the widget with any other parameter
 * after its count. Counts are cut for the size `feed` is given: the
 * widget's at the time, which it parses them at unless it is resized before
 * it gets to them. One per emulator.
 */
export class CountLimiter {
  private state = GROUND;
  /**
   * The held sequence began in an earlier output: its parameters so far are
   * in `params`, and the controls inside it have gone out.
   */
  private carried = false;
  private readonly params = new HeldParams();
  /** A control (or DEL) came inside the held sequence. */
  private controlled = false;
  /** The held sequence's first parameter so far, as the widget reads it. */
  private count = 0;
  private inFirst = true;
  /**
   * The output since the last REP ended, while it is at most CELL_TEXT
   * characters and no other sequence came (null otherwise). A REP right after
   * the text of one cell (see `cellWidthOf`) repeats that cell.
   */
  private sinceRepeat: string | null = null;
  /** The cell the held sequence would repeat, when known. */
  private known = "";
  /**
   * The character whose copies fill the screen, at the size `filledSize`,
   * as the last REP left it; a REP of it right after one more copy needs at
   * most a line of copies. Any other output forgets it.
   */
  private filled = "";
  private filledSize = "";

  /**
   * The parameters held of an unfinished sequence, as the widget reads them
   * (its controls have gone out already), and nothing known of the screen any
   * more: for output that is not the continuation of the output fed so far
   * (output written again), whose own sequences end in it.
   */
  flush(): string {
    const held = this.state === PARAMS ? this.params.text() : "";
    this.state = GROUND;
    this.carried = false;
    this.sinceRepeat = null;
    this.filled = "";
    return held;
  }

  /** `data` with counts cut for a screen of `cols` x `rows`, less any sequence still unfinished at its end. */
  feed(data: string, cols: number, rows: number): string {
    if (this.state === GROUND && data.indexOf("\x1b") < 0 && data.indexOf("\x9b") < 0) {
      if (this.sinceRepeat !== null) this.sinceRepeat = this.sinceRepeat.length + data.length > CELL_TEXT ? null : this.sinceRepeat + data;
      if (this.sinceRepeat === null) this.filled = "";
      return data;
    }
    let out = "";
    // Characters from `mark` on are not in `out` yet: passed through as they
    // are in the ground and escape states, or the held sequence's characters
    // in this output (unless it was carried over from an earlier one).
    let mark = 0;
    let nextEsc = -2;
    let nextCsi8 = -2;
    const n = data.length;
    let i = 0;
    const start = () => {
      const after = this.sinceRepeat;
      this.known = after !== null && cellWidthOf(after) !== 0 ? after : "";
      this.sinceRepeat = null;
      out += data.slice(mark, i + 1);
      mark = i + 1;
      this.carried = false;
      this.controlled = false;
      this.count = 0;
      this.inFirst = true;
      this.state = PARAMS;
    };
    // What was held goes out, and the character at `i` is read afresh.
    const giveUp = () => {
      this.filled = "";
      this.sinceRepeat = null;
      if (this.carried) out += this.params.text();
      this.state = GROUND;
    };
    // The held sequence ends at `i`: with `params` (new parameters, its controls before them) or as it came.
    const finish = (params: string | null) => {
      if (params === null) {
        if (this.carried) out += this.params.text();
      } else {
        if (!this.carried) {
          for (let k = mark; k < i; k++) if (keepsSequence(data.charCodeAt(k))) out += data[k];
        }
        out += `${params}${data[i]}`;
        mark = i + 1;
      }
      this.state = GROUND;
    };
    while (i < n) {
      if (this.state === GROUND) {
        if (nextEsc !== -1 && nextEsc < i) nextEsc = data.indexOf("\x1b", i);
        if (nextCsi8 !== -1 && nextCsi8 < i) nextCsi8 = data.indexOf("\x9b", i);
        const next = nextEsc < 0 && nextCsi8 < 0 ? n : nextEsc < 0 ? nextCsi8 : nextCsi8 < 0 ? nextEsc : Math.min(nextEsc, nextCsi8);
        if (this.sinceRepeat !== null) {
          this.sinceRepeat = this.sinceRepeat.length + next - i > CELL_TEXT ? null : this.sinceRepeat + data.slice(i, next);
          if (this.sinceRepeat === null) this.filled = "";
        }
        if (next === n) break;
        i = next;
        if (i === nextEsc) this.state = ESCAPE;
        else start();
        i++;
        continue;
      }
      const c = data.charCodeAt(i);
      if (this.state === ESCAPE) {
        if (c === 0x5b || c === CSI8) {
          start();
        } else {
          this.sinceRepeat = null;
          this.filled = "";
          if (c !== ESC && !keepsSequence(c)) this.state = GROUND;
        }
        i++;
        continue;
      }
      if (c >= 0x30 && c <= 0x3b) {
        if (c <= 0x39) {
          if (this.inFirst) this.count = Math.min(this.count * 10 + c - 0x30, MAX_PARAM);
        } else {
          this.inFirst = false;
        }
        if (this.carried) {
          this.params.add(c);
          mark = i + 1;
        }
      } else if (c === 0x62) {
        const copies = Math.max(1, this.count);
        const size = `${cols}x${rows}`;
        const known = this.controlled ? "" : this.known;
        // Copies of a character that already fills the screen: only their count in a line matters.
        const steady = known !== "" && this.filled === known && this.filledSize === size;
        const cell = cellOf(known);
        const width = (cell & 3) as 0 | 1 | 2;
        // Copies that can pile marks onto one cell: of a wide cell with marks, or of one not known.
        const stacking = width !== 1 && (width === 0 || cell >> 2 > 0);
        const perLine = width === 2 ? Math.max(1, Math.floor(cols / 2)) : cols;
        const limit = steady ? ((copies - 1) % perLine) + 1 : repeatLimit(copies, cols, rows, width, stacking);
        this.filled = steady || (known && copies >= fillCount(cols, rows, stacking)) ? known : "";
        this.filledSize = size;
        // A cut REP carries the copies left out as its second parameter, which the widget's REP
        // ignores and the page's widgets read (see `fastRepeats`); any other parameter after a
        // REP's count goes, so that none but these reaches the widget.
        finish(limit < copies ? `${limit};${copies - limit}` : this.inFirst ? null : `${this.count}`);
        this.sinceRepeat = "";
      } else if (isStepFinal(c)) {
        const bound = stepBound(c, cols, rows);
        finish(this.count > bound ? `${bound}` : null);
        this.sinceRepeat = null;
        this.filled = "";
      } else if (keepsSequence(c)) {
        this.controlled = true;
        if (this.carried) {
          out += data[i];
          mark = i + 1;
        }
      } else {
        // None of those: what was held goes out, and this character is read afresh.
        giveUp();
        continue;
      }
      i++;
    }
    if (this.state === PARAMS && !this.carried) {
      // The sequence goes on in the next output: its parameters are held, its controls go out.
      this.params.reset();
      for (let k = mark; k < n; k++) {
        const c = data.charCodeAt(k);
        if (c >= 0x30 && c <= 0x3b) this.params.add(c);
        else out += data[k];
      }
      this.carried = true;
    } else if (this.state !== PARAMS) {
      out += data.slice(mark);
    }
    return out;
  }
}
