import { afterEach, describe, expect, it, vi } from "vitest";
import type { Terminal } from "@xterm/xterm";
import {
  chargeDrawing, coalesceColourChanges, coalesceOptionChanges, DRAW_SHARE, DRAW_WAIT_MAX_MS, eraseAboveOnScreen, FLOOD_BANDS, FLOOD_FRAME_MS, FRAME_SCREENS, limitFloodRedraws,
  measureOnFontLoad, shareWrites, skipEmptySelectionRedraws, watchInput,
} from "./emulator";
import { PIECE_MS, TASK_MS, TimeShare, type Share } from "./timeShare";
import { withShippedEmulator } from "../test/realEmulator";
import { written } from "../test/widgetState";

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

/**
 * The widget's frame debouncer as far as the limit uses it: rows changed before a frame are kept
 * as one range and drawn together at the frame, which clamps the range to the rows on screen.
 */
function debouncer(rowCount = 40) {
  const d = {
    drawn: [] as Array<[number, number]>,
    _rowStart: undefined as number | undefined,
    _rowEnd: undefined as number | undefined,
    _rowCount: undefined as number | undefined,
    _animationFrame: undefined as number | undefined,
    refresh(rowStart = 0, rowEnd = rowCount - 1) {
      d._rowCount = rowCount;
      d._rowStart = d._rowStart !== undefined ? Math.min(d._rowStart, rowStart) : rowStart;
      d._rowEnd = d._rowEnd !== undefined ? Math.max(d._rowEnd, rowEnd) : rowEnd;
      if (d._animationFrame) return;
      d._animationFrame = requestAnimationFrame(() => d._innerRefresh());
    },
    _innerRefresh() {
      d._animationFrame = undefined;
      if (d._rowStart === undefined || d._rowEnd === undefined || d._rowCount === undefined) return;
      const range: [number, number] = [Math.max(d._rowStart, 0), Math.min(d._rowEnd, d._rowCount - 1)];
      d._rowStart = undefined;
      d._rowEnd = undefined;
      d._renderCallback(range[0], range[1]);
    },
    _renderCallback(start: number, end: number) {
      d.drawn.push([start, end]);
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
  // Output changes every row before every frame for `ms`.
  const output = (d: { refresh(): void }, ms: number) => {
    for (let t = 0; t < ms; t += FRAME) {
      d.refresh();
      vi.advanceTimersByTime(FRAME);
    }
  };
  const rowsIn = (ranges: Array<[number, number]>) => {
    const rows = new Set<number>();
    for (const [a, b] of ranges) for (let r = a; r <= b; r++) rows.add(r);
    return rows;
  };

  it("draws every row each frame without a flood, and during one a band at a time, every row once per interval", () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance"] });
    const { d, term } = debouncer(40);
    let flooded = false;
    expect(limitFloodRedraws(term, () => flooded)).toBe(true);
    output(d, 10 * FRAME);
    expect(d.drawn).toEqual(Array(10).fill([0, 39]));

    flooded = true;
    d.drawn = [];
    output(d, 10 * FLOOD_FRAME_MS);
    // Each drawing is one band of at most a quarter of the rows...
    const band = Math.ceil(40 / FLOOD_BANDS);
    for (const [a, b] of d.drawn) expect(b - a + 1).toBeLessThanOrEqual(band);
    // ...about FLOOD_BANDS of them per interval, and every row is drawn again within each interval.
    expect(d.drawn.length).toBeGreaterThanOrEqual(9 * FLOOD_BANDS);
    expect(d.drawn.length).toBeLessThanOrEqual(11 * FLOOD_BANDS);
    for (let i = 0; i + FLOOD_BANDS <= d.drawn.length; i++) expect(rowsIn(d.drawn.slice(i, i + FLOOD_BANDS)).size).toBe(40);
    // The rows not drawn yet stay waiting, with a frame asked for them.
    expect(d._animationFrame).toBeDefined();

    // The flood's end lets the next frame draw every waiting row at once, and nothing waits after it.
    flooded = false;
    d.drawn = [];
    vi.advanceTimersByTime(FRAME);
    expect(d.drawn).toEqual([[0, 39]]);
    expect(d._animationFrame).toBeUndefined();
    expect(d._rowStart).toBeUndefined();
  });

  it("draws a few changed rows whole during a flood, and only the bands that hold changed rows", () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance"] });
    const { d, term } = debouncer(40);
    limitFloodRedraws(term, () => true);
    // A line typed at the prompt: one row, drawn as it is.
    d.refresh(39, 39);
    vi.advanceTimersByTime(FLOOD_FRAME_MS);
    expect(d.drawn).toEqual([[39, 39]]);
    // The lower half changed: its two bands are drawn, one after the other, and no band above it.
    d.drawn = [];
    d.refresh(20, 39);
    vi.advanceTimersByTime(2 * FLOOD_FRAME_MS);
    expect(rowsIn(d.drawn).size).toBe(20);
    expect(Math.min(...d.drawn.map(([a]) => a))).toBe(20);
    expect(d._animationFrame).toBeUndefined();
  });

  it("draws each waiting band once during a flood, the bands between two waiting ones not again", () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance"] });
    const { d, term } = debouncer(40);
    limitFloodRedraws(term, () => true);
    // Every row changed once, then no more output while the emulator still counts as flooded.
    d.refresh(0, 39);
    vi.advanceTimersByTime(3 * FLOOD_FRAME_MS);
    expect(d.drawn).toHaveLength(FLOOD_BANDS);
    expect(rowsIn(d.drawn).size).toBe(40);
    expect(d._animationFrame).toBeUndefined();
  });

  it("a waiting frame is cancelled with the widget, and a widget without those internals is left alone", () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance"] });
    const { d, term } = debouncer();
    limitFloodRedraws(term, () => true);
    output(d, 3 * FRAME);
    const drawn = d.drawn.length;
    d.dispose();
    vi.advanceTimersByTime(5 * FLOOD_FRAME_MS);
    expect(d.drawn.length).toBe(drawn);
    expect(limitFloodRedraws({} as Terminal, () => true)).toBe(false);
  });
});

