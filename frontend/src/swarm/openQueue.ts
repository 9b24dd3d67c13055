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
// nothing: they open together, before the others, without waiting for the
// page after the last opening or for the output handed out to be parsed, so that after a reload each ended agent's
// card shows its kept output at once instead of a dozen openings later. Nor do
// they wait for the terminal font while the queue is held for it: on a loaded
// machine the font took over a second to come after a reload, and an ended
// agent's terminal opened with the fallback font measures its cell again
// once the font is in (one terminal at a time, as the font comes).
import { pageClock, type PumpClock } from "./outputPump";

/** The longest an opening waits for output to be parsed: under a flood it never all is. */
export const OPEN_WAIT_MS = 250;

export class OpenQueue {
  private waiting: Array<{ open: () => void; quiet: () => boolean }> = [];
  private scheduled = false;
  /** When the terminal next in line started waiting for parsed output. */
  private since: number | null = null;
  /** When the last opening started, until the frame after it. */
  private openedAt: number | null = null;
  /** No opening before this time. */
  private until = 0;
  /** No opening at all while held. */
  private held = false;

  /** `busy`: whether output waits to be parsed (the view's pump). */
  constructor(
    private readonly busy: () => boolean = () => false,
    private readonly clock: Pick<PumpClock, "frame" | "now"> = pageClock,
  ) {}

  /**
   * Runs `open` at a coming frame, after those added before it; the returned function cancels it.
   * A `quiet` terminal's agent has ended: nothing in its output waits for an answer, and the quiet
   * terminals waiting open together at the next opening, before the others, so that none waits for
   * the page to draw another (after a reload every ended agent's card shows its kept output, none
   * behind a dozen others). `quiet` is asked at each opening: an agent may end while its terminal waits.
   */
  add(open: () => void, quiet: boolean | (() => boolean) = false): () => void {
    const entry = { open, quiet: typeof quiet === "function" ? quiet : () => quiet };
    this.waiting.push(entry);
    this.schedule();
    return () => {
      const i = this.waiting.indexOf(entry);
      if (i >= 0) this.waiting.splice(i, 1);
    };
  }

  /**
   * Holds the openings (the terminals' font is not in yet), or lets them go on. Quiet terminals
   * (ended agents') are not held: they open at the next frame all the same.
   */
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

  private frame(): void {
    this.scheduled = false;
    const now = this.clock.now();
    if (this.openedAt !== null) {
      this.until = now + (now - this.openedAt);
      this.openedAt = null;
    }
    if (this.waiting.length === 0) return;
    // Ended agents' terminals wait neither for the font, nor for the page after the last opening, nor
    // for the output handed out to be parsed: none of their output waits for an answer.
    const quiet = this.waiting.filter((e) => e.quiet());
    if (this.held && quiet.length === 0) return;
    if (quiet.length === 0 && now < this.until) {
      this.schedule();
      return;
    }
    this.since ??= now;
    if (quiet.length === 0 && this.busy() && now - this.since < OPEN_WAIT_MS) {
      this.schedule();
      return;
    }
    this.since = null;
    this.openedAt = now;
    // The ended agents' terminals go first: their agents wait for nothing from the terminals before them.
    const [next, ...together] = quiet.length > 0 ? quiet : [this.waiting[0]];
    this.waiting = quiet.length > 0 ? this.waiting.filter((e) => !quiet.includes(e)) : this.waiting.slice(1);
    // One that fails holds up no other: the first failure is thrown once all have opened.
    const failures: unknown[] = [];
    for (const e of [next, ...together]) {
      try {
        e.open();
      } catch (err) {
        failures.push(err);
      }
    }
    this.schedule();
    if (failures.length > 0) throw failures[0];
  }
}
