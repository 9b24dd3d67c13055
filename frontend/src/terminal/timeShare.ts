// The page's time, shared among its terminals by what their output costs.
//
// The page has one thread for every terminal's emulator, the workspace panes'
// and the agent cards' alike, and keys, drawing and the shell's deliveries
// wait while it parses. What a character costs the emulator varies by
// thousands of times (a line of text against a scroll of the whole screen a
// few characters long), so a share counted in characters let one terminal's
// costly output hold every other terminal for seconds. Here every emulator's
// output waits in one scheduler and is parsed in tasks of its own, each a few
// milliseconds at most, between which the page takes keys, draws and takes
// deliveries. Within a task the terminal charged the least time goes next
// (a fair queue by time: each terminal's charge grows by the time its output
// took to parse and to draw), a piece of its output sized so that it takes
// about PIECE_MS, whatever its characters cost, as the terminal's last pieces
// measured them. A terminal that was idle starts level with the busy ones
// (its charge is never below theirs, so it brings no credit, and what it was
// charged beyond them wears off while it is idle), and small output of an
// idle terminal (an echo) is parsed first in the next task, never inside the
// write (a writer's callback never runs before its write returned): that
// write alone, and no longer than a task's time; what the terminal wrote
// behind it, and the rest of a write that took longer, wait their turn with
// the others. Output waits here in the order written; each write's `parsed`
// runs once its last character is parsed.

/** The page's time and tasks; a test's own otherwise. */
export interface ShareClock {
  now(): number;
  /** Runs `run` from a task of its own, after what the page already has to do (keys, drawing, deliveries). */
  task(run: () => void): void;
}

/** A terminal's emulator: parses `data` before it returns, and runs `parsed` once it has, in the order written. */
export interface ShareSink {
  parse(data: string | Uint8Array, parsed?: () => void): void;
}

/** One terminal's place in the page's time. */
export interface Share {
  /**
   * Queues output; `parsed` runs once it is parsed. A small write of an idle terminal is parsed
   * first in the next task (see `AT_ONCE_CHARS`). `filter`, when given, is applied to each piece of `data` in the terminal's turn, right
   * before the piece is parsed (its work is charged with the parsing): it answers what to parse.
   */
  write(data: string | Uint8Array, parsed?: () => void, filter?: (piece: string) => string): void;
  /** Charges time spent on this terminal outside its parsing (drawing its rows). */
  charge(ms: number): void;
  /** Characters written and not parsed yet. */
  readonly pending: number;
  /** What a character of this terminal's output cost to parse lately, in ms (0 until known). */
  readonly costPerChar: number;
  /** The terminal is gone: what waits is dropped, its callbacks never run. */
  close(): void;
}

/** The longest a task parses before the page has its turn again (the last piece may run past it). */
export const TASK_MS = 4;
/** The time each piece of a terminal's output is sized to take. */
export const PIECE_MS = 1;
/**
 * A terminal's first piece, before its output's cost is known, and its first after it was idle for
 * RESTART_MS (what it prints next may cost another thing); pieces at most double from one to the next.
 */
export const FIRST_PIECE = 1024;
export const RESTART_MS = 100;
export const MIN_PIECE = 8;
export const MAX_PIECE = 64 * 1024;
/**
 * Output of an idle terminal up to this size is parsed first in the next task, before the busy terminals' pieces: that
 * write alone, for up to TASK_MS (a piece at least).
 */
export const AT_ONCE_CHARS = 4096;
/** ...provided the terminal is charged at most this much beyond the busy ones. */
export const AT_ONCE_LEAD_MS = TASK_MS;
/** A piece that took this many times what the terminal's last pieces predicted resets what is known of its cost. */
const SURPRISE = 4;

interface Entry {
  data: string | Uint8Array;
  /** Characters of `data` already parsed. */
  at: number;
  parsed?: () => void;
  filter?: (piece: string) => string;
}

const isHighSurrogate = (c: number) => c >= 0xd800 && c <= 0xdbff;