describe("chargeDrawing", () => {
  afterEach(() => vi.useRealTimers());

  /** A terminal whose drawing costs `drawMs` of the widget's code and `engineMs` of the engine's work after the frame. */
  function drawing(drawMs: number, engineMs: number) {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    const { d, term } = debouncer(40);
    let clock = 0;
    const afterFrame: Array<() => void> = [];
    const render = d._renderCallback;
    d._renderCallback = (start, end) => {
      clock += drawMs;
      render(start, end);
    };
    const share = { pending: 0, charged: 0, charge(ms: number) { this.charged += ms; } };
    const drawClock = { now: () => clock, afterFrame: (run: () => void) => afterFrame.push(run), shared: () => 0 };
    expect(chargeDrawing(term, share as unknown as Share, drawClock)).toBe(true);
    // A frame of 16 ms: the output changed every row before it; the engine's work follows the drawing.
    const frame = () => {
      const start = clock;
      d.refresh();
      vi.advanceTimersByTime(16);
      if (afterFrame.length > 0) {
        clock += engineMs;
        for (const run of afterFrame.splice(0)) run();
      }
      clock = Math.max(clock, start + 16);
    };
    return { d, share, frame, now: () => clock };
  }

  it("while output waits, draws again only after the page had DRAW_SHARE times the last drawing's cost, the engine's work included", () => {
    const { d, share, frame, now } = drawing(2, 38);
    share.pending = 1000;
    const t0 = now();
    for (let i = 0; i < 200; i++) frame();
    const elapsed = now() - t0;
    // Each drawing costs 40 ms in all: at most one in every 5 x 40 ms, and not far fewer.
    expect(d.drawn.length).toBeLessThanOrEqual(Math.ceil(elapsed / ((1 + DRAW_SHARE) * 40)) + 1);
    expect(d.drawn.length).toBeGreaterThanOrEqual(Math.floor(elapsed / ((1 + DRAW_SHARE) * 40 + 16)));
    // Charged with the drawings, the engine's work included.
    expect(share.charged).toBeCloseTo(d.drawn.length * 40);
    // The output parsed: the next frame draws every row waiting, and nothing waits after it.
    share.pending = 0;
    d.drawn = [];
    vi.advanceTimersByTime(16);
    expect(d.drawn).toEqual([[0, 39]]);
    expect(d._animationFrame).toBeUndefined();
  });

  it("draws every frame while no output waits, and a busy terminal's costly drawing at least every DRAW_WAIT_MAX_MS", () => {
    const idle = drawing(2, 2);
    for (let i = 0; i < 20; i++) idle.frame();
    expect(idle.d.drawn).toHaveLength(20);

    const costly = drawing(5, 995);
    costly.share.pending = 1;
    const t0 = costly.now();
    for (let i = 0; i < 100; i++) costly.frame();
    const elapsed = costly.now() - t0;
    expect(costly.d.drawn.length).toBeGreaterThanOrEqual(Math.floor(elapsed / (DRAW_WAIT_MAX_MS + 1000 + 16)));
    expect(costly.d.drawn.length).toBeLessThanOrEqual(Math.ceil(elapsed / DRAW_WAIT_MAX_MS) + 1);
  });

  it("splits a frame's engine work among the terminals drawn in it by their drawings' time", () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    let clock = 0;
    const afterFrame: Array<() => void> = [];
    const drawClock = { now: () => clock, afterFrame: (run: () => void) => afterFrame.push(run), shared: () => 0 };
    const shares = [1, 3].map((ms) => {
      const { d, term } = debouncer(10);
      const render = d._renderCallback;
      d._renderCallback = (start, end) => {
        clock += ms;
        render(start, end);
      };
      const share = { pending: 0, charged: 0, charge(x: number) { this.charged += x; } };
      chargeDrawing(term, share as unknown as Share, drawClock);
      d.refresh();
      return share;
    });
    vi.advanceTimersByTime(16);
    expect(afterFrame).toHaveLength(1);
    clock += 40;
    afterFrame[0]();
    expect(shares.map((s) => s.charged)).toEqual([1 + 10, 3 + 30]);
  });
});

