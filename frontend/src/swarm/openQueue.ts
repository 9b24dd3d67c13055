// Opens the agents' terminals into their cards one at a time. Opening a
// terminal builds its rows and has the page lay itself out again, more than
// once (the widget measures its cell, the card is measured to fit it): a
// dozen cards opened in one go held the page for seconds on a loaded machine,
// and the agents' output, with the answers to their queries, waited behind
// it. Opened a frame apart, they did not fare much better: when its frames
// are late the engine runs them before the page's other tasks, so the
// openings followed each other with no room for the output. So after each
// opening the page is left as long again to itself as the opening took (up
// to the next frame after it), and a terminal opens only once the output
// handed to the terminals so far is parsed: an agent's query is answered
// between two openings. The terminals of agents that have ended answer
// nothing, and their cards first show a still picture of their kept output
// (see outputPicture): their widgets open later, one at a time, each at a
// turn when the page is idle and no running agent's terminal waits to open,
// not while the page is held by the last opening, and only once every ended
// agent's card shows its picture, however long that takes, and the output
// handed out is parsed (up to BACKGROUND_WAIT_MS from then): an opening costs
// the page more than all the pictures, and on a loaded machine the first
// openings held back the last pictures. They do not wait for the terminal
// font while the queue is held for it. A terminal whose agent's earlier output
// is still on its way (after a reload, it may say the agent ended meanwhile)
// lets the others open first. One the user turns to (clicks, scrolls,
// focuses) opens at the next frame, before every other.
import { pageClock, type PumpClock } from "./outputPump";

/** The longest an opening waits for output to be parsed: under a flood it never all is. */
export const OPEN_WAIT_MS = 250;
/** The longest an ended agent's terminal waits for the page to be idle. */
export const IDLE_WAIT_MS = 1000;
/**
 * The longest the ended agents' terminals wait, before each opening, for the output handed out to be
 * parsed, counted from when every ended agent's card shows its picture (which they wait for however long).
 */
export const BACKGROUND_WAIT_MS = 5000;

export interface OpenClock extends Pick<PumpClock, "frame" | "now"> {
  /** Runs `cb` once the page is idle (or after a while all the same). */
  idle(cb: () => void): void;
}

export const openClock: OpenClock = {
  now: pageClock.now,
  frame: pageClock.frame,
  idle(cb) {
    const w = window as Window & { requestIdleCallback?: (cb: () => void, o?: { timeout: number }) => number };
    if (typeof w.requestIdleCallback === "function") w.requestIdleCallback(() => cb(), { timeout: IDLE_WAIT_MS });
    // Without idle callbacks: the task after the next frame, once the page has drawn.
    else pageClock.frame(() => window.setTimeout(cb, 0));
  },
};

interface Entry {
  open: () => void;
  quiet: () => boolean;
  ready: () => boolean;
  /** The user turned to the card: it opens next. */
  first: boolean;
}

export class OpenQueue {
  private waiting: Entry[] = [];
  private scheduled = false;
  private idleAsked = false;
  /** When the terminal next in line started waiting for parsed output. */
  private since: number | null = null;
  /** When the last opening started, until the frame after it. */
  private openedAt: number | null = null;
  /** No opening before this time. */
  private until = 0;
  /** No running agent's terminal opens while held. */
  private held = false;
  /** When the ended agents' terminals started waiting for the pictures and the output to be parsed. */
  private quietSince: number | null = null;

  /** `busy`: whether output waits to be parsed (the view's pump). */
  constructor(
    private readonly busy: () => boolean = () => false,
    private readonly clock: OpenClock = openClock,
  ) {}

