import { Terminal } from "@xterm/xterm";
import { describe, expect, it } from "vitest";
import { OutputReading, replayStart, unfinishedFrom } from "./outputReading";
import { AgentOutputBuffer, OUTPUT_LIMIT } from "./runState";

/** The replay of `output` cut at `at`: what follows the cut, read from where the output before it left off. */
function cut(output: string, at: number): string {
  const before = new OutputReading();
  before.read(output.slice(0, at));
  return replayStart(output.slice(at), before);
}

/** The rows of a fresh terminal of `cols` x `rows` (never opened) that parsed `output`, without trailing blanks. */
async function screen(output: string, cols = 40, rows = 8): Promise<string[]> {
  const term = new Terminal({ cols, rows, scrollback: 0, allowProposedApi: true });
  await new Promise<void>((done) => term.write(output, done));
  const buf = term.buffer.active;
  const out: string[] = [];
  for (let y = 0; y < rows; y++) out.push(buf.getLine(buf.viewportY + y)?.translateToString(true) ?? "");
  term.dispose();
  return out;
}

const REP = "\x1b[1048576b";

describe("replayStart", () => {
  it.each<[string, string, number, string]>([
    ["the rest of a cursor move, then the text to the next sequence", "\x1b[5;1Hab\x1b[2Jx", 3, "\x1b[2Jx"],
    ["a cut at an escape keeps it", "ab\x1b[31mred", 2, "\x1b[31mred"],
    ["a title ended by BEL, a line end inside it", "\x1b]0;one\ntwo\x07after", 5, "after"],
    ["a link ended by ST", "\x1b]8;;https://example.com/a\x1b\\link\x1b]8;;\x1b\\", 9, "\x1b]8;;\x1b\\"],
    ["a DCS far longer than the search", `a\x1bPq${"#0;2;0;0;0#0!20~-".repeat(600)}\x1b\\after`, 5000, "after"],
    ["an APC string", "\x1b_Gf=100;AAAA\x1b\\x", 4, "x"],
    ["an 8-bit CSI", "\x9b31mred", 1, "red"],
    ["an 8-bit OSC ended by the 8-bit ST", "\x9d0;t\x9cx", 2, "x"],
    ["CAN cancels a sequence", "\x1b[12\x18ab", 3, "ab"],
    ["between the two halves of a character", "\u{1f600}z", 1, "z"],
    ["a string that does not end", `x\x1b]0;${"a".repeat(10000)}`, 100, ""],
    ["no cut", "\x1b[31mred", 0, "\x1b[31mred"],
    ["the rest of a line, then the next line", "write title\r\nnext\x1b[m", 2, "next\x1b[m"],
  ])("skips the rest of what the cut fell in: %s", (_name, output, at, want) => {
    expect(cut(output, at)).toBe(want);
  });

  it.each<[string, string, number, string]>([
    ["the first repeat after the character", `x${REP}${REP}`, 1, `x\x1b[1048575b${REP}`],
    ["a repeat of one copy", "ab\x1b[bc", 2, "bc"],
    ["a character and its mark", "e\u0301\x1b[3b", 2, "e\u0301\x1b[2b"],
    ["a character of two halves", "\u{1f600}\x1b[3b", 2, "\u{1f600}\x1b[2b"],
    ["an 8-bit CSI repeat", "ab\x9b3b", 2, "b\x1b[2b"],
    ["deep in the repeats", `x${REP.repeat(50)}`, 1 + 10 * 30 + 3, `x${REP}${REP.repeat(19)}`],
    ["a line end between", "x\r\n\x1b[5b", 1, "\x1b[5b"],
    ["a colour between", "x\x1b[31m\x1b[5b", 1, "\x1b[31m\x1b[5b"],
    ["another sequence ending in b", "x\x1b[?5b", 1, "\x1b[?5b"],
  ])("gives a repeat at its head what it repeated live: %s", (_name, output, at, want) => {
    expect(cut(output, at)).toBe(want);
  });

  it("reads runs, pieces and code points alike", () => {
    const pieces = ["x", "ab", " ", "\x1b", "[", "5", ";", ":", "?", "b", "m", "]", "P", "_", "\\", "\x07", "\x18", "\x7f", "\r",
      "\n", "\x9b", "\x9c", "\x9d", "\x90", "\x85", "é", "\u0301", "中", "\u{1f600}", "\u00a0"];
    let seed = 7;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) % pieces.length;
    for (let round = 0; round < 2000; round++) {
      let output = "";
      for (let i = 0; i < 30; i++) output += pieces[random()];
      const byPoint = new OutputReading();
      for (let i = 0; i < output.length; ) i = byPoint.next(output, i);
      const whole = new OutputReading();
      whole.read(output);
      const inPieces = new OutputReading();
      for (let i = 0, n = 1; i < output.length; i += n, n = (n % 5) + 1) inPieces.read(output.slice(i, i + n));
      const seen = (r: OutputReading) => [r.between, r.carried, r.joined, r.copies];
      expect(seen(whole), JSON.stringify(output)).toEqual(seen(byPoint));
      expect(seen(inPieces), JSON.stringify(output)).toEqual(seen(byPoint));
    }
  });

  // Lines that each draw themselves whole: after a cut anywhere in the first of them, the terminal's
  // screen shows what the terminal that read everything shows.
  it("replays, cut at any point of its sequences, the screen the live terminal shows", async () => {
    let output = "";
    for (let n = 0; n < 12; n++) {
      output += `\x1b[38;5;${100 + n}mline ${n} é€\u{1f600}\x1b]8;;https://e.x/${n}\x1b\\link\x1b]8;;\x1b\\` +
        `\x1b]0;title ${n}\x07\x1bP1$r0m\x1b\\\x9b1mz\x1b[0mx\x1b[3b\r\n`;
    }
    const live = await screen(output);
    expect(live[0]).toMatch(/^line 5 /);
    const first = output.indexOf("\r\n") + 2;
    for (let at = 1; at < first; at++) expect(await screen(cut(output, at)), `cut at ${at}`).toEqual(live);
  });
});

