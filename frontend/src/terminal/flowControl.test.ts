import { describe, expect, it, vi } from "vitest";
import type { Terminal } from "@xterm/xterm";
import { DeliveredFeed } from "./benchFeed";
import {
  cellWidth, CountLimiter, EmulatorBacklog, repeatLimit, STREAM_HIGH, STREAM_HOLD_MS, STREAM_LOW, TERMINAL_STREAM_HIGH, TERMINAL_STREAM_HOLD_MS,
  TERMINAL_STREAM_LOW, WriteBacklog,
} from "./flowControl";
import { boundWidgetWork } from "./widgetBounds";
import { stateAfter as widgetStateAfter, written } from "../test/widgetState";

// Every comparison is between two widgets as the page makes them (with `boundWidgetWork`, which
// keeps what the widget keeps of text within its bounds), one fed the output raw, one cut.

type Screen = { lines: Array<[string, boolean]>; cursor: [number, number] };

async function screenAfter(writes: string[], cols: number, rows: number): Promise<Screen> {
  const { Terminal: RealTerminal } = await import("@xterm/xterm");
  const term: Terminal = new RealTerminal({ cols, rows, scrollback: 100 });
  boundWidgetWork(term);
  try {
    for (const w of writes) await new Promise<void>((done) => term.write(w, done));
    const buf = term.buffer.active;
    const lines: Array<[string, boolean]> = [];
    for (let y = 0; y < rows; y++) {
      const line = buf.getLine(buf.viewportY + y);
      lines.push([line?.translateToString() ?? "", line?.isWrapped ?? false]);
    }
    return { lines, cursor: [buf.cursorX, buf.cursorY] };
  } finally {
    term.dispose();
  }
}

const stateAfter = (writes: string[], cols: number, rows: number) => widgetStateAfter(writes, cols, rows, boundWidgetWork);

/** The output as a view writes it: each write through the view's limiter. */
const limited = (writes: string[], cols: number, rows: number) => {
  const limiter = new CountLimiter();
  return writes.map((w) => limiter.feed(w, cols, rows));
};