describe("chargeDrawing's parts of costly rows", () => {
  const COLS = 40;
  const ROWS = 12;
  const screenOf = (cell: string, perRow: number) => Array.from({ length: ROWS }, () => cell.repeat(perRow)).join("\r\n");
  const mark = (k: number) => String.fromCharCode(0x300 + (k % 40));
  // Each case: the screen written, and whether its rows are drawn in parts (more than FRAME_SCREENS screens of cells by their texts).
  const cases: Array<[string, string, boolean]> = [
    ["text", screenOf("x", COLS), false],
    ["wide characters", screenOf("\u4e2d", COLS / 2), false],
    ["letters with a mark", screenOf("e\u0301", COLS), false],
    ["emoji with a skin tone", screenOf("\u{1F44B}\u{1F3FD}", COLS / 2), false],
    ["letters with 32 marks", screenOf("a" + Array.from({ length: 32 }, (_, k) => mark(k)).join(""), COLS), true],
    ["a row of letters with 8 marks among text", screenOf("x", COLS) + "\x1b[5;1H" + ("a" + mark(1).repeat(8)).repeat(COLS), false],
  ];

  it.each(cases)("draws a screen of %s in one drawing or in parts, top down, each after the page had DRAW_SHARE times the last part's cost", async (_what, screen, parts) => {
    await withShippedEmulator(async (term, el) => {
      vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
      try {
        term.resize(COLS, ROWS);
        term.open(el);
        await new Promise<void>((done) => term.write("", done));
        vi.advanceTimersByTime(50);
        let clock = 0;
        const drawn: Array<{ at: number; rows: [number, number] }> = [];
        const d = (term as unknown as { _core: { _renderService: { _renderDebouncer: { _renderCallback(start: number, end: number): void } } } })._core
          ._renderService._renderDebouncer;
        const render = d._renderCallback;
        // Each row drawn costs 1 ms of the test's clock.
        d._renderCallback = (start, end) => {
          drawn.push({ at: clock, rows: [start, end] });
          clock += end - start + 1;
          render(start, end);
        };
        const afterFrame: Array<() => void> = [];
        const share = { pending: 0, charged: 0, charge(ms: number) { this.charged += ms; } };
        expect(chargeDrawing(term, share as unknown as Share, { now: () => clock, afterFrame: (run) => afterFrame.push(run), shared: () => 0 })).toBe(true);
        await new Promise<void>((done) => term.write(screen, done));
        for (let frame = 0; frame < 200; frame++) {
          vi.advanceTimersByTime(16);
          for (const run of afterFrame.splice(0)) run();
          clock += 16;
        }
        const rows = drawn.map((x) => x.rows);
        if (!parts) {
          expect(rows).toEqual([[0, ROWS - 1]]);
          return;
        }
        expect(rows.length).toBeGreaterThan(FRAME_SCREENS);
        // Top down, each row once, every row.
        expect(rows[0][0]).toBe(0);
        expect(rows.at(-1)![1]).toBe(ROWS - 1);
        for (let k = 1; k < rows.length; k++) {
          expect(rows[k][0]).toBe(rows[k - 1][1] + 1);
          const cost = rows[k - 1][1] - rows[k - 1][0] + 1;
          expect(drawn[k].at - drawn[k - 1].at).toBeGreaterThanOrEqual((1 + DRAW_SHARE) * cost);
        }
        expect(share.charged).toBe(ROWS);
      } finally {
        vi.useRealTimers();
      }
    });
  });

  it("goes on where the last part ended while output keeps changing the rows above", async () => {
    await withShippedEmulator(async (term, el) => {
      vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
      try {
        term.resize(COLS, ROWS);
        term.open(el);
        const d = (term as unknown as { _core: { _renderService: { _renderDebouncer: { _renderCallback(start: number, end: number): void } } } })._core
          ._renderService._renderDebouncer;
        const render = d._renderCallback;
        const drawnRows = new Set<number>();
        d._renderCallback = (start, end) => {
          for (let y = start; y <= end; y++) drawnRows.add(y);
          render(start, end);
        };
        let clock = 0;
        const share = { pending: 0, charge() {} };
        const afterFrame: Array<() => void> = [];
        chargeDrawing(term, share as unknown as Share, { now: () => clock, afterFrame: (run) => afterFrame.push(run), shared: () => 0 });
        await new Promise<void>((done) => term.write(cases[4][1], done));
        // A clock in the top row ticks at every frame.
        for (let frame = 0; frame < 100 && drawnRows.size < ROWS; frame++) {
          await new Promise<void>((done) => term.write(`\x1b[1;1H${frame % 10}`, done));
          vi.advanceTimersByTime(16);
          for (const run of afterFrame.splice(0)) run();
          clock += 16;
        }
        expect([...drawnRows].sort((a, b) => a - b)).toEqual(Array.from({ length: ROWS }, (_, y) => y));
      } finally {
        vi.useRealTimers();
      }
    });
  });
});