class Place implements Share {
  queue: Entry[] = [];
  head = 0;
  pending = 0;
  /** Time charged: parsing and drawing, in ms. */
  charged = 0;
  /** When the queue last ran empty. */
  idleSince: number;
  /** Recent pieces' time and characters, each halved at every piece: their ratio is the cost per character. */
  spent = 0;
  chars = 0;
  /** The size of the next full piece. */
  size = FIRST_PIECE;
  /** Order of becoming busy: of two terminals charged alike, the one waiting longer goes first. */
  since = 0;
  closed = false;

  constructor(private readonly owner: TimeShare, readonly sink: ShareSink) {
    this.idleSince = owner.now();
  }

  get busy(): boolean {
    return this.head < this.queue.length;
  }

  get costPerChar(): number {
    return this.chars > 0 ? this.spent / this.chars : 0;
  }

  write(data: string | Uint8Array, parsed?: () => void, filter?: (piece: string) => string): void {
    if (this.closed) return;
    this.owner.written(this, { data, at: 0, parsed, filter });
  }

  charge(ms: number): void {
    if (!this.closed && ms > 0) this.charged += ms;
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.queue = [];
    this.head = 0;
    this.pending = 0;
    this.owner.remove(this);
  }

  /** The next piece's size from the cost of the recent ones. */
  pieceSize(): number {
    if (this.chars <= 0) return this.size;
    const perChar = this.spent / this.chars;
    const want = perChar > 0 ? Math.floor(PIECE_MS / perChar) : MAX_PIECE;
    return Math.max(MIN_PIECE, Math.min(want, this.size, MAX_PIECE));
  }

  /** A piece of `n` characters, sized `asked`, took `took` ms. */
  learn(n: number, asked: number, took: number): void {
    const predicted = this.chars > 0 ? (n * this.spent) / this.chars : null;
    if (predicted !== null && took > SURPRISE * predicted + PIECE_MS) {
      // The output got costlier all at once (text, then scrolls of the whole screen): start from this piece.
      this.spent = took;
      this.chars = n;
    } else {
      this.spent = this.spent / 2 + took;
      this.chars = this.chars / 2 + n;
    }
    // A full piece may grow the next one (to twice its size at most); a short one (the end of a write) says less.
    if (n >= asked) this.size = Math.min(MAX_PIECE, asked * 2);
  }

  /** Takes the next piece: its data, and the callback to run once it is parsed. */
  take(): { data: string | Uint8Array; parsed?: () => void; filter?: (piece: string) => string; asked: number } {
    const entry = this.queue[this.head];
    const asked = this.pieceSize();
    let data: string | Uint8Array;
    let last = true;
    if (typeof entry.data !== "string") {
      data = entry.data;
    } else {
      const rest = entry.data.length - entry.at;
      if (rest <= asked) {
        data = entry.at === 0 ? entry.data : entry.data.slice(entry.at);
      } else {
        let end = entry.at + asked;
        if (end - entry.at > 1 && isHighSurrogate(entry.data.charCodeAt(end - 1))) end--;
        data = entry.data.slice(entry.at, end);
        entry.at = end;
        last = false;
      }
    }
    this.pending -= data.length;
    if (last) {
      this.queue[this.head] = undefined as unknown as Entry;
      this.head++;
      if (this.head === this.queue.length) {
        this.queue = [];
        this.head = 0;
      } else if (this.head > 64 && this.head * 2 > this.queue.length) {
        this.queue = this.queue.slice(this.head);
        this.head = 0;
      }
    }
    return { data, parsed: last ? entry.parsed : undefined, filter: entry.filter, asked };
  }
}

export class TimeShare {
  private places: Place[] = [];
  /** The least charge of the busy terminals, kept while none is busy. */
  private floor = 0;
  private scheduled = false;
  /** Idle terminals' small writes, each parsed first in the next task. */
  private readonly urgent: Array<{ place: Place; entry: Entry }> = [];
  /** A piece is being parsed: output written meanwhile waits for a task. */
  private parsing = false;
  private order = 0;
  private spent = 0;