/** The counts of the REP sequences in `text` (an empty count is 1), less the copies a cut one says it left out. */
const repeatCounts = (text: string) =>
  // eslint-disable-next-line no-control-regex
  [...text.matchAll(/(?:\x1b\[|\x9b)[\x00-\x1f]*(\d*)(?:;\d+)?b/g)].map((m) => Number(m[1]) || 1);

describe("CountLimiter", () => {
  // Each case: what is on screen before the repeat, the character repeated, and what follows it.
  const setups: Array<[string, string]> = [
    ["home", ""],
    ["mid-line", "\x1b[2;3Hxyz"],
    ["autowrap off", "\x1b[?7l\x1b[2;4H"],
    ["scroll region", "\x1b[2;3r\x1b[1;2Habc\x1b[3;2H"],
    ["below the region", "\x1b[1;2r\x1b[3;5H"],
    ["insert mode", "0123456789\r\n0123456789\x1b[4h\x1b[1;2H"],
  ];
  const sizes: Array<[number, number]> = [[80, 24], [121, 30], [7, 3]];
  const chars = ["a", "字", "e\u0301"];
  const table = sizes.flatMap(([cols, rows]) => {
    const firstCut = lastKept(cols, rows) + 1;
    const counts = [firstCut - 1, firstCut, firstCut + 1, firstCut + 37, 200000];
    return setups.flatMap(([name, before]) =>
      chars.flatMap((ch) => counts.map((count) => ({ cols, rows, name, before, ch, count }))));
  });

  it.each(table)("shows what the widget shows uncut: $cols x $rows, $name, $ch x $count", async ({ cols, rows, before, ch, count }) => {
    const writes = [`before\r\n${before}${ch}\x1b[${count}b`, "|after\x1b[3b"];
    const cut = limited(writes, cols, rows);
    const counts = repeatCounts(cut.join(""));
    expect(counts[1]).toBe(3);
    expect(counts[0]).toBeLessThanOrEqual(Math.min(count, lastKept(cols, rows)));
    expect(await screenAfter(cut, cols, rows)).toEqual(await screenAfter(writes, cols, rows));
  });

  // Runs of REPs, each after one more copy of its character, as a flood repeats them: once one has
  // filled the screen, the next ones of the same character are cut to at most a line's copies.
  const runs: Array<[string, (n: number) => string[]]> = [
    ["one character", (n) => ["a", `\x1b[${n}b`, `a\x1b[${n}ba\x1b[${n}b`, `a\x1b[5ba\x1b[${n}b`, `a\x1b[${n}b|`]],
    ["one wide character", (n) => ["字", `\x1b[${n}b`, `字\x1b[${n}b字\x1b[${n}b`, `字\x1b[5b字\x1b[${n}b`, `字\x1b[${n}b|`]],
    ["astral and halfwidth characters", (n) => ["😀", `\x1b[${n}b`, `😀\x1b[${n}b😀\x1b[${n}b`, `ｱ\x1b[${n}bｱ\x1b[${n}b`]],
    ["a marked character", (n) => ["e\u0301", `\x1b[${n}b`, `e\u0301\x1b[${n}be\u0301\x1b[${n}b`, `e\u0301\u0302\x1b[${n}b`, `e\u0301\x1b[${n}b|`]],
    ["marks on a wide and an astral character", (n) => [`字\u0300\u0301\x1b[${n}b字\u0300\u0301\x1b[${n}b`, `🏴\u{E0067}\u{E0062}\x1b[${n}b🏴\u{E0067}\u{E0062}\x1b[${n}b`]],
    ["a cell of 32 marks, and of 33", (n) => [`a${"\u0301".repeat(32)}\x1b[${n}ba${"\u0301".repeat(32)}\x1b[${n}b`, `a${"\u0301".repeat(33)}\x1b[${n}ba${"\u0301".repeat(33)}\x1b[${n}b`]],
    ["a mark alone joins the last copy", (n) => [`ж\x1b[${n}bж\x1b[${n}b`, `\u0301\x1b[${n}b`, `ж\x1b[${n}b`, `ж\u0301\x1b[${n}b`]],
    ["a character a national set prints as another", (n) => ["\x1b(4]", `\x1b[${n}b`, `]\x1b[${n}b]\x1b[${n}b`, `]\x1b[5b]\x1b[${n}b`, "\x1b(B"]],
    ["a surrogate split between outputs", (n) => ["\ud83d", `\ude00\x1b[${n}b\ud83d`, `\ude00\x1b[${n}b`, `😀\x1b[${n}b`]],
    ["characters changing", (n) => [`a\x1b[${n}bb\x1b[${n}ba\x1b[${n}b`, `a\x1b[${n}b\x1b[${n}b-\x1b[${n}b`]],
    ["a wide one first", (n) => [`字\x1b[${n}ba\x1b[${n}ba\x1b[${n}b`, `字\x1b[${n}ba\x1b[${n}b`]],
    ["a wide one after", (n) => [`a\x1b[${n}b字\x1b[${n}b字\x1b[${n}b`, `字\x1b[${n}b`]],
    ["a control as the one character", (n) => [`字\x1b[${n}b\n\x1b[${n}b`, `\x07\x1b[${n}b\b\x1b[${n}b`]],
    ["other output between", (n) => [`a\x1b[${n}ba\x1b[${n}b`, `\x1b[7ma\x1b[${n}b`, `\ra\x1b[${n}bxa\x1b[${n}b\r\x1b[${n}b`, `a\x1b[${n}ba\x1b[${n}b\x1bca\x1b[${n}b`]],
    ["controls inside", (n) => [`a\x1b[${n}ba\x1b[${n}b`, `a\x1b[${n}\r\nb`, `a\x1b[\b${n}b`, ` \x1b[${n}b \x1b[${n}b`]],
  ];
  const runTable = sizes.flatMap(([cols, rows]) =>
    [lastKept(cols, rows) + 1, cols === 80 ? 200000 : 5 * lastKept(cols, rows) + 7].flatMap((count) =>
      setups.flatMap(([name, before]) => runs.map(([run, writes]) => ({ cols, rows, name, before, run, count, writes: writes(count) })))));

  it.each(runTable)("shows what the widget shows uncut: $cols x $rows, $name, $run, x $count", async ({ cols, rows, before, writes }) => {
    const raw = [`before\r\n${before}`, ...writes];
    expect(await screenAfter(limited(raw, cols, rows), cols, rows)).toEqual(await screenAfter(raw, cols, rows));
  });

  // With autowrap off, a wide character that no longer fits is skipped and its marks join the cell
  // before it: each copy of a wide cell with marks adds marks there, up to the widgets' 32.
  it("leaves as many marks on the last cell as the uncut copies do, with autowrap off, on small screens", async () => {
    for (const [cols, rows] of [[2, 1], [7, 1], [5, 2]]) {
      for (const count of [40, 100, 1000, 200000]) {
        // After each write: each one on its own leaves the cell's marks short of the bound.
        const all = ["\x1b[?7l", `字\u0301\x1b[${count}b`, `字\u0301\x1b[${count}b`, `字\u0301\x1b[${count}b`, "|"];
        for (let k = 2; k <= all.length; k++) {
          const writes = all.slice(0, k);
          expect(await stateAfter(limited(writes, cols, rows), cols, rows), `${cols} x ${rows}, ${count}, ${k} writes`).toEqual(await stateAfter(writes, cols, rows));
        }
      }
    }
    // The plain widget takes the uncut copies one by one: 30 s alone on a busy machine, more beside other suites.
  }, 600_000);

  it("cuts a run of one character's REPs to a line's copies once the screen is full of it", () => {
    const limiter = new CountLimiter();
    const counts = repeatCounts(["a\x1b[1048576b", "a\x1b[1048576", "b", "a", "\x1b[1048576ba\x1b[1048577b"].map((w) => limiter.feed(w, 121, 30)).join(""));
    // The first is of a character not known here; the second is of `a` (one column), then a full screen of it.
    expect(counts).toEqual([repeatLimit(1048576, 121, 30), repeatLimit(1048576, 121, 30, 1), (1048576 - 1) % 121 + 1, 1048576 % 121 + 1]);
    expect(Math.max(...counts.slice(2))).toBeLessThanOrEqual(121);
    // At another size the screen is not known to be full any more.
    expect(repeatCounts(limiter.feed("a\x1b[1048576b", 80, 24))).toEqual([repeatLimit(1048576, 80, 24, 1)]);
    // A wide character's run: half a line's copies.
    const wide = new CountLimiter();
    const wideCounts = repeatCounts(wide.feed("字\x1b[1048576b字\x1b[1048576b字\x1b[1048576b字\x1b[1048577b", 121, 30));
    expect(wideCounts).toEqual([repeatLimit(1048576, 121, 30), repeatLimit(1048576, 121, 30, 2), (1048576 - 1) % 60 + 1, 1048576 % 60 + 1]);
  });

  it("shows the same for a million copies, a narrow or a wide character, and cuts them under the screen's bound", async () => {
    for (const ch of ["a", "字"]) {
      const writes = [`\x1b[5;10r\x1b[7;3H${ch}\x1b[1048576b`];
      const cut = limited(writes, 80, 24);
      expect(repeatCounts(cut[0])).toEqual([repeatLimit(1048576, 80, 24)]);
      expect(repeatLimit(1048576, 80, 24)).toBeLessThan(27 * 80 + 32);
      expect(await screenAfter(cut, 80, 24)).toEqual(await screenAfter(writes, 80, 24));
    }
  });

  it("follows a sequence split between outputs at every boundary, and one character a write", async () => {
    const text = "x\x1b[7;3Hab\x1b[200000b tail\x9b1\r00000b\x1b[?200000b";
    const whole = new CountLimiter().feed(text, 80, 24);
    expect(repeatCounts(whole)).toEqual([repeatLimit(200000, 80, 24), repeatLimit(100000, 80, 24)]);
    for (let at = 1; at < text.length; at++) {
      const limiter = new CountLimiter();
      expect(limiter.feed(text.slice(0, at), 80, 24) + limiter.feed(text.slice(at), 80, 24), `split at ${at}`).toBe(whole);
    }
    const singles = limited([...text], 80, 24);
    expect(singles.join("")).toBe(whole);
    expect(await screenAfter(singles, 80, 24)).toEqual(await screenAfter([text], 80, 24));
  });

  it("passes every other sequence and small counts through unchanged", () => {
    const untouched = [
      "plain text, no escapes",
      "\x1b[?1048576b", // a private marker: not a REP
      "\x1b[>1048576b",
      "\x1b[1048576 b", // an intermediate
      "\x1b[1048576$b",
      "\x1b[1048576m\x1b[1048576B", // other finals
      "\x1b[b\x1b[0b\x1b[2079b", // no count, or one the screen can show
      "\x1b[10\x1848576b", // CAN ends the sequence
      "\x1b[10\x1b[5b", // ESC starts another
      "\x1b]0;title\x07\x1bP1$r\x1b\\ \x1b(0q\x1b[1048576\u00e9b",
    ];
    for (const text of untouched) expect(new CountLimiter().feed(text, 80, 24), JSON.stringify(text)).toBe(text);
    // Held only while it can still be a REP, and given back as it came.
    const limiter = new CountLimiter();
    expect(limiter.feed("a\x1b[12", 80, 24)).toBe("a\x1b[");
    expect(limiter.feed("34", 80, 24)).toBe("");
    expect(limiter.feed("5m b", 80, 24)).toBe("12345m b");
  });

  it("cuts a count followed by more parameters, and one with controls inside, keeping the controls", async () => {
    const writes = ["\x1b[3;1Hab\x1b[1048576;5b|\x1b[1048576:2b|x\x1b[10\r\n48576b|"];
    const cut = limited(writes, 80, 24);
    // The second repeats the `|` right after the first: one column wide. Each carries the copies it left out.
    const limit = repeatLimit(1048576, 80, 24);
    const narrow = repeatLimit(1048576, 80, 24, 1);
    expect(cut[0]).toBe(`\x1b[3;1Hab\x1b[${limit};${1048576 - limit}b|\x1b[${narrow};${1048576 - narrow}b|x\x1b[\r\n${limit};${1048576 - limit}b|`);
    expect(await screenAfter(cut, 80, 24)).toEqual(await screenAfter(writes, 80, 24));
  });

  it("gives the widget a REP's count alone when it is not cut: a left-out count comes from the cut only", () => {
    const cases: Array<[string, string]> = [
      ["a\x1b[5;479995b", "a\x1b[5b"],
      ["a\x1b[;9b", "a\x1b[0b"],
      ["a\x1b[7:1;2b", "a\x1b[7b"],
      ["a\x9b3;1\r;2b", "a\x9b\r3b"],
    ];
    for (const [raw, given] of cases) expect(new CountLimiter().feed(raw, 80, 24), JSON.stringify(raw)).toBe(given);
    // Split between outputs, the same.
    const limiter = new CountLimiter();
    expect(limiter.feed("a\x1b[5;", 80, 24) + limiter.feed("479995b", 80, 24)).toBe("a\x1b[5b");
  });
});

describe("CountLimiter: a saved cursor after a cut repeat", () => {
  /** The rows shown and the cursor of a widget with a scrollback of `scrollback` lines, fed `writes`. */
  async function shown(writes: string[], cols: number, rows: number, scrollback: number, patch?: (term: Terminal) => void) {
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    const term: Terminal = new RealTerminal({ cols, rows, scrollback });
    patch?.(term);
    try {
      for (const w of writes) await written(term, w);
      const buf = term.buffer.active;
      const lines = Array.from({ length: rows }, (_, y) => buf.getLine(buf.viewportY + y)?.translateToString(true));
      return { lines, cursor: [buf.cursorX, buf.cursorY] };
    } finally {
      term.dispose();
    }
  }
  /** The page's widget fed the cut output against the plain widget fed it uncut. */
  const expectSameAsPlain = async (writes: string[], cols: number, rows: number, scrollback: number, what: string) => {
    const cut = limited(writes, cols, rows);
    expect(cut.join("")).not.toBe(writes.join(""));
    expect(await shown(cut, cols, rows, scrollback, boundWidgetWork), what).toEqual(await shown(writes, cols, rows, scrollback));
  };

  it("puts ZZZ on the saved row after a repeat of 480,000 copies, five line feeds between", async () => {
    for (const [rows, scrollback] of [[10, 1000], [24, 1000], [10, 5000]]) {
      await expectSameAsPlain(["x\x1b[480000b", "\x1b[10;5H\x1b7", "\n\n\n\n\n", "\x1b8ZZZ"], 80, rows, scrollback, `80 x ${rows}, ${scrollback}`);
    }
  });

  // A screen of 20 x 8 with a scrollback of 30 lines and two lines of text in it. The copies are cut
  // at the screen's size with a few lines left out, with more lines left out than the scrollback has
  // room for, and with the scrollback filled up by the line feeds that follow; a character one or
  // two columns wide, one repeat or a run of them.
  const [cols, rows, scrollback] = [20, 8, 30];
  const screens: Array<[string, string]> = [
    ["the normal screen", ""],
    ["a region at the top", "\x1b[1;6r"],
    ["a region below the top", "\x1b[3;6r"],
    ["the alternate screen", "\x1b[?1049h"],
    ["the alternate screen, a region at the top", "\x1b[?1049h\x1b[1;6r"],
  ];
  const saves: Array<[string, string, string]> = [["DECSC", "\x1b7", "\x1b8"], ["CSI s", "\x1b[s", "\x1b[u"], ["mode 1048", "\x1b[?1048h", "\x1b[?1048l"]];
  const repeats: Array<[string, (n: number) => string]> = [
    ["x", (n) => `x\x1b[${n}b`],
    ["字", (n) => `字\x1b[${n}b`],
    ["a run of x", (n) => `x\x1b[${n}bx\x1b[${n}bx\x1b[${n}b`],
  ];
  const fill = (rows + 2) * cols + 32 + cols;
  const counts = [fill + 3 * cols + 7, fill + 25 * cols + 3, 5000];
  // What comes between: the saved cursor taken after the repeat or before it (the repeat starting
  // there), line feeds, the scrollback erased, a reset.
  const orders: Array<[string, (rep: string, save: string, feeds: string) => string[]]> = [
    ["saved after", (rep, save, feeds) => [rep, `\x1b[6;5H${save}`, feeds]],
    ["saved before", (rep, save, feeds) => [`\x1b[6;5H${save}`, rep, feeds]],
    ["saved after, the scrollback erased", (rep, save, feeds) => [rep, `\x1b[6;5H${save}\x1b[3J`, feeds]],
    ["saved before, the scrollback erased", (rep, save, feeds) => [`\x1b[2;5H${save}`, rep, `\x1b[3J${feeds}`]],
    ["a reset, saved after", (rep, save, feeds) => [rep, "\x1bc", `\x1b[8;5H${save}`, feeds]],
  ];
  const table = screens.flatMap(([screen, setup], i) => repeats.flatMap(([repeat, rep], j) => counts.flatMap((count, k) =>
    orders.map(([order, writes], m) => {
      const [save, sc, rc] = saves[(i + j + k + m) % saves.length];
      return { screen, setup, repeat, rep: rep(count), count, order, writes, save, sc, rc };
    }))));

  it.each(table)("$screen, $repeat x $count, $order with $save: the same screen as the plain widget",
    async ({ setup, rep, writes, sc, rc }) => {
      for (const feeds of [2, 12, 40]) {
        const raw = ["one\r\ntwo\r\n" + setup, ...writes(rep, sc, "\n".repeat(feeds)), `${rc}ZZZ`];
        await expectSameAsPlain(raw, cols, rows, scrollback, `${feeds} line feeds`);
        // And a second save and restore after more line feeds, the lines counted partly used up.
        await expectSameAsPlain([...raw, `${sc}${"\n".repeat(feeds)}${rc}YYY`], cols, rows, scrollback, `${feeds} line feeds, again`);
      }
    });
});

/**
 * The largest count left as it is, of a cell not known: (rows + 2) * cols copies, 32 more (marks
 * may pile onto one cell), and one period of both widths, less one.
 */
function lastKept(cols: number, rows: number): number {
  return (rows + 2) * cols + 32 + (cols % 2 ? (cols * (cols - 1)) / 2 : cols) - 1;
}

describe("CountLimiter: a sequence that goes on and on", () => {
  // What a program prints after `ESC [` without end: `printf '\e['; yes 1 | tr -d '\n'`, and
  // `printf 'hello\e['; yes 1` (a line feed after each digit), with BEL, separators and
  // sub-parameters, then the shell's output after Ctrl+C, whose `^` ends the sequence.
  const streams: Array<[string, string, string]> = [
    ["digits", "\x1b[", "1"],
    ["digits and line feeds", "hello\x1b[", "1\n"],
    ["digits and BEL", "\x1b[", "12\x07"],
    ["parameters", "\x9b", "1;"],
    ["sub-parameters", "\x1b[", "7:"],
    ["both, and DEL", "\x1b[", "3:4;\x7f5"],
  ];
  const end = "^C\r\n$ ";
  const controlsOf = (text: string) => text.replace(/[0-9;:]/g, "");

  it.each(streams.map(([name, intro, unit]) => ({ name, intro, unit })))("$name: held in fixed memory, its controls carried out at once", async ({ intro, unit }) => {
    const limiter = new CountLimiter();
    expect(limiter.feed(intro, 80, 24)).toBe(intro);
    // 32 MiB of it: each output gives the widget its controls at once and nothing else.
    const chunk = unit.repeat(Math.ceil(16384 / unit.length));
    for (let k = 0; k < 2048; k++) expect(limiter.feed(chunk, 80, 24)).toBe(controlsOf(chunk));
    // The end: the parameters as the widget reads them, not the 32 MiB.
    expect(limiter.feed(end, 80, 24).length).toBeLessThan(1024);
    // The widget does the same with it: split as it came, and fed one character a write.
    const text = intro + unit.repeat(3000) + end + "after\x1b[2;5Hx";
    const writes = Array.from({ length: Math.ceil(text.length / 100) }, (_, k) => text.slice(k * 100, k * 100 + 100));
    const raw = await stateAfter(writes, 80, 24);
    expect(await stateAfter(limitedCounts(writes, 80, 24), 80, 24)).toEqual(raw);
    expect(await stateAfter(limitedCounts([...text.slice(0, 400), text.slice(400)], 80, 24), 80, 24)).toEqual(raw);
  });

  // The parameters the widget hands a handler: values past its largest, more than its most
  // parameters and sub-parameters (it refuses the rest), empty ones, split at random points, and
  // the held parameters given back by `flush` with the rest of the sequence written after them.
  it("hands the widget's handlers the same parameters as the sequence did, ended in any output or after a flush", async () => {
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    const rnd = randomFrom(4242);
    const parameters = () => {
      let p = "";
      for (let k = 0, n = rnd.pick([1, 3, 20, 40, 80]); k < n; k++) {
        p += rnd.pick(["", "0", "7", "42", "99999999999", "2147483647", "2147483648", "00013"]);
        p += rnd.pick([";", ";", ":", "::", ""]);
        if (rnd.int(8) === 0) p += rnd.pick(["\r", "\x07", "\x7f"]);
      }
      return p;
    };
    const heard = async (writes: string[]) => {
      const term: Terminal = new RealTerminal({ cols: 80, rows: 24, allowProposedApi: true });
      const calls: string[] = [];
      try {
        for (const final of ["y", "m", "q", "H"]) {
          for (const prefix of [undefined, "?"]) {
            term.parser.registerCsiHandler({ prefix, final }, (params) => {
              calls.push((prefix ?? "") + final + JSON.stringify(params));
              return final === "y";
            });
          }
        }
        for (const w of writes) await written(term, w);
        return calls;
      } finally {
        term.dispose();
      }
    };
    // A private marker after a parameter of 0 is an error (the sequence is ignored), not a prefix.
    const fixed: Array<[string, number]> = [["\x1b[0?y\x1b[?7y", 3], ["\x1b[00?1y\x1b[5y", 4], ["\x1b[;?y\x1b[y", 3], ["\x1b[\r?5y", 3]];
    const random = Array.from({ length: 100 }, (): [string, number] => {
      const text = `${rnd.pick(["\x1b[", "\x9b"])}${parameters()}${rnd.pick(["y", "m", "q", "H", "?y", " q"])}|${rnd.pick(["\x1b[", "\x9b"])}${parameters()}y`;
      return [text, 1 + rnd.int(text.length - 1)];
    });
    for (const [text, at] of [...fixed, ...random]) {
      const split = [text.slice(0, at), text.slice(at)];
      const limiter = new CountLimiter();
      const afterFlush = [limiter.feed(split[0], 80, 24) + limiter.flush(), split[1]];
      const expected = await heard([text]);
      expect(expected.length, JSON.stringify(text)).toBeGreaterThan(0);
      expect(await heard([limitedCounts(split, 80, 24).join("")]), JSON.stringify(split)).toEqual(expected);
      expect(await heard([limitedCounts([...text], 80, 24).join("")]), JSON.stringify(text)).toEqual(expected);
      expect(await heard([afterFlush.join("")]), JSON.stringify(split)).toEqual(expected);
    }
  });
});

describe("cellWidth", () => {
  it("gives every code point the width the widget gives it", async () => {
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    const term: Terminal = new RealTerminal({ allowProposedApi: true });
    try {
      // The widget's one width table; another would need its own here.
      expect(term.unicode.activeVersion).toBe("6");
      const widget = (term as unknown as { _core: { unicodeService: { wcwidth(cp: number): number } } })._core.unicodeService;
      const differ: number[] = [];
      for (let cp = 0; cp <= 0x10ffff; cp++) if (cellWidth(cp) !== widget.wcwidth(cp)) differ.push(cp);
      expect(differ).toEqual([]);
    } finally {
      term.dispose();
    }
  });
});

describe("repeatLimit", () => {
  it("keeps the count modulo both widths' copies per line, from a whole screen, two lines and 32 copies on", () => {
    for (const [cols, rows] of [[80, 24], [121, 30], [7, 3], [1, 1], [2, 5]]) {
      // Of a cell not known: 32 copies more, which pile at most the widgets' 32 marks onto one cell.
      const least = (rows + 2) * cols + 32;
      for (const count of [least, least + 1, 3 * least + 5, 1048576, 0x7fffffff]) {
        const cut = repeatLimit(count, cols, rows);
        expect(cut).toBeGreaterThanOrEqual(Math.min(count, least));
        expect(cut).toBeLessThanOrEqual(count);
        expect((count - cut) % cols).toBe(0);
        expect((count - cut) % Math.max(1, Math.floor(cols / 2))).toBe(0);
        expect(cut).toBeLessThan(least + cols * Math.max(1, Math.floor(cols / 2)));
      }
    }
  });
});

describe("the view's output feed", () => {
  // A flood of REPs of a million copies each, as one agent wrote it: what reaches the widget
  // asks for copies bounded by the screen per sequence, not by the counts.
  it("hands the widget at most a line's copies a sequence for a 64 KiB flood of a\\x1b[1048576b", async () => {
    const piece = "a\x1b[1048576b";
    const flood = piece.repeat(Math.floor(65536 / piece.length));
    const sequences = Math.floor(65536 / piece.length);
    for (const [cols, rows] of [[80, 24], [121, 30]]) {
      let given = "";
      const term = {
        cols,
        rows,
        write(data: string, parsed: () => void) {
          given += data;
          queueMicrotask(parsed);
        },
      };
      await new DeliveredFeed(term, () => 16 * 1024).run(flood, 4096);
      const counts = repeatCounts(given);
      expect(counts).toHaveLength(sequences);
      const copies = counts.reduce((a, b) => a + b, 0);
      // The first two fill the screen; each one after adds at most a line.
      const fill = (rows + 2) * cols + 32 + (cols % 2 ? (cols * (cols - 1)) / 2 : cols);
      expect(copies).toBeLessThanOrEqual(2 * fill + sequences * cols);
      // No more characters than the flood's, but for each cut REP's count of the copies it left out.
      expect(given.replace(/;\d+b/g, "b").length).toBeLessThanOrEqual(flood.length);
      expect(given.length).toBeLessThanOrEqual(2 * flood.length);
    }
  });
});

const limitedCounts = (writes: string[], cols: number, rows: number) => {
  const limiter = new CountLimiter();
  return writes.map((w) => limiter.feed(w, cols, rows));
};

/** The counts of the sequences with one of `finals` in `text` (an empty count or 0 is 1). */
const countsOf = (text: string, finals: string) =>
  [...text.matchAll(new RegExp(`(?:\\x1b\\[|\\x9b)[\\x00-\\x1f]*(\\d*)[${finals}]`, "g"))].map((m) => Number(m[1]) || 1);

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

describe("CountLimiter: scrolls, line inserts and deletes, tabs", () => {
  // The finals the widget does one step of the count at a time, and the bound of each on a screen.
  const finals: Array<[string, (cols: number, rows: number) => number]> = [
    ["S", (_c, r) => r], ["T", (_c, r) => r], ["L", (_c, r) => r], ["M", (_c, r) => r], ["I", (c) => c], ["Z", (c) => c],
  ];
  // A screen with text in the scrollback and on every row, a coloured background (the blank lines
  // a scroll adds take the current one), and tab stops of its own.
  const text = (rows: number) =>
    Array.from({ length: rows + 6 }, (_, i) => `line ${i} 字 ${"x".repeat(i % 9)}`).join("\r\n") + "\x1b[44m\x1b[3g\x1b[1;3H\x1bH\x1b[1;6H\x1bH";
  const setups: Array<[string, string]> = [
    ["the cursor at the top", "\x1b[1;4H"],
    ["the cursor in the middle", "\x1b[3;4H"],
    ["a tab stop in every column, the cursor at the line's start", "\x1b[1;1H" + "\x1bH\x1b[C".repeat(80) + "\x1b[2;1H"],
    ["a tab stop in every column, the cursor at the line's end", "\x1b[1;1H" + "\x1bH\x1b[C".repeat(80) + "\x1b[2;80H"],
    ["a scroll region, the cursor in it", "\x1b[2;3r\x1b[3;5H"],
    ["a scroll region, the cursor below it", "\x1b[1;2r\x1b[3;5H"],
    ["origin mode in a region", "\x1b[2;3r\x1b[?6h\x1b[2;2H"],
    ["the alternate screen with text", "\x1b[?1049hab\r\ncd\r\nef\x1b[2;3H"],
    ["a pending wrap at the line's end", "\x1b[1;1H" + "w".repeat(200) + "\x1b[3;1H" + "v".repeat(7)],
    ["default tab stops", "\x1b[3g\x1b[?3l\x1b[1;1H\x1bc\x1b[44mab\r\ncd\x1b[2;2H"],
  ];
  const sizes: Array<[number, number]> = [[80, 24], [7, 3]];
  const table = sizes.flatMap(([cols, rows]) => finals.flatMap(([final, bound]) => {
    const b = bound(cols, rows);
    const counts = [b - 1, b, b + 1, 3 * b + 5, ...(cols === 80 ? [100000] : [])];
    return setups.flatMap(([name, setup]) => counts.map((count) => ({ cols, rows, final, count, name, setup, bound: b })));
  }));

  it.each(table)("$cols x $rows, CSI $count $final, $name: the same screen, scrollback, cursor and state", async ({ cols, rows, final, count, setup, bound }) => {
    const writes = [text(rows) + setup, `\x1b[${count}${final}`, "|after"];
    const cut = limitedCounts(writes, cols, rows);
    expect(await stateAfter(cut, cols, rows)).toEqual(await stateAfter(writes, cols, rows));
    expect(countsOf(cut.join(""), final)).toEqual([Math.min(count, bound)]);
  });

  it("scrolls up within the screen: nothing goes into the scrollback, whatever the count", async () => {
    const { Terminal: RealTerminal } = await import("@xterm/xterm");
    for (const count of [23, 24, 25, 100000]) {
      const term: Terminal = new RealTerminal({ cols: 20, rows: 24, scrollback: 100 });
      await new Promise<void>((done) => term.write(Array.from({ length: 30 }, (_, i) => `row ${i}`).join("\r\n") + `\x1b[${count}S`, done));
      const buf = term.buffer.active;
      // 30 lines on 24 rows: six in the scrollback, before and after.
      expect(buf.baseY).toBe(6);
      expect(buf.getLine(5)?.translateToString(true)).toBe("row 5");
      const shown = Array.from({ length: 24 }, (_, y) => buf.getLine(6 + y)?.translateToString(true));
      expect(shown.filter((l) => l !== "")).toEqual(count < 24 ? Array.from({ length: 24 - count }, (_, i) => `row ${6 + count + i}`) : []);
      term.dispose();
    }
  });

  it("cuts the largest count the widget reads, with sub-parameters, more parameters and controls inside", () => {
    const cases: Array<[string, string]> = [
      ["\x1b[2147483647S", "\x1b[24S"],
      ["\x1b[99999999999999T", "\x1b[24T"], // the widget stops a number at 2147483647
      ["\x9b1000000L", "\x9b24L"],
      ["\x1b[1000000:3;7M", "\x1b[24M"],
      ["\x1b[10\r\n00000I", "\x1b[\r\n80I"],
      ["\x1b[\x7f1000000Z", "\x1b[\x7f80Z"],
      ["\x1b[0000081I\x1b[80Z\x1b[24S\x1b[S\x1b[0T", "\x1b[80I\x1b[80Z\x1b[24S\x1b[S\x1b[0T"],
    ];
    for (const [raw, cut] of cases) expect(new CountLimiter().feed(raw, 80, 24), JSON.stringify(raw)).toBe(cut);
    // Not these sequences: a private marker, an intermediate (SL, SR, DECIC, DECDC: bounded by a
    // line), an empty first parameter, CAN and ESC ending it, other finals.
    const untouched = [
      "\x1b[?1000000S", "\x1b[>1000000T", "\x1b[1000000 @", "\x1b[1000000 A", "\x1b[1000000'}", "\x1b[1000000'~",
      "\x1b[;1000000S", "\x1b[10\x1800000S", "\x1b[10\x1b[5L", "\x1b[1000000@\x1b[1000000P\x1b[1000000X\x1b[1000000J",
    ];
    for (const raw of untouched) expect(new CountLimiter().feed(raw, 80, 24), JSON.stringify(raw)).toBe(raw);
    // A sequence split at every point, and one character a write, is cut as when whole.
    const whole = "a\x1b[1000000Sb\x9b70\r0000Lc\x1b[1000000:2Id\x1b[5Z";
    const once = new CountLimiter().feed(whole, 80, 24);
    for (let at = 1; at < whole.length; at++) {
      const limiter = new CountLimiter();
      expect(limiter.feed(whole.slice(0, at), 80, 24) + limiter.feed(whole.slice(at), 80, 24), `split at ${at}`).toBe(once);
    }
    expect(limitedCounts([...whole], 80, 24).join("")).toBe(once);
  });

  // Random output: text, wide characters, colours, line feeds, scroll regions (some the widget
  // refuses), origin mode, both screens, autowrap and insert mode, cursor moves, tab stops set and
  // cleared, and the counted sequences (7- and 8-bit, sub-parameters, more parameters, controls
  // inside, CAN and ESC inside), REPs among them; split between writes at random points.
  const pieces = (rnd: ReturnType<typeof randomFrom>, cols: number, rows: number): string => {
    const counted = () => {
      const final = rnd.pick(["S", "T", "L", "M", "I", "Z", "b", "b", "@", "P", "X"]);
      const bound = "IZ".includes(final) ? cols : rows;
      const count = rnd.pick(["", "0", "1", `${bound - 1}`, `${bound}`, `${bound + 1}`, `${2 * bound + 3}`, `${rnd.int(3000)}`, "007"]);
      const more = rnd.pick(["", "", "", ";5", ":2", ":", ";"]);
      const inside = rnd.pick(["", "", "", "\r", "\n", "\b", "\x7f", "\t"]);
      const at = rnd.int(count.length + 1);
      const intro = rnd.pick(["\x1b[", "\x1b[", "\x9b", `\x1b${inside}[`]);
      const mark = rnd.pick(["", "", "", "", "", "?", " ", "\x18", "\x1b[", "\x1b"]);
      return `${intro}${count.slice(0, at)}${inside}${count.slice(at)}${more}${mark}${final}`;
    };
    const others = [
      () => rnd.pick(["abc", "x", "字", "hello world ", "0123456789", "é", " ", "e\u0301"]).repeat(1 + rnd.int(12)),
      () => rnd.pick(["\r\n", "\n", "\r", "\t", "\b", "\x1bD", "\x1bM", "\x1bE", "\v"]),
      () => `\x1b[${rnd.pick(["0", "7", "41", "42", "44", "1;43", "48;5;200", "38:2::1:2:3"])}m`,
      () => `\x1b[${1 + rnd.int(rows + 1)};${1 + rnd.int(rows + 1)}r`,
      () => rnd.pick(["\x1b[r", "\x1b[?6h", "\x1b[?6l", "\x1b[?1049h", "\x1b[?1049l", "\x1b[?47h", "\x1b[?47l", "\x1b[?7l", "\x1b[?7h", "\x1b[4h", "\x1b[4l", "\x1b7", "\x1b8"]),
      () => `\x1b[${rnd.int(rows + 3)};${rnd.int(cols + 3)}H`,
      () => rnd.pick(["\x1bH", "\x1b[0g", "\x1b[3g", "\x1b[g"]),
      counted,
      counted,
      counted,
    ];
    let out = "";
    for (let k = 0, n = 10 + rnd.int(50); k < n; k++) out += rnd.pick(others)();
    return out;
  };
  const randomCases = Array.from({ length: 120 }, (_, seed) => ({ seed: seed + 1, size: ([[80, 24], [7, 3], [13, 5], [2, 1]] as const)[seed % 4] }));
  /** Random case `seed`'s output and the writes it is split into. */
  const randomOutput = (seed: number, cols: number, rows: number) => {
    const rnd = randomFrom(seed * 7919);
    const output = pieces(rnd, cols, rows);
    const writes: string[] = [];
    for (let at = 0; at < output.length;) {
      const n = 1 + rnd.int(rnd.pick([2, 8, 64]));
      writes.push(output.slice(at, at + n));
      at += n;
    }
    return { output, writes };
  };

  it.each(randomCases)("random output $seed on $size.0 x $size.1: the same as the widget fed it uncut", async ({ seed, size: [cols, rows] }) => {
    const { writes } = randomOutput(seed, cols, rows);
    const cut = limitedCounts(writes, cols, rows);
    // The widget logs each character it cannot take inside a sequence.
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await stateAfter(cut, cols, rows)).toEqual(await stateAfter(writes, cols, rows));
  });

  it("had counts to cut in most of the random outputs", () => {
    // Fed whole, the limiter passes every sequence as it came unless it cuts its count.
    const cut = randomCases.filter(({ seed, size: [cols, rows] }) => {
      const { output } = randomOutput(seed, cols, rows);
      return new CountLimiter().feed(output, cols, rows) !== output;
    });
    expect(cut.length).toBeGreaterThan(randomCases.length / 2);
  });
});

