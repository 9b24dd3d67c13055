import { Terminal, type ITheme } from "@xterm/xterm";
import { describe, expect, it } from "vitest";
import { buildPicture, gridFor, paletteColour, pictureRows, type PictureRun } from "./outputPicture";

const theme: ITheme = {
  background: "#101010", foreground: "#e0e0e0",
  black: "#000001", red: "#aa0000", green: "#00aa00", yellow: "#aaaa00", blue: "#0000aa", magenta: "#aa00aa", cyan: "#00aaaa", white: "#aaaaaa",
  brightBlack: "#555555", brightRed: "#ff5555", brightGreen: "#55ff55", brightYellow: "#ffff55", brightBlue: "#5555ff",
  brightMagenta: "#ff55ff", brightCyan: "#55ffff", brightWhite: "#ffffff",
};

/** The emulator, never opened, after parsing `output`. */
async function parsed(output: string, cols = 20, rows = 3): Promise<Terminal> {
  const term = new Terminal({ cols, rows, scrollback: 100, allowProposedApi: true });
  await new Promise<void>((done) => term.write(output, done));
  return term;
}

const run = (text: string, look: Partial<PictureRun> = {}): PictureRun => ({ text, cols: text.length, ...look });

describe("pictureRows", () => {
  it.each<[string, string, PictureRun[][]]>([
    ["plain text, blank rows left empty", "hello\r\n\r\nworld", [[run("hello")], [], [run("world")]]],
    ["the 16 colours, bold in the bright ones, and back to default",
      "\x1b[31mred\x1b[0m \x1b[1;32mbold\x1b[0m\x1b[94mhi",
      [[run("red", { fg: "#aa0000" }), run(" "), run("bold", { fg: "#55ff55", bold: true }), run("hi", { fg: "#5555ff" })], [], []]],
    ["256 colours: the cube and the greys, on a background",
      "\x1b[38;5;196;48;5;21mA\x1b[38;5;244mB",
      [[run("A", { fg: "#ff0000", bg: "#0000ff" }), run("B", { fg: "#808080", bg: "#0000ff" })], [], []]],
    ["true colour", "\x1b[38;2;1;2;3;48;2;250;128;0mrgb", [[run("rgb", { fg: "#010203", bg: "#fa8000" })], [], []]],
    ["inverse swaps the colours, the defaults too",
      "\x1b[7mdef\x1b[0m\x1b[7;31mred",
      [[run("def", { fg: "#101010", bg: "#e0e0e0" }), run("red", { fg: "#101010", bg: "#aa0000" })], [], []]],
    ["dim, italic, underline, strike-through, invisible",
      "\x1b[2md\x1b[0m\x1b[3mi\x1b[0m\x1b[4mu\x1b[0m\x1b[9ms\x1b[0m\x1b[8mx",
      [[run("d", { fg: "rgba(224, 224, 224, 0.5)" }), run("i", { italic: true }), run("u", { underline: true }), run("s", { strike: true }),
        run("x", { invisible: true })], [], []]],
    ["a wide character is a run of its own, two columns wide",
      "a中b文",
      [[run("a"), { text: "中", cols: 2 }, run("b"), { text: "文", cols: 2 }], [], []]],
    ["output that moved the cursor shows where it put things",
      "one\r\ntwo\x1b[1;6Hxy\x1b[3;3Hz\x1b[2;1H\x1b[K",
      [[run("one  xy")], [], [run("  z")]]],
    ["a background reaching the row's end is kept, blanks after plain text are not",
      "ab   \x1b[41m  \x1b[0m   ",
      [[run("ab   "), run("  ", { bg: "#aa0000" })], [], []]],
  ])("%s", async (_, output, rows) => {
    expect(pictureRows(await parsed(output), theme)).toEqual(rows);
  });

  it("shows the last rows of output longer than the card, wrapped at the card's width", async () => {
    const lines = Array.from({ length: 50 }, (_, i) => `line ${i}`);
    const term = await parsed(lines.join("\r\n") + "\r\nand a line longer than twenty", 20, 4);
    expect(pictureRows(term, theme).map((r) => r.map((x) => x.text).join(""))).toEqual([
      "line 48", "line 49", "and a line longer th", "an twenty",
    ]);
  });
});

describe("picture", () => {
  it("draws each row as spans as wide as their columns, in the run's colours and style", () => {
    const el = buildPicture([[run("ab", { fg: "#aa0000", bold: true }), { text: "中", cols: 2, bg: "#00aa00" }], []],
      { fontFamily: "monospace", fontSize: 14, cell: { width: 8, height: 17 }, theme });
    const rows = [...el.querySelectorAll<HTMLElement>(".qv-swarm-picture__row")];
    expect(rows).toHaveLength(2);
    expect(rows.map((r) => r.textContent)).toEqual(["ab中", ""]);
    expect(rows[0].style.height).toBe("17px");
    const [a, b] = [...rows[0].querySelectorAll<HTMLElement>("span")];
    expect([a.style.width, a.style.color, a.style.fontWeight]).toEqual(["16px", "rgb(170, 0, 0)", "bold"]);
    expect([b.style.width, b.style.backgroundColor]).toEqual(["16px", "rgb(0, 170, 0)"]);
    expect([el.style.fontFamily, el.style.fontSize, el.style.backgroundColor]).toEqual(["monospace", "14px", "rgb(16, 16, 16)"]);
  });

  it.each([
    [16, "#000000"], [231, "#ffffff"], [67, "#5f87af"], [232, "#080808"], [255, "#eeeeee"], [9, "#ff5555"],
  ])("palette colour %i is %s", (n, colour) => {
    expect(paletteColour(n, theme)).toBe(colour);
  });

  it("fits the grid the widget's fit finds: its padding and scroll bar left out", () => {
    expect(gridFor({ width: 600, height: 300 }, { width: 9, height: 20 })).toEqual({ cols: 64, rows: 14 });
    expect(gridFor({ width: 10, height: 10 }, { width: 9, height: 20 })).toEqual({ cols: 2, rows: 1 });
  });
});
