import { describe, expect, it, vi } from "vitest";
import type { Terminal } from "@xterm/xterm";
import {
  blockScrolls, boundCombiningMarks, boundWidgetWork, fastRepeats, LONG_CELL_TEXT, MAX_CELL_MARKS, MEASURED_TEXTS, measureLongTextsOnce,
  fastFills, reuseScreenLines, syncScrollAtFrames, clearFilledRowsOnly, keepUnchangedStyles, measureRowsTogether, blurRedrawsCursorRow,
  OSC_PAYLOAD_LIMIT, SHEET_COLOUR_PROPERTY, streamColourSequences,
} from "./widgetBounds";
import { withShippedEmulator } from "../test/realEmulator";
import { stateAfter, written, type WidgetState } from "../test/widgetState";

const ACUTE = "\u0301";
const B = MAX_CELL_MARKS;
const marks = (n: number, mark = ACUTE) => mark.repeat(n);

/** The most code points after the first that any cell of either buffer of `term` carries. */
function mostMarks(term: Terminal): number {
  let most = 0;
  for (const buf of [term.buffer.normal, term.buffer.alternate]) {
    const cell = buf.getNullCell();
    for (let y = 0; y < buf.length; y++) {
      const line = buf.getLine(y);
      for (let x = 0; x < (line?.length ?? 0); x++) most = Math.max(most, [...(line!.getCell(x, cell)?.getChars() ?? "")].length - 1);
    }
  }
  return most;
}

/** The state (see `stateAfter`) and the most marks on a cell of a widget fed `writes` (and what the state writes), with the bound or without. */
async function fed(
  writes: string[], cols: number, rows: number, bound: boolean, patch: (term: Terminal) => unknown = boundCombiningMarks,
): Promise<{ state: WidgetState; most: number }> {
  let most = 0;
  const measure = (term: Terminal) => {
    most = Math.max(most, mostMarks(term));
  };
  const state = await stateAfter(writes, cols, rows, bound ? (term) => expect(patch(term) ?? true).toBe(true) : undefined, measure, measure);
  return { state, most };
}

/** A small random generator with a seed, so a failing case can be run again. */
function randomFrom(seed: number) {
  let s = seed >>> 0 || 1;
  const next = () => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s / 0x100000000;
  };
  return { int: (n: number) => Math.floor(next() * n), pick: <T,>(xs: readonly T[]) => xs[Math.floor(next() * xs.length)] };
}

/** Runs `check` on a widget the page makes and opens (see `createEmulator`), disposed after. */
async function withPageWidget(check: (term: Terminal) => void | Promise<void>): Promise<void> {
  const { createEmulator } = await import("./emulator");
  await withShippedEmulator(async (_shipped, el) => {
    const { term, open } = createEmulator({ cols: 80, rows: 24 }, () => {});
    try {
      open(el);
      await check(term);
    } finally {
      term.dispose();
    }
  });
}

describe("boundCombiningMarks", () => {
  // Each case: the output, and the same output with every cell's marks cut to the bound, which an
  // unbounded widget must show exactly as the bounded one shows the output.
  const cases: Array<[string, string[], string[]]> = [
    ["10,000 marks on one cell", ["a" + marks(10000) + "b"], ["a" + marks(B) + "b"]],
    ["marks in many writes", ["x\x1b[2;5Ha", marks(20), marks(20), marks(5000) + "\r\n"], ["x\x1b[2;5Ha", marks(20), marks(B - 20), "\r\n"]],
    ["on a wide character at the line's end", ["\x1b[1;79H字" + marks(300, "\u0300") + "z"], ["\x1b[1;79H字" + marks(B, "\u0300") + "z"]],
    ["astral marks on an emoji", ["😀" + "\u{E0067}".repeat(100) + "!"], ["😀" + "\u{E0067}".repeat(B) + "!"]],
    ["the last column with autowrap off", ["\x1b[?7l\x1b[1;80Hq" + marks(100) + "r" + marks(40)], ["\x1b[?7l\x1b[1;80Hq" + marks(B) + "r" + marks(B)]],
    ["in insert mode", ["abc\x1b[4h\x1b[1;2Hk" + marks(99)], ["abc\x1b[4h\x1b[1;2Hk" + marks(B)]],
    // A REP copies the cell as it is kept: each copy bounded too.
    ["a repeat of a marked cell", ["a" + marks(5000) + "\x1b[2000b|"], ["a" + marks(B) + "\x1b[2000b|"]],
  ];

  it.each(cases.map(([name, raw, cut]) => ({ name, raw, cut })))("$name: shows what the widget shows with the marks cut to the bound", async ({ raw, cut }) => {
    const bounded = await fed(raw, 80, 24, true);
    expect(bounded.most).toBe(B);
    expect(bounded.state).toEqual((await fed(cut, 80, 24, false)).state);
  });

  it("bounds only the widgets that have it, and what a repeat hands the widget's print", async () => {
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    const bounded: Terminal = new RealTerminal({ cols: 80, rows: 24 });
    const plain: Terminal = new RealTerminal({ cols: 80, rows: 24 });
    try {
      expect(boundCombiningMarks(bounded)).toBe(true);
      const handler = (bounded as unknown as { _core: { _inputHandler: { print: (d: Uint32Array, s: number, e: number) => void } } })._core._inputHandler;
      const print = vi.spyOn(handler, "print");
      const text = "a" + marks(5000);
      for (const term of [bounded, plain]) await written(term, text);
      expect(bounded.buffer.active.getLine(0)?.getCell(0)?.getChars()).toBe("a" + marks(B));
      expect(plain.buffer.active.getLine(0)?.getCell(0)?.getChars()).toBe(text);
      print.mockClear();
      await written(bounded, "\x1b[2000b");
      const printed = print.mock.calls.reduce((n, [, start, end]) => n + end - start, 0);
      expect(printed).toBe(2000 * (B + 1));
    } finally {
      bounded.dispose();
      plain.dispose();
    }
  });

  it("is in place in the widgets the page makes", async () => {
    const { createEmulator } = await import("./emulator");
    const { term } = createEmulator({ cols: 80, rows: 24 }, () => {});
    try {
      await written(term, "a" + marks(1000));
      expect(term.buffer.active.getLine(0)?.getCell(0)?.getChars()).toBe("a" + marks(B));
    } finally {
      term.dispose();
    }
  });

  it("leaves a widget without those internals alone", () => {
    expect(boundCombiningMarks({} as Terminal)).toBe(false);
    expect(boundCombiningMarks({ _core: { _inputHandler: { print() {} } } } as unknown as Terminal)).toBe(false);
  });
});

