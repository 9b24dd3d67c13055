import { afterEach, describe, expect, it, vi } from "vitest";
import type { Terminal } from "@xterm/xterm";
import { FLOOD_FRAME_MS, limitFloodRedraws, skipEmptySelectionRedraws } from "./emulator";

type Range = [number, number] | undefined;

/** The widget's render service as far as the guard uses it: it keeps the last selection drawn. */
function widget() {
  const drawn: Array<[Range, Range]> = [];
  const service = {
    _selectionState: { start: undefined as Range, end: undefined as Range, columnSelectMode: false },
    handleSelectionChanged(start: Range, end: Range, columnSelectMode: boolean) {
      this._selectionState.start = start;
      this._selectionState.end = end;
      this._selectionState.columnSelectMode = columnSelectMode;
      drawn.push([start, end]);
    },
  };
  return { term: { _core: { _renderService: service } } as unknown as Terminal, service, drawn };
}

describe("skipEmptySelectionRedraws", () => {
  it("skips redraws from no selection to no selection and draws every real change", () => {
    const { term, service, drawn } = widget();
    expect(skipEmptySelectionRedraws(term)).toBe(true);
    // Scrolling output asks for a selection redraw after every scroll: nothing to draw.
    for (let i = 0; i < 3; i++) service.handleSelectionChanged(undefined, undefined, false);
    expect(drawn).toEqual([]);
    // A selection appears, moves, and is cleared: each is drawn, the clearing too.
    service.handleSelectionChanged([0, 1], [5, 1], false);
    service.handleSelectionChanged([0, 1], [7, 2], false);
    service.handleSelectionChanged(undefined, undefined, false);
    expect(drawn).toEqual([[[0, 1], [5, 1]], [[0, 1], [7, 2]], [undefined, undefined]]);
    // With nothing selected again, redraws are skipped again.
    service.handleSelectionChanged(undefined, undefined, false);
    expect(drawn).toHaveLength(3);
  });

  it("leaves a widget without those internals alone", () => {
    const handle = vi.fn();
    const other = { _core: { _renderService: { handleSelectionChanged: handle } } } as unknown as Terminal;
    expect(skipEmptySelectionRedraws(other)).toBe(false);
    expect(skipEmptySelectionRedraws({} as Terminal)).toBe(false);
    (other as unknown as { _core: { _renderService: { handleSelectionChanged: typeof handle } } })._core._renderService.handleSelectionChanged();
    expect(handle).toHaveBeenCalledTimes(1);
  });
});

/** The widget's frame debouncer as far as the limit uses it: row changes wait for one frame and are drawn together. */
function debouncer() {
  const d = {
    drawn: 0,
    _animationFrame: undefined as number | undefined,
    refresh() {
      if (d._animationFrame) return;
      d._animationFrame = requestAnimationFrame(() => d._innerRefresh());
    },
    _innerRefresh() {
      d._animationFrame = undefined;
      d.drawn++;
    },
    dispose() {
      if (d._animationFrame) cancelAnimationFrame(d._animationFrame);
      d._animationFrame = undefined;
    },
  };
  return { d, term: { _core: { _renderService: { _renderDebouncer: d } } } as unknown as Terminal };
}

describe("limitFloodRedraws", () => {
  afterEach(() => vi.useRealTimers());
  const FRAME = 16;
  // Output changes rows before every frame for `ms`.
  const output = (d: { refresh(): void }, ms: number) => {
    for (let t = 0; t < ms; t += FRAME) {
      d.refresh();
      vi.advanceTimersByTime(FRAME);
    }
  };

  it("draws every frame without a flood, and at most every interval during one, the last rows included", () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance"] });
    const { d, term } = debouncer();
    let flooded = false;
    expect(limitFloodRedraws(term, () => flooded)).toBe(true);
    output(d, 10 * FRAME);
    expect(d.drawn).toBe(10);

    flooded = true;
    d.drawn = 0;
    output(d, 10 * FLOOD_FRAME_MS);
    expect(d.drawn).toBeGreaterThanOrEqual(9);
    expect(d.drawn).toBeLessThanOrEqual(11);
    // Rows change right after a drawing: they wait while the flood lasts...
    const drawnSoFar = d.drawn;
    while (d.drawn === drawnSoFar) output(d, FRAME);
    d.refresh();
    vi.advanceTimersByTime(2 * FRAME);
    expect(d.drawn).toBe(drawnSoFar + 1);
    expect(d._animationFrame).toBeDefined();
    // ...and the flood's end lets the next frame draw them.
    flooded = false;
    const before = d.drawn;
    vi.advanceTimersByTime(FRAME);
    expect(d.drawn).toBe(before + 1);
    expect(d._animationFrame).toBeUndefined();
  });

  it("a waiting frame is cancelled with the widget, and a widget without those internals is left alone", () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance"] });
    const { d, term } = debouncer();
    limitFloodRedraws(term, () => true);
    output(d, 3 * FRAME);
    const drawn = d.drawn;
    d.dispose();
    vi.advanceTimersByTime(5 * FLOOD_FRAME_MS);
    expect(d.drawn).toBe(drawn);
    expect(limitFloodRedraws({} as Terminal, () => true)).toBe(false);
  });
});

describe("the emulator this build ships", () => {
  // Both guards reach into the widget's internals and do nothing without them: an upgrade of the
  // widget that renamed them would silently bring back a full row rebuild per scroll and a redraw
  // per frame during floods. The real widget, opened in the test page, must still have them.
  it("has the internals both redraw guards use", async () => {
    vi.stubGlobal("matchMedia", (media: string) => ({
      matches: false, media, onchange: null, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {}, dispatchEvent: () => false,
    }));
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    const term = new RealTerminal();
    const el = document.createElement("div");
    document.body.appendChild(el);
    try {
      term.open(el);
      expect(skipEmptySelectionRedraws(term)).toBe(true);
      expect(limitFloodRedraws(term, () => false)).toBe(true);
    } finally {
      term.dispose();
      el.remove();
      vi.unstubAllGlobals();
    }
  });
});