describe("coalesceOptionChanges", () => {
  it("tells the widget's listeners once per task of the options output changes, while the state changes at once", async () => {
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    const count = async (coalesce: boolean, data: string) => {
      const term = new RealTerminal({ cols: 20, rows: 5, allowProposedApi: true });
      try {
        if (coalesce) expect(coalesceOptionChanges(term)).toBe(true);
        const told: string[] = [];
        (term as unknown as { _core: { optionsService: { onOptionChange(l: (k: string) => void): void } } })._core.optionsService.onOptionChange((k) => told.push(k));
        const answers: string[] = [];
        term.onData((a) => answers.push(a));
        await new Promise<void>((r) => term.write(data, r));
        await Promise.resolve();
        return { told, answers, blink: term.options.cursorBlink, line: term.buffer.active.getLine(1)?.translateToString(true) };
      } finally {
        term.dispose();
      }
    };
    const toggles = "\x1b[?12h\x1b[?12l".repeat(500);
    // The widget alone tells its listeners of every change: its renderer writes its style sheets each time.
    expect((await count(false, toggles + "\x1b[?12h")).told).toHaveLength(1001);
    const table: Array<[string, string, string[], boolean | undefined]> = [
      ["toggled, ending set", toggles + "\x1b[?12h", ["cursorBlink"], true],
      ["toggled back to where it was", toggles, [], false],
      ["both options", "\x1b[?12h\x1b[20h\x1b[20l\x1b[20h", ["cursorBlink", "convertEol"], true],
    ];
    for (const [what, data, told, blink] of table) {
      const got = await count(true, data);
      expect({ what, told: got.told, blink: got.blink }).toEqual({ what, told, blink });
    }
    // What the parser reads follows each change as it comes: a mode report between changes, a line feed in new-line mode.
    const mid = await count(true, "\x1b[?12h\x1b[?12$p\x1b[?12l\x1b[?12$p\x1b[20hab\ncd");
    expect(mid.answers.join("")).toBe("\x1b[?12;1$y\x1b[?12;2$y");
    expect(mid.line).toBe("cd");
    expect(coalesceOptionChanges({ _core: {} } as unknown as Terminal)).toBe(false);
  });
});