describe("blockScrolls and fastRepeats", () => {
  // A screen with text in the scrollback and on every row, a coloured background (the blank lines
  // take the erase colour), wrapped lines, wide characters and marks.
  const text = (rows: number) =>
    Array.from({ length: rows + 6 }, (_, i) => `line ${i} 字 e\u0301 ${"x".repeat(i % 9)}`).join("\r\n") + "\x1b[44m" + "w".repeat(30);
  const setups: Array<[string, string]> = [
    ["the cursor at the top", "\x1b[1;4H"],
    ["the cursor in the middle", "\x1b[3;4H"],
    ["the cursor at the bottom", "\x1b[99;2H"],
    ["a scroll region, the cursor in it", "\x1b[2;3r\x1b[3;5H"],
    ["a scroll region, the cursor above it", "\x1b[2;3r\x1b[1;5H"],
    ["a scroll region, the cursor below it", "\x1b[1;2r\x1b[3;5H"],
    ["origin mode in a region", "\x1b[2;3r\x1b[?6h\x1b[2;2H"],
    ["the alternate screen with text", "\x1b[?1049hab\r\ncd\r\nef\x1b[2;3H"],
    ["a pending wrap at the line's end", "\x1b[1;1H" + "v".repeat(200)],
  ];
  const sizes: Array<[number, number]> = [[80, 24], [7, 3], [13, 5]];
  const table = sizes.flatMap(([cols, rows]) => ["S", "T", "L", "M"].flatMap((final) =>
    [1, 2, rows - 1, rows, rows + 1, 3 * rows + 5, 2147483647].flatMap((count) =>
      setups.map(([name, setup]) => ({ cols, rows, final, count, name, setup })))));

  /** The state of a widget fed `writes`, and where its markers (one on each line) are, or that they were removed. */
  const withMarkers = async (writes: string[], cols: number, rows: number, patch?: (term: Terminal) => unknown) => {
    let markers: Array<{ line: number; isDisposed: boolean }> = [];
    const [first, ...rest] = writes;
    const state = await stateAfter([first], cols, rows, patch ? (term) => expect(patch(term)).toBe(true) : undefined, async (term) => {
      const buf = term.buffer.active;
      markers = Array.from({ length: buf.length }, (_, y) => term.registerMarker(y - buf.baseY - buf.cursorY)!);
      for (const w of rest) await written(term, w);
    });
    return { state, markers: markers.map((m) => (m.isDisposed ? "gone" : m.line)) };
  };

  it.each(table)("$cols x $rows, CSI $count $final, $name: the same lines, cells, cursor and markers", async ({ cols, rows, final, count, setup }) => {
    // The widget's own handler, for counts of every step taken: as many as it takes to blank the region and more.
    // (Beyond the region's lines, more steps change nothing: 100,000 of them stand for any count.)
    const raw = await withMarkers([text(rows) + setup, `\x1b[${Math.min(count, 100000)}${final}`, "|after"], cols, rows);
    expect(await withMarkers([text(rows) + setup, `\x1b[${count}${final}`, "|after"], cols, rows, blockScrolls)).toEqual(raw);
  });

  // Repeats of every kind of cell, at the edges, with autowrap off, in insert mode, in a region.
  const repeats: Array<[string, string]> = [
    ["a character", "\x1b[5;3Ha\x1b[1000b"],
    ["a wide character at the line's end", "\x1b[5;79H字\x1b[333b"],
    ["a marked character", "\x1b[2;2He\u0301\u0302\x1b[250b"],
    ["an astral character", "😀\x1b[77b"],
    ["a wide character with autowrap off", "\x1b[?7l\x1b[3;70H字\x1b[50b"],
    ["a character in the last column with autowrap off", "\x1b[?7l\x1b[3;9999Hq\x1b[5000b|"],
    ["a marked character with autowrap off", "\x1b[?7l\x1b[3;2He\u0301\u0302\x1b[5000b|"],
    ["an astral character with autowrap off", "\x1b[?7l\x1b[2;9999H😀\x1b[333b\x1b[9b"],
    ["a marked wide character in the last column with autowrap off", "\x1b[?7l\x1b[3;9999H字\u0300\u0301\x1b[5000b|"],
    ["a wide character over a marked cell with autowrap off", "\x1b[?7l\x1b[4;1He\u0301\u0302字\u0300\x1b[999b"],
    ["in insert mode with autowrap off", "\x1b[?7l\x1b[4h\x1b[3;3Hq\x1b[300b"],
    ["in insert mode", "\x1b[4h\x1b[3;3Hq\x1b[20b"],
    ["in a region", "\x1b[2;4r\x1b[3;1Hz\x1b[700b"],
    ["after a control", "a\r\x1b[9b"],
    ["a repeat right after a repeat", "k\x1b[9b\x1b[9b"],
    ["a cell of the marks bound", "a" + "\u0301".repeat(40) + "\x1b[90b"],
    ["in colours, with an underline colour", "\x1b[41;33;4m\x1b[58:5:9mu\x1b[300b\r\ne\u0301\x1b[300b\r\n字\u0300\x1b[99b\x1b[0m"],
    ["over the halves of wide characters", "\x1b[4;1H" + "字".repeat(40) + "\x1b[4;4Hn\x1b[6b\x1b[4;20Hn\x1b[5b"],
    ["of a wide character leaving a column at the line's end", "\x1b[6;1H" + "x".repeat(90) + "\x1b[6;2H\x1b[44m字\x1b[100b\x1b[0m"],
    ["below the region", "\x1b[1;2r\x1b[99;5Hd\x1b[500b"],
    ["at a pending wrap", "\x1b[1;1H" + "v".repeat(80) + "\x1b[99b"],
    ["in a character set", "\x1b(0q\x1b[200b\x1b(B"],
    ["in a national character set", "\x1b(4]\x1b[200b\x1b(B"],
    ["of a wide character in a region", "\x1b[2;3r\x1b[2;2H字\x1b[999b"],
    ["behind a link", "\x1b]8;;https://example.com\x07l\x1b[200b\x1b]8;;\x07"],
  ];
  it.each(repeats.map(([name, rep]) => ({ name, rep })))("REP of $name: the same as the widget's own", async ({ rep }) => {
    for (const [cols, rows] of sizes) {
      const writes = [text(rows), rep];
      expect(await stateAfter(writes, cols, rows, (term) => expect(fastRepeats(term)).toBe(true))).toEqual(await stateAfter(writes, cols, rows));
    }
  });

  it("hands the widget's print no more copies than can change the line with autowrap off", async () => {
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    const term: Terminal = new RealTerminal({ cols: 80, rows: 24, allowProposedApi: true });
    try {
      expect(fastRepeats(term)).toBe(true);
      const handler = (term as unknown as { _core: { _inputHandler: { print: (d: Uint32Array, s: number, e: number) => void } } })._core._inputHandler;
      const print = vi.spyOn(handler, "print");
      const printedBy = async (text: string) => {
        print.mockClear();
        await written(term, text);
        return print.mock.calls.reduce((n, [, start, end]) => n + end - start, 0);
      };
      // The character itself, then copies up to the line's end and one more.
      expect(await printedBy("\x1b[?7l\x1b[1;70Hq\x1b[1000000b")).toBe(1 + 10 + 1);
      expect(await printedBy("\x1b[2;1H😀\x1b[5000b")).toBe(1 + 79 + 1);
      expect(await printedBy("\x1b[3;80He\u0301\x1b[5000b")).toBe(2 + 2);
      // With autowrap on, every copy counts (the views' count cut bounds them).
      expect(await printedBy("\x1b[?7h\x1b[4h\x1b[5;1Hq\x1b[300b")).toBe(1 + 300);
    } finally {
      term.dispose();
    }
  });

  it("REP of marked cells over whole rows of marked cells: the same as the widget's own", async () => {
    // Screens of marked cells, then copies that fill rows from their first column: of a wide
    // character on an odd number of columns (the last column keeps its marked cell) and of a
    // narrow one, ending on the screen's last row and scrolling.
    for (const [cols, rows] of [[7, 3], [13, 5], [81, 6], [10, 4]]) {
      const full = "\x1b[1;1H" + "e\u0301".repeat(cols * rows);
      const perRow = Math.floor(cols / 2);
      for (const rep of [`\x1b[1;1H字\u0300\x1b[${perRow - 1 + perRow * (rows - 1)}b`, `\x1b[1;1H字\u0300\x1b[${perRow * (rows + 2)}b`,
        `\x1b[2;1Ho\u0302\u0303\x1b[${cols * (rows - 1) - 1}b`]) {
        const writes = [full, rep];
        expect(await stateAfter(writes, cols, rows, (term) => expect(fastRepeats(term)).toBe(true))).toEqual(await stateAfter(writes, cols, rows));
      }
    }
  });

  it("leave a widget without those internals alone", () => {
    for (const patch of [blockScrolls, fastRepeats]) {
      expect(patch({} as Terminal)).toBe(false);
      expect(patch({ _core: { _inputHandler: { print() {} } } } as unknown as Terminal)).toBe(false);
    }
  });
});