  /**
   * Runs `open` at a coming turn, after those added before it; the returned function cancels it.
   * A `quiet` terminal's agent has ended: nothing in its output waits for an answer, and it opens at
   * an idle turn of the page once no running agent's terminal waits, and once every quiet one is
   * `ready` (its card shows its picture). A running agent's terminal opens once `ready` (what its
   * agent printed before is in). `quiet` is asked at each turn: an agent may end while its terminal waits.
   */
  add(open: () => void, quiet: boolean | (() => boolean) = false, ready: () => boolean = () => true): () => void {
    const entry: Entry = { open, quiet: typeof quiet === "function" ? quiet : () => quiet, ready, first: false };
    this.waiting.push(entry);
    this.schedule();
    return () => {
      const i = this.waiting.indexOf(entry);
      if (i >= 0) this.waiting.splice(i, 1);
    };
  }

  /** The user turned to the card of this waiting terminal (added with `open`): it opens at the next frame, before the others. */
  hurry(open: () => void): void {
    const entry = this.waiting.find((e) => e.open === open);
    if (!entry || entry.first) return;
    entry.first = true;
    this.schedule();
  }

  /** Holds the running agents' openings (the terminals' font is not in yet), or lets them go on. */
  hold(on: boolean): void {
    this.held = on;
    if (!on) this.schedule();
  }

  private schedule(): void {
    // After an opening, the frame after it is waited for to see how long the opening took.
    if (this.scheduled || (this.waiting.length === 0 && this.openedAt === null)) return;
    this.scheduled = true;
    this.clock.frame(() => this.frame());
  }

  private scheduleIdle(): void {
    if (this.idleAsked || !this.waiting.some((e) => e.quiet())) return;
    this.idleAsked = true;
    this.clock.idle(() => this.idle());
  }

  private frame(): void {
    this.scheduled = false;
    const now = this.clock.now();
    if (this.openedAt !== null) {
      this.until = now + (now - this.openedAt);
      this.openedAt = null;
    }
    if (this.waiting.length === 0) return;
    const hurried = this.waiting.find((e) => e.first);
    if (hurried) {
      this.openNow(hurried, now);
      return;
    }
    // Ended agents' terminals open at idle turns, once the running agents' have opened.
    const running = this.waiting.filter((e) => !e.quiet());
    if (running.length === 0 || this.held) {
      this.scheduleIdle();
      return;
    }
    // A terminal not ready yet (its agent's earlier output, which may say it ended, is on its way)
    // lets the others go first, and is looked at again at the next frame.
    const next = running.find((e) => e.ready());
    if (!next || now < this.until) {
      this.schedule();
      return;
    }
    this.since ??= now;
    if (this.busy() && now - this.since < OPEN_WAIT_MS) {
      this.schedule();
      return;
    }
    this.since = null;
    this.openNow(next, now);
  }

  private idle(): void {
    this.idleAsked = false;
    if (this.waiting.length === 0) return;
    // A running agent's terminal waiting to open goes first (at its frames).
    if (!this.held && this.waiting.some((e) => !e.quiet())) {
      this.schedule();
      return;
    }
    const now = this.clock.now();
    const hurried = this.waiting.find((e) => e.first);
    if (hurried) {
      this.openNow(hurried, now);
      return;
    }
    // The page is still left to itself after an opening, or a picture is still to come (however
    // long the pictures take: an opening would hold them back further), or output waits to be
    // parsed (for a while, counted from when every picture shows).
    const quiet = this.waiting.filter((e) => e.quiet());
    if (quiet.some((e) => !e.ready())) {
      this.quietSince = null;
      this.scheduleIdle();
      return;
    }
    this.quietSince ??= now;
    const waited = now - this.quietSince >= BACKGROUND_WAIT_MS;
    if (this.openedAt !== null || now < this.until || (!waited && this.busy())) {
      this.scheduleIdle();
      return;
    }
    this.openNow(quiet[0], now);
  }

  private openNow(entry: Entry, now: number): void {
    this.openedAt = now;
    this.quietSince = null;
    this.waiting.splice(this.waiting.indexOf(entry), 1);
    this.schedule();
    this.scheduleIdle();
    entry.open();
  }
}
