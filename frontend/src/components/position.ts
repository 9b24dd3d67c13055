/** Where a floating box goes next to its anchor, kept inside the window. */
export interface Placement {
  top: number;
  left: number;
  side: "top" | "bottom";
  maxHeight?: number;
}

/**
 * Places a box of the given size below the anchor (or above, when below
 * would leave the window, or when `preferRoomier` and there is more room
 * above), `gap` px from the anchor and at least `margin` px inside the window.
 */
export function placeNear(
  anchor: DOMRect,
  box: { width: number; height: number },
  opts: { gap: number; margin: number; preferRoomier?: boolean; align?: "center" | "start" },
): Placement {
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const below = vh - anchor.bottom - opts.gap - opts.margin;
  const above = anchor.top - opts.gap - opts.margin;
  let side: "top" | "bottom" = "bottom";
  if (opts.preferRoomier) side = above > below ? "top" : "bottom";
  else if (box.height > below && above > below) side = "top";
  const room = side === "bottom" ? below : above;
  const height = Math.min(box.height, Math.max(0, room));
  const top = side === "bottom" ? anchor.bottom + opts.gap : anchor.top - opts.gap - height;
  const rawLeft = opts.align === "start" ? anchor.left : anchor.left + anchor.width / 2 - box.width / 2;
  const left = Math.max(opts.margin, Math.min(rawLeft, vw - opts.margin - box.width));
  return { top: Math.max(opts.margin, top), left, side, maxHeight: Math.max(0, room) };
}
