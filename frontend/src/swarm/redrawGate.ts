// Draws the agents' terminals one at a time. Each terminal redraws its rows
// at the frame after its output was parsed; with a dozen agents printing,
// several terminals all over the grid rebuilt their rows in one frame, and
// that frame's drawing, layout and painting ran as one task of the page while
// keys waited. The gate lets one terminal draw per frame, in the order of the
// cards, and the one the user works in at every frame. A terminal that shows
// none of its output yet (a card just opened, as after a reload) draws at the
// next frame too: it does so once, and no card stays blank while the others
// take their turns. Rows changed while a
// terminal waits for its turn are drawn together at that turn; nothing is
// dropped, and a terminal drawing alone draws at the same frame as before.
import type { Terminal } from "@xterm/xterm";
import { FRAME_FALLBACK_MS, type PumpClock } from "./outputPump";

type GateClock = Pick<PumpClock, "frame" | "hidden">;

const isHidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";

/**
 * The page's frames. Unlike the pump's clock, a late frame is waited for: a drawing run from a
 * timer between two frames would be painted together with the next frame's, as two terminals.
 * A hidden window draws no frames; its terminals draw after a short wait.
 */
export const gateClock: GateClock = {
  frame(cb) {
    if (isHidden() || typeof window.requestAnimationFrame !== "function") window.setTimeout(cb, FRAME_FALLBACK_MS);
    else window.requestAnimationFrame(() => cb());
  },
  hidden: isHidden,
};

/** Terminals drawn in one frame, besides the one the user works in. */
export const DRAWN_PER_FRAME = 1;

/** One terminal's place in the gate. */
export interface RedrawTurn {
  /** The terminal has rows to draw: its draw runs at a coming frame, once however often asked. */
  request(): void;
  /** The user works in this terminal: it draws at every frame it asks for. */
  setPriority(on: boolean): void;
  /**
   * The terminal shows none of the output it has: it draws at the next frame it asks for, besides
   * the others' turns, so that no card stays blank while a dozen others take their turns.
   */
  setBlank(on: boolean): void;
  /** The terminal is gone: a draw it waits for never runs. */
  close(): void;
}

class Turn implements RedrawTurn {
  waiting = false;
  priority = false;
  blank = false;
  closed = false;

  constructor(private readonly gate: RedrawGate, readonly draw: () => void) {}

  request(): void {
    if (this.closed || this.waiting) return;
    this.waiting = true;
    this.gate.wake();
  }

  setPriority(on: boolean): void {
    this.priority = on;
  }

  setBlank(on: boolean): void {
    this.blank = on;
  }

  /** Draws at the next frame, whoever's turn it is. */
  get now(): boolean {
    return this.priority || this.blank;
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.waiting = false;
    this.gate.remove(this);
  }
}

export class RedrawGate {
  private turns: Turn[] = [];
  private next = 0;
  private scheduled = false;

  constructor(private readonly clock: GateClock = gateClock, private readonly perFrame = DRAWN_PER_FRAME) {}

  /** Adds a terminal after the others; `draw` draws its changed rows. */
  add(draw: () => void): RedrawTurn {
    const turn = new Turn(this, draw);
    this.turns.push(turn);
    return turn;
  }

  /** @internal */
  remove(turn: Turn): void {
    const i = this.turns.indexOf(turn);
    if (i < 0) return;
    this.turns.splice(i, 1);
    if (this.next > i) this.next--;
    if (this.next >= this.turns.length) this.next = 0;
  }

  /** @internal A terminal waits: a frame is asked for. */
  wake(): void {
    if (this.scheduled || !this.turns.some((t) => t.waiting)) return;
    this.scheduled = true;
    this.clock.frame(() => this.frame());
  }

  private frame(): void {
    this.scheduled = false;
    // A hidden window paints nothing: every waiting terminal draws.
    const hidden = this.clock.hidden();
    const drawn = this.turns.filter((t) => t.waiting && t.now);
    const count = this.turns.length;
    let i = 0;
    for (let others = 0; i < count && (hidden || others < this.perFrame); i++) {
      const t = this.turns[(this.next + i) % count];
      if (!t.waiting || t.now) continue;
      drawn.push(t);
      others++;
    }
    if (count > 0) this.next = (this.next + i) % count;
    for (const t of drawn) t.waiting = false;
    try {
      for (const t of drawn) {
        // A draw that throws takes no other terminal's turn.
        try {
          if (!t.closed) t.draw();
        } catch (err) {
          console.error(err);
        }
      }
    } finally {
      this.wake();
    }
  }
}

interface RenderDebouncerInternals {
  _animationFrame?: number;
  refresh?: (...args: unknown[]) => void;
  _innerRefresh?: () => void;
}

/** Marks the widget's frame as asked for while the gate holds its turn: the widget asks for none of its own. */
const GATED = -1;

/**
 * Makes the widget draw its changed rows when the gate gives it a turn instead
 * of at a frame of its own. Rows it changes while it waits join that drawing.
 * Close the turn before disposing the widget. Without the widget's internals
 * (another version) nothing is changed and null is returned.
 */
export function gateRedraws(term: Terminal, gate: RedrawGate): RedrawTurn | null {
  const core = (term as unknown as { _core?: { _renderService?: { _renderDebouncer?: RenderDebouncerInternals } } })._core;
  const debouncer = core?._renderService?._renderDebouncer;
  const draw = debouncer?._innerRefresh;
  const refresh = debouncer?.refresh;
  if (!debouncer || typeof draw !== "function" || typeof refresh !== "function") return null;
  const turn = gate.add(() => draw.call(debouncer));
  debouncer.refresh = (...args: unknown[]) => {
    if (!debouncer._animationFrame) debouncer._animationFrame = GATED;
    refresh.apply(debouncer, args);
    turn.request();
  };
  // A frame the widget asked for itself (to run callbacks after a drawing) waits for the turn too.
  debouncer._innerRefresh = () => turn.request();
  return turn;
}

interface CoreInternals {
  textarea?: HTMLTextAreaElement;
  _syncTextArea?: () => void;
}

/**
 * The widget moves its hidden input field to the cursor after every parse, so an input method
 * places its window there. Each move changes the field's style, which the engine must lay out and
 * paint again, in every terminal that parsed output, at every frame of a flood. Only the terminal
 * being typed in needs it: the others leave the field where it is and move it when they get the
 * focus. Without the widget's internals nothing is changed; returns whether the
 * change is in place.
 */
export function moveInputFieldOnlyWhenFocused(term: Terminal): boolean {
  const core = (term as unknown as { _core?: CoreInternals })._core;
  const sync = core?._syncTextArea;
  const field = core?.textarea;
  if (!core || typeof sync !== "function" || !field) return false;
  core._syncTextArea = () => {
    if (field.ownerDocument.activeElement === field) sync.call(core);
  };
  field.addEventListener("focus", () => sync.call(core));
  return true;
}
