// Moving and resizing canvas panes.
import { CANVAS, type CanvasTerminal } from "./canvasStore";

export type Handle = "n" | "s" | "w" | "e" | "nw" | "ne" | "sw" | "se";
export const HANDLES: readonly Handle[] = ["n", "s", "w", "e", "nw", "ne", "sw", "se"];

export type Box = Pick<CanvasTerminal, "x" | "y" | "width" | "height">;

/** The box after dragging a resize handle by (dx, dy) from `start`. */
export function resizeBox(start: Box, handle: Handle, dx: number, dy: number): Box {
  let { x, y, width, height } = start;
  if (handle.includes("e")) width = Math.max(CANVAS.minWidth, start.width + dx);
  if (handle.includes("w")) {
    width = Math.max(CANVAS.minWidth, start.width - dx);
    if (width > CANVAS.minWidth) x = start.x + dx;
  }
  if (handle.includes("s")) height = Math.max(CANVAS.minHeight, start.height + dy);
  if (handle.includes("n")) {
    height = Math.max(CANVAS.minHeight, start.height - dy);
    if (height > CANVAS.minHeight) y = start.y + dy;
  }
  return { x: Math.max(0, x), y: Math.max(0, y), width, height };
}

/** The position after dragging the title bar by (dx, dy). */
export const moveBox = (start: Pick<Box, "x" | "y">, dx: number, dy: number) => ({
  x: Math.max(0, start.x + dx),
  y: Math.max(0, start.y + dy),
});
