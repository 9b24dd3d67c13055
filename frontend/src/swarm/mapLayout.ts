// Where the swarm map puts each agent: a tree of coordinators over the rest,
// or rings around the coordinators, and the view transform that fits them.

export interface MapAgent {
  id: string;
  role: string;
}

export interface MapNode {
  id: string;
  x: number;
  y: number;
  /** Circle radius in the radial layout; 0 in the tree (boxes are fixed). */
  r: number;
}

export type MapLayoutKind = "tree" | "radial";

export const VIEW_W = 900;
export const VIEW_H = 600;
export const CX = 450;
export const CY = 300;
export const TREE_BOX_W = 180;
export const TREE_BOX_H = 56;
const TREE_GAP = 210;

export function treeLayout(agents: readonly MapAgent[]): MapNode[] {
  const coords = agents.filter((a) => a.role === "coordinator");
  const others = agents.filter((a) => a.role !== "coordinator");
  const row = (list: readonly MapAgent[], y: number) =>
    list.map((a, i) => ({ id: a.id, x: CX + (i - (list.length - 1) / 2) * TREE_GAP, y, r: 0 }));
  const nodes = [...row(coords, 190), ...row(others, coords.length > 0 ? 370 : 300)];
  // Roster order.
  return agents.map((a) => nodes.find((n) => n.id === a.id)!);
}

export function radialLayout(agents: readonly MapAgent[]): MapNode[] {
  const coords = agents.filter((a) => a.role === "coordinator");
  const builders = agents.filter((a) => a.role === "builder");
  const outer = [...agents.filter((a) => a.role === "scout"), ...agents.filter((a) => a.role === "reviewer")];
  const nodes: MapNode[] = [];
  if (coords.length === 1) nodes.push({ id: coords[0].id, x: CX, y: CY, r: 52 });
  else
    coords.forEach((a, i) => {
      const t = (2 * Math.PI * i) / coords.length - Math.PI / 2;
      nodes.push({ id: a.id, x: CX + 70 * Math.cos(t), y: CY + 70 * Math.sin(t), r: 52 });
    });
  const builderRing = coords.length > 0 ? 160 : 100;
  builders.forEach((a, i) => {
    const t = (2 * Math.PI * i) / builders.length - Math.PI / 2;
    nodes.push({ id: a.id, x: CX + builderRing * Math.cos(t), y: CY + builderRing * Math.sin(t), r: 38 });
  });
  const outerRing = builderRing + 110;
  outer.forEach((a, j) => {
    const t = (2 * Math.PI * j) / outer.length + (a.role === "scout" ? -Math.PI / 4 : Math.PI / 4);
    nodes.push({ id: a.id, x: CX + outerRing * Math.cos(t), y: CY + outerRing * Math.sin(t), r: 34 });
  });
  relax(nodes);
  return agents.map((a) => nodes.find((n) => n.id === a.id)).filter((n): n is MapNode => !!n);
}

/** Pushes overlapping circles apart: up to 50 passes, each node by half the shortfall. */
export function relax(nodes: MapNode[]): number {
  let passes = 0;
  for (; passes < 50; passes++) {
    let pushed = false;
    for (let i = 0; i < nodes.length; i++) {
      for (let j = i + 1; j < nodes.length; j++) {
        const a = nodes[i];
        const b = nodes[j];
        const dx = b.x - a.x;
        const dy = b.y - a.y;
        const d = Math.hypot(dx, dy);
        const need = a.r + b.r + 14;
        if (d >= need || d === 0) continue;
        const push = (need - d) / 2;
        const ux = dx / d;
        const uy = dy / d;
        a.x -= ux * push;
        a.y -= uy * push;
        b.x += ux * push;
        b.y += uy * push;
        pushed = true;
      }
    }
    if (!pushed) break;
  }
  return passes;
}

export function layoutNodes(kind: MapLayoutKind, agents: readonly MapAgent[]): MapNode[] {
  return kind === "tree" ? treeLayout(agents) : radialLayout(agents);
}

export interface ViewTransform {
  zoom: number;
  panX: number;
  panY: number;
}

/** Zoom and pan that show every node: the bounding box widened by 110 × 75, scaled to fit 860 × 480. */
export function fitTransform(nodes: ReadonlyArray<{ x: number; y: number }>): ViewTransform {
  if (nodes.length === 0) return { zoom: 100, panX: 0, panY: 0 };
  const xs = nodes.map((n) => n.x);
  const ys = nodes.map((n) => n.y);
  const minX = Math.min(...xs) - 110;
  const maxX = Math.max(...xs) + 110;
  const minY = Math.min(...ys) - 75;
  const maxY = Math.max(...ys) + 75;
  const q = Math.min(1, 860 / (maxX - minX), 480 / (maxY - minY));
  const zoom = Math.max(10, Math.round(q * 100));
  const s = zoom / 100;
  // The transform scales around the centre, then pans: put the box's centre there.
  const bx = (minX + maxX) / 2;
  const by = (minY + maxY) / 2;
  return { zoom, panX: -(bx - CX) * s, panY: -(by - CY) * s };
}

export const clampZoom = (z: number) => Math.min(200, Math.max(10, z));

/** The zoom after one wheel notch, keeping the point (px, py) in view units fixed. */
export function wheelZoom(t: ViewTransform, deltaY: number, px: number, py: number): ViewTransform {
  const zoom = clampZoom(t.zoom + (deltaY < 0 ? 10 : -10));
  if (zoom === t.zoom) return t;
  const s0 = t.zoom / 100;
  const s1 = zoom / 100;
  // A view point p shows content c = (p - C - pan) / s + C; keep c under p.
  const cx = (px - CX - t.panX) / s0 + CX;
  const cy = (py - CY - t.panY) / s0 + CY;
  return { zoom, panX: px - CX - (cx - CX) * s1, panY: py - CY - (cy - CY) * s1 };
}

/** The SVG transform of the content group. */
export const transformAttr = (t: ViewTransform) =>
  `translate(${CX + t.panX} ${CY + t.panY}) scale(${t.zoom / 100}) translate(${-CX} ${-CY})`;

/** A label cut to 19 characters: the first 18 and an ellipsis. */
export const mapLabel = (label: string) => (label.length > 19 ? `${label.slice(0, 18)}…` : label);
