import { describe, expect, it } from "vitest";
import type { Terminal } from "@xterm/xterm";
import { MATCH_COLOURS, MatchMarks } from "./searchMarks";
import { withShippedEmulator } from "../test/realEmulator";

const written = (term: Terminal, data: string) => new Promise<void>((resolve) => term.write(data, resolve));

interface DecorationService {
  forEachDecorationAtCell(x: number, line: number, layer: undefined, cb: (d: { options: { backgroundColor?: string } }) => void): void;
}

/**
 * The colour the widget paints a cell of a buffer line with: its renderer
 * goes through the marks covering the cell in the order it holds them, and
 * the last one's colour wins.
 */
function painted(term: Terminal, x: number, line: number): string | undefined {
  const service = (term as unknown as { _core: { _decorationService: DecorationService } })._core._decorationService;
  let colour: string | undefined;
  service.forEachDecorationAtCell(x, line, undefined, (d) => {
    if (d.options.backgroundColor) colour = d.options.backgroundColor;
  });
  return colour;
}

describe("MatchMarks on the shipped emulator", () => {
  it("paints the current match in its own colour wherever it moves, and the others in theirs", async () => {
    await withShippedEmulator(async (term, el) => {
      // Decorations are one of the widget's proposed interfaces, which the views allow.
      term.options.allowProposedApi = true;
      term.open(el);
      await written(term, "error one\r\nok\r\nerror two\r\nerror three\r\n");
      const marks = new MatchMarks(term);
      const lines = [0, 2, 3];
      const { current, other } = { current: MATCH_COLOURS.current.backgroundColor, other: MATCH_COLOURS.other.backgroundColor };
      const colours = () => lines.map((line) => painted(term, 0, line));
      marks.markAll(lines, "error");
      marks.markCurrent(0);
      expect(colours()).toEqual([current, other, other]);
      // Stepping on, and back round to the first: the current colour follows each time.
      marks.markCurrent(2);
      expect(colours()).toEqual([other, current, other]);
      marks.markCurrent(3);
      expect(colours()).toEqual([other, other, current]);
      marks.markCurrent(0);
      expect(colours()).toEqual([current, other, other]);
      // Only the query's cells are marked.
      expect(painted(term, 5, 0)).toBeUndefined();
      marks.clear();
      expect(colours()).toEqual([undefined, undefined, undefined]);
    });
  });
});
