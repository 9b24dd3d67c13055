// Keyboard dragging on the board: left and right arrows carry the card to the
// neighbouring column; the other keys move it as usual.
import { defaultKeyboardCoordinateGetter, type KeyboardCoordinateGetter } from "@dnd-kit/core";

export const columnCoordinates: KeyboardCoordinateGetter = (event, args) => {
  const { context, currentCoordinates } = args;
  const rect = context.collisionRect;
  if (!rect || (event.code !== "ArrowRight" && event.code !== "ArrowLeft"))
    return defaultKeyboardCoordinateGetter(event, args);
  const lefts = [...context.droppableRects.values()].map((r) => r.left).sort((a, b) => a - b);
  // The column the card is over is the last one starting at or before its left edge.
  const here = lefts.filter((l) => l <= rect.left + 1).length - 1;
  const next = lefts[here + (event.code === "ArrowRight" ? 1 : -1)];
  if (next === undefined) return currentCoordinates;
  event.preventDefault();
  return { x: currentCoordinates.x + (next - rect.left), y: currentCoordinates.y };
};
