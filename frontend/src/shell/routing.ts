// Path rules of the frame, all read from the page table.
import { matchPath } from "react-router";
import { entryFor, PAGE_ENTRIES, routePatterns } from "./pageTable";
import type { Product } from "../stores/uiStore";
import type { WorkspaceMode } from "../stores/workspaceModeStore";

/** Pages that stay mounted once visited, hidden while another route shows. */
export type HostKey = string;

export const HOST_KEYS: readonly HostKey[] = [...new Set(PAGE_ENTRIES.flatMap((e) => (e.host ? [e.host] : [])))];

/** The kept-alive host that shows this path, if any. */
export function hostForPath(path: string): HostKey | undefined {
  return PAGE_ENTRIES.find((e) => e.host && routePatterns(e).some((p) => matchPath({ path: p, end: true }, path)))?.host;
}

/** The workspace mode a path belongs to, if any. */
export function modeForPath(path: string): WorkspaceMode | undefined {
  return entryFor(path, "mode")?.mode;
}

/** The product a path belongs to (first matching entry wins). */
export function productForPath(path: string): Product {
  return entryFor(path, "product")?.product ?? "landing";
}

/** Whether the title bar shows its settings button (pages with a sidebar footer have their own). */
export function titleBarShowsSettings(path: string, homeSidebarVisible: boolean): boolean {
  if (path === "/" && homeSidebarVisible) return false;
  return !entryFor(path, "ownSettingsButton");
}
