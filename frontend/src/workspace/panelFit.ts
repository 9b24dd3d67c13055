// How the workspace page's panels share a row that is too narrow for all of
// them at their own widths: the terminals keep a usable width, the editor
// gives up part of its share first, then the side panels (Workspaces, Files)
// give way one after the other.
import type { DockLayout } from "../stores/workspaceStore";
import type { PanelId } from "./panelLayoutStore";

/** Columns a terminal pane keeps while the row can give them. */
export const USABLE_COLUMNS = 40;
/** The width of a terminal cell per pixel of font size (monospace fonts draw about 0.6 em). */
const CELL_PER_FONT_PX = 0.6;
/**
 * The width a pane takes around its grid: the dock cell's padding (2 + 2),
 * the pane's border (1 + 1), the terminal's padding (4) and the column of
 * split tools beside the text (30), with a few pixels to spare for rounding.
 */
const PANE_CHROME = 46;
/** The editor's share of the row while the row has room. */
export const EDITOR_SHARE = 0.4;
/** The editor's width once it has given up what the terminals need. */
export const EDITOR_MIN = 320;
/**
 * Below this the editor does not go, even beside a side panel the user asked
 * for: in the smallest window (800 px) beside the widest side panel (400 px)
 * it leaves the terminal panel its floor.
 */
export const EDITOR_FLOOR = 160;
/** The terminal panel's own floor: its header with its title and buttons. */
export const TERMINALS_FLOOR = 240;

/** The width of a pane that shows `USABLE_COLUMNS` columns at a font size. */
export function paneMinWidth(fontSize: number): number {
  return Math.ceil(USABLE_COLUMNS * CELL_PER_FONT_PX * fontSize) + PANE_CHROME;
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

export interface FitInput {
  /** The row's width. */
  row: number;
  /** The side panels shown (Workspaces, Files) with their widths, the first to give way first. */
  sides: ReadonlyArray<{ id: PanelId; width: number }>;
  /** A side panel the user asked to see where there was no room for it: it does not give way. */
  pinned?: PanelId | null;
  /** Whether the editor is shown. */
  editor: boolean;
  /** The width the terminals need (see `dockMinWidth`); never less than `TERMINALS_FLOOR`. */
  terminals: number;
}

export interface Fit {
  /** The side panels that give way (not shown while the row is this narrow). */
  away: PanelId[];
  /** The editor's width; null when it is not shown. */
  editor: number | null;
}

/**
 * Shares the row. The editor takes its share (40 %) while the terminals
 * still have what they need; otherwise it gives up part of it, down to
 * `EDITOR_MIN`. When that is not enough, the side panels give way in order,
 * except a pinned one. What is left goes to the terminals. A pinned side panel
 * may leave the terminals less than they need; the editor then goes down to
 * `EDITOR_FLOOR` to keep the terminal panel's own floor.
 */
export function fitPanels({ row, sides, pinned = null, editor, terminals }: FitInput): Fit {
  const need = Math.max(terminals, TERMINALS_FLOOR);
  const preferred = editor ? Math.floor(row * EDITOR_SHARE) : 0;
  const least = editor ? Math.min(EDITOR_MIN, preferred) : 0;
  const shown = [...sides];
  const away: PanelId[] = [];
  const taken = () => shown.reduce((sum, s) => sum + s.width, 0);
  while (row - taken() - least < need) {
    const next = shown.findIndex((s) => s.id !== pinned);
    if (next < 0) break;
    away.push(shown[next].id);
    shown.splice(next, 1);
  }
  if (!editor) return { away, editor: null };
  const room = row - taken();
  let width = Math.min(preferred, Math.max(least, room - need));
  if (room - width < TERMINALS_FLOOR) width = Math.max(Math.min(EDITOR_FLOOR, width), room - TERMINALS_FLOOR);
  return { away, editor: Math.floor(width) };
}