  constructor(private readonly clock: ShareClock) {}

  /** Time spent so far in the scheduler's tasks, in ms. */
  get spentMs(): number {
    return this.spent;
  }

  /** Adds a terminal's emulator. */
  add(sink: ShareSink): Share {
    const place = new Place(this, sink);
    this.places.push(place);
    return place;
  }

  /** Characters waiting, over every terminal. */
  get pending(): number {
    return this.places.reduce((n, p) => n + p.pending, 0);
  }

  /** @internal */
  now(): number {
    return this.clock.now();
  }

  /** @internal The least charge among the busy terminals other than `but` (the floor when none is). */
  level(but?: Place): number {
    let least = Infinity;
    for (const p of this.places) if (p !== but && p.busy && p.charged < least) least = p.charged;
    if (least !== Infinity && least > this.floor) this.floor = least;
    return least === Infinity ? this.floor : least;
  }

  /** @internal */
  remove(place: Place): void {
    const i = this.places.indexOf(place);
    if (i >= 0) this.places.splice(i, 1);
  }

  /** @internal */
  written(place: Place, entry: Entry): void {
    const idle = !place.busy;
    if (idle) {
      // No credit for the time it was idle, and what it was charged beyond the others wears off meanwhile.
      const level = this.level(place);
      const rested = this.clock.now() - place.idleSince;
      place.charged = level + Math.max(0, place.charged - level - rested);
      place.since = this.order++;
      if (rested >= RESTART_MS) place.size = Math.min(place.size, FIRST_PIECE);
    }
    place.queue.push(entry);
    place.pending += entry.data.length;
    if (idle && !this.parsing && entry.data.length <= AT_ONCE_CHARS && place.charged <= this.level(place) + AT_ONCE_LEAD_MS) {
      // An echo, a prompt: parsed in a task of its own right away, not behind the busy terminals' pieces.
      // Never inside the write itself: a writer's callback may not run before its write has returned.
      // Only this write: a burst delivered in small writes queues the rest behind it before that task.
      this.urgent.push({ place, entry });
    }
    this.schedule();
  }

  private schedule(): void {
    if (this.scheduled || !this.places.some((p) => p.busy)) return;
    this.scheduled = true;
    this.clock.task(this.run);
  }

  private readonly run = (): void => {
    this.scheduled = false;
    const start = this.clock.now();
    // Idle terminals' small writes first (see `written`), each for up to TASK_MS: a write that costs more goes on in turn.
    for (const { place, entry } of this.urgent.splice(0)) {
      const from = this.clock.now();
      while (!place.closed && place.busy && place.queue[place.head] === entry) {
        this.serve(place);
        if (this.clock.now() - from >= TASK_MS) break;
      }
    }
    for (;;) {
      const next = this.pick();
      if (!next) break;
      this.serve(next);
      if (this.clock.now() - start >= TASK_MS) break;
    }
    this.spent += Math.max(0, this.clock.now() - start);
    this.schedule();
  };

  /** The busy terminal charged the least; of equals, the one busy longest. */
  private pick(): Place | null {
    let best: Place | null = null;
    for (const p of this.places) {
      if (!p.busy) continue;
      if (!best || p.charged < best.charged || (p.charged === best.charged && p.since < best.since)) best = p;
    }
    return best;
  }

  /** Parses one piece of `place`'s output and charges the time it took. */
  private serve(place: Place): void {
    const { data, parsed, filter, asked } = place.take();
    const start = this.clock.now();
    this.parsing = true;
    try {
      place.sink.parse(filter && typeof data === "string" ? filter(data) : data, parsed);
    } catch (err) {
      console.error(err);
    } finally {
      this.parsing = false;
    }
    const took = Math.max(0, this.clock.now() - start);
    if (place.closed) return;
    place.charged += took;
    place.learn(data.length, asked, took);
    if (!place.busy) place.idleSince = this.clock.now();
  }
}

