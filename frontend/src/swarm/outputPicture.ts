// A still picture of a terminal's screen, drawn from the emulator's buffer as
// plain rows of text, without opening the widget. Opening the widget is what
// costs: each opening adds its style sheets to the page and measures its
// cell, so the page computes the style and layout of everything on it again,
// and the later openings cost more than the first. An ended agent's card
// shows this picture of its kept output first (every such card in one frame),
// and its widget opens later, one card at a time, when the page has time.
import type { IBufferCell, ITheme, Terminal } from "@xterm/xterm";

/** The padding the card's terminal has around its rows (`.qv-swarm-terminal .xterm`). */
export const TERMINAL_PADDING = 4;
/** The width the widget keeps free for its scroll bar when it has scrollback (the widget's own default). */
export const SCROLL_BAR_WIDTH = 14;

export interface CellSize {
  width: number;
  height: number;
}

/** One run of cells drawn alike: its text, the columns it takes, and its look. */
export interface PictureRun {
  text: string;
  cols: number;
  /** CSS colours; undefined for the terminal's own foreground and background. */
  fg?: string;
  bg?: string;
  bold?: boolean;
  italic?: boolean;
  underline?: boolean;
  strike?: boolean;
  invisible?: boolean;
}

const cellSizes = new Map<string, CellSize>();

const fontLoaded = (font: string): boolean => {
  const fonts = typeof document !== "undefined" ? (document as Document & { fonts?: FontFaceSet }).fonts : undefined;
  try {
    return !fonts || fonts.check(font);
  } catch {
    return true;
  }
};

/**
 * The character cell the widget would measure for this font, as it measures it (a "W" through the
 * canvas's text metrics, or else 32 of them in a hidden span), with the row height its line height
 * gives. Measured once per font, size and line height (and again once the font is in) for every card.
 */
export function measureCell(fontFamily: string, fontSize: number, lineHeight: number): CellSize | null {
  const font = `${fontSize}px ${fontFamily}`;
  const key = `${font} ${lineHeight} ${fontLoaded(font) ? "in" : "fallback"}`;
  const known = cellSizes.get(key);
  if (known) return known;
  let width: number;
  let height: number;
  try {
    const ctx = new OffscreenCanvas(100, 100).getContext("2d");
    if (!ctx) throw new Error("no canvas");
    ctx.font = font;
    const m = ctx.measureText("W");
    if (!("fontBoundingBoxAscent" in m)) throw new Error("no font metrics");
    width = m.width;
    height = m.fontBoundingBoxAscent + m.fontBoundingBoxDescent;
  } catch {
    if (typeof document === "undefined") return null;
    const span = document.createElement("span");
    span.textContent = "W".repeat(32);
    span.setAttribute("aria-hidden", "true");
    span.style.cssText = `position:absolute;visibility:hidden;white-space:pre;font-kerning:none;left:-9999px;top:0;font-family:${fontFamily};font-size:${fontSize}px`;
    document.body.appendChild(span);
    width = span.offsetWidth / 32;
    height = span.offsetHeight;
    span.remove();
  }
  if (!(width > 0 && height > 0)) return null;
  // The widget rounds the glyph's height up to whole device pixels and a row down to whole ones.
  const dpr = typeof window !== "undefined" && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
  const cell = { width, height: Math.floor(Math.ceil(height * dpr) * lineHeight) / dpr };
  cellSizes.set(key, cell);
  return cell;
}

/** The grid the widget's fit gives a box of this size (its padding and scroll bar left out). */
export function gridFor(box: { width: number; height: number }, cell: CellSize, scrollBar = true): { cols: number; rows: number } {
  const width = box.width - 2 * TERMINAL_PADDING - (scrollBar ? SCROLL_BAR_WIDTH : 0);
  const height = box.height - 2 * TERMINAL_PADDING;
  return { cols: Math.max(2, Math.floor(width / cell.width)), rows: Math.max(1, Math.floor(height / cell.height)) };
}

