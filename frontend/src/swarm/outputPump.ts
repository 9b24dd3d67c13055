// Feeds the agents' terminals their output in measured portions. A dozen
// agents printing at full speed would otherwise keep the page parsing and
// redrawing every terminal on every frame, and keys typed anywhere in the
// page would wait behind that work. The pump hands output to at most a few
// terminals per frame, only to a terminal that has parsed what it got last
// time, and sizes the portion by how long the frames take: it shrinks while
// frames run late and grows again while they come on time. Output waiting in
// the pump still counts towards the page's backlog, so under a flood the
// shell holds further deliveries instead of the page's memory growing.
// A terminal's earlier output (written again when its card shows anew) is not
// rationed: it goes to the terminal at once, so that no card waits for frames
// or behind the other cards' output to show what its agent already printed.
import { EmulatorBacklog, pagePieces } from "../terminal/flowControl";

/** A terminal: `parsed`, when given, runs once it has taken `data` in; writes are parsed in order. */
export interface PumpSink {
  write(data: string, parsed: (() => void) | undefined): void;
  /** Runs each time the terminal has parsed everything it was handed and nothing more waits for it. */
  idle?(): void;
}

/** Time and frames; the page's by default, a test's own otherwise. */
export interface PumpClock {
  now(): number;
  /** Runs `cb` at the next frame, or soon when the window draws no frames (hidden). */
  frame(cb: () => void): void;
  /** True while the window is not shown: nothing is drawn, so nothing is rationed. */
  hidden(): boolean;
}

/** Characters handed out in the first frame of a flood. */
export const START_BUDGET = 64 * 1024;
export const MIN_BUDGET = 8 * 1024;
export const MAX_BUDGET = 2 * 1024 * 1024;
/** Terminals fed in one frame, besides the one the user works in. */
export const FED_PER_FRAME = 3;
/** Frames further apart than this mean the page is behind: the portion shrinks. */
export const LATE_FRAME_MS = 34;
/** Frames closer than this leave room: the portion grows. */
export const EARLY_FRAME_MS = 24;
/**
 * Output longer than this goes to the terminal in writes of at most this many characters. The
 * emulator yields to input and drawing only between writes, and the shell hands over up to 128 KiB
 * at once: parsed in one go, under load that held the page for 50-100 ms.
 */
export const MAX_WRITE = 16 * 1024;
/** When no frame comes (a hidden window), the pump goes on after this long. */
export const FRAME_FALLBACK_MS = 100;

export const pageClock: PumpClock = {
  now: () => performance.now(),
  frame(cb) {
    let done = false;
    const run = () => {
      if (done) return;
      done = true;
      window.clearTimeout(timer);
      if (raf !== 0) window.cancelAnimationFrame(raf);
      cb();
    };
    const raf = typeof window.requestAnimationFrame === "function" ? window.requestAnimationFrame(run) : 0;
    const timer = window.setTimeout(run, FRAME_FALLBACK_MS);
  },
  hidden: () => typeof document !== "undefined" && document.visibilityState === "hidden",
};

/** One terminal's place in the pump. */
export interface PumpFeed {
  /** Queues output for the terminal. Long output is written in pieces, between which the emulator may take keys. */
  push(data: string): void;
  /**
   * Writes output from before this terminal's time (the agent's earlier output, written again) at
   * once: it waits for no frame and for no other terminal, and goes before the output queued here.
   * It is written in pieces of the page's piece size (small while the engine still interprets the
   * emulator's parser), so the page parses it in short slices, taking keys and drawing between
   * them, and the emulators of several cards parse theirs in turn. `head` goes with the first piece
   * and `tail` with the last, each whole.
   */
  pushEarlier(data: string, head?: string, tail?: string): void;
  /** The user works in this terminal: it is fed every frame. */
  setPriority(on: boolean): void;
  /**
   * The agent has ended: what waits here, and whatever still comes, is written at once, in order
   * after what was handed out, as earlier output is (it waits for no frame). The card's state
   * waits until its terminal shows everything the agent printed, and a flood rationed by frames on a
   * busy machine left it behind for many seconds after the agent had ended; what is left is bounded
   * by the back-pressure, and the emulator parses it in short slices, taking turns with the others.
   */
  finish(): void;
  /** The terminal is gone: its queued output is dropped and no longer counts. */
  close(): void;
}

const isHighSurrogate = (c: number) => c >= 0xd800 && c <= 0xdbff;

/** `data` cut into pieces of at most `size` characters, none ending between the two halves of a character. */
function pieces(data: string, size: number): string[] {
  const out: string[] = [];
  let at = 0;
  while (at < data.length) {
    let end = Math.min(data.length, at + size);
    if (end < data.length && end - at > 1 && isHighSurrogate(data.charCodeAt(end - 1))) end--;
    out.push(at === 0 && end === data.length ? data : data.slice(at, end));
    at = end;
  }
  return out;
}

class Feed implements PumpFeed {
  parts: string[] = [];
  length = 0;
  busy = false;
  /** Pieces of earlier output written and not parsed yet. */
  earlier = 0;
  priority = false;
  closed = false;
  /** The agent has ended (see `finish`): nothing is rationed any more. */
  finished = false;
  private readonly done: Array<() => void> = [];

  constructor(private readonly pump: OutputPump, private readonly sink: PumpSink, private readonly backlog: EmulatorBacklog) {}

  push(data: string): void {
    if (this.closed || data === "") return;
    for (const part of pieces(data, MAX_WRITE)) {
      this.parts.push(part);
      this.length += part.length;
      this.done.push(this.backlog.written(part.length));
    }
    if (this.finished) this.writeAll();
    else this.pump.wake();
  }