/** The data of the page's own messages that start a task. */
const TASK_MESSAGE = "quorvelle:emulator-slice";
const waitingTasks: Array<() => void> = [];
let taskListener = false;

/**
 * Runs `run` from a task of its own, as soon as the page is free: one message
 * to the page itself per call, handled in the order posted. (A message
 * channel's port would do the same, but this engine passes each of its
 * messages through another process: about 0.7 ms per message against 0.03 ms;
 * a zero-delay timer set from another is held 4 ms once nested five deep.)
 */
export function runInOwnTask(run: () => void): void {
  if (!taskListener) {
    taskListener = true;
    window.addEventListener("message", (event) => {
      if (event.data !== TASK_MESSAGE) return;
      waitingTasks.shift()?.();
    });
  }
  waitingTasks.push(run);
  window.postMessage(TASK_MESSAGE, "*");
}

/** The page's scheduler, which every terminal's emulator shares. */
export const pageTimeShare = new TimeShare({ now: () => performance.now(), task: runInOwnTask });

/** Frames of the page, and its time; a test's own otherwise. */
export interface RefitClock {
  now(): number;
  /** Runs `cb` at the next frame, or soon when the window draws none (hidden). */
  frame(cb: () => void): void;
}

/** After a refit that took T ms, the next waits at least this many times T: refits take at most a fifth of the page. */
export const REFIT_SHARE = 4;
/** When no frame comes (a hidden window), refits go on after this long. */
const REFIT_FALLBACK_MS = 100;

/**
 * Paces the refits of the agents' cards to their boxes' sizes. Refitting a
 * terminal (its grid fitted to its box, the widget resized: its rows built
 * again, the page laid out and painted again) costs the page in one go, and
 * a window that changes its size refits every card at once: while the window
 * changed its size every 300 ms, six cards' refits in one frame held another
 * card's echo for 0.9-2.3 s (median), with no card printing. Here each card
 * asks for its refit, and the refits run one at a time, at most one a frame,
 * each after the page was left to itself REFIT_SHARE times as long as the
 * last one took; a card that asks again before its turn keeps its place and
 * runs once, at its latest size. A refit's time is charged to its terminal's
 * share of the page (see TimeShare). (The workspace's panes refit at once, as
 * before: two panes paced so left the other pane's echo slower beside a
 * flood and the resizes, 450-470 against 110-150 ms median, not faster.)
 */
export class RefitPacer {
  private readonly waiting = new Map<object, { run: () => void; share?: Share | null }>();
  private scheduled = false;
  /** No refit before this time. */
  private until = 0;

  constructor(private readonly clock: RefitClock) {}

  /** Runs `run` at `key`'s turn (once, however often asked before it); its time is charged to `share`. */
  request(key: object, run: () => void, share?: Share | null): void {
    this.waiting.set(key, { run, share });
    this.schedule();
  }

  /** `key`'s refit waiting, if any, does not run. */
  cancel(key: object): void {
    this.waiting.delete(key);
  }

  private schedule(): void {
    if (this.scheduled || this.waiting.size === 0) return;
    this.scheduled = true;
    this.clock.frame(() => this.turn());
  }

  private turn(): void {
    this.scheduled = false;
    const now = this.clock.now();
    const next = this.waiting.entries().next();
    if (now >= this.until && !next.done) {
      const [key, { run, share }] = next.value;
      this.waiting.delete(key);
      try {
        run();
      } catch (err) {
        console.error(err);
      }
      const took = Math.max(0, this.clock.now() - now);
      share?.charge(took);
      this.until = this.clock.now() + REFIT_SHARE * took;
    }
    this.schedule();
  }
}

/** The page's card refits. */
export const pageRefits = new RefitPacer({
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
    const timer = window.setTimeout(run, REFIT_FALLBACK_MS);
  },
});
