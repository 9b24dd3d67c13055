// Back-pressure from the terminal emulators to the window shell. Output the
// page has received but an emulator has not parsed yet is counted per
// emulator: once one emulator is behind (too much of its output waits, or
// some of it has waited too long), the page asks the shell to hold that
// emulator's stream, and the back end stops reading that terminal, so a flood
// waits in its own pseudo-terminal while every other terminal's output, the
// agents' ends and every other event keep coming. The page's count over all
// emulators holds every delivery only far above that, as a bound on the
// page's memory with many streams behind at once.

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
 * held to bound the page's memory and how far the terminal's picture lags its program. At 256 KiB
 * and 150 ms a lone `cat` flood waited for its stream to flow again, and ran at about half the
 * rate it had before streams were held one by one.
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
    if (this.stream && !this.release && (this.own > this.high || at - this.oldest(at) > this.holdMs))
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
    return this.own <= this.low && now - this.oldest(now) <= this.holdMs / 2;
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
 * at least cols gives the same. Not knowing the width here, counts are kept
 * modulo M = lcm(cols, floor(cols / 2)), right for either width; `width`:
 * the character's width when it is known, and M = L.
 *
 * What differs: fewer lines of copies are pushed into the scrollback (which
 * keeps more of its older lines), so the wrapped run a later change of width
 * rejoins is shorter; what is on screen is the same.
 */
export function repeatLimit(count: number, cols: number, rows: number, width: 0 | 1 | 2 = 0): number {
  const wide = Math.max(1, Math.floor(cols / 2));
  const period = width === 1 ? cols : width === 2 ? wide : (cols / gcd(cols, wide)) * wide;
  const fill = (rows + 2) * cols;
  return count < fill + period ? count : fill + ((count - fill) % period);
}

/**
 * The width of `ch` when it is one character whose width every version of
 * the widget's tables agrees on: printable ASCII (1); CJK ideographs, kana
 * and hangul syllables (2). 0 otherwise.
 */
function knownWidth(ch: string): 0 | 1 | 2 {
  if (ch.length !== 1) return 0;
  const c = ch.charCodeAt(0);
  if (c >= 0x20 && c <= 0x7e) return 1;
  if ((c >= 0x3041 && c <= 0x3096) || (c >= 0x30a1 && c <= 0x30fa) || (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xac00 && c <= 0xd7a3)) return 2;
  return 0;
}

const GROUND = 0;
const ESCAPE = 1;
const PARAMS = 2;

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
 * only the bytes of a control sequence that may still turn out to be one of
 * these are held, until it ends or cannot be one, and a sequence split
 * between outputs is followed across them, read as the widget reads it (C0
 * controls carried out inside it, sub-parameters, the 8-bit CSI). A REP
 * right after a REP and one printable ASCII character repeats that character
 * (one column wide); once such a REP has filled the screen, the next one of
 * the same character, after one more copy and nothing else, only continues
 * the run of copies and is cut to at most a line (cols) of copies. Counts
 * are cut for the size `feed` is given: the widget's at the time, which it
 * parses them at unless it is resized before it gets to them. One per
 * emulator.
 */
export class CountLimiter {
  private state = GROUND;
  /** The held sequence's characters after its introducer, from earlier outputs. */
  private held = "";
  /** The held sequence's first parameter so far, as the widget reads it. */
  private count = 0;
  private inFirst = true;
  /**
   * The output since the last REP ended, while it is at most one character
   * and no other sequence came (null otherwise). A REP right after one
   * printable ASCII character repeats that character, one column wide; after
   * one ideograph, kana or hangul syllable, that character, two columns wide.
   */
  private sinceRepeat: string | null = null;
  /** The character the held sequence would repeat, when known. */
  private known = "";
  /**
   * The character whose copies fill the screen, at the size `filledSize`,
   * as the last REP left it; a REP of it right after one more copy needs at
   * most a line of copies. Any other output forgets it.
   */
  private filled = "";
  private filledSize = "";

  /**
   * The characters held of an unfinished sequence, as they came, and nothing
   * known of the screen any more: for output that is not the continuation of
   * the output fed so far (output written again), whose own sequences end in it.
   */
  flush(): string {
    const held = this.state === PARAMS ? this.held : "";
    this.state = GROUND;
    this.held = "";
    this.sinceRepeat = null;
    this.filled = "";
    return held;
  }

