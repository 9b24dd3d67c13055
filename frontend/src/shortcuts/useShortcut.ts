import { useEffect, useRef } from "react";
import { SHORTCUT_EVENTS } from "./globalShortcuts";
import type { ShortcutId } from "./shortcuts";

/**
 * Runs `handler` whenever the global shortcut `id` fires while the component
 * is mounted. The latest handler runs, so it may read current props and state
 * without re-subscribing.
 */
export function useShortcut(id: ShortcutId, handler: () => void): void {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    const event = SHORTCUT_EVENTS[id];
    if (!event) throw new Error(`The shortcut ${id} is not one a page handles`);
    const listener = () => latest.current();
    window.addEventListener(event, listener);
    return () => window.removeEventListener(event, listener);
  }, [id]);
}
