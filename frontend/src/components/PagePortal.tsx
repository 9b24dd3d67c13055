import type { ReactNode } from "react";
import { createPortal } from "react-dom";
import { usePageActive } from "./keepAlive";

/**
 * Renders overlays (dialogs, menus, tooltips) at the end of the document, so
 * they sit above the page. An overlay of a kept-alive page that is hidden
 * behind another route is hidden with it, and keeps its state until the page
 * shows again.
 */
export function usePagePortal(): (node: ReactNode) => ReactNode {
  const active = usePageActive();
  return (node) =>
    createPortal(
      <div className="qv-page-portal" hidden={!active} aria-hidden={active ? undefined : true} inert={!active || undefined}>
        {node}
      </div>,
      document.body,
    );
}