const ANSI_NAMES = [
  "black", "red", "green", "yellow", "blue", "magenta", "cyan", "white",
  "brightBlack", "brightRed", "brightGreen", "brightYellow", "brightBlue", "brightMagenta", "brightCyan", "brightWhite",
] as const;
/** The widget's own colours of the first 16, for a theme that leaves one out. */
const ANSI_DEFAULTS = [
  "#2e3436", "#cc0000", "#4e9a06", "#c4a000", "#3465a4", "#75507b", "#06989a", "#d3d7cf",
  "#555753", "#ef2929", "#8ae234", "#fce94f", "#729fcf", "#ad7fa8", "#34e2e2", "#eeeeec",
];
const hex = (n: number) => n.toString(16).padStart(2, "0");

/** Colour `n` of the 256-colour palette: the theme's 16, the 6×6×6 cube, the 24 greys. */
export function paletteColour(n: number, theme: ITheme): string {
  if (n < 16) return theme[ANSI_NAMES[n]] ?? ANSI_DEFAULTS[n];
  if (n < 232) {
    const levels = [0, 95, 135, 175, 215, 255];
    const i = n - 16;
    return `#${hex(levels[Math.floor(i / 36)])}${hex(levels[Math.floor(i / 6) % 6])}${hex(levels[i % 6])}`;
  }
  const g = 8 + (n - 232) * 10;
  return `#${hex(g)}${hex(g)}${hex(g)}`;
}

/** Half as opaque, as the widget draws dim text. */
function dimmed(colour: string): string {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(colour);
  return m ? `rgba(${parseInt(m[1], 16)}, ${parseInt(m[2], 16)}, ${parseInt(m[3], 16)}, 0.5)` : colour;
}

function cellLook(cell: IBufferCell, theme: ITheme): Omit<PictureRun, "text" | "cols"> {
  let fg: string | undefined;
  let bg: string | undefined;
  if (cell.isFgRGB()) fg = `#${cell.getFgColor().toString(16).padStart(6, "0")}`;
  else if (cell.isFgPalette()) {
    let n = cell.getFgColor();
    // Bold text in one of the first eight colours is drawn in its bright one.
    if (cell.isBold() && n < 8) n += 8;
    fg = paletteColour(n, theme);
  }
  if (cell.isBgRGB()) bg = `#${cell.getBgColor().toString(16).padStart(6, "0")}`;
  else if (cell.isBgPalette()) bg = paletteColour(cell.getBgColor(), theme);
  if (cell.isInverse()) [fg, bg] = [bg ?? theme.background ?? "#000000", fg ?? theme.foreground ?? "#ffffff"];
  if (cell.isDim()) fg = dimmed(fg ?? theme.foreground ?? "#ffffff");
  const look: Omit<PictureRun, "text" | "cols"> = {};
  if (fg !== undefined) look.fg = fg;
  if (bg !== undefined) look.bg = bg;
  if (cell.isBold()) look.bold = true;
  if (cell.isItalic()) look.italic = true;
  if (cell.isUnderline()) look.underline = true;
  if (cell.isStrikethrough()) look.strike = true;
  if (cell.isInvisible()) look.invisible = true;
  return look;
}

const sameLook = (a: Omit<PictureRun, "text" | "cols">, b: Omit<PictureRun, "text" | "cols">) =>
  a.fg === b.fg && a.bg === b.bg && a.bold === b.bold && a.italic === b.italic && a.underline === b.underline &&
  a.strike === b.strike && a.invisible === b.invisible;

/**
 * The rows the terminal shows (the `rows` lines from the top of its view: the last ones, unless it
 * was scrolled), each as runs of cells drawn alike. A wide character is a run of its own two columns
 * wide; blank cells at a row's end that draw nothing are left out.
 */