  finish(): void {
    if (this.closed || this.finished) return;
    this.finished = true;
    this.writeAll();
  }

  /** Writes everything queued at once, each piece on its own; the emulator parses writes in order. */
  private writeAll(): void {
    const parts = this.parts.splice(0);
    const done = this.done.splice(0);
    this.length = 0;
    parts.forEach((part, i) => {
      let parsed = false;
      this.earlier++;
      this.sink.write(part, () => {
        if (parsed) return;
        parsed = true;
        done[i]();
        this.earlier--;
        this.settled();
      });
    });
  }

  pushEarlier(data: string, head = "", tail = ""): void {
    if (this.closed || data + head + tail === "") return;
    const list = data === "" ? [""] : pieces(data, this.pump.pieceSize(data.length));
    list[0] = head + list[0];
    list[list.length - 1] += tail;
    for (const piece of list) {
      const done = this.backlog.written(piece.length);
      let parsed = false;
      this.earlier++;
      this.sink.write(piece, () => {
        if (parsed) return;
        parsed = true;
        done();
        this.earlier--;
        this.settled();
      });
    }
  }

  /** A write was parsed: the next portion may go, or the terminal has taken everything in. */
  private settled(): void {
    if (this.closed) return;
    this.pump.wake();
    if (!this.busy && this.earlier === 0 && this.length === 0) this.sink.idle?.();
  }

  setPriority(on: boolean): void {
    this.priority = on;
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.parts = [];
    this.length = 0;
    this.backlog.close();
    this.pump.remove(this);
  }

  /**
   * Hands the terminal whole chunks up to `budget` characters (at least one chunk); returns how many.
   * Each chunk is written on its own, never joined with its neighbours: joining cost a copy of the
   * portion, and each write is counted parsed on its own (the page's scheduler parses writes in
   * pieces sized by their cost, taking keys and drawing between its tasks: see TimeShare).
   */
  feed(budget: number): number {
    let n = 0;
    let count = 0;
    while (count < this.parts.length && (count === 0 || n + this.parts[count].length <= budget)) {
      n += this.parts[count].length;
      count++;
    }
    const parts = this.parts.splice(0, count);
    const done = this.done.splice(0, count);
    this.length -= n;
    this.busy = true;
    let parsed = false;
    const last = parts.length - 1;
    for (let i = 0; i < last; i++) this.sink.write(parts[i], undefined);
    // The emulator parses its writes in order, so the last one parsed means all are.
    this.sink.write(parts[last], () => {
      if (parsed) return;
      parsed = true;
      for (const d of done) d();
      this.busy = false;
      this.settled();
    });
    return n;
  }

  /** Output waits here and the terminal has parsed what it was handed (earlier output included). */
  get ready(): boolean {
    return !this.closed && !this.busy && this.earlier === 0 && this.length > 0;
  }
}

export class OutputPump {
  private feeds: Feed[] = [];
  private next = 0;
  private scheduled = false;
  private lastFrame: number | null = null;
  /** Characters handed out per frame; adapts to how long frames take. */
  budget = START_BUDGET;

  /**
   * `pieceSize(n)`: the piece size for earlier output of `n` characters, by default the page's own
   * (`pagePieces`, which counts it as written).
   */
  constructor(
    private readonly clock: PumpClock = pageClock,
    readonly pieceSize: (n: number) => number = (n) => pagePieces.take(n),
  ) {}

  /** Adds a terminal; its queued output counts towards `backlog` until parsed. */
  add(sink: PumpSink, backlog = new EmulatorBacklog()): PumpFeed {
    const feed = new Feed(this, sink, backlog);
    this.feeds.push(feed);
    return feed;
  }

  /** Whether output waits for a terminal: to be handed to it, or to be parsed by it. */
  get busy(): boolean {
    return this.feeds.some((f) => f.busy || f.length > 0);
  }

  /** @internal */
  remove(feed: Feed): void {
    const i = this.feeds.indexOf(feed);
    if (i < 0) return;
    this.feeds.splice(i, 1);
    if (this.next > i) this.next--;
  }

  /** @internal Something is waiting: a frame is asked for. */
  wake(): void {
    if (this.scheduled || !this.feeds.some((f) => f.ready)) return;
    this.scheduled = true;
    this.clock.frame(() => this.frame());
  }

  private frame(): void {
    this.scheduled = false;
    const now = this.clock.now();
    // Only back-to-back frames of one flood say how long a frame takes.
    if (this.lastFrame !== null) {
      const took = now - this.lastFrame;
      if (took > LATE_FRAME_MS) this.budget = Math.max(MIN_BUDGET, Math.floor(this.budget * 0.7));
      else if (took < EARLY_FRAME_MS) this.budget = Math.min(MAX_BUDGET, Math.ceil(this.budget * 1.25));
    }
    const hidden = this.clock.hidden();
    let left = hidden ? Infinity : this.budget;
    let fedAny = false;
    for (const f of this.feeds) {
      if (f.priority && f.ready && left > 0) {
        left -= f.feed(left);
        fedAny = true;
      }
    }
    const count = this.feeds.length;
    let fed = 0;
    let i = 0;
    for (; i < count && left > 0 && (hidden || fed < FED_PER_FRAME); i++) {
      const f = this.feeds[(this.next + i) % count];
      if (f.priority || !f.ready) continue;
      left -= f.feed(left);
      fed++;
      fedAny = true;
    }
    if (count > 0) this.next = (this.next + i) % count;
    if (fedAny && !hidden) this.lastFrame = now;
    else if (hidden || !this.feeds.some((f) => f.busy || f.length > 0)) this.lastFrame = null;
    this.wake();
  }
}