describe("coalesceColourChanges", () => {
  type Styled = { _themeStyleElement: HTMLStyleElement; _rowContainer: HTMLElement; _terminalClass: number };
  const rendererOf = (term: Terminal) =>
    (term as unknown as { _core: { _renderService: { _renderer: { value: Styled } } } })._core._renderService._renderer.value;

  it("tells the renderer of the colours output sets once, at the next drawing, and leaves the sheet, rows and background the widget's own leave", async () => {
    // Text in palette and default colours, then six colour changes: two palette entries, the
    // background, the foreground, an entry restored, the cursor.
    const output = "\x1b[31mred \x1b[38;5;2mgreen \x1b[0mplain\r\n"
      + "\x1b]4;1;#ff0000;2;#00ff00\x07\x1b]11;#102030\x07\x1b]10;#eeeeee\x07\x1b]104;2\x07\x1b]12;#ff00ff\x07";
    const shown: Array<{ sheet: string; rows: string; background: string }> = [];
    for (const coalesce of [false, true]) {
      await withShippedEmulator(async (term, el) => {
        vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
        const frames = () => vi.advanceTimersByTime(50);
        term.open(el);
        if (coalesce) expect(coalesceColourChanges(term)).toBe(true);
        const renderer = rendererOf(term);
        const sheet = renderer._themeStyleElement;
        let records = 0;
        const watch = new MutationObserver((r) => (records += r.length));
        watch.observe(sheet, { childList: true, characterData: true, subtree: true });
        /** The sheet's writes since the last call. */
        const writes = () => {
          const n = records + watch.takeRecords().length;
          records = 0;
          return n;
        };
        frames();
        writes();
        await written(term, output);
        const atOnce = writes();
        frames();
        const atDrawing = writes();
        if (coalesce) expect([atOnce, atDrawing]).toEqual([0, 1]);
        else expect(atOnce).toBeGreaterThanOrEqual(6);
        shown.push({
          sheet: (sheet.textContent ?? "").replace(new RegExp(`(owner-|_)${renderer._terminalClass}\\b`, "g"), "$1N"),
          rows: renderer._rowContainer.innerHTML,
          background: term.element!.querySelector<HTMLElement>(".xterm-scrollable-element")!.style.backgroundColor,
        });
        if (coalesce) {
          // What a query reads changed at once; the page's own theme is told at once, and nothing waits after it.
          let answer = "";
          term.onData((d) => (answer += d));
          await written(term, "\x1b]4;1;?\x07\x1b]11;?\x07");
          expect(answer).toBe("\x1b]4;1;rgb:ffff/0000/0000\x1b\\\x1b]11;rgb:1010/2020/3030\x1b\\");
          await written(term, "\x1b]11;#000000\x07");
          expect(writes()).toBe(0);
          term.options.theme = { background: "#000000", foreground: "#ffffff" };
          expect(writes()).toBeGreaterThanOrEqual(1);
          frames();
          expect(writes()).toBe(0);
        }
        watch.disconnect();
        vi.useRealTimers();
      });
    }
    expect(shown[0].sheet).toContain("#102030");
    expect(shown[1]).toEqual(shown[0]);
    expect(coalesceColourChanges({ _core: {} } as unknown as Terminal)).toBe(false);
  });

  it("is in place in the widgets the page opens", async () => {
    const { createEmulator } = await import("./emulator");
    await withShippedEmulator(async (_shipped, el) => {
      vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
      const { term, open } = createEmulator({ cols: 40, rows: 10 }, () => {});
      try {
        open(el);
        let told = 0;
        (term as unknown as { _core: { _themeService: { onChangeColors(l: () => void): void } } })._core._themeService.onChangeColors(() => told++);
        await written(term, "\x1b]10;#111111\x07\x1b]11;#222222\x07\x1b]4;1;#333333;2;#444444\x07\x1b]104;2\x07");
        expect(told).toBe(0);
        vi.advanceTimersByTime(50);
        expect(told).toBe(1);
      } finally {
        term.dispose();
        vi.useRealTimers();
      }
    });
  });
});

const settle = async (until: () => boolean) => {
  for (let i = 0; i < 1000 && !until(); i++) await new Promise((r) => setTimeout(r, 0));
};

/**
 * A scheduler on a clock of the test's own, with its tasks run by the test; `cost(data)`, added to
 * each real widget's parse, is how long the widget takes on that clock to parse `data`.
 */
function testShare() {
  let clock = 0;
  const tasks: Array<() => void> = [];
  const taskMs: number[] = [];
  const share = new TimeShare({ now: () => clock, task: (run) => tasks.push(run) });
  const costly = (term: Terminal, cost: (data: string) => number) => {
    const buffer = (term as unknown as { _core: { _writeBuffer: { _action: (d: string, p?: boolean) => unknown } } })._core._writeBuffer;
    const parse = buffer._action;
    buffer._action = (data, promiseResult) => {
      clock += cost(data);
      return parse.call(buffer, data, promiseResult);
    };
  };
  const drain = (until: () => boolean = () => false) => {
    for (let i = 0; i < 100000 && !until() && tasks.length > 0; i++) {
      const start = clock;
      tasks.shift()!();
      taskMs.push(clock - start);
    }
  };
  return { share, costly, drain, taskMs, now: () => clock };
}

