// How the workspace page's panels share its row. The terminal panes come
// first: the side panels (Workspaces, Files) and the editor give way, one at a
// time and no more than needed, while the widest row of the dock's grid would
// leave its panes under 40 columns. A sidebar that is a small part of a wide
// row stays whatever the grid (it is where the user picks the workspace, and
// hiding it there would take it from under the pointer). The panel the user
// brought back last is held; the others give way before it.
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

/**
 * Side panels that together take at most this share of the row stay for any
 * grid, as long as its panes keep their whole header: on a laptop screen and
 * wider the sidebar is a fifth of the row or less.
 */
export const SMALL_SIDES_SHARE = 0.2;

export interface FitInput {
  /** The row's width. */
  row: number;
  /** The side panels shown (Workspaces, Files) with their widths, the first to give way first. */
  sides: ReadonlyArray<{ id: PanelId; width: number }>;
  /**
   * The panels the user brought back and whose hold is in force, the earliest
   * first. The last is held: it does not give way. The others give way after
   * the panels nobody asked for, the earliest first.
   */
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
 * Shares the row. With a set of panels given way, the editor takes its share
 * (40 %) while every pane has 40 columns, gives up part of it down to
 * `EDITOR_MIN`, and further down to `EDITOR_FLOOR` to keep every pane's header
 * whole; below that it does not fit (unless held). The row is shared well when
 * the panes have their 40 columns, or when only small side panels are left
 * (see `SMALL_SIDES_SHARE`) and the panes keep their header. Until it is, the
 * panels give way in order: those nobody asked for (sidebar, Files, editor),
 * then those asked for earlier than the last. Those that gave way but are no
 * longer needed gone come back, the latest to go first. When even the held
 * panel alone leaves the panes short, the terminals take what is left.
 */
export function fitPanels({ row, sides, pinned = [], editor, terminals }: FitInput): Fit {
  const floor = (n: number) => Math.max(TERMINALS_FLOOR, n);
  const every = floor(terminals.every);
  const least = Math.min(floor(terminals.least), every);
  const preferred = editor ? Math.floor(row * EDITOR_SHARE) : 0;
  const held = pinned.length > 0 ? pinned[pinned.length - 1] : null;
  const shown: PanelId[] = [...sides.map((s) => s.id), ...(editor ? (["editor"] as PanelId[]) : [])];

  /** The editor's width beside the side panels left, or null when it does not fit there. */
  const editorWidth = (room: number): number | null => {
    const editorLeast = Math.min(EDITOR_MIN, preferred);
    let w = Math.min(preferred, Math.max(editorLeast, room - every));
    if (room - w < least) w = room - least;
    const editorFloor = Math.min(EDITOR_FLOOR, preferred);
    if (w >= editorFloor) return Math.floor(w);
    if (held !== "editor") return null;
    // Held where there is no room: its least width, and the terminal panel keeps its floor while it can.
    w = editorFloor;
    if (room - w < TERMINALS_FLOOR) w = Math.max(room - TERMINALS_FLOOR, Math.floor(room / 2));
    return Math.floor(w);
  };
  /** How the row is shared with these panels gone: the editor's width, and whether it is shared well. */
  const share = (away: PanelId[]) => {
    const sidesLeft = sides.filter((s) => !away.includes(s.id)).reduce((sum, s) => sum + s.width, 0);
    const room = row - sidesLeft;
    const withEditor = editor && !away.includes("editor");
    const editorAt = withEditor ? editorWidth(room) : null;
    if (withEditor && editorAt === null) return { editor: null, well: false };
    const terminals = room - (editorAt ?? 0);
    const well = terminals >= every || (!withEditor && sidesLeft <= row * SMALL_SIDES_SHARE && terminals >= least);
    return { editor: editorAt, well };
  };

  const order: PanelId[] = [
    ...shown.filter((p) => !pinned.includes(p)),
    ...pinned.filter((p) => p !== held && shown.includes(p)),
  ];
  const away: PanelId[] = [];
  for (const p of order) {
    if (share(away).well) break;
    away.push(p);
  }
  // Only as many as needed: a panel that went earlier comes back when the row is shared well without it gone.
  if (share(away).well) {
    for (const p of [...away].reverse()) {
      const without = away.filter((q) => q !== p);
      if (share(without).well) away.splice(away.indexOf(p), 1);
    }
  }
  const result = share(away);
  if (editor && !away.includes("editor") && result.editor === null) away.push("editor");
  return { away, editor: away.includes("editor") ? null : result.editor };
}
