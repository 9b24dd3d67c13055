// How the workspace page's panels share its row. A side panel (Workspaces,
// Files) gives way only when the row cannot hold it beside one terminal of a
// usable width: how many panes the dock holds is the user's choice, and a grid
// of narrow panes never hides the sidebar. The editor gives up part of its
// share so that every pane has 40 columns, and gives way before the panes lose
// their header. A panel the user asked for does not give way.
import type { DockLayout } from "../stores/workspaceStore";
import type { PanelId } from "./panelLayoutStore";

/** Columns a terminal pane has while the row can give them. */
export const USABLE_COLUMNS = 40;
/** Columns a pane keeps while the editor can give way for it. */
export const LEAST_COLUMNS = 20;
/** The width of a terminal cell per pixel of font size (monospace fonts draw about 0.6 em). */
const CELL_PER_FONT_PX = 0.6;
/**
 * The width a pane takes around its grid: the dock cell's padding (2 + 2),
 * the pane's border (1 + 1), the terminal's padding (4) and the column of
 * split tools beside the text (30), with a few pixels to spare for rounding.
 */
const PANE_CHROME = 46;
/** Below this a pane's header drops its icon (and below 200 px its maximise and close buttons). */
export const PANE_HEADER_WIDTH = 240;
/** The editor's share of the row while the row has room. */
export const EDITOR_SHARE = 0.4;
/** The editor's width once it has given up what the terminals need for 40 columns a pane. */
export const EDITOR_MIN = 320;
/** Below this the editor gives way rather than shrink: it would show too little of a line. */
export const EDITOR_FLOOR = 240;
/** The terminal panel's own floor: its header with its title and buttons. */
export const TERMINALS_FLOOR = 240;

const paneWidth = (columns: number, fontSize: number) => Math.ceil(columns * CELL_PER_FONT_PX * fontSize) + PANE_CHROME;

/** The width of a pane that shows `USABLE_COLUMNS` columns at a font size. */
export function paneMinWidth(fontSize: number): number {
  return paneWidth(USABLE_COLUMNS, fontSize);
}

/** The width of a pane that keeps its whole header and `LEAST_COLUMNS` columns at a font size. */
export function paneLeastWidth(fontSize: number): number {
  return Math.max(PANE_HEADER_WIDTH, paneWidth(LEAST_COLUMNS, fontSize));
}

const share = (r: number | undefined) => (r === undefined || !Number.isFinite(r) ? 0.5 : Math.min(0.95, Math.max(0.05, r)));

/** The least width of a dock whose every pane is at least `pane` wide (ratios clamped as the dock clamps them). */
export function dockMinWidth(layout: DockLayout | null, pane: number): number {
  if (layout === null) return 0;
  if (typeof layout === "string") return pane;
  const [a, b] = layout.children.map((c) => dockMinWidth(c, pane));
  if (layout.axis === "y") return Math.max(a, b);
  const r = share(layout.ratio);
  return Math.max(a / r, b / (1 - r));
}

/** What the shown dock asks of the row. */
export interface TerminalNeeds {
  /** One pane at `USABLE_COLUMNS`: the side panels give way only for this. */
  one: number;
  /** Every pane of the dock at `USABLE_COLUMNS`: the editor gives up part of its share for this. */
  every: number;
  /** Every pane with its whole header and `LEAST_COLUMNS`: the editor gives way for this. */
  least: number;
}

/** The needs of a dock laid out as `layout` at a font size. */
export function terminalNeeds(layout: DockLayout | null, fontSize: number): TerminalNeeds {
  return {
    one: layout === null ? 0 : paneMinWidth(fontSize),
    every: dockMinWidth(layout, paneMinWidth(fontSize)),
    least: dockMinWidth(layout, paneLeastWidth(fontSize)),
  };
}

/**
 * The panels whose pin holds at a row width: a panel the user asked for is
 * pinned at the row's width of that moment, and its pin holds while the row
 * is at least that wide (or not laid out yet, 0).
 */
export function pinsInForce(pins: Partial<Record<PanelId, number>>, row: number): PanelId[] {
  return (Object.keys(pins) as PanelId[]).filter((p) => row <= 0 || row >= (pins[p] ?? Infinity));
}

export interface FitInput {
  /** The row's width. */
  row: number;
  /** The side panels shown (Workspaces, Files) with their widths, the first to give way first. */
  sides: ReadonlyArray<{ id: PanelId; width: number }>;
  /** The panels the user asked to see at this width: they do not give way. */
  pinned?: ReadonlyArray<PanelId>;
  /** Whether the editor is shown. */
  editor: boolean;
  /** What the dock asks (see `terminalNeeds`); each never less than `TERMINALS_FLOOR`. */
  terminals: TerminalNeeds;
}

export interface Fit {
  /** The panels that give way (not shown while the row is this narrow), in the order they gave way. */
  away: PanelId[];
  /** The editor's width; null when it is not shown or gave way. */
  editor: number | null;
}

/**
 * Shares the row. The side panels that are not pinned give way, in order,
 * while the row cannot hold them beside the editor at `EDITOR_MIN` and one
 * pane of 40 columns. The editor then takes its share (40 %) while every pane
 * still has 40 columns, and gives up part of it down to `EDITOR_MIN`; to keep
 * every pane's header whole it goes further down to `EDITOR_FLOOR`, and below
 * that it gives way, unless pinned. What is left goes to the terminals.
 */
export function fitPanels({ row, sides, pinned = [], editor, terminals }: FitInput): Fit {
  const floor = (n: number) => Math.max(TERMINALS_FLOOR, n);
  const one = floor(terminals.one);
  const every = floor(terminals.every);
  const least = Math.min(floor(terminals.least), every);
  const preferred = editor ? Math.floor(row * EDITOR_SHARE) : 0;
  const editorLeast = Math.min(EDITOR_MIN, preferred);
  const shown = [...sides];
  const away: PanelId[] = [];
  const taken = () => shown.reduce((sum, s) => sum + s.width, 0);
  while (row - taken() - editorLeast < one) {
    const next = shown.findIndex((s) => !pinned.includes(s.id));
    if (next < 0) break;
    away.push(shown[next].id);
    shown.splice(next, 1);
  }
  if (!editor) return { away, editor: null };
  const room = row - taken();
  let width = Math.min(preferred, Math.max(editorLeast, room - every));
  if (room - width < least) width = room - least;
  const editorFloor = Math.min(EDITOR_FLOOR, preferred);
  if (width < editorFloor) {
    if (!pinned.includes("editor")) return { away: [...away, "editor"], editor: null };
    // Asked for where there is no room: the least width, and the terminal panel keeps its floor while it can.
    width = editorFloor;
    if (room - width < TERMINALS_FLOOR) width = Math.max(room - TERMINALS_FLOOR, Math.floor(room / 2));
  }
  return { away, editor: Math.floor(width) };
}
