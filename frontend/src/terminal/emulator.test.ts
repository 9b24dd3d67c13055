import { afterEach, describe, expect, it, vi } from "vitest";
import type { Terminal } from "@xterm/xterm";
import { FLOOD_FRAME_MS, limitFloodRedraws, skipEmptySelectionRedraws, SLICE_MS, unnestWriteSlices } from "./emulator";
import { withShippedEmulator } from "../test/realEmulator";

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

/**
 * The widget's write buffer as far as the change uses it: `write` queues a chunk and, when the
 * queue was empty, starts a slice from a zero-delay timer (or at once right after a key); a slice
 * parses one chunk and starts the next slice from a timer while more waits. `timer` runs its
 * callback as the engine does and notes how deeply timers were nested when each slice ran.
 */
function writeBuffer() {
  let depth = 0; // timers nested in the task now running (0: not a timer's task)
  const timer = (fn: () => void) => {
    const nested = depth + 1;
    setTimeout(() => {
      const saved = depth;
      depth = nested;
      try {
        fn();
      } finally {
        depth = saved;
      }
    }, 0);
  };
  const b = {
    queue: [] as string[],
    parsed: [] as string[],
    depths: [] as number[],
    didUserInput: false,
    write(data: string) {
      if (b.queue.length === 0) {
        if (b.didUserInput) {
          b.didUserInput = false;
          b.queue.push(data);
          b._innerWrite();
          return;
        }
        timer(() => b._innerWrite());
      }
      b.queue.push(data);
    },
    /** Chunks parsed by each slice. */
    slices: [] as number[],
    /** Time one chunk takes to parse, on the page's clock (0: the clock is the page's own). */
    chunkMs: 0,
    clock: 0,
    // As the widget: parses chunks until 12 ms have passed since `lastTime` (or the slice's start).
    _innerWrite(lastTime = 0, _promiseResult?: boolean) {
      b.depths.push(depth);
      const start = lastTime || performance.now();
      let n = 0;
      while (b.queue.length > 0) {
        b.parsed.push(b.queue.shift()!);
        b.clock += b.chunkMs;
        n++;
        if (b.chunkMs === 0 || performance.now() - start >= 12) break;
      }
      b.slices.push(n);
      if (b.queue.length > 0) timer(() => b._innerWrite());
    },
  };
  const term = { _core: { _writeBuffer: b }, dispose: vi.fn() };
  return { b, term: term as unknown as Terminal & { dispose: typeof term.dispose } };
}

const settle = async (until: () => boolean) => {
  for (let i = 0; i < 1000 && !until(); i++) await new Promise((r) => setTimeout(r, 0));
};

describe("unnestWriteSlices", () => {
  it("starts every slice of a long write outside nested timers, parsing every chunk in order", async () => {
    const { b, term } = writeBuffer();
    expect(unnestWriteSlices(term)).toBe(true);
    const chunks = Array.from({ length: 20 }, (_, i) => `chunk ${i}`);
    for (const c of chunks) b.write(c);
    await settle(() => b.parsed.length === chunks.length);
    expect(b.parsed).toEqual(chunks);
    // The engine holds timers nested more than five deep for 4 ms each: no slice may wait for that.
    expect(Math.max(...b.depths)).toBeLessThanOrEqual(1);
  });

  it("ends each slice once its own time limit has passed, so keys wait at most that long", async () => {
    const { b, term } = writeBuffer();
    // Each chunk takes 1 ms to parse on the page's clock.
    b.chunkMs = 1;
    const now = vi.spyOn(performance, "now").mockImplementation(() => b.clock);
    try {
      unnestWriteSlices(term);
      const chunks = Array.from({ length: 40 }, (_, i) => `chunk ${i}`);
      for (const c of chunks) b.write(c);
      await settle(() => b.parsed.length === chunks.length);
      expect(b.parsed).toEqual(chunks);
      // The widget's own limit would parse 12 chunks per slice.
      expect(Math.max(...b.slices)).toBe(SLICE_MS);
      expect(b.slices.reduce((x, y) => x + y, 0)).toBe(chunks.length);
    } finally {
      now.mockRestore();
    }
  });

  it("keeps the slice right after a key synchronous and passes resumed slices straight on", () => {
    const { b, term } = writeBuffer();
    unnestWriteSlices(term);
    b.didUserInput = true;
    b.write("echo");
    expect(b.parsed).toEqual(["echo"]);
    // A slice resumed after an asynchronous handler carries its arguments and runs at once.
    b.queue.push("rest");
    b._innerWrite(0, true);
    expect(b.parsed).toEqual(["echo", "rest"]);
  });

  it("runs no slice once the widget is disposed, and leaves a widget without those internals alone", async () => {
    const { b, term } = writeBuffer();
    const dispose = term.dispose;
    unnestWriteSlices(term);
    b.write("a");
    b.write("b");
    term.dispose();
    expect(dispose).toHaveBeenCalledTimes(1);
    await new Promise((r) => setTimeout(r, 20));
    expect(b.parsed).toEqual([]);
    expect(unnestWriteSlices({ _core: {} } as unknown as Terminal)).toBe(false);
    expect(unnestWriteSlices({} as Terminal)).toBe(false);
  });
});

