// The one list of the application's pages. The router, the kept-alive hosts,
// the mode switch, the title bar and the keyboard shortcuts all read it:
// adding a page is adding one entry here.
import { lazy, type ComponentType, type LazyExoticComponent, type ReactNode } from "react";
import { registerShortcutPages } from "../shortcuts/globalShortcuts";
import type { ShortcutId } from "../shortcuts/shortcuts";
import type { SessionProduct } from "../stores/productSessionStore";
import type { WorkspaceMode } from "../stores/workspaceModeStore";
import type { Product } from "../stores/uiStore";

type LazyPage = LazyExoticComponent<ComponentType>;

// Each page module is its own chunk, fetched when its route first shows.
const WorkspacePage = lazy(() => import("../pages/QuorSpacePage"));
const SettingsPage = lazy(() => import("../pages/SettingsPage"));
const QuorSwarmPage = lazy(() => import("../pages/QuorSwarmPage"));
const DideVididoPage = lazy(() => import("../pages/DideVididoPage"));
const QuorMemoryPage = lazy(() => import("../pages/QuorMemoryPage"));
const QuorVoicePage = lazy(() => import("../pages/QuorVoicePage"));
const TasksPage = lazy(() => import("../pages/TasksPage"));
const ChatPage = lazy(() => import("../pages/ChatPage"));
const HomePage = lazy(() => import("../pages/HomePage"));
/** Also shown by the product guard on the swarm and canvas paths while they have no session. */
export const SessionSetupPage = lazy(() => import("../pages/SessionSetupPage"));

export interface PageEntry {
  /** A name other code uses to reach the page (`pagePath`). */
  key: string;
  /** The route; links and shortcuts go here. */
  path: string;
  /** Further route patterns that show the same content (`/settings/:tab`). */
  alsoAt?: readonly string[];
  /** The lazily loaded page module. */
  page?: LazyPage;
  /** Content that is not a page module (placeholders). */
  render?: () => ReactNode;
  /** A redirect that replaces the history entry; `keepState` carries the navigation state along. */
  redirect?: { to: string; keepState?: boolean };
  /** Kept alive: the host that keeps the page mounted between visits (entries may share one). */
  host?: string;
  /** Shown only while the product has a live session; otherwise its session setup. */
  guard?: SessionProduct;
  /**
   * Which paths count as this entry's for the rules below (product, mode,
   * settings button): the path alone, it and its sub-paths (default), or any
   * path starting with it.
   */
  match?: "exact" | "under" | "prefix";
  /** The workspace mode the title bar's switch shows on these paths. */
  mode?: WorkspaceMode;
  /** The product written to the UI store on these paths. */
  product?: Product;
  /** The page has a sidebar footer with its own settings button; the title bar hides its own. */
  ownSettingsButton?: boolean;
  /** The global shortcut that navigates here. */
  shortcut?: ShortcutId;
}

/** In order: the first entry whose paths match decides the product and the mode. */
export const PAGES = [
  { key: "home", path: "/", match: "exact", page: HomePage },
  {
    key: "workspace", path: "/workspace", alsoAt: ["/workspace/:id"], page: WorkspacePage, host: "space",
    match: "prefix", mode: "code", product: "quorspace", ownSettingsButton: true, shortcut: "quorspace",
  },
  {
    key: "newWorkspace", path: "/workspaces/new", render: () => <SessionSetupPage createOnly />,
    mode: "code", product: "quorspace", ownSettingsButton: true, shortcut: "newWorkspace",
  },
  {
    key: "quorspaceSetup", path: "/quorspace/new", render: () => <SessionSetupPage product="quorspace" />,
    mode: "code", product: "quorspace", ownSettingsButton: true,
  },
  {
    key: "quorspace", path: "/quorspace", redirect: { to: "/quorspace/new" },
    match: "prefix", mode: "code", product: "quorspace", ownSettingsButton: true,
  },
  {
    key: "sessionSetup", path: "/sessions/new", render: () => <SessionSetupPage />,
    mode: "code", ownSettingsButton: true,
  },
  {
    key: "swarm", path: "/quorswarm", page: QuorSwarmPage, host: "swarm", guard: "quorswarm",
    product: "quorswarm", ownSettingsButton: true, shortcut: "quorswarm",
  },
  { key: "swarmAlias", path: "/swarm", redirect: { to: "/quorswarm" }, product: "quorswarm" },
  {
    key: "canvas", path: "/didevidido", page: DideVididoPage, host: "canvas", guard: "didevidido",
    product: "didevidido", ownSettingsButton: true, shortcut: "didevidido",
  },
  { key: "canvasAlias", path: "/canvas", redirect: { to: "/didevidido" }, product: "didevidido" },
  { key: "memory", path: "/quormemory", page: QuorMemoryPage, shortcut: "quormemory" },
  { key: "memoryAlias", path: "/memory", redirect: { to: "/quormemory" } },
  { key: "voice", path: "/quorvoice", page: QuorVoicePage, ownSettingsButton: true, shortcut: "quorvoice" },
  { key: "chat", path: "/chat", page: ChatPage, host: "chat", match: "prefix", mode: "thread", product: "chat" },
  { key: "agent", path: "/agent", page: ChatPage, host: "agent", match: "exact", mode: "agent", product: "chat" },
  { key: "board", path: "/quorboard", page: TasksPage, product: "tasks", ownSettingsButton: true, shortcut: "quorboard" },
  { key: "tasks", path: "/tasks", redirect: { to: "/quorboard", keepState: true }, product: "tasks" },
  {
    key: "settings", path: "/settings", alsoAt: ["/settings/:tab"], page: SettingsPage,
    product: "settings", shortcut: "settings",
  },
  { key: "agents", path: "/agents", redirect: { to: "/settings/agents" }, product: "settings" },
] as const satisfies readonly PageEntry[];

export type PageKey = (typeof PAGES)[number]["key"];
const ENTRIES: readonly PageEntry[] = PAGES;

/** The path of a page, for links and navigation. */
export function pagePath(key: PageKey): string {
  return ENTRIES.find((e) => e.key === key)!.path;
}

/** Whether a path belongs to an entry for the product, mode and settings-button rules. */
export function entryOwns(entry: PageEntry, path: string): boolean {
  switch (entry.match ?? "under") {
    case "exact":
      return path === entry.path;
    case "prefix":
      return path.startsWith(entry.path);
    case "under":
      return path === entry.path || path.startsWith(entry.path + "/");
  }
}

/** The first entry that owns the path, among those that set the given field. */
export function entryFor<K extends keyof PageEntry>(path: string, field: K): PageEntry | undefined {
  return ENTRIES.find((e) => e[field] !== undefined && entryOwns(e, path));
}

/** The route patterns of an entry. */
export const routePatterns = (e: PageEntry): string[] => [e.path, ...(e.alsoAt ?? [])];

export const PAGE_ENTRIES = ENTRIES;

// The shortcut module knows no pages: the table tells it where its page shortcuts lead.
registerShortcutPages(
  ENTRIES.flatMap((e) => (e.shortcut ? [[e.shortcut, e.path] as const] : [])),
  pagePath("sessionSetup"),
);