describe("the emulator this build ships", () => {
  // Both guards reach into the widget's internals and do nothing without them: an upgrade of the
  // widget that renamed them would silently bring back a full row rebuild per scroll and a redraw
  // per frame during floods. The real widget, opened in the test page, must still have them.
  it("has the internals the redraw guards, the scheduler and the drawing charge use", async () => {
    await withShippedEmulator((term, el) => {
      const share = shareWrites(term, testShare().share);
      expect(share).not.toBeNull();
      term.open(el);
      expect(skipEmptySelectionRedraws(term)).toBe(true);
      expect(limitFloodRedraws(term, () => false)).toBe(true);
      expect(chargeDrawing(term, share!)).toBe(true);
      // The rows waiting for a frame are where the limit reads them.
      term.refresh(0, term.rows - 1);
      const waiting = (term as unknown as { _core: { _renderService: { _renderDebouncer: Record<string, unknown> } } })._core
        ._renderService._renderDebouncer;
      expect([waiting._rowStart, waiting._rowEnd, waiting._rowCount]).toEqual([0, term.rows - 1, term.rows]);
    });
    expect(shareWrites({ _core: {} } as unknown as Terminal)).toBeNull();
    expect(shareWrites({} as Terminal)).toBeNull();
  });

  it("parses a costly flood in short tasks, in order, while a quiet terminal's echo is parsed first in the next task", async () => {
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    const flooded = new RealTerminal({ cols: 40, rows: 10, scrollback: 100 });
    const quiet = new RealTerminal({ cols: 40, rows: 10, scrollback: 100 });
    const t = testShare();
    try {
      for (const term of [flooded, quiet]) expect(shareWrites(term, t.share)).not.toBeNull();
      // A scroll of the whole screen costs 0.2 ms on the test's clock, a character of text nothing.
      const scrolls = (data: string) => (data.split("\x1b[10S").length - 1) * 0.2;
      t.costly(flooded, scrolls);
      t.costly(quiet, scrolls);
      const order: number[] = [];
      // 16 KiB writes of scrolls, each ending with its number on the last line.
      for (let i = 0; i < 40; i++) flooded.write("\x1b[10S".repeat(2800) + `\x1b[10;1H${i}`, () => order.push(i));
      let echoed = false;
      t.drain(() => order.length >= 3);
      quiet.write("<got a>\r\n", () => (echoed = true));
      // Parsed first in the next task, not behind the flood (never inside the write itself).
      expect(echoed).toBe(false);
      const tasksBefore = t.taskMs.length;
      t.drain(() => echoed);
      expect(t.taskMs.length - tasksBefore).toBe(1);
      expect(quiet.buffer.active.getLine(0)?.translateToString(true)).toBe("<got a>");
      t.drain();
      expect(order).toEqual(Array.from({ length: 40 }, (_, i) => i));
      expect(flooded.buffer.active.getLine(flooded.buffer.active.baseY + 9)?.translateToString(true)).toBe("39");
      // Written 16 KiB at a time, each write 560 ms of scrolls; parsed in tasks of TASK_MS and a piece.
      const later = t.taskMs.slice(4);
      expect(Math.max(...later)).toBeLessThanOrEqual(TASK_MS + 2 * PIECE_MS);
    } finally {
      flooded.dispose();
      quiet.dispose();
    }
  });

  it("shares the page between the views' emulators by time: a costly flood runs in short tasks and a quiet view's echo goes first", async () => {
    const { createEmulator } = await import("./emulator");
    const flooded = createEmulator({ cols: 80, rows: 40, scrollback: 100 }, () => {});
    const quiet = createEmulator({ cols: 80, rows: 40, scrollback: 100 }, () => {});
    // The page's clock: a scroll of the whole screen costs the widget 0.1 ms, as on a loaded machine.
    let clock = 0;
    const now = vi.spyOn(performance, "now").mockImplementation(() => clock);
    const tasks: number[] = [];
    const taskStart = () => tasks.push(clock);
    window.addEventListener("message", taskStart, true);
    try {
      for (const { term } of [flooded, quiet]) {
        const buffer = (term as unknown as { _core: { _writeBuffer: { _action: (d: string, p?: boolean) => unknown } } })._core._writeBuffer;
        const parse = buffer._action;
        buffer._action = (data, promiseResult) => {
          clock += (data.split("\x1b[40S").length - 1) * 0.1;
          return parse.call(buffer, data, promiseResult);
        };
      }
      // Eight writes of 16 KiB of scrolls, as a view writes a delivery's pieces: 330 ms each.
      const parsed: number[] = [];
      for (let i = 0; i < 8; i++) flooded.term.write("\x1b[40S".repeat(3300), () => parsed.push(i));
      await settle(() => parsed.length > 0);
      let echoedAt: number | null = null;
      const wroteAt = clock;
      quiet.term.write("<got a>\r\n", () => (echoedAt = clock));
      await settle(() => echoedAt !== null && parsed.length === 8);
      expect(parsed).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
      // The echo is parsed within a task of the page, not after the flood's write under way.
      expect(echoedAt! - wroteAt).toBeLessThanOrEqual(TASK_MS + 2 * PIECE_MS);
      // The flood is parsed in tasks of a few milliseconds, between which the page takes keys and draws.
      const lengths = tasks.slice(1).map((t, i) => t - tasks[i]);
      expect(lengths.filter((ms) => ms > TASK_MS + 2 * PIECE_MS).length).toBeLessThanOrEqual(2);
    } finally {
      window.removeEventListener("message", taskStart, true);
      now.mockRestore();
      flooded.term.dispose();
      quiet.term.dispose();
    }
  });

  it("parses output written in many chunks completely and in order, from the page's own tasks", async () => {
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    const term = new RealTerminal({ cols: 40, rows: 10, scrollback: 1000 });
    try {
      expect(shareWrites(term)).not.toBeNull();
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
    } finally {
      term.dispose();
    }
  });

  it("parses nothing more of a disposed widget's output and runs none of its callbacks", async () => {
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    const gone = new RealTerminal({ cols: 40, rows: 10, scrollback: 100 });
    const stays = new RealTerminal({ cols: 40, rows: 10, scrollback: 100 });
    const t = testShare();
    try {
      shareWrites(gone, t.share);
      shareWrites(stays, t.share);
      t.costly(gone, (d) => d.length * 0.01);
      t.costly(stays, (d) => d.length * 0.01);
      const cb = vi.fn();
      gone.write("x".repeat(64 * 1024), cb);
      let done = false;
      stays.write("y".repeat(64 * 1024), () => (done = true));
      t.drain(() => t.taskMs.length >= 2);
      gone.dispose();
      t.drain();
      expect(cb).not.toHaveBeenCalled();
      expect(done).toBe(true);
      expect(t.share.pending).toBe(0);
    } finally {
      stays.dispose();
    }
  });
});

