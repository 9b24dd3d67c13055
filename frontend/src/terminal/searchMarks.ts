// The marks of a terminal search: every occurrence of the query on the
// matching lines gets the cells it covers marked, and the occurrences on the
// current match's line a stronger mark of their own. Marks are decorations on
// markers, so they follow their text as the buffer scrolls.
import type { IBufferLine, IDecoration, IMarker, Terminal } from "@xterm/xterm";

/** Colours as the widget takes them (#RRGGBB); the widget keeps the text readable on them (minimum contrast). */
export const MATCH_COLOURS = {
  other: { backgroundColor: "#F2D45C", foregroundColor: "#1A1A1A" },
  current: { backgroundColor: "#FF8A1F", foregroundColor: "#000000" },
} as const;

/** The cells (first column, width in cells) of every occurrence of `query` in a line, ignoring case. */
export function occurrences(line: IBufferLine, query: string, cols: number): Array<{ x: number; width: number }> {
  const q = query.toLowerCase();
  if (q === "") return [];
  // The text of the line with, per UTF-16 unit, the cell it is drawn in and that cell's width.
  let text = "";
  const cellOf: number[] = [];
  const widthOf: number[] = [];
  for (let x = 0; x < Math.min(cols, line.length); x++) {
    const cell = line.getCell(x);
    const width = cell?.getWidth() ?? 1;
    if (width === 0) continue; // the second half of a wide character
    const chars = cell?.getChars() || " ";
    for (let i = 0; i < chars.length; i++) {
      cellOf.push(x);
      widthOf.push(width);
    }
    text += chars;
  }
  const hay = text.toLowerCase();
  // Lower-casing kept the lengths (nearly always): positions in `hay` are positions in `text`.
  if (hay.length !== text.length) return [];
  const out: Array<{ x: number; width: number }> = [];
  for (let i = hay.indexOf(q); i >= 0; i = hay.indexOf(q, i + q.length)) {
    const last = i + q.length - 1;
    out.push({ x: cellOf[i], width: cellOf[last] + widthOf[last] - cellOf[i] });
  }
  return out;
}

/** One marked occurrence: the marker that keeps its line, and the decoration drawn there. */
interface Mark {
  marker: IMarker;
  decoration: IDecoration;
}

/**
 * Takes a mark away: the decoration first, then its marker. The widget finds
 * a decoration to remove by its marker's line, and a disposed marker has
 * none: a decoration that went with its marker stayed in the widget's list,
 * out of order, and hid the marks of other lines from the renderer.
 */
function unmark(marks: Mark[]): void {
  for (const { marker, decoration } of marks) {
    decoration.dispose();
    marker.dispose();
  }
}

export class MatchMarks {
  /** The other matches' marks, by buffer line. */
  private others = new Map<number, Mark[]>();
  private current: Mark[] = [];
  private currentLine = -1;
  private query = "";

  constructor(private readonly term: Terminal) {}

  /** Marks the occurrences on every matching line (buffer line indexes), replacing the marks shown. */
  markAll(lines: number[], query: string): void {
    this.clear();
    this.query = query;
    for (const line of lines) this.others.set(line, this.mark(line, MATCH_COLOURS.other, false));
  }

  /**
   * Gives the occurrences on `line` the current match's mark, and the line
   * before its other mark back. A cell carries one mark at a time: where two
   * cover it, the widget paints the one it holds last, which for marks made
   * at different times is the older one.
   */
  markCurrent(line: number): void {
    unmark(this.current.splice(0));
    if (this.currentLine >= 0 && this.others.has(this.currentLine))
      this.others.set(this.currentLine, this.mark(this.currentLine, MATCH_COLOURS.other, false));
    this.currentLine = line;
    unmark(this.others.get(line)?.splice(0) ?? []);
    this.current = this.mark(line, MATCH_COLOURS.current, true);
  }

  clear(): void {
    unmark([...[...this.others.values()].flat(), ...this.current.splice(0)]);
    this.others.clear();
    this.currentLine = -1;
  }

  private mark(line: number, colours: { backgroundColor: string; foregroundColor: string }, current: boolean): Mark[] {
    const buf = this.term.buffer.active;
    const text = buf.getLine(line);
    if (!text) return [];
    const out: Mark[] = [];
    for (const { x, width } of occurrences(text, this.query, this.term.cols)) {
      // Markers are placed relative to the cursor's line.
      const marker = this.term.registerMarker(line - (buf.baseY + buf.cursorY));
      if (!marker) continue;
      const decoration = this.term.registerDecoration({ marker, x, width, ...colours, layer: "top" });
      if (!decoration) {
        marker.dispose();
        continue;
      }
      if (current) decoration.onRender((el) => el.classList.add("qv-terminal-match--current"));
      out.push({ marker, decoration });
    }
    return out;
  }
}
