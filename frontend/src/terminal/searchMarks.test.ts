import { describe, expect, it } from "vitest";
import type { Terminal } from "@xterm/xterm";
import { MATCH_COLOURS, MatchMarks } from "./searchMarks";
import { withShippedEmulator } from "../test/realEmulator";

const written = (term: Terminal, data: string) => new Promise<void>((resolve) => term.write(data, resolve));

interface DecorationService {
  forEachDecorationAtCell(x: number, line: number, layer: undefined, cb: (d: { options: { backgroundColor?: string } }) => void): void;
  readonly decorations: IterableIterator<unknown>;
}

const decorationService = (term: Terminal) =>
  (term as unknown as { _core: { _decorationService: DecorationService } })._core._decorationService;

/**
 * The colour the widget paints a cell of a buffer line with: its renderer
 * goes through the marks covering the cell in the order it holds them, and
 * the last one's colour wins. Asking is what a drawing of the rows does: the
 * widget settles its list of marks first.
 */
function painted(term: Terminal, x: number, line: number): string | undefined {
  let colour: string | undefined;
  decorationService(term).forEachDecorationAtCell(x, line, undefined, (d) => {
    if (d.options.backgroundColor) colour = d.options.backgroundColor;
  });
  return colour;
}

const { current: C, other: o } = { current: MATCH_COLOURS.current.backgroundColor, other: MATCH_COLOURS.other.backgroundColor };

describe("MatchMarks on the shipped emulator", () => {
  it("paints the current match in its own colour wherever it moves, and the others in theirs", async () => {
    await withShippedEmulator(async (term, el) => {
      // Decorations are one of the widget's proposed interfaces, which the views allow.
      term.options.allowProposedApi = true;
      term.open(el);
      await written(term, "error one\r\nok\r\nerror two\r\nerror three\r\n");
      const marks = new MatchMarks(term);
      const lines = [0, 2, 3];
      const colours = () => lines.map((line) => painted(term, 0, line));
      marks.markAll(lines, "error");
      marks.markCurrent(0);
      expect(colours()).toEqual([C, o, o]);
      // Stepping on, and back round to the first: the current colour follows each time.
      marks.markCurrent(2);
      expect(colours()).toEqual([o, C, o]);
      marks.markCurrent(3);
      expect(colours()).toEqual([o, o, C]);
      marks.markCurrent(0);
      expect(colours()).toEqual([C, o, o]);
      // Only the query's cells are marked.
      expect(painted(term, 5, 0)).toBeUndefined();
      marks.clear();
      expect(colours()).toEqual([undefined, undefined, undefined]);
    });
  });

  // Four matching lines stepped through with Enter, the rows drawn at different moments between the steps
  // (a drawing settles the widget's list of marks): every matching line keeps a mark at every step.
  it.each([
    { drawn: "after every step", drawAfter: [true, true, true, true, true, true] },
    { drawn: "once the first match is shown, then after every step", drawAfter: [false, true, true, true, true, true] },
    { drawn: "only after the search settled and after the last step", drawAfter: [false, true, false, false, false, true] },
  ])("keeps a mark on every matching line while Enter steps through four of them, drawn $drawn", async ({ drawAfter }) => {
    await withShippedEmulator(async (term, el) => {
      term.options.allowProposedApi = true;
      term.open(el);
      await written(term, "error one\r\nerror two\r\nerror three\r\nerror four\r\nok\r\n");
      const lines = [0, 1, 2, 3];
      const marks = new MatchMarks(term);
      // The search: all marked, the first current; then Enter to 2/4, 3/4, 4/4, round to 1/4 and on to 2/4.
      const steps: Array<[() => void, Array<string | undefined>]> = [
        [() => marks.markAll(lines, "error"), [o, o, o, o]],
        [() => marks.markCurrent(0), [C, o, o, o]],
        [() => marks.markCurrent(1), [o, C, o, o]],
        [() => marks.markCurrent(2), [o, o, C, o]],
        [() => marks.markCurrent(3), [o, o, o, C]],
        [() => marks.markCurrent(0), [C, o, o, o]],
        [() => marks.markCurrent(1), [o, C, o, o]],
      ];
      const draws = [false, ...drawAfter];
      steps.forEach(([step, expected], i) => {
        step();
        if (draws[i]) expect(lines.map((line) => painted(term, 0, line)), `after step ${i}`).toEqual(expected);
      });
      // Closing the search leaves nothing of it in the widget.
      marks.clear();
      expect(lines.map((line) => painted(term, 0, line))).toEqual([undefined, undefined, undefined, undefined]);
      expect([...decorationService(term).decorations]).toHaveLength(0);
    });
  });
});