describe("eraseAboveOnScreen", () => {
  /** Writes `data`; true once the widget has parsed it, false if it has not within 2 s. */
  const parsed = (term: Terminal, data: string) =>
    new Promise<boolean>((done) => {
      const late = setTimeout(() => done(false), 2000);
      term.write(data, () => {
        clearTimeout(late);
        done(true);
      });
    });
  const screen = (term: Terminal) => {
    const b = term.buffer.active;
    return Array.from({ length: term.rows }, (_, y) => b.getLine(b.baseY + y)?.translateToString(true));
  };

  // The widget's own erase threw here, inside its parser: that write and every later one stayed unparsed.
  it("erases above a cursor in the last cell with no scrollback, and the terminal parses on", async () => {
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    const states = [
      ["a new terminal", ""],
      ["after a reset", "old\r\n".repeat(30) + "\x1bc"],
      ["after the scrollback is cleared", "old\r\n".repeat(30) + "\x1b[H\x1b[2J\x1b[3J"],
    ];
    for (const [state, before] of states) {
      for (const erase of ["\x1b[1J", "\x1b[?1J"]) {
        const term = new RealTerminal({ cols: 10, rows: 4, scrollback: 100 });
        try {
          expect(eraseAboveOnScreen(term)).toBe(true);
          expect(await parsed(term, before)).toBe(true);
          const case_ = `${state}, ${JSON.stringify(erase)}`;
          expect(await parsed(term, `aaaaaaaaaa\r\nbbbbbbbbbb\r\ncccccccccc\r\nddddddddd\x1b[4;10H${erase}`), case_).toBe(true);
          expect(await parsed(term, "\rafter"), case_).toBe(true);
          expect(screen(term), case_).toEqual(["", "", "", "after"]);
        } finally {
          term.dispose();
        }
      }
    }
  });

  it("takes the wrap off the line below the cursor's on the screen, and leaves the scrollback's lines as they were", async () => {
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    const term = new RealTerminal({ cols: 10, rows: 4, scrollback: 100 });
    try {
      eraseAboveOnScreen(term);
      // Ten lines of 15 characters, each on two rows, the second continuing the first.
      await parsed(term, Array.from({ length: 10 }, (_, i) => String(i).repeat(15)).join("\r\n"));
      const b = term.buffer.active;
      expect([b.getLine(3)?.isWrapped, b.getLine(b.baseY + 3)?.isWrapped]).toEqual([true, true]);
      // The cursor in the last cell of the screen's third row: its fourth row continues that line.
      await parsed(term, "\x1b[3;10H\x1b[1J");
      expect(b.getLine(b.baseY + 3)?.isWrapped).toBe(false);
      expect(b.getLine(3)?.isWrapped).toBe(true);
      expect(screen(term)).toEqual(["", "", "", "99999"]);
    } finally {
      term.dispose();
    }
  });

  it("leaves a widget without those internals alone", () => {
    const erase = vi.fn();
    const other = { _core: { _inputHandler: { eraseInDisplay: erase } } };
    expect(eraseAboveOnScreen(other as unknown as Terminal)).toBe(false);
    expect(other._core._inputHandler.eraseInDisplay).toBe(erase);
    expect(eraseAboveOnScreen({} as Terminal)).toBe(false);
  });
});