describe("EmulatorBacklog's stream hold", () => {
  /** A page backlog that never holds, one emulator per stream, each with its own gate, and a clock. */
  function setup(streams: string[], holdMs?: number) {
    let time = 0;
    const pageHolds = vi.fn(() => () => {});
    const page = new WriteBacklog({ hold: pageHolds });
    const gates = new Map(streams.map((s) => [s, { hold: vi.fn(), release: vi.fn() }]));
    const backlogs = new Map(
      streams.map((s) => {
        const g = gates.get(s)!;
        g.hold.mockImplementation(() => g.release);
        return [s, new EmulatorBacklog(page, { hold: g.hold }, () => time, undefined, undefined, holdMs)];
      }),
    );
    return { page, pageHolds, gates, backlogs, advance: (ms: number) => (time += ms) };
  }

  it("holds only the stream that is behind, and lets it go once it caught up", () => {
    const { page, pageHolds, gates, backlogs } = setup(["flood", "quiet"]);
    const flood = backlogs.get("flood")!;
    const quiet = backlogs.get("quiet")!;
    const parsed: Array<() => void> = [];
    for (let i = 0; i < 40; i++) parsed.push(flood.written(16 * 1024));
    expect(flood.size).toBe(40 * 16 * 1024);
    expect(gates.get("flood")!.hold).toHaveBeenCalledTimes(1);
    expect(flood.holding).toBe(true);
    // The quiet stream's writes come and are parsed meanwhile; nothing holds it or the page.
    for (let i = 0; i < 100; i++) quiet.written(5)();
    expect(gates.get("quiet")!.hold).not.toHaveBeenCalled();
    expect(pageHolds).not.toHaveBeenCalled();
    // Parsed in order: held until at most the low mark is left.
    while (flood.size > STREAM_LOW + 16 * 1024) parsed.shift()!();
    expect(gates.get("flood")!.release).not.toHaveBeenCalled();
    parsed.shift()!();
    expect(flood.size).toBeLessThanOrEqual(STREAM_LOW);
    expect(gates.get("flood")!.release).toHaveBeenCalledTimes(1);
    expect(flood.holding).toBe(false);
    for (const p of parsed) p();
    expect(flood.size).toBe(0);
    expect(page.size).toBe(0);
    expect(gates.get("flood")!.hold).toHaveBeenCalledTimes(1);
  });

  // A card's hold time (the default) and a workspace terminal's.
  it.each([STREAM_HOLD_MS, TERMINAL_STREAM_HOLD_MS])("holds a stream whose output waited unparsed over %i ms, however little it is", (hold) => {
    const { gates, backlogs, advance } = setup(["costly"], hold === STREAM_HOLD_MS ? undefined : hold);
    const costly = backlogs.get("costly")!;
    const gate = gates.get("costly")!;
    // A few kilobytes that take the emulator long (cut repeats): nothing is held while they are young.
    const first = costly.written(4096);
    advance(hold / 2);
    const second = costly.written(4096);
    expect(gate.hold).not.toHaveBeenCalled();
    advance(hold);
    const third = costly.written(4096);
    expect(gate.hold).toHaveBeenCalledTimes(1);
    // The oldest parsed: what is left has waited long too, so the stream stays held.
    first();
    expect(gate.release).not.toHaveBeenCalled();
    // Only young output is left: the stream flows again.
    second();
    expect(gate.release).toHaveBeenCalledTimes(1);
    third();
    expect(costly.size).toBe(0);
    expect(gate.hold).toHaveBeenCalledTimes(1);
  });

  it("holds a stream whose waiting output would take longer than its hold time to parse, before it has waited", () => {
    const gate = { hold: vi.fn(), release: vi.fn() };
    gate.hold.mockImplementation(() => gate.release);
    // Whole-screen scrolls: 0.01 ms a character, so 300 ms is 30,000 characters, far below the byte mark.
    let cost = 0.01;
    const backlog = new EmulatorBacklog(new WriteBacklog({ hold: () => () => {} }), { hold: gate.hold }, () => 0,
      TERMINAL_STREAM_HIGH, TERMINAL_STREAM_LOW, TERMINAL_STREAM_HOLD_MS, () => cost);
    const parsed: Array<() => void> = [];
    for (let i = 0; i < 7; i++) parsed.push(backlog.written(4096));
    expect(gate.hold).not.toHaveBeenCalled();
    parsed.push(backlog.written(4096));
    expect(gate.hold).toHaveBeenCalledTimes(1);
    // It flows again once what is left takes at most half the hold time: 15,000 characters.
    while (backlog.size > 16 * 1024) parsed.shift()!();
    expect(gate.release).not.toHaveBeenCalled();
    parsed.shift()!();
    expect(gate.release).toHaveBeenCalledTimes(1);
    // Text again (the cost learned anew): the byte mark, far away, is what holds it.
    cost = 0.00005;
    for (let i = 0; i < 64; i++) parsed.push(backlog.written(16 * 1024));
    expect(gate.hold).toHaveBeenCalledTimes(1);
  });

  it("lets a held stream go when its emulator is closed, and holds nothing after", () => {
    const { page, gates, backlogs } = setup(["gone"]);
    const gone = backlogs.get("gone")!;
    const done = gone.written(STREAM_HIGH + 1);
    expect(gates.get("gone")!.hold).toHaveBeenCalledTimes(1);
    gone.close();
    expect(gates.get("gone")!.release).toHaveBeenCalledTimes(1);
    expect(page.size).toBe(0);
    done();
    gone.written(STREAM_HIGH * 2);
    expect(gates.get("gone")!.hold).toHaveBeenCalledTimes(1);
    expect(page.size).toBe(0);
  });
});
