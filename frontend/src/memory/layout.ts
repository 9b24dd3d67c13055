// The force-directed layout of the note graph and the drawing's sizes.
import type { NoteGraph } from "./notes";

export interface Point {
  x: number;
  y: number;
}

export interface GraphLayout {
  size: number;
  positions: Record<string, Point>;
}

const ITERATIONS = 300;
const MARGIN = 24;

/** The side of the square the graph is laid out in. */
export const layoutSize = (n: number): number => Math.max(520, 240 * Math.ceil(Math.sqrt(Math.max(n, 1))));

const round2 = (v: number): number => Math.round(v * 100) / 100;

/** Lays the graph out; the same graph always gives the same coordinates. */
export function layoutGraph(graph: Pick<NoteGraph, "nodes" | "edges">): GraphLayout {
  const n = graph.nodes.length;
  const size = layoutSize(n);
  if (n === 0) return { size, positions: {} };
  const k = Math.sqrt((size * size) / n) * 0.82;
  const centre = size / 2;
  const xs = new Float64Array(n);
  const ys = new Float64Array(n);
  const index = new Map<string, number>();
  graph.nodes.forEach((node, i) => {
    index.set(node.id, i);
    const angle = (2 * Math.PI * i) / n;
    xs[i] = centre + 0.32 * size * Math.cos(angle);
    ys[i] = centre + 0.32 * size * Math.sin(angle);
  });
  const edges = graph.edges
    .map((e) => [index.get(e.source), index.get(e.target)] as const)
    .filter((e): e is readonly [number, number] => e[0] !== undefined && e[1] !== undefined);
  const dx = new Float64Array(n);
  const dy = new Float64Array(n);
  const start = 0.1 * size;
  const cooling = start / (ITERATIONS + 1);
  let temperature = start;
  for (let it = 0; it < ITERATIONS; it++) {
    dx.fill(0);
    dy.fill(0);
    for (let i = 0; i < n; i++) {
      for (let j = i + 1; j < n; j++) {
        const ox = xs[i] - xs[j];
        const oy = ys[i] - ys[j];
        const d = Math.hypot(ox, oy) || 0.01;
        const f = (k * k) / d;
        dx[i] += (ox / d) * f;
        dy[i] += (oy / d) * f;
        dx[j] -= (ox / d) * f;
        dy[j] -= (oy / d) * f;
      }
    }
    for (const [a, b] of edges) {
      const ox = xs[a] - xs[b];
      const oy = ys[a] - ys[b];
      const d = Math.hypot(ox, oy) || 0.01;
      const f = (d * d) / k;
      dx[a] -= (ox / d) * f;
      dy[a] -= (oy / d) * f;
      dx[b] += (ox / d) * f;
      dy[b] += (oy / d) * f;
    }
    for (let i = 0; i < n; i++) {
      dx[i] -= 0.012 * (xs[i] - centre);
      dy[i] -= 0.012 * (ys[i] - centre);
      const len = Math.max(Math.hypot(dx[i], dy[i]), 0.01);
      const step = Math.min(len, temperature);
      xs[i] = Math.min(size - MARGIN, Math.max(MARGIN, xs[i] + (dx[i] / len) * step));
      ys[i] = Math.min(size - MARGIN, Math.max(MARGIN, ys[i] + (dy[i] / len) * step));
    }
    temperature = Math.max(0.01, temperature - cooling);
  }
  const positions: Record<string, Point> = {};
  graph.nodes.forEach((node, i) => {
    positions[node.id] = { x: round2(xs[i]), y: round2(ys[i]) };
  });
  return { size, positions };
}

/** The radius of a node's disc. */
export const nodeRadius = (inDegree: number): number => Math.min(10 + 1.6 * inDegree, 22);

/** A node's label: the title, or its first 27 characters and "…" when it is longer than 28. */
export const nodeLabel = (title: string): string => {
  const chars = Array.from(title);
  return chars.length > 28 ? chars.slice(0, 27).join("") + "…" : title;
};

/** The accessible name of a node's button. */
export function nodeName(node: { title: string; inDegree: number; outDegree: number }, selected: boolean): string {
  const back = `${node.inDegree} backlink${node.inDegree === 1 ? "" : "s"}`;
  const links = `${node.outDegree} link${node.outDegree === 1 ? "" : "s"}`;
  return `${node.title}${selected ? ", selected" : ""}. ${back}, ${links}.`;
}

export const MIN_SCALE = 0.3;
export const MAX_SCALE = 2.5;

/** A scale kept within 0.3..2.5 and rounded to two decimals. */
export const clampScale = (scale: number): number => round2(Math.min(MAX_SCALE, Math.max(MIN_SCALE, scale)));

export interface ViewTransform {
  x: number;
  y: number;
  scale: number;
}

export const INITIAL_VIEW: ViewTransform = { x: 0, y: 0, scale: 1 };

/** The view after a key on the drawing, or null for a key the drawing leaves alone. */
export function viewAfterKey(view: ViewTransform, key: string): ViewTransform | null {
  switch (key) {
    case "ArrowUp":
      return { ...view, y: view.y + 40 };
    case "ArrowDown":
      return { ...view, y: view.y - 40 };
    case "ArrowLeft":
      return { ...view, x: view.x + 40 };
    case "ArrowRight":
      return { ...view, x: view.x - 40 };
    case "+":
    case "=":
      return { ...view, scale: clampScale(view.scale + 0.1) };
    case "-":
      return { ...view, scale: clampScale(view.scale - 0.1) };
    case "0":
      return INITIAL_VIEW;
    default:
      return null;
  }
}
