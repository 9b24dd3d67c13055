// The launcher grid: columns by window width, card spans, and the arrow-key
// walk between cards by their on-screen positions.
import type { ModuleInfo } from "./modules";

export const GRID_UNITS = 6;

export type CardVariant = "featured" | "standard" | "compact" | "soon";

export interface CardSlot {
  id: ModuleInfo["id"];
  span: number;
  variant: CardVariant;
}

/** 3 columns from 1200 px, 2 from 900 px, else 1. */
export function columnsForWidth(width: number): 1 | 2 | 3 {
  if (width >= 1200) return 3;
  if (width >= 900) return 2;
  return 1;
}

/** The cards in order with their spans over the 6-unit rows. */
export function cardLayout(modules: readonly ModuleInfo[], columns: number): CardSlot[] {
  const available = modules.filter((m) => m.available);
  const cards: CardSlot[] = [];
  let rest = available;
  if (columns > 1 && rest.length > 0) {
    cards.push({ id: rest[0].id, span: Math.min(GRID_UNITS, 2 * (GRID_UNITS / columns)), variant: "featured" });
    rest = rest.slice(1);
    if (columns === 3 && rest.length > 0) {
      cards.push({ id: rest[0].id, span: 2, variant: "standard" });
      rest = rest.slice(1);
    }
  }
  for (let i = 0; i < rest.length; i += columns) {
    const row = rest.slice(i, i + columns);
    if (row.length === 1 && columns > 1) cards.push({ id: row[0].id, span: GRID_UNITS, variant: "compact" });
    else for (const m of row) cards.push({ id: m.id, span: GRID_UNITS / row.length, variant: "standard" });
  }
  for (const m of modules.filter((x) => !x.available)) cards.push({ id: m.id, span: GRID_UNITS, variant: "soon" });
  return cards;
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export type Direction = "left" | "right" | "up" | "down";

/**
 * The card to move to from `from` in a direction: among the cards whose
 * centre lies more than 1 px further that way, the one with the smallest
 * distance along the direction plus twice the distance across it. -1 when
 * there is none.
 */
export function nearestCard(boxes: readonly Box[], from: number, direction: Direction): number {
  const centre = (b: Box) => ({ x: b.left + b.width / 2, y: b.top + b.height / 2 });
  const c = centre(boxes[from]);
  let best = -1;
  let bestScore = Infinity;
  boxes.forEach((b, i) => {
    if (i === from) return;
    const o = centre(b);
    const along = { right: o.x - c.x, left: c.x - o.x, down: o.y - c.y, up: c.y - o.y }[direction];
    const across = direction === "left" || direction === "right" ? Math.abs(o.y - c.y) : Math.abs(o.x - c.x);
    if (along <= 1) return;
    const score = along + 2 * across;
    if (score < bestScore) {
      bestScore = score;
      best = i;
    }
  });
  return best;
}