describe("the emulator this build ships", () => {
  // Both guards reach into the widget's internals and do nothing without them: an upgrade of the
  // widget that renamed them would silently bring back a full row rebuild per scroll and a redraw
  // per frame during floods. The real widget, opened in the test page, must still have them.
  it("has the internals both redraw guards use", async () => {
    await withShippedEmulator((term, el) => {
      expect(unnestWriteSlices(term)).toBe(true);
      term.open(el);
      expect(skipEmptySelectionRedraws(term)).toBe(true);
      expect(limitFloodRedraws(term, () => false)).toBe(true);
    });
  });

  it("ends a slice by the time given to it, which the shorter slices rely on", async () => {
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    const term = new RealTerminal({ cols: 40, rows: 10, scrollback: 1000 });
    let clock = 0;
    const now = vi.spyOn(performance, "now").mockImplementation(() => clock);
    try {
      const buffer = (term as unknown as {
        _core: { _writeBuffer: { _action: (d: string, p?: boolean) => unknown; _innerWrite: (...a: unknown[]) => void } };
      })._core._writeBuffer;
      // Each chunk takes 1 ms on the page's clock; the chunks of each slice are counted.
      const slices: number[] = [];
      const slice = buffer._innerWrite;
      buffer._innerWrite = (...args) => {
        slices.push(0);
        slice.apply(buffer, args);
      };
      const parse = buffer._action;
      buffer._action = (data, promiseResult) => {
        slices[slices.length - 1]++;
        clock += 1;
        return parse.call(buffer, data, promiseResult);
      };
      expect(unnestWriteSlices(term)).toBe(true);
      const done: number[] = [];
      for (let i = 0; i < 30; i++) term.write(`line ${i}\r\n`, () => done.push(i));
      await settle(() => done.length === 30);
      expect(done).toEqual(Array.from({ length: 30 }, (_, i) => i));
      expect(Math.max(...slices)).toBe(SLICE_MS);
    } finally {
      now.mockRestore();
      term.dispose();
    }
  });

  it("parses output written in many chunks completely and in order, and a write right after a key at once", async () => {
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    const term = new RealTerminal({ cols: 40, rows: 10, scrollback: 1000 });
    try {
      expect(unnestWriteSlices(term)).toBe(true);
      const done: number[] = [];
      const lines = 600;
      for (let i = 0; i < lines; i += 20) {
        const part = Array.from({ length: 20 }, (_, k) => `line ${i + k}\r\n`).join("");
        term.write(part, () => done.push(i));
      }
      await settle(() => done.length === lines / 20);
      expect(done).toEqual(Array.from({ length: lines / 20 }, (_, k) => k * 20));
      const buf = term.buffer.active;
      expect(buf.getLine(buf.length - 2)?.translateToString(true)).toBe(`line ${lines - 1}`);
      (term as unknown as { _core: { _writeBuffer: { handleUserInput(): void } } })._core._writeBuffer.handleUserInput();
      let parsed = false;
      term.write("typed", () => (parsed = true));
      expect(parsed).toBe(true);
    } finally {
      term.dispose();
    }
  });
});