describe("watchInput", () => {
  // The back end lets an answer in only while the program that asked is in front of the terminal;
  // a typed key marked as an answer could be dropped, an answer marked as typed lands at the prompt.
  it("marks what the shipped widget sends while parsing output as answers, and keys and pastes as typed", async () => {
    const written = (term: Terminal, data: string) => new Promise<void>((done) => term.write(data, done));
    await withShippedEmulator(async (term, el) => {
      term.open(el);
      const sent: Array<[string, boolean]> = [];
      const watch = watchInput(term, (data, answer) => sent.push([data, answer]));
      await written(term, "ab\x1b[c\x1b[>c\x1b[6n\x1b]11;?\x07\x1b[?2004$p\x1bP$qr\x1b\\");
      term.paste("pasted");
      term.input("k");
      await written(term, "\x1b[5n");
      expect(sent).toEqual([
        ["\x1b[?1;2c", true],
        ["\x1b[>0;276;0c", true],
        ["\x1b[1;3R", true],
        // eslint-disable-next-line no-control-regex
        [expect.stringMatching(/^\x1b\]11;rgb:[0-9a-f]{4}\/[0-9a-f]{4}\/[0-9a-f]{4}\x1b\\$/), true],
        ["\x1b[?2004;2$y", true],
        // eslint-disable-next-line no-control-regex
        [expect.stringMatching(/^\x1bP1\$r.*\x1b\\$/), true],
        [expect.stringContaining("pasted"), false],
        ["k", false],
        ["\x1b[0n", true],
      ]);
      // Disposed, it sends nothing more and the widget parses as before.
      watch.dispose();
      await written(term, "\x1b[c");
      expect(sent).toHaveLength(9);
    });
  });

  // An agent's card makes its emulator at once and opens it into the page later, at its turn: the
  // emulator must answer the agent's queries before it is opened.
  it("has the shipped widget answer a query in output written before it is opened", async () => {
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    const term = new RealTerminal({ cols: 120, rows: 40 });
    try {
      const sent: Array<[string, boolean]> = [];
      watchInput(term, (data, answer) => sent.push([data, answer]));
      await new Promise<void>((done) => term.write("$ exec agent\r\nready> \x1b[6n", done));
      expect(sent).toEqual([["\x1b[2;8R", true]]);
    } finally {
      term.dispose();
    }
  });

  it("counts everything as typed without the widget's internals", () => {
    const listeners: Array<(d: string) => void> = [];
    const term = { onData: (cb: (d: string) => void) => (listeners.push(cb), { dispose() {} }) } as unknown as Terminal;
    const sent: Array<[string, boolean]> = [];
    watchInput(term, (data, answer) => sent.push([data, answer]));
    listeners[0]("\x1b[?1;2c");
    expect(sent).toEqual([["\x1b[?1;2c", false]]);
  });
});

describe("measureOnFontLoad", () => {
  /** The page's font face set as the engine keeps it: a font is in once loaded, and each finished load is told. */
  class Fonts extends EventTarget {
    loadedFonts = new Set<string>();
    ready = Promise.resolve(this);
    check(font: string) {
      return this.loadedFonts.has(font);
    }
    load(font: string) {
      this.loadedFonts.add(font);
      this.dispatchEvent(new Event("loadingdone"));
    }
  }
  /** A widget as far as measuring goes: setting its font family measures its cell. */
  function widget(fontFamily: string) {
    const measures: string[] = [];
    let family = fontFamily;
    const options = {
      fontSize: 14,
      get fontFamily() {
        return family;
      },
      set fontFamily(v: string) {
        if (v !== family) measures.push(v);
        family = v;
      },
    };
    return { term: { options } as unknown as Terminal, measures };
  }
  const withFonts = async (run: (fonts: Fonts) => Promise<void>) => {
    const fonts = new Fonts();
    Object.defineProperty(document, "fonts", { value: fonts, configurable: true });
    try {
      await run(fonts);
    } finally {
      delete (document as { fonts?: unknown }).fonts;
    }
  };

  it("measures a terminal again once its font comes in after it opened, and a terminal opened with its font in never", () =>
    withFonts(async (fonts) => {
      const font = '14px "Mono"';
      const late = widget('"Mono"');
      let lateChanged = 0;
      measureOnFontLoad(late.term, () => lateChanged++);
      await Promise.resolve();
      // The font is not in yet: measuring again would measure the fallback again.
      expect(late.measures).toEqual([]);
      fonts.load(font);
      expect(late.measures).toEqual(['"Mono" ', '"Mono"']);
      expect(lateChanged).toBe(1);
      // A dozen terminals opened once the font is in: none is measured again, at `ready` or at later loads.
      const inPlace = Array.from({ length: 12 }, () => widget('"Mono"'));
      let changed = 0;
      const watches = inPlace.map((w) => measureOnFontLoad(w.term, () => changed++));
      await Promise.resolve();
      fonts.load('14px "Other"');
      expect(inPlace.flatMap((w) => w.measures)).toEqual([]);
      expect(changed).toBe(0);
      expect(late.measures).toHaveLength(2);
      // A terminal given a font that is not in yet is measured once that font comes.
      inPlace[0].term.options.fontFamily = '"Wide"';
      inPlace[0].measures.length = 0;
      fonts.load('14px "Wide"');
      expect(inPlace[0].measures).toEqual(['"Wide" ', '"Wide"']);
      expect(changed).toBe(1);
      // Disposed: nothing more.
      watches[1].dispose();
      inPlace[1].term.options.fontFamily = '"Third"';
      fonts.load('14px "Third"');
      expect(inPlace[1].measures).toEqual(['"Third"']);
    }));
});