  /** The controls carried out inside the held sequence, whose rest is `tail`: all of it a cut sequence keeps before its new count. */
  private controls(tail: string): string {
    let kept = "";
    const text = this.held + tail;
    for (let k = 0; k < text.length; k++) if (keepsSequence(text.charCodeAt(k))) kept += text[k];
    return kept;
  }

  /** `data` with counts cut for a screen of `cols` x `rows`, less any sequence still unfinished at its end. */
  feed(data: string, cols: number, rows: number): string {
    if (this.state === GROUND && data.indexOf("\x1b") < 0 && data.indexOf("\x9b") < 0) {
      if (this.sinceRepeat !== null) this.sinceRepeat = this.sinceRepeat.length + data.length > 1 ? null : this.sinceRepeat + data;
      if (this.sinceRepeat === null) this.filled = "";
      return data;
    }
    let out = "";
    // Characters from `mark` on are not in `out` yet: passed through as they
    // are in the ground and escape states, or the held sequence's tail.
    let mark = 0;
    let nextEsc = -2;
    let nextCsi8 = -2;
    const n = data.length;
    let i = 0;
    const start = () => {
      const after = this.sinceRepeat;
      this.known = after !== null && knownWidth(after) !== 0 ? after : "";
      this.sinceRepeat = null;
      out += data.slice(mark, i + 1);
      mark = i + 1;
      this.held = "";
      this.count = 0;
      this.inFirst = true;
      this.state = PARAMS;
    };
    const giveUp = () => {
      this.filled = "";
      this.sinceRepeat = null;
      out += this.held;
      this.held = "";
      this.state = GROUND;
    };
    // The held sequence ends at `i`: as `cut` (its controls, a new count and the final) or as it came.
    const finish = (cut: string | null) => {
      if (cut === null) {
        out += this.held;
      } else {
        out += cut;
        mark = i + 1;
      }
      this.held = "";
      this.state = GROUND;
    };
    while (i < n) {
      if (this.state === GROUND) {
        if (nextEsc !== -1 && nextEsc < i) nextEsc = data.indexOf("\x1b", i);
        if (nextCsi8 !== -1 && nextCsi8 < i) nextCsi8 = data.indexOf("\x9b", i);
        const next = nextEsc < 0 && nextCsi8 < 0 ? n : nextEsc < 0 ? nextCsi8 : nextCsi8 < 0 ? nextEsc : Math.min(nextEsc, nextCsi8);
        if (this.sinceRepeat !== null) {
          this.sinceRepeat = this.sinceRepeat.length + next - i > 1 ? null : this.sinceRepeat + data.slice(i, next);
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
      if (c >= 0x30 && c <= 0x39) {
        if (this.inFirst) this.count = Math.min(this.count * 10 + c - 0x30, MAX_PARAM);
      } else if (c === 0x3b || c === 0x3a) {
        this.inFirst = false;
      } else if (c === 0x62) {
        const controls = this.controls(data.slice(mark, i));
        const copies = Math.max(1, this.count);
        const size = `${cols}x${rows}`;
        const known = controls ? "" : this.known;
        // Copies of a character that already fills the screen: only their count in a line matters.
        const steady = known !== "" && this.filled === known && this.filledSize === size;
        const width = knownWidth(known);
        const perLine = width === 2 ? Math.max(1, Math.floor(cols / 2)) : cols;
        const limit = steady ? ((copies - 1) % perLine) + 1 : repeatLimit(copies, cols, rows, width);
        this.filled = steady || (known && copies >= (rows + 2) * cols) ? known : "";
        this.filledSize = size;
        finish(limit < copies ? `${controls}${limit}b` : null);
        this.sinceRepeat = "";
      } else if (isStepFinal(c)) {
        const bound = stepBound(c, cols, rows);
        finish(this.count > bound ? `${this.controls(data.slice(mark, i))}${bound}${data[i]}` : null);
        this.sinceRepeat = null;
        this.filled = "";
      } else if (!keepsSequence(c)) {
        // None of those: what was held goes out as it came, and this character is read afresh.
        giveUp();
        continue;
      }
      i++;
    }
    if (this.state === PARAMS) this.held += data.slice(mark);
    else out += data.slice(mark);
    return out;
  }
}
