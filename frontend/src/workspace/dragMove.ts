// Pointer and keyboard dragging of panels and slot panes: a drag starts after
// 6 px of movement from the grip or from the 6 px band along an element's edge.
import { useRef, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";

export const DRAG_THRESHOLD_PX = 6;
export const EDGE_BAND_PX = 6;
/** How far one arrow key moves a keyboard drag. */
export const KEYBOARD_STEP_PX = 25;

export interface DragCallbacks {
  /** The pointer moved while dragging (client coordinates). */
  move(x: number, y: number): void;
  drop(): void;
  cancel(): void;
  start(): void;
}

const NOT_DRAG_HANDLES = 'button, input, textarea, select, a, [role="separator"], [role="button"]';

/** Whether a press at this point of `el` is in its edge band and not on a control or nested movable element. */
export function inEdgeBand(el: HTMLElement, target: Element, x: number, y: number): boolean {
  if (target.closest(NOT_DRAG_HANDLES)) return false;
  const nested = target.closest("[data-movable]");
  if (nested && nested !== el) return false;
  const r = el.getBoundingClientRect();
  return x - r.left <= EDGE_BAND_PX || r.right - x <= EDGE_BAND_PX || y - r.top <= EDGE_BAND_PX || r.bottom - y <= EDGE_BAND_PX;
}

/** Follows one pointer press; the drag begins once it has moved 6 px. */
export function beginPointerDrag(e: ReactPointerEvent, cb: DragCallbacks): void {
  if (e.button !== 0) return;
  const x0 = e.clientX;
  const y0 = e.clientY;
  let dragging = false;
  const onMove = (ev: PointerEvent) => {
    if (!dragging && Math.hypot(ev.clientX - x0, ev.clientY - y0) < DRAG_THRESHOLD_PX) return;
    if (!dragging) {
      dragging = true;
      cb.start();
    }
    cb.move(ev.clientX, ev.clientY);
  };
  const end = (drop: boolean) => () => {
    window.removeEventListener("pointermove", onMove);
    window.removeEventListener("pointerup", onUp);
    window.removeEventListener("pointercancel", onCancel);
    window.removeEventListener("keydown", onKey, true);
    if (dragging) (drop ? cb.drop : cb.cancel)();
  };
  const onUp = end(true);
  const onCancel = end(false);
  const onKey = (ev: KeyboardEvent) => {
    if (ev.key === "Escape") onCancel();
  };
  window.addEventListener("pointermove", onMove);
  window.addEventListener("pointerup", onUp);
  window.addEventListener("pointercancel", onCancel);
  window.addEventListener("keydown", onKey, true);
}

/**
 * Keyboard dragging on grips: Space picks up, arrow keys move the dragged
 * point by `KEYBOARD_STEP_PX`, Space drops, Escape cancels. `origin` gives
 * the starting point of the drag. The picked-up point of each grip (named by
 * `key`) is kept across renders, so a drag survives the re-render its own
 * drop-target highlight causes; each key press uses the callbacks of the
 * current render.
 */
export function useKeyboardDrag() {
  const held = useRef(new Map<string, { x: number; y: number }>());
  return (key: string, origin: () => { x: number; y: number }, cb: DragCallbacks) => (e: ReactKeyboardEvent) => {
    const at = held.current.get(key);
    if (e.key === " " || e.key === "Spacebar") {
      e.preventDefault();
      if (at === undefined) {
        const from = origin();
        held.current.set(key, from);
        cb.start();
        cb.move(from.x, from.y);
      } else {
        held.current.delete(key);
        cb.drop();
      }
      return;
    }
    if (at === undefined) return;
    const step: Record<string, [number, number]> = {
      ArrowLeft: [-KEYBOARD_STEP_PX, 0], ArrowRight: [KEYBOARD_STEP_PX, 0],
      ArrowUp: [0, -KEYBOARD_STEP_PX], ArrowDown: [0, KEYBOARD_STEP_PX],
    };
    if (e.key === "Escape") {
      e.preventDefault();
      held.current.delete(key);
      cb.cancel();
    } else if (step[e.key]) {
      e.preventDefault();
      const next = { x: at.x + step[e.key][0], y: at.y + step[e.key][1] };
      held.current.set(key, next);
      cb.move(next.x, next.y);
    }
  };
}
