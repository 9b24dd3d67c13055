// Keyboard dragging on the board: left and right arrows carry the card to the
// neighbouring column; the other keys move it as usual. What is announced
// while a card is carried.
import {
  defaultKeyboardCoordinateGetter, type Announcements, type KeyboardCoordinateGetter, type UniqueIdentifier,
} from "@dnd-kit/core";
import { STATUSES } from "./boardTaskStore";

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

/**
 * What a screen reader hears while a card is carried: the task's title and the
 * columns' names, never the ids the drag library knows them by.
 */
export function boardAnnouncements(
  taskTitle: (id: UniqueIdentifier) => string | undefined,
  taskColumn: (id: UniqueIdentifier) => string | undefined,
): Announcements {
  const task = (id: UniqueIdentifier) => `task "${taskTitle(id) ?? "untitled"}"`;
  const column = (id: UniqueIdentifier) => STATUSES.find((s) => s.status === id)?.title ?? "a column";
  const stays = (id: UniqueIdentifier) => {
    const from = taskColumn(id);
    return from ? `; it stays in ${from}` : "";
  };
  return {
    onDragStart: ({ active }) => {
      const from = taskColumn(active.id);
      return `Picked up ${task(active.id)}${from ? ` in ${from}` : ""}.`;
    },
    onDragOver: ({ active, over }) =>
      over ? `${capital(task(active.id))} is over ${column(over.id)}.` : `${capital(task(active.id))} is not over a column.`,
    onDragEnd: ({ active, over }) =>
      over
        ? `${capital(task(active.id))} was dropped in ${column(over.id)}.`
        : `${capital(task(active.id))} was dropped outside the columns${stays(active.id)}.`,
    onDragCancel: ({ active }) => `Moving ${task(active.id)} was cancelled${stays(active.id)}.`,
  };
}

const capital = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);