describe("unfinishedFrom", () => {
  it.each<[string, string, number]>([
    ["text", "ab", 2],
    ["a whole sequence", "\x1b[31mred", 8],
    ["a repeat cut in its count", "x\x1b[104", 1],
    ["an escape alone", "ab\x1b", 2],
    ["an 8-bit CSI cut", "a\x9b3", 1],
    ["a title not ended", "a\x1b]0;title", 1],
    ["a title ended", "\x1b]0;t\x07ab", 8],
    ["a string ended by ST", "\x1b]8;;u\x1b\\link", 12],
    ["between the two bytes of ST", "\x1bPq data\x1b", 8],
    ["a line end inside a sequence", "\x1b[1\n", 0],
  ])("finds where the output written again stops being whole: %s", (_name, text, want) => {
    expect(unfinishedFrom(text)).toBe(want);
  });
});

describe("AgentOutputBuffer, written again into a fresh terminal", () => {
  // An agent that printed one character and repeats it without end: a card mounted again shows the
  // screen of copies its live terminal shows, whatever chunk or character the kept text starts in.
  it.each([4093, 4096, 65537])("shows the live screen of a repeated character, in chunks of %i", async (size) => {
    const flood = REP.repeat(Math.ceil((OUTPUT_LIMIT * 1.5) / REP.length));
    const output = `x${flood}`;
    const b = new AgentOutputBuffer();
    for (let i = 0; i < output.length; i += size) b.append("a", output.slice(i, i + size));
    const live = await screen(output);
    expect(live.every((row) => /^x+$/.test(row))).toBe(true);
    expect(await screen(b.get("a"))).toEqual(live);
  });
});
