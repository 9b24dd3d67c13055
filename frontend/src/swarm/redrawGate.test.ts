import type { Terminal } from "@xterm/xterm";
import { afterEach, describe, expect, it, vi } from "vitest";
import { gateRedraws, moveInputFieldOnlyWhenFocused, RedrawGate } from "./redrawGate";
import { withShippedEmulator } from "../test/realEmulator";

/** Frames run only when the test says so. */
class TestClock {
  isHidden = false;
  private waiting: Array<() => void> = [];
  frame = (cb: () => void) => {
    this.waiting.push(cb);
  };
  hidden = () => this.isHidden;
  get pending() {
    return this.waiting.length;
  }
  tick() {
    const cbs = this.waiting;
    this.waiting = [];
    for (const cb of cbs) cb();
  }
}

function setup(n: number) {
  const clock = new TestClock();
  const gate = new RedrawGate(clock);
  let frameDraws: number[] = [];
  const turns = Array.from({ length: n }, (_, i) => gate.add(() => frameDraws.push(i)));
  /** Runs one frame; returns the terminals it drew, in order. */
  const frame = () => {
    frameDraws = [];
    clock.tick();
    return frameDraws;
  };
  return { clock, gate, turns, frame };
}

describe("redraw gate", () => {
  it("draws one terminal per frame in card order, the one the user works in at every frame, each waiting one once", () => {
    const { clock, turns, frame } = setup(5);
    turns[3].setPriority(true);
    for (let ask = 0; ask < 3; ask++) for (const t of turns) t.request();
    expect(clock.pending).toBe(1);
    const frames: number[][] = [];
    while (clock.pending > 0) {
      frames.push(frame());
      turns[3].request();
      if (frames.length === 2) turns[0].request();
      if (frames.length > 10) break;
      if (frames.length === 4) turns[3].close();
    }
    // Turns go round from where the last frame stopped: 0 asks again after its turn and waits for the others.
    expect(frames).toEqual([[3, 0], [3, 1], [3, 2], [3, 4], [0]]);
    expect(clock.pending).toBe(0);
  });

  it("a terminal that shows none of its output draws at the next frame besides the turn, until it no longer is blank", () => {
    const { turns, frame } = setup(4);
    turns[3].setBlank(true);
    for (const t of turns) t.request();
    expect(frame()).toEqual([3, 0]);
    turns[3].request();
    expect(frame()).toEqual([3, 1]);
    turns[3].setBlank(false);
    turns[3].request();
    expect(frame()).toEqual([2]);
    expect(frame()).toEqual([3]);
  });

  it("a closed terminal never draws, a draw that throws takes no other turn, and a hidden window draws all", () => {
    const clock = new TestClock();
    const gate = new RedrawGate(clock);
    const drawn: string[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const a = gate.add(() => {
      drawn.push("a");
      throw new Error("gone");
    });
    const b = gate.add(() => drawn.push("b"));
    const c = gate.add(() => drawn.push("c"));
    a.request();
    b.request();
    c.request();
    c.close();
    clock.tick();
    clock.tick();
    clock.tick();
    expect(drawn).toEqual(["a", "b"]);
    expect(error).toHaveBeenCalledTimes(1);
    error.mockRestore();
    c.request();
    expect(clock.pending).toBe(0);
    clock.isHidden = true;
    a.request();
    b.request();
    drawn.length = 0;
    vi.spyOn(console, "error").mockImplementation(() => {});
    clock.tick();
    expect(drawn).toEqual(["a", "b"]);
    vi.restoreAllMocks();
  });
});

/** The widget's render debouncer as it behaves: one frame per batch of changed rows. */
function debouncer() {
  const d = {
    _animationFrame: undefined as number | undefined,
    rows: [] as number[],
    drawnRows: [] as number[][],
    refresh(row: number) {
      d.rows.push(row);
      if (d._animationFrame) return;
      d._animationFrame = requestAnimationFrame(() => d._innerRefresh());
    },
    _innerRefresh() {
      d._animationFrame = undefined;
      d.drawnRows.push(d.rows);
      d.rows = [];
    },
  };
  return { d, term: { _core: { _renderService: { _renderDebouncer: d } } } as unknown as Terminal };
}

describe("gateRedraws", () => {
  afterEach(() => vi.useRealTimers());

  it("a widget draws at its turn every row changed while it waited, in one drawing", () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    const gate = new RedrawGate({ frame: (cb) => requestAnimationFrame(cb), hidden: () => false });
    const widgets = [debouncer(), debouncer()];
    const turns = widgets.map(({ term }) => gateRedraws(term, gate));
    expect(turns.every((t) => t !== null)).toBe(true);
    widgets[0].d.refresh(1);
    widgets[1].d.refresh(1);
    // The first draws at the frame it would have drawn at; the other waits for the next.
    vi.advanceTimersByTime(16);
    expect(widgets[0].d.drawnRows).toEqual([[1]]);
    expect(widgets[1].d.drawnRows).toEqual([]);
    widgets[1].d.refresh(2);
    widgets[1].d.refresh(3);
    vi.advanceTimersByTime(16);
    expect(widgets[1].d.drawnRows).toEqual([[1, 2, 3]]);
    vi.advanceTimersByTime(64);
    expect(widgets.map(({ d }) => d.drawnRows.length)).toEqual([1, 1]);
    // The one the user works in draws at every frame it has rows for.
    turns[1]!.setPriority(true);
    for (let frame = 0; frame < 3; frame++) {
      widgets[0].d.refresh(frame);
      widgets[1].d.refresh(frame);
      vi.advanceTimersByTime(16);
    }
    expect(widgets.map(({ d }) => d.drawnRows.length)).toEqual([4, 4]);
    // A closed turn draws nothing more.
    widgets[0].d.refresh(4);
    turns[0]!.close();
    vi.advanceTimersByTime(64);
    expect(widgets[0].d.drawnRows).toHaveLength(4);
  });

  it("leaves a widget without those internals alone, and the shipped widget has them", async () => {
    expect(gateRedraws({} as Terminal, new RedrawGate())).toBeNull();
    // An upgrade of the widget that renamed them would silently bring back every terminal drawing at once.
    await withShippedEmulator((term, el) => {
      term.open(el);
      const turn = gateRedraws(term, new RedrawGate());
      expect(turn).not.toBeNull();
      turn!.close();
      expect(moveInputFieldOnlyWhenFocused(term)).toBe(true);
    });
  });
});

describe("moveInputFieldOnlyWhenFocused", () => {
  it("moves the hidden input field to the cursor only in the terminal being typed in, and on getting the focus", () => {
    const field = document.createElement("textarea");
    const other = document.createElement("textarea");
    document.body.append(field, other);
    try {
      let moves = 0;
      const core = { textarea: field, _syncTextArea: () => moves++ };
      expect(moveInputFieldOnlyWhenFocused({ _core: core } as unknown as Terminal)).toBe(true);
      // The cursor moves after each parse: each move would mark an area of the page for painting.
      other.focus();
      for (let i = 0; i < 5; i++) core._syncTextArea();
      expect(moves).toBe(0);
      field.focus();
      expect(moves).toBe(1);
      core._syncTextArea();
      expect(moves).toBe(2);
      other.focus();
      core._syncTextArea();
      expect(moves).toBe(2);
      expect(moveInputFieldOnlyWhenFocused({ _core: { _syncTextArea: () => {} } } as unknown as Terminal)).toBe(false);
    } finally {
      field.remove();
      other.remove();
    }
  });
});
