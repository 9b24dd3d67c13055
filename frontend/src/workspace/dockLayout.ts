// The arrangement of one session's slot panes: even grids, rectangles, and
// the surgery of docking one pane onto a side of another.
import type { DockLayout } from "../stores/workspaceStore";

export type DockSide = "left" | "right" | "top" | "bottom";

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The slot ids of a layout, left to right. */
export function leaves(layout: DockLayout): string[] {
  return typeof layout === "string" ? [layout] : [...leaves(layout.children[0]), ...leaves(layout.children[1])];
}

/** Whether a layout's leaves are exactly these slot ids (same count, all present). */
export function layoutFits(layout: DockLayout | undefined, slotIds: string[]): boolean {
  if (layout === undefined || layout === null) return false;
  let ids: string[];
  try {
    ids = leaves(layout);
  } catch {
    return false;
  }
  if (ids.length !== slotIds.length) return false;
  const want = new Set(slotIds);
  return ids.every((id) => want.has(id)) && new Set(ids).size === ids.length;
}

function balanced(items: DockLayout[], axis: "x" | "y"): DockLayout {
  if (items.length === 1) return items[0];
  const half = Math.ceil(items.length / 2);
  return {
    axis,
    ratio: half / items.length,
    children: [balanced(items.slice(0, half), axis), balanced(items.slice(half), axis)],
  };
}

/** The even grid of slots: ceil(sqrt(n)) columns, rows of balanced side-by-side trees, stacked. */
export function evenGrid(slotIds: string[]): DockLayout | null {
  const n = slotIds.length;
  if (n === 0) return null;
  const columns = Math.ceil(Math.sqrt(n));
  const rows: DockLayout[] = [];
  for (let i = 0; i < n; i += columns) rows.push(balanced(slotIds.slice(i, i + columns), "x"));
  return balanced(rows, "y");
}

/** The layout a dock shows: the stored one when it fits the slots, else the even grid. */
export function layoutInUse(stored: DockLayout | undefined, slotIds: string[]): DockLayout | null {
  return layoutFits(stored, slotIds) ? stored! : evenGrid(slotIds);
}

const clampRatio = (r: number | undefined) =>
  r === undefined || !Number.isFinite(r) ? 0.5 : Math.min(0.95, Math.max(0.05, r));

/** Each slot's rectangle in percent of the dock. */
export function layoutRects(layout: DockLayout | null, box: Rect = { left: 0, top: 0, width: 100, height: 100 }): Map<string, Rect> {
  const out = new Map<string, Rect>();
  const walk = (node: DockLayout, r: Rect) => {
    if (typeof node === "string") {
      out.set(node, r);
      return;
    }
    const share = clampRatio(node.ratio);
    if (node.axis === "x") {
      const w = r.width * share;
      walk(node.children[0], { ...r, width: w });
      walk(node.children[1], { ...r, left: r.left + w, width: r.width - w });
    } else {
      const h = r.height * share;
      walk(node.children[0], { ...r, height: h });
      walk(node.children[1], { ...r, top: r.top + h, height: r.height - h });
    }
  };
  if (layout !== null) walk(layout, box);
  return out;
}

/** The layout without one leaf: its sibling takes the parent's place. Null when nothing is left. */
export function removeLeaf(layout: DockLayout, id: string): DockLayout | null {
  if (typeof layout === "string") return layout === id ? null : layout;
  const a = removeLeaf(layout.children[0], id);
  const b = removeLeaf(layout.children[1], id);
  if (a === null) return b;
  if (b === null) return a;
  if (a === layout.children[0] && b === layout.children[1]) return layout;
  return { ...layout, children: [a, b] };
}

/** Docks `dragged` onto a side of `target`: a new split with no ratio replaces the target leaf. */
export function dockOnto(layout: DockLayout, dragged: string, target: string, side: DockSide): DockLayout {
  if (dragged === target) return layout;
  const without = removeLeaf(layout, dragged);
  if (without === null) return layout;
  const axis = side === "left" || side === "right" ? "x" : "y";
  const first = side === "left" || side === "top";
  const replace = (node: DockLayout): DockLayout => {
    if (typeof node === "string") {
      if (node !== target) return node;
      return { axis, children: first ? [dragged, target] : [target, dragged] };
    }
    return { ...node, children: [replace(node.children[0]), replace(node.children[1])] };
  };
  return replace(without);
}

/** The side of a rectangle nearest to a point; ties go to left, right, top, bottom in that order. */
export function nearestSide(r: Rect, x: number, y: number): DockSide {
  const d: Array<[DockSide, number]> = [
    ["left", Math.abs(x - r.left)],
    ["right", Math.abs(r.left + r.width - x)],
    ["top", Math.abs(y - r.top)],
    ["bottom", Math.abs(r.top + r.height - y)],
  ];
  let best = d[0];
  for (const e of d) if (e[1] < best[1]) best = e;
  return best[0];
}

/** The index of the rectangle whose centre is closest to a point. */
export function closestCentre(rects: Rect[], x: number, y: number): number {
  let best = -1;
  let bestD = Infinity;
  rects.forEach((r, i) => {
    const dx = r.left + r.width / 2 - x;
    const dy = r.top + r.height / 2 - y;
    const dist = dx * dx + dy * dy;
    if (dist < bestD) {
      bestD = dist;
      best = i;
    }
  });
  return best;
}
