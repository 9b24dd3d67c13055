import { useEffect, useRef } from "react";
import { usePageActive } from "../components/keepAlive";
import { SHORTCUT_EVENTS } from "./globalShortcuts";
import type { ShortcutId } from "./shortcuts";

/**
 * Runs `handler` whenever the global shortcut `id` fires while the component
 * is mounted and its page is the one showing (a kept-alive page hidden behind
 * another route ignores shortcuts). The latest handler runs, so it may read
 * current props and state without re-subscribing.
 */
export function useShortcut(id: ShortcutId, handler: () => void): void {
  const pageActive = usePageActive();
  const latest = useRef(handler);
  const active = useRef(pageActive);
  useEffect(() => {
    latest.current = handler;
    active.current = pageActive;
  });
  useEffect(() => {
    const event = SHORTCUT_EVENTS[id];
    if (!event) throw new Error(`The shortcut ${id} is not one a page handles`);
    const listener = () => {
      if (active.current) latest.current();
    };
    window.addEventListener(event, listener);
    return () => window.removeEventListener(event, listener);
  }, [id]);
}