export function pictureRows(term: Pick<Terminal, "buffer" | "rows" | "cols">, theme: ITheme): PictureRun[][] {
  const buffer = term.buffer.active;
  const out: PictureRun[][] = [];
  let scratch: IBufferCell | undefined;
  for (let y = 0; y < term.rows; y++) {
    const line = buffer.getLine(buffer.viewportY + y);
    const runs: PictureRun[] = [];
    // Whether the last run holds a wide character (which nothing joins).
    let lastWide = false;
    if (line) {
      for (let x = 0; x < Math.min(term.cols, line.length); x++) {
        const cell = line.getCell(x, scratch);
        if (!cell) break;
        scratch = cell;
        const width = cell.getWidth();
        // The second column of a wide character: drawn with it.
        if (width === 0) continue;
        const look = cellLook(cell, theme);
        const text = cell.getChars() || " ";
        const last = runs[runs.length - 1];
        if (width === 1 && last && !lastWide && sameLook(last, look)) {
          last.text += text;
          last.cols += 1;
        } else runs.push({ text, cols: width, ...look });
        lastWide = width > 1;
      }
      // Trailing blanks on the terminal's own background draw nothing.
      while (runs.length > 0) {
        const last = runs[runs.length - 1];
        if (last.bg !== undefined || last.underline || last.strike) break;
        const trimmed = last.text.replace(/ +$/, "");
        if (trimmed === last.text || lastWide) break;
        if (trimmed === "") runs.pop();
        else {
          last.cols -= last.text.length - trimmed.length;
          last.text = trimmed;
          break;
        }
      }
    }
    out.push(runs);
  }
  return out;
}

export interface PictureLook {
  fontFamily: string;
  fontSize: number;
  cell: CellSize;
  theme: ITheme;
}

/**
 * Builds the picture's element: rows of spans in the terminal's font and colours, each run as wide as
 * its columns, laid over the card where the widget's rows will be.
 */
export function buildPicture(rows: PictureRun[][], look: PictureLook): HTMLElement {
  const root = document.createElement("div");
  root.className = "qv-swarm-picture";
  root.style.fontFamily = look.fontFamily;
  root.style.fontSize = `${look.fontSize}px`;
  root.style.background = look.theme.background ?? "";
  root.style.color = look.theme.foreground ?? "";
  const rowHeight = `${look.cell.height}px`;
  for (const runs of rows) {
    const row = document.createElement("div");
    row.className = "qv-swarm-picture__row";
    row.style.height = rowHeight;
    row.style.lineHeight = rowHeight;
    for (const run of runs) {
      const span = document.createElement("span");
      span.textContent = run.text;
      const s = span.style;
      s.width = `${run.cols * look.cell.width}px`;
      if (run.fg !== undefined) s.color = run.fg;
      if (run.bg !== undefined) s.backgroundColor = run.bg;
      if (run.bold) s.fontWeight = "bold";
      if (run.italic) s.fontStyle = "italic";
      if (run.underline || run.strike) s.textDecoration = [run.underline && "underline", run.strike && "line-through"].filter(Boolean).join(" ");
      if (run.invisible) s.visibility = "hidden";
      row.appendChild(span);
    }
    root.appendChild(row);
  }
  return root;
}

/** Drawings of pictures waiting for the next frame, drawn together there. */
const waiting = new Set<() => void>();
let frameAsked = false;

/**
 * Runs `draw` at the next frame with every other picture asked for until then, so that the ended
 * agents' cards show their output in one go. Returns a function that takes the drawing back.
 */
export function drawAtNextFrame(draw: () => void): () => void {
  waiting.add(draw);
  if (!frameAsked) {
    frameAsked = true;
    const run = () => {
      frameAsked = false;
      const all = [...waiting];
      waiting.clear();
      for (const d of all) {
        try {
          d();
        } catch (err) {
          console.error(err);
        }
      }
    };
    // A hidden window draws no frames.
    if (typeof document !== "undefined" && document.visibilityState === "hidden") window.setTimeout(run, 16);
    else window.requestAnimationFrame(() => run());
  }
  return () => waiting.delete(draw);
}