type Line = { _data: Uint32Array; _combined: Record<number, string>; _extendedAttrs: Record<number, unknown>; isWrapped: boolean; length: number };
type Lines = { length: number; get(i: number): Line };
const screens = (term: Terminal) => {
  const set = (term as unknown as { _core: { _bufferService: { buffers: { normal: { lines: Lines }; alt: { lines: Lines } } } } })._core._bufferService.buffers;
  return [set.normal.lines, set.alt.lines];
};
/** Every word, joined text, kept attribute and wrap of every line of both screens, as the widget holds them. */
const internals = (term: Terminal) => screens(term).map((lines) => Array.from({ length: lines.length }, (_, y) => {
  const line = lines.get(y);
  return { length: line.length, data: Array.from(line._data), combined: { ...line._combined }, wrapped: line.isWrapped,
    extended: Object.entries(line._extendedAttrs).map(([x, e]) => [x, JSON.stringify(e)]) };
}));

type Step = string | [number, number];
/** The state and internals of a widget of 13 x 5 fed `steps` (output, or a resize to [cols, rows]), with `patch` or without. */
const after = async (steps: Step[], patch?: (term: Terminal) => boolean) => {
  let inside: unknown;
  const state = await stateAfter([], 13, 5, patch ? (term) => expect(patch(term)).toBe(true) : undefined, async (term) => {
    for (const step of steps) {
      if (typeof step === "string") await written(term, step);
      else term.resize(step[0], step[1]);
    }
    inside = internals(term);
  });
  return { state, inside };
};

describe("reuseScreenLines", () => {
  // A screen with scrollback, wraps, wide characters, marks, colours and an underline colour.
  const text = "line 1 字 e\u0301\r\n\x1b[44mline 2 " + "w".repeat(30) + "\x1b[4:3m\x1b[58:5:9mu\u0300\x1b[0m\r\n" + "z\r\n".repeat(9);
  const cases: Array<[string, Step[]]> = [
    ["a RIS after text", [text, "\x1bc", "after"]],
    ["a RIS in the alternate screen", [text, "\x1b[?1049h" + text + "\x1bc", "x\x1b[?1049hy"]],
    ["RIS after RIS", [text, "\x1bc\x1bc\x1bca\x1bc\x1bcb"]],
    ["the alternate screen, again and again, in other colours", [text, "\x1b[44m\x1b[?1049h" + text + "\x1b[?1049l\x1b[42;4:3m\x1b[58:5:2m\x1b[?1049hdef\x1b[?1049l\x1b[?1049hg"]],
    ["modes 47 and 1047", [text, "\x1b[?47h" + text + "\x1b[?47l\x1b[?1047habc\x1b[?1047l\x1b[?47hd"]],
    ["a RIS after a resize to fewer columns, and more", [text, "\x1b[?1049hq\x1b[?1049l", [7, 3], "\x1bc" + text, [20, 8], "\x1bc\x1b[?1049h" + text]],
    ["the alternate screen after a resize to more rows", [text, "\x1b[?1049h" + text + "\x1b[?1049l", [13, 9], "\x1b[?1049h" + text]],
    ["a RIS after a full scrollback", [text.repeat(12), "\x1bc", text + "\x1bc" + text.repeat(9) + "\x1bc", "z"]],
    ["the saved cursor, its colours and character set across a RIS", [text, "\x1b[3;4H\x1b[31m\x1b(0\x1b7\x1bc\x1b8q", "\x1b[2;2H\x1b[?1049h\x1b7\x1bc\x1b8x"]],
    ["a RIS in a scroll region, origin mode and insert mode", [text, "\x1b[2;3r\x1b[?6h\x1b[4h\x1b[?7l\x1bc", text]],
    ["tab stops set and cleared between resets", [text, "\x1bc\x1b[1;3H\x1bH\x1b[1;9H\x1b[g", "\x1bc\x1b[3g\tx", "\x1bc\tq\x1b[?1049h\x1bc\ty"]],
  ];

  it.each(cases.map(([name, steps]) => ({ name, steps })))("$name: the same lines, cells and attributes as the widget's own", async ({ steps }) => {
    expect(await after(steps, reuseScreenLines)).toEqual(await after(steps));
  });

  it("fills a new screen with the lines the widget let go, and only the widgets that have it", async () => {
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    for (const reuse of [true, false]) {
      const term: Terminal = new RealTerminal({ cols: 80, rows: 24, scrollback: 40, allowProposedApi: true });
      try {
        if (reuse) expect(reuseScreenLines(term)).toBe(true);
        await written(term, text + "\x1b[?1049h" + text);
        const held = new Set(screens(term).flatMap((lines) => Array.from({ length: lines.length }, (_, y) => lines.get(y))));
        /** How many rows of `lines` are lines none of the screens held before. */
        const fresh = (lines: Lines) => Array.from({ length: 24 }, (_, y) => lines.get(y)).filter((l) => !held.has(l)).length;
        await written(term, "\x1bc");
        // A reset: every row of the new screen is a line the old screens held.
        expect(fresh(screens(term)[0])).toBe(reuse ? 0 : 24);
        await written(term, "\x1b[?1049h");
        held.clear();
        for (const lines of screens(term)) for (let y = 0; y < lines.length; y++) held.add(lines.get(y));
        await written(term, "\x1b[?1049l\x1b[?1049h");
        // Back to the alternate screen: its rows are the lines it let go.
        expect(fresh(screens(term)[1])).toBe(reuse ? 0 : 24);
      } finally {
        term.dispose();
      }
    }
    expect(reuseScreenLines({} as Terminal)).toBe(false);
  });
});

describe("fastFills", () => {
  // Lines with marks, wide characters, colours, an underline colour and a link to be erased.
  const text = "e\u0301 字 \x1b[4:3m\x1b[58:5:9mu\x1b[0m \x1b]8;;https://example.com\x07l\x1b]8;;\x07\x1b[44mblue\r\n".repeat(8) + "\x1b[2;3H";
  // Cells marked protected (DECSCA), which a selective erase keeps.
  const guarded = "\x1b[3;1H\x1b[1\"qkeep\x1b[0\"q\x1b[4;2H";
  const cases: Array<[string, Step[]]> = [
    ["ED 0, 1 and 2, in the erase colour", [text, "\x1b[J", text, "\x1b[1J", text, "\x1b[42m\x1b[2J"]],
    ["ED 2 in the alternate screen", [text, "\x1b[?1049h" + text + "\x1b[2J"]],
    ["a selective erase with protected cells and without", [text + guarded, "\x1b[?2J", text, "\x1b[?1J\x1b[?0J", text + "\x1b[?2J"]],
    ["ED on protected cells", [text + guarded, "\x1b[2J"]],
    ["DECALN, in colours", [text, "\x1b[45;33m\x1b#8", text, "\x1b[0m\x1b#8"]],
    ["ED and DECALN after a resize to fewer columns, and more", [text, [7, 3], "\x1b[2J" + text + "\x1b#8", [20, 8], text + "\x1b[2J"]],
    ["ED with an erase colour of 256 colours and of RGB", [text, "\x1b[48;5;100m\x1b[2J", text, "\x1b[48;2;1;2;3m\x1b[1J"]],
  ];

  it.each(cases.map(([name, steps]) => ({ name, steps })))("$name: the same lines, cells and attributes as the widget's own", async ({ steps }) => {
    expect(await after(steps, fastFills)).toEqual(await after(steps));
  });

  it("fills only inside a widget's erase and alignment, and only in the widgets that have it", async () => {
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    const [fast, raw]: Terminal[] = [0, 1].map(() => new RealTerminal({ cols: 80, rows: 24, allowProposedApi: true }));
    try {
      expect(fastFills(fast)).toBe(true);
      for (const term of [fast, raw]) await written(term, text);
      const line = screens(fast)[0].get(0) as Line & { setCell(x: number, cell: unknown): void };
      const setCell = vi.spyOn(Object.getPrototypeOf(line) as { setCell(x: number, cell: unknown): void }, "setCell");
      for (const term of [fast, raw]) await written(term, "\x1b[2J");
      // The widget's own fill sets every cell of 24 lines; the fast one none.
      expect(setCell).toHaveBeenCalledTimes(24 * 80);
      setCell.mockRestore();
      expect(internals(fast)).toEqual(internals(raw));
    } finally {
      fast.dispose();
      raw.dispose();
    }
    expect(fastFills({} as Terminal)).toBe(false);
  });
});

describe("boundWidgetWork", () => {
  // Text of real scripts (Latin with diacritics, Devanagari, Thai, Hangul jamo, CJK, emoji with
  // modifiers, keycaps and tag sequences) with up to the bound's marks on a cell, among cursor
  // moves, wraps, autowrap off, insert mode, scroll regions, repeats, scrolls and line inserts and
  // deletes, resets and switches of screen, split between writes at random points: the bounded widget keeps exactly what the
  // widget keeps today.
  const bases = ["a", "Z", "é", "ж", "क", "ก", "字", "한", "\u1100", "😀", "🏴", "1", "ｱ", "ا"];
  const zeroWidth = [ACUTE, "\u0300", "\u0327", "\u094d", "\u0e31", "\u0e48", "\u200d", "\ufe0f", "\u{E0067}", "\u{E007F}", "\u1161", "\u11a8", "\u20e3", "\u0489", "\u05b4"];
  const randomOutput = (rnd: ReturnType<typeof randomFrom>, cols: number, rows: number) => {
    const pieces = [
      () => rnd.pick(bases) + Array.from({ length: rnd.pick([0, 0, 1, 2, 3, 6, 7, 12, 30, B]) }, () => rnd.pick(zeroWidth)).join(""),
      () => rnd.pick(bases).repeat(1 + rnd.int(cols)),
      () => rnd.pick(["\r\n", "\r", "\n", "\b", "\t", " "]),
      () => `\x1b[${1 + rnd.int(rows)};${1 + rnd.int(cols + 1)}H`,
      () => rnd.pick(["\x1b[?7l", "\x1b[?7h", "\x1b[4h", "\x1b[4l", "\x1b[2;3r", "\x1b[r", "\x1b[1m", "\x1b[0m"]),
      () => rnd.pick(["\x1bc", "\x1b[?1049h", "\x1b[?1049l", "\x1b[?47h", "\x1b[?47l", "\x1b[44m"]),
      () => `\x1b[${rnd.int(2 * cols)}b`,
      () => `\x1b[${rnd.pick([0, 1, 2, rows - 1, rows, rows + 1, 3 * rows, 3000])}${rnd.pick(["S", "T", "L", "M", "b"])}`,
    ];
    let out = "";
    for (let k = 0, n = 20 + rnd.int(60); k < n; k++) out += rnd.pick(pieces)();
    return out;
  };
  const randomCases = Array.from({ length: 40 }, (_, seed) => ({ seed: seed + 1, size: ([[80, 24], [7, 3], [13, 5]] as const)[seed % 3] }));

  it.each(randomCases)("random text $seed on $size.0 x $size.1: the same as the widget without the bound", async ({ seed, size: [cols, rows] }) => {
    const rnd = randomFrom(seed * 104729);
    const output = randomOutput(rnd, cols, rows);
    const writes: string[] = [];
    for (let at = 0; at < output.length;) {
      const n = 1 + rnd.int(rnd.pick([3, 16, 200]));
      writes.push(output.slice(at, at + n));
      at += n;
    }
    const raw = await fed(writes, cols, rows, false);
    const bounded = await fed(writes, cols, rows, true, boundWidgetWork);
    // Marks of wide characters the widget skips at the edge (autowrap off) pile onto one cell: past
    // the bound, that cell is cut and everything else is the same.
    if (raw.most <= B) expect(bounded.state).toEqual(raw.state);
    else expect(bounded.most).toBe(B);
  });

});

describe("measureLongTextsOnce", () => {
  type Cache = { _measureElements: HTMLElement[]; _holey: Map<string, number>; _measure(text: string, variant: number): number };
  const cacheOf = (term: Terminal) =>
    (term as unknown as { _core: { _renderService: { _renderer: { value: { _widthCache: Cache } } } } })._core._renderService._renderer.value._widthCache;

  it("measures a long cell text from one copy, a real character's as the widget does, and forgets past its bound", async () => {
    await withShippedEmulator((term, el) => {
      term.open(el);
      expect(measureLongTextsOnce(term)).toBe(true);
      const cache = cacheOf(term);
      const measured: string[] = [];
      // The test page lays nothing out: each measuring element answers its text's length as its width.
      for (const e of cache._measureElements) {
        Object.defineProperty(e, "offsetWidth", { configurable: true, get: () => (measured.push(e.textContent ?? ""), (e.textContent ?? "").length) });
        e.getBoundingClientRect = () => (measured.push(e.textContent ?? ""), { width: (e.textContent ?? "").length } as DOMRect);
      }
      const flag = "🏴\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}\u{E007F}";
      const long = "a" + ACUTE.repeat(B);
      expect(flag.length).toBeLessThanOrEqual(LONG_CELL_TEXT);
      expect(cache._measure(flag, 0)).toBe(flag.length);
      expect(cache._measure(long, 1)).toBe(long.length);
      // The widget's measure lays out 32 copies; a long text is laid out once.
      expect(measured).toEqual([flag.repeat(32), long]);
      for (let k = 0; cache._holey.size < MEASURED_TEXTS; k++) cache._holey.set(`t${k}`, 1);
      cache._measure("字", 0);
      expect(cache._holey.size).toBe(0);
    });
  });

  it("keeps a text of no width measured while laid out, until the font changes, and measures it again while hidden", async () => {
    await withShippedEmulator((term, el) => {
      term.open(el);
      expect(measureLongTextsOnce(term)).toBe(true);
      const cache = cacheOf(term) as Cache & { get(c: string, bold: boolean, italic: boolean): number; setFont(...a: unknown[]): void };
      let measured = 0;
      let laidOut = true;
      // The test page lays nothing out: a text of zero-width characters measures 0, any other its length.
      for (const e of cache._measureElements) {
        const width = () => (measured++, (e.textContent ?? "").startsWith("\u180e") ? 0 : (e.textContent ?? "").length);
        Object.defineProperty(e, "offsetWidth", { configurable: true, get: width });
        e.getBoundingClientRect = () => ({ width: width() }) as DOMRect;
        e.getClientRects = () => (laidOut ? [{ width: 0 }] : []) as unknown as DOMRectList;
      }
      const none = "\u180e\u{E0078}\u{E007E}";
      const long = "\u180e" + "\u{E0064}".repeat(12);
      for (const [text, bold] of [[none, false], [none, true], [long, false]] as const) {
        measured = 0;
        for (let i = 0; i < 5; i++) expect(cache.get(text, bold, false)).toBe(0);
        expect(measured).toBe(1);
      }
      // A width is kept as before.
      measured = 0;
      expect(cache.get("字", false, false)).toBe(1);
      expect(cache.get("字", false, false)).toBe(1);
      expect(measured).toBe(1);
      // Another font: measured again.
      cache.setFont("another", 15, "normal", "bold");
      measured = 0;
      cache.get(none, false, false);
      cache.get(none, false, false);
      expect(measured).toBe(1);
      // Hidden, a text measures 0 whatever it is: nothing of it is kept.
      cache.setFont("monospace", 15, "normal", "bold");
      laidOut = false;
      measured = 0;
      for (let i = 0; i < 3; i++) cache.get(none, false, false);
      expect(measured).toBe(3);
    });
  });

  it("is in place in the widgets the page opens, and leaves a widget without those internals alone", async () => {
    await withPageWidget(async (term) => {
      const cache = cacheOf(term);
      const e = cache._measureElements[0];
      let laidOut = "";
      e.getBoundingClientRect = () => ((laidOut = e.textContent ?? ""), { width: 9 } as DOMRect);
      expect(cache._measure("b" + ACUTE.repeat(B), 0)).toBe(9);
      expect(laidOut).toBe("b" + ACUTE.repeat(B));
    });
    expect(measureLongTextsOnce({} as Terminal)).toBe(false);
  });
});

describe("syncScrollAtFrames", () => {
  type ScrollArea = {
    setScrollDimensions(d: object): void;
    getScrollDimensions(): { height: number; scrollHeight: number };
    getScrollPosition(): { scrollTop: number };
    getDomNode(): HTMLElement;
  };
  type Internals = { _viewport: { _scrollableElement: ScrollArea }; _renderService: { dimensions: { css: { cell: { height: number }; canvas: { height: number } } } } };
  const CELL = 10;
  const internalsOf = (term: Terminal) => (term as unknown as { _core: Internals })._core;
  const lines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i}`).join("\r\n");
  const write = (term: Terminal, data: string) => new Promise<void>((done) => term.write(data, done));

  /** An open widget of 24 rows whose cells are CELL pixels high (the test page lays nothing out), synced once. */
  async function opened(term: Terminal, el: HTMLElement, patched: boolean): Promise<ScrollArea> {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    term.resize(80, 24);
    term.open(el);
    const core = internalsOf(term);
    core._renderService.dimensions.css.cell.height = CELL;
    core._renderService.dimensions.css.canvas.height = 24 * CELL;
    if (patched) expect(syncScrollAtFrames(term)).toBe(true);
    await write(term, lines(30));
    vi.advanceTimersByTime(20);
    return core._viewport._scrollableElement;
  }

  it("sets the scroll area once at the next frame, from the buffer as it is then", async () => {
    for (const patched of [false, true]) {
      await withShippedEmulator(async (term, el) => {
        try {
          const area = await opened(term, el, patched);
          const set = vi.spyOn(area, "setScrollDimensions");
          await write(term, "\r\n" + lines(200));
          // The widget's own sync: once for every line the buffer scrolled.
          if (patched) expect(set).not.toHaveBeenCalled();
          else expect(set.mock.calls.length).toBeGreaterThanOrEqual(200);
          set.mockClear();
          vi.advanceTimersByTime(20);
          if (patched) expect(set.mock.calls.length).toBeLessThanOrEqual(2);
          const buf = term.buffer.active;
          expect(buf.viewportY).toBe(buf.baseY);
          expect(area.getScrollDimensions().scrollHeight).toBe(buf.length * CELL);
          expect(area.getScrollPosition().scrollTop).toBe(buf.viewportY * CELL);
        } finally {
          vi.useRealTimers();
        }
      });
    }
  });

  // Each case: a scroll right after output, before the frame that syncs the area.
  const scrolls: Array<[string, (term: Terminal, area: ScrollArea) => void]> = [
    ["a wheel turn up", (_t, area) => area.getDomNode().dispatchEvent(new WheelEvent("wheel", { deltaY: -3 * CELL, bubbles: true, cancelable: true }))],
    ["a wheel turn down", (_t, area) => area.getDomNode().dispatchEvent(new WheelEvent("wheel", { deltaY: 3 * CELL, bubbles: true, cancelable: true }))],
    ["three lines up (keys)", (term) => term.scrollLines(-3)],
    ["to a line near the end", (term) => term.scrollToLine(term.buffer.active.baseY - 5)],
    ["to the end", (term) => term.scrollToBottom()],
  ];
  const starts: Array<[string, boolean]> = [["at the end", false], ["scrolled up", true]];
  it.each(scrolls.flatMap(([name, scroll]) => starts.map(([from, up]) => [name, from, scroll, up] as const)))(
    "starts %s %s from where the output left the view, as the widget's own sync does", async (_name, _from, scroll, up) => {
      const ends: Array<{ view: number; top: number; base: number }> = [];
      for (const patched of [false, true]) {
        await withShippedEmulator(async (term, el) => {
          try {
            const area = await opened(term, el, patched);
            if (up) {
              term.scrollLines(-2);
              vi.advanceTimersByTime(20);
            }
            await write(term, "\r\n" + lines(200));
            scroll(term, area);
            vi.advanceTimersByTime(20);
            ends.push({ view: term.buffer.active.viewportY, top: area.getScrollPosition().scrollTop, base: term.buffer.active.baseY });
          } finally {
            vi.useRealTimers();
          }
        });
      }
      expect(ends[1]).toEqual(ends[0]);
      if (!up) expect(ends[1].view).toBeGreaterThan(ends[1].base - 10);
    });

  it("is in place in the widgets the page opens, and leaves a widget without those internals alone", async () => {
    await withPageWidget(async (term) => {
      expect(syncScrollAtFrames(term)).toBe(true);
      const area = internalsOf(term)._viewport._scrollableElement;
      const set = vi.spyOn(area, "setScrollDimensions");
      await write(term, lines(100));
      expect(set).not.toHaveBeenCalled();
    });
    expect(syncScrollAtFrames({} as Terminal)).toBe(false);
    expect(syncScrollAtFrames({ _core: { _viewport: {} }, element: document.createElement("div") } as unknown as Terminal)).toBe(false);
  });
});

describe("clearFilledRowsOnly", () => {
  type Rows = { _rowElements: HTMLElement[]; clear(): void };
  const rendererOf = (term: Terminal) =>
    (term as unknown as { _core: { _renderService: { _renderer: { value: Rows } } } })._core._renderService._renderer.value;
  const write = (term: Terminal, data: string) => new Promise<void>((done) => term.write(data, done));

  it("empties the rows that hold something, as the widget's own clear leaves them, and no other row", async () => {
    await withShippedEmulator(async (term, el) => {
      vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
      try {
        term.resize(80, 24);
        term.open(el);
        const renderer = rendererOf(term);
        await write(term, "one\r\ntwo\r\n\r\nfour");
        vi.advanceTimersByTime(20);
        const filled = renderer._rowElements.filter((row) => row.firstChild).length;
        expect(filled).toBeGreaterThanOrEqual(3);
        let emptied = 0;
        for (const row of renderer._rowElements) {
          const own = row.replaceChildren.bind(row);
          row.replaceChildren = (...nodes) => (emptied++, own(...nodes));
        }
        expect(clearFilledRowsOnly(term)).toBe(true);
        // A stream of resets between two frames: the rows are emptied at the first, once each.
        await write(term, "\x1bc".repeat(50));
        expect(renderer._rowElements.every((row) => !row.firstChild)).toBe(true);
        expect(emptied).toBe(filled);
        vi.advanceTimersByTime(20);
      } finally {
        vi.useRealTimers();
      }
    });
    expect(clearFilledRowsOnly({} as Terminal)).toBe(false);
  });
});

describe("keepUnchangedStyles", () => {
  type Styled = { _themeStyleElement: HTMLStyleElement; _dimensionsStyleElement: HTMLStyleElement; _terminalClass: number };
  const rendererOf = (term: Terminal) =>
    (term as unknown as { _core: { _renderService: { _renderer: { value: Styled } } } })._core._renderService._renderer.value;
  const scrollBarSheet = (term: Terminal) => (term as unknown as { _core: { _viewport: { _styleElement: HTMLStyleElement } } })._core._viewport._styleElement;
  /** What a sheet holds (past any accessor of its own). */
  const held = (style: HTMLStyleElement) => Object.getOwnPropertyDescriptor(Node.prototype, "textContent")!.get!.call(style) as string;
  /** The theme sheet as the engine reads it: its colours' properties resolved from the widget's element. */
  const resolved = (term: Terminal) =>
    held(rendererOf(term)._themeStyleElement).replace(/var\((--[\w-]+)\)/g, (_, name: string) => term.element!.style.getPropertyValue(name));

  it("writes a style sheet only when its text changes, each sheet as the widget's own writes it", async () => {
    const sheets: string[][] = [];
    for (const patched of [false, true]) {
      await withShippedEmulator((term, el) => {
        term.open(el);
        if (patched) expect(keepUnchangedStyles(term)).toBe(true);
        const renderer = rendererOf(term);
        const styles = [renderer._themeStyleElement, renderer._dimensionsStyleElement, scrollBarSheet(term)];
        // The renderer's class is shared: a widget the page opened earlier in this run patched it. The
        // sheets of this one write as the widget's own do.
        if (!patched) for (const style of styles) delete (style as { textContent?: unknown }).textContent;
        let written = 0;
        const watch = new MutationObserver((records) => (written += records.length));
        for (const style of styles) watch.observe(style, { childList: true, characterData: true, subtree: true });
        const shown: string[] = [];
        // Modes a program sets, one option change each: no sheet's text changes.
        for (let i = 0; i < 10; i++) term.options.cursorBlink = i % 2 === 0;
        term.options.cursorStyle = "bar";
        written += watch.takeRecords().length;
        if (patched) expect(written).toBe(0);
        else expect(written).toBeGreaterThanOrEqual(22);
        // New colours: the theme's sheet takes them from its properties, and no sheet is written.
        term.options.theme = { background: "#123456", cursor: "#abcdef" };
        written += watch.takeRecords().length;
        if (patched) {
          expect(written).toBe(0);
          expect(held(styles[0])).not.toMatch(/#[\da-f]{3}|rgb/i);
          expect(held(styles[0])).toContain(`var(${SHEET_COLOUR_PROPERTY}0)`);
          expect(resolved(term)).toBe(styles[0].textContent);
        }
        // A sheet of another shape (a new font) is written whole, its colours still from the properties.
        term.options.fontSize = 17;
        written += watch.takeRecords().length;
        if (patched) {
          expect(held(styles[0])).toContain("font-size: 17px");
          expect(resolved(term)).toBe(styles[0].textContent);
        }
        // Each widget's sheets name it (its class, its animations).
        const own = new RegExp(`(owner-|_)${renderer._terminalClass}\\b`, "g");
        for (const style of styles) shown.push((style.textContent ?? "").replace(own, "$1N"));
        expect(shown[0]).toContain("#123456");
        expect(shown[0]).toContain("17px");
        watch.disconnect();
        sheets.push(shown);
      });
    }
    expect(sheets[1]).toEqual(sheets[0]);
  });

  it("is in place in the widgets the page opens, and leaves a widget without those internals alone", async () => {
    await withPageWidget(async (term) => {
      const style = rendererOf(term)._themeStyleElement;
      const before = style.firstChild;
      term.options.cursorBlink = !term.options.cursorBlink;
      await new Promise((done) => setTimeout(done, 0));
      expect(style.firstChild).toBe(before);
    });
    expect(keepUnchangedStyles({} as Terminal)).toBe(false);
  });
});

describe("measureRowsTogether", () => {
  type Cache = { _holey: Map<string, number>; _measure(text: string, variant: number): number };
  const cacheOf = (term: Terminal) =>
    (term as unknown as { _core: { _renderService: { _renderer: { value: { _widthCache: Cache } } } } })._core._renderService._renderer.value._widthCache;
  const write = (term: Terminal, data: string) => new Promise<void>((done) => term.write(data, done));
  const MEASURING = "xterm-char-measure-element";
  // 60 cells, each another mix of marks, some bold or italic, some longer than the widget's own measure takes.
  const cells = Array.from({ length: 60 }, (_, k) => {
    const style = k % 3 === 1 ? "\x1b[1m" : k % 3 === 2 ? "\x1b[3m" : "\x1b[m";
    const mix = Array.from({ length: 2 + (k % 5) * 4 }, (__, j) => String.fromCharCode(0x300 + ((k + j * 7) % 40))).join("");
    return style + "a" + mix;
  }).join("");

  /**
   * Runs `check` on an open widget with the bounds, in a page whose measuring elements answer a text's
   * code points as its width (the test page lays nothing out) and are laid out unless `hidden`; the
   * page's writes of a measuring text and reads of a width are logged in order.
   */
  async function measuring(hidden: boolean, check: (term: Terminal, log: string[], singles: string[]) => Promise<void>) {
    const log: string[] = [];
    const measured = (e: Element) => e.classList?.contains(MEASURING);
    const widthOf = (e: Element) => [...(e.textContent ?? "")].length;
    const proto = HTMLElement.prototype;
    const offset = Object.getOwnPropertyDescriptor(proto, "offsetWidth");
    const text = Object.getOwnPropertyDescriptor(Node.prototype, "textContent")!;
    const { getBoundingClientRect, getClientRects } = Element.prototype;
    Object.defineProperty(proto, "offsetWidth", { configurable: true, get(this: HTMLElement) {
      if (measured(this)) log.push("read");
      return widthOf(this);
    } });
    Object.defineProperty(Node.prototype, "textContent", { configurable: true, get: text.get, set(this: Node, v: string) {
      if (measured(this as Element)) log.push("write");
      text.set!.call(this, v);
    } });
    Element.prototype.getBoundingClientRect = function (this: Element) {
      if (measured(this)) log.push("read");
      return { width: widthOf(this) } as DOMRect;
    };
    Element.prototype.getClientRects = function () {
      return (hidden ? [] : [{ width: 0 }]) as unknown as DOMRectList;
    };
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
    try {
      await withShippedEmulator(async (term, el) => {
        term.resize(80, 24);
        term.open(el);
        expect(measureLongTextsOnce(term)).toBe(true);
        expect(measureRowsTogether(term)).toBe(true);
        const cache = cacheOf(term);
        const singles: string[] = [];
        const own = cache._measure;
        cache._measure = function (this: Cache, t: string, v: number) {
          singles.push(t);
          return own.call(this, t, v);
        };
        await check(term, log, singles);
      });
    } finally {
      vi.useRealTimers();
      if (offset) Object.defineProperty(proto, "offsetWidth", offset);
      Object.defineProperty(Node.prototype, "textContent", text);
      Object.assign(Element.prototype, { getBoundingClientRect, getClientRects });
    }
  }

  it("measures the new texts of the rows it draws in one layout, each as the widget's measure does", async () => {
    await measuring(false, async (term, log, singles) => {
      await write(term, cells);
      vi.advanceTimersByTime(20);
      // Only cells of one character below U+0100 (the blank under the cursor) are left to the widget.
      expect(singles).toEqual([" "]);
      // Drawn again with the cells' widths forgotten (the blank's stays in the widget's other map):
      // every text written, then every width read, so one layout.
      log.length = 0;
      term.refresh(0, 23);
      cacheOf(term)._holey.clear();
      vi.advanceTimersByTime(20);
      const firstRead = log.indexOf("read");
      expect(firstRead).toBeGreaterThan(0);
      expect(log.lastIndexOf("write")).toBeLessThan(firstRead);
      expect(log.filter((e) => e === "read").length).toBe(60);
      // Each width is the one the widget's measure gives the text alone.
      const cache = cacheOf(term);
      expect(cache._holey.size).toBe(60);
      singles.length = 0;
      for (const [key, width] of cache._holey) {
        const italic = key.endsWith("I");
        const bold = (italic ? key.slice(0, -1) : key).endsWith("B");
        const text = key.slice(0, key.length - (italic ? 1 : 0) - (bold ? 1 : 0));
        expect([key, width]).toEqual([key, cache._measure(text, (bold ? 1 : 0) | (italic ? 2 : 0))]);
      }
      // Drawn again: nothing measured.
      log.length = 0;
      term.refresh(0, 23);
      vi.advanceTimersByTime(20);
      expect(log).toEqual([]);
    });
  });

  it("leaves a hidden page's texts to the widget, and a widget without those internals alone", async () => {
    await measuring(true, async (term, _log, singles) => {
      await write(term, cells);
      vi.advanceTimersByTime(20);
      expect(singles.length).toBe(61);
    });
    expect(measureRowsTogether({} as Terminal)).toBe(false);
  });
});

describe("blurRedrawsCursorRow", () => {
  type Rows = { _rowElements: HTMLElement[]; _rowContainer: HTMLElement; renderRows(start: number, end: number): void };
  const rendererOf = (term: Terminal) =>
    (term as unknown as { _core: { _renderService: { _renderer: { value: Rows } } } })._core._renderService._renderer.value;
  const write = (term: Terminal, data: string) => new Promise<void>((done) => term.write(data, done));
  // A screen of text and marked cells, the cursor on its third row; with a selection or not.
  const screen = Array.from({ length: 20 }, (_, k) => `row ${k} a${marks(k % 5)}b\u4e2d`).join("\r\n") + "\x1b[3;6H";

  /** Each row's markup after a focus and a blur, and the rows the blur built again; the view scrolled up `up` lines over 30 more of output. */
  async function blurred(patched: boolean, select: boolean, up = 0) {
    let result: { rows: string[]; built: number[]; focusClass: boolean } | undefined;
    await withShippedEmulator(async (term, el) => {
      vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame"] });
      try {
        term.resize(40, 24);
        term.open(el);
        const renderer = rendererOf(term);
        if (patched) expect(blurRedrawsCursorRow(term)).toBe(true);
        if (up > 0) await write(term, "earlier\r\n".repeat(30));
        await write(term, screen);
        // The buffer's own scroll (the widget's view follows it at its next frame).
        (term as unknown as { _core: { _bufferService: { scrollLines(n: number): void } } })._core._bufferService.scrollLines(-up);
        if (select) term.select(2, 4, 30);
        term.focus();
        vi.advanceTimersByTime(20);
        const built: number[] = [];
        for (const [y, row] of renderer._rowElements.entries()) {
          const own = row.replaceChildren.bind(row);
          row.replaceChildren = (...nodes) => (built.push(y), own(...nodes));
        }
        term.blur();
        // The widget tells of a blur from its text area's event: send it when the test page did not.
        if (renderer._rowContainer.classList.contains("xterm-focus")) term.textarea!.dispatchEvent(new FocusEvent("blur"));
        // What the blur itself built (the widget's next frame draws the row of the cursor's place in the buffer).
        const byBlur = [...built];
        vi.advanceTimersByTime(20);
        result = { rows: renderer._rowElements.map((row) => row.innerHTML), built: byBlur, focusClass: renderer._rowContainer.classList.contains("xterm-focus") };
      } finally {
        vi.useRealTimers();
      }
    });
    return result!;
  }

  it("builds only the cursor's row again at a blur, every row with a selection, and the rows end as the widget's own blur leaves them", async () => {
    // Scrolled up 3 lines, the cursor's row is 3 rows lower on the screen; 30, out of view.
    for (const [select, up, cursorRow] of [[false, 0, [2]], [true, 0, null], [false, 3, [5]], [false, 30, []]] as const) {
      const own = await blurred(false, select, up);
      const bounded = await blurred(true, select, up);
      expect(own.built.length).toBeGreaterThanOrEqual(20);
      expect(bounded.focusClass).toBe(false);
      // Without a selection only the cursor's row.
      if (cursorRow) expect(bounded.built).toEqual(cursorRow);
      else expect(bounded.built).toEqual(own.built);
      expect(bounded.rows).toEqual(own.rows);
    }
    await withPageWidget((term) => expect(Object.hasOwn(rendererOf(term), "handleBlur")).toBe(true));
    expect(blurRedrawsCursorRow({} as Terminal)).toBe(false);
  });
});

describe("streamColourSequences", () => {
  const OSC = "\x1b]";
  const BEL = "\x07";
  const ST = "\x1b\\";
  type Colour = { rgba: number };
  type Themed = { _core: { _themeService: { colors: { ansi: Colour[]; foreground: Colour; background: Colour; cursor: Colour }; _onChangeColors: { fire(): void } } } };
  const everyQuery = `${OSC}4;${Array.from({ length: 256 }, (_, i) => `${i};?`).join(";")}${BEL}${OSC}10;?;?;?${BEL}`;

  /**
   * What a widget the test page opens answers to `writes` and then to a query of every colour, and
   * the colours it is left with. Its colour changes are told to nobody: that changes no colour, and
   * each told change costs the test page a style sheet's parse.
   */
  async function coloursAfter(writes: string[], stream: boolean) {
    let got: { answers: string; colours: number[]; handed: number } | undefined;
    await withShippedEmulator(async (term, el) => {
      if (stream) expect(streamColourSequences(term)).toBe(true);
      term.open(el);
      const theme = (term as unknown as Themed)._core._themeService;
      theme._onChangeColors.fire = () => {};
      let handed = 0;
      (term as unknown as { _core: { _inputHandler: { onColor(l: (e: unknown[]) => void): void } } })._core._inputHandler.onColor((e) => (handed += e.length));
      let answers = "";
      term.onData((d) => (answers += d));
      for (const w of writes) await written(term, w);
      await written(term, everyQuery);
      const c = theme.colors;
      got = { answers, colours: [...c.ansi, c.foreground, c.background, c.cursor].map((x) => x.rgba), handed };
    });
    return got!;
  }

  /** A random colour sequence, with the slots the widget reads and those it passes over. */
  function randomSequence(seed: number): string {
    const r = randomFrom(seed);
    const hex = (n: number) => Array.from({ length: n }, () => r.pick([..."0123456789abcdefABCDEF"])).join("");
    const spec = () => r.pick([
      () => `#${hex(r.pick([3, 6, 9, 12]))}`, () => `rgb:${hex(1)}/${hex(1)}/${hex(1)}`, () => `rgb:${hex(2)}/${hex(2)}/${hex(2)}`,
      () => `RGB:${hex(4)}/${hex(4)}/${hex(4)}`, () => `rgb:${hex(2)}/${hex(3)}/${hex(2)}`, () => `#${hex(r.pick([1, 4, 5, 13, 40]))}`,
      () => "?", () => "?x", () => "", () => "red", () => `rgb:${hex(1)}/${hex(1)}`,
    ])();
    const index = () => r.pick([() => String(r.int(256)), () => String(r.int(256)), () => `00${r.int(40)}`, () => "256", () => "-1", () => "", () => `${r.int(9)}x`])();
    const slots = (n: number, slot: () => string) => Array.from({ length: n }, slot).join(";");
    const end = r.pick([BEL, ST]);
    return r.pick([
      () => `${OSC}4;${slots(1 + r.int(12), () => `${index()};${spec()}`)}${r.pick(["", ";", `;${index()}`])}${end}`,
      () => `${OSC}${r.pick([10, 11, 12])};${slots(1 + r.int(5), spec)}${end}`,
      () => `${OSC}104${r.pick(["", ";", `;${slots(1 + r.int(6), index)}`])}${end}`,
      () => `${OSC}${r.pick([110, 111, 112])}${r.pick(["", ";", ";x"])}${end}`,
    ])();
  }

  it("leaves the colours and answers the queries as the widget's own handlers, slot by slot, in one write or in pieces", async () => {
    const table: Array<[string, string[]]> = [
      ["sets and queries of one entry in one sequence", [`${OSC}4;1;#ff0000;1;?;2;rgb:0/8/f;2;?;1;#00ff00;1;?;1;nope;1;?${BEL}`]],
      ["every form of spec, and the forms the widget refuses", [`${OSC}4;${[
        "#abc", "#A0b1C2", "#aaabbbccc", "#aaaabbbbcccc", "rgb:a/b/c", "RGB:AA/bb/CC", "rgb:aaa/bbb/ccc", "rgb:ffff/0000/8000",
        "rgb:a/bb/c", "#abcd", "red", "", `#${"f".repeat(30)}`, "?x", " #fff", "rgb:1/2/3/4",
      ].map((spec, i) => `${i};${spec}`).join(";")}${ST}`]],
      ["entry numbers: leading zeros, past 255, signs, blanks, letters",
        [`${OSC}4;007;#111111;${"0".repeat(40)}5;#222222;256;#333333;-1;#444444;;#555555;3a;#666666; 9;#777777;255;#888888${BEL}`]],
      ["a lone entry number or a trailing separator at the end", [`${OSC}4;1;#123;2${BEL}`, `${OSC}4;3;#456;${BEL}`, `${OSC}4${BEL}`, `${OSC}4;${BEL}`]],
      ["a sequence cut short sets nothing and answers nothing", [`${OSC}4;1;#ff0000;2;?\x18`, `${OSC}11;#ffffff;?\x1a`, `${OSC}104\x18`]],
      ["palette entries restored: some, all, none", [`${OSC}4;1;#010101;2;#020202;3;#030303${BEL}`, `${OSC}104;1;999;x;;0002${BEL}`, `${OSC}104;${BEL}`,
        `${OSC}4;3;?${BEL}`, `${OSC}104${BEL}`]],
      ["default colours stacked, asked, too many, restored",
        [`${OSC}10;#123456;#654321;#abcdef;#ffffff${BEL}`, `${OSC}11;?;#fedcba;?${BEL}`, `${OSC}12;${"#f".repeat(30)}${BEL}`,
          `${OSC}110${BEL}`, `${OSC}111;anything${ST}`, `${OSC}10;;#0f0${BEL}`]],
      ["random sequences", Array.from({ length: 60 }, (_, k) => randomSequence(k + 1))],
    ];
    for (const [what, writes] of table) {
      const own = await coloursAfter(writes, false);
      expect(own.answers.length, what).toBeGreaterThan(0);
      // Whole, and in pieces of 3 characters (sequences cut across the page's pieces).
      const pieces = writes.join("").match(/[^]{1,3}/g) ?? [];
      for (const fed of [writes, pieces]) {
        const streamed = await coloursAfter(fed, true);
        expect({ what, answers: streamed.answers, colours: streamed.colours }).toEqual({ what, answers: own.answers, colours: own.colours });
      }
    }
  });

  it("hands the widget at most one set of each palette entry per sequence, however many the sequence carries", async () => {
    const entries = Array.from({ length: 20_000 }, (_, i) => `${i % 256};#${(i * 2654435761 >>> 8).toString(16).padStart(6, "0").slice(-6)}`);
    const writes = [`${OSC}4;${entries.join(";")}${BEL}`];
    const own = await coloursAfter(writes, false);
    const streamed = await coloursAfter(writes, true);
    expect(streamed.colours).toEqual(own.colours);
    expect(own.handed).toBeGreaterThanOrEqual(20_000);
    // The widget's handler is handed 256 sets, then the queries of the three default colours (the
    // palette's queries are answered beside it).
    expect(streamed.handed).toBe(256 + 3);
    // So is the widget the page makes.
    await withPageWidget(async (term) => {
      let handed = 0;
      (term as unknown as { _core: { _inputHandler: { onColor(l: (e: unknown[]) => void): void } } })._core._inputHandler.onColor((e) => (handed += e.length));
      await written(term, writes[0]);
      expect(handed).toBe(256);
    });
  });

  it("drops a sequence past the widget's payload limit, as the widget does", async () => {
    const long = "2;#00ff00;".repeat(Math.ceil(OSC_PAYLOAD_LIMIT / 10) + 1);
    const writes = [`${OSC}4;1;#ff0000;${long}${BEL}${OSC}4;3;#0000ff${BEL}`];
    const own = await coloursAfter(writes, false);
    expect(own.colours[1]).toBe((await coloursAfter([], false)).colours[1]);
    const streamed = await coloursAfter(writes, true);
    expect({ answers: streamed.answers, colours: streamed.colours }).toEqual({ answers: own.answers, colours: own.colours });
  });

  it("is in place in the widgets the page makes, and leaves a widget without those internals alone", async () => {
    await withPageWidget(async (term) => {
      const handlers = (term as unknown as { _core: { _inputHandler: { _parser: { _oscParser: { _handlers: Record<number, object[]> } } } } })._core
        ._inputHandler._parser._oscParser._handlers;
      for (const id of [4, 10, 11, 12, 104, 110, 111, 112]) expect(handlers[id][0], String(id)).not.toHaveProperty("_handler");
    });
    expect(streamColourSequences({} as Terminal)).toBe(false);
    expect(streamColourSequences({ _core: { _inputHandler: { _parser: { _oscParser: { _handlers: {} } } } } } as unknown as Terminal)).toBe(false);
  });
});
