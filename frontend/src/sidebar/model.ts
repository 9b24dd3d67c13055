// The sidebar's rules without the page: width and section storage, which
// workspaces are listed, terminal session groups, menu placement, the
// worktree listing, branch names and the update line.
import { isNotesFolder, isSystemFolder } from "../stores/folders";
import { sessionKey, slotLook, type SlotLook, type TerminalSlot, type Workspace } from "../stores/workspaceStore";
import type { UpdateStatus } from "../stores/updateStore";
import type { StatusDotState } from "../components/Badge";

export const SIDEBAR_WIDTH = { min: 200, max: 360, initial: 248, step: 16 } as const;
export const WIDTH_KEY = "quorvelle-sidebar-width";
export const sectionKey = (id: SectionId) => `quorvelle-sidebar-section-${id}`;
export type SectionId = "pinned" | "folders";

export const clampWidth = (n: number): number => Math.round(Math.min(SIDEBAR_WIDTH.max, Math.max(SIDEBAR_WIDTH.min, n)));

/** A stored width: not a positive finite number reads as 248; others are clamped and rounded. */
export function readWidth(stored: string | null): number {
  const n = stored === null || stored.trim() === "" ? NaN : Number(stored);
  if (!Number.isFinite(n) || n <= 0) return SIDEBAR_WIDTH.initial;
  return clampWidth(n);
}

export const isCollapsed = (stored: string | null): boolean => stored === "collapsed";

/** The workspaces the sidebar lists, and how many system folders it hides. */
export function listedWorkspaces(workspaces: readonly Workspace[], showSystem: boolean) {
  const candidates = workspaces.filter((w) => !w.isArchived && !isNotesFolder(w));
  const systemCount = candidates.filter(isSystemFolder).length;
  const shown = showSystem ? candidates : candidates.filter((w) => !isSystemFolder(w));
  return {
    pinned: shown.filter((w) => w.isPinned),
    folders: shown.filter((w) => !w.isPinned),
    systemCount,
  };
}

export interface TerminalGroup {
  key: string;
  title: string;
  slots: TerminalSlot[];
  state: SlotLook["state"];
  label: SlotLook["label"];
  detail: string;
}

/**
 * The workspace's terminals grouped by their session, in the order of each group's first terminal.
 * A group is "Failed" when a terminal of it could not start (`startErrors` by slot id), else
 * "Running" when one runs, else "Stopped" when one ended with an error, else "Idle".
 */
export function terminalGroups(ws: Pick<Workspace, "slots">, startErrors: Record<string, string> = {}): TerminalGroup[] {
  const byKey = new Map<string, TerminalSlot[]>();
  for (const s of ws.slots) {
    const key = sessionKey(s);
    byKey.set(key, [...(byKey.get(key) ?? []), s]);
  }
  const rank: Record<SlotLook["state"], number> = { error: 3, running: 2, stopped: 1, idle: 0 };
  return [...byKey.entries()].map(([key, slots]) => {
    const looks = slots.map((s) => slotLook(s, startErrors[s.id]));
    const look = looks.reduce((a, b) => (rank[b.state] > rank[a.state] ? b : a));
    const count = `${slots.length} ${slots.length === 1 ? "terminal" : "terminals"}`;
    return {
      key,
      title: slots[0].title.trim() || "Terminal",
      slots,
      state: look.state,
      label: look.label,
      detail: look.detail ? `${count} · ${look.detail}` : count,
    };
  });
}

export type FloatingMenuKind = "workspace" | "session";

/** Where a floating menu opened at the pointer goes, kept inside the window. */
export function menuPlacement(
  pointer: { x: number; y: number },
  windowSize: { width: number; height: number },
  kind: FloatingMenuKind,
): { left: number; top: number } {
  const bottomRoom = kind === "workspace" ? 450 : 200;
  return {
    left: Math.max(8, Math.min(pointer.x, windowSize.width - 280)),
    top: Math.max(8, Math.min(pointer.y, windowSize.height - bottomRoom)),
  };
}

/** The worktree paths of `git worktree list --porcelain -z` output. */
export function worktreePaths(porcelain: string): string[] {
  return porcelain
    .split("\0")
    .filter((f) => f.startsWith("worktree "))
    .map((f) => f.slice(9));
}

/** A letter, digit or "_", then at most 63 letters, digits, "_" or "-". */
export const isValidBranchName = (name: string): boolean => /^[A-Za-z0-9_][A-Za-z0-9_-]{0,63}$/.test(name);

export interface TextPart {
  text: string;
  bold?: boolean;
}

export interface UpdateLine {
  dot: StatusDotState;
  text: TextPart[];
  label: string;
  hint: TextPart[];
  /** The version shown beside the text ("" for none). */
  version: string;
  progress?: number;
  busy: boolean;
}

/** The update line's content for the store's state. "unconfigured": this build has no update service. */
export function updateLine(s: {
  status: UpdateStatus;
  version: string;
  availableVersion: string;
  progress: number;
  error: string;
}): UpdateLine {
  const pct = Math.round(s.progress);
  const base = { version: s.version, busy: false };
  switch (s.status) {
    case "checking":
      return { ...base, busy: true, dot: "idle", text: [{ text: "Checking for updates…" }], label: "Checking for updates",
        hint: [{ text: "Looking for a newer version." }] };
    case "current":
      return { ...base, dot: "success", text: [{ text: "Up to date" }], label: "Up to date. Check again",
        hint: [{ text: `Quorvelle ${s.version} is the latest version`, bold: true }, { text: " Click to check again." }] };
    case "available":
      return { ...base, version: s.availableVersion, dot: "accent",
        text: [{ text: "Update available · " }, { text: "Download", bold: true }],
        label: `Download update ${s.availableVersion}`,
        hint: [{ text: `Version ${s.availableVersion} is ready`, bold: true },
          { text: " Downloads in the background; you choose when to restart." }] };
    case "downloading":
      return { ...base, busy: true, progress: pct, dot: "accent", text: [{ text: "Downloading update…" }],
        label: `Downloading update, ${pct}%`, hint: [{ text: `${pct}% downloaded.` }] };
    case "downloaded":
      return { ...base, version: s.availableVersion, dot: "accent", text: [{ text: "Restart to update", bold: true }],
        label: "Restart to update",
        hint: [{ text: `Version ${s.availableVersion} is downloaded`, bold: true },
          { text: " Restarting closes running terminals." }] };
    case "error":
      return { ...base, dot: "warning", text: [{ text: "Couldn't check · " }, { text: "Retry", bold: true }],
        label: "Couldn't check for updates. Retry",
        hint: [{ text: "Couldn't check for updates", bold: true },
          { text: ` ${s.error || "The update server did not respond."}` }, { text: " Click to try again." }] };
    case "unconfigured":
      return { ...base, dot: "idle", text: [{ text: "Updates not configured" }],
        label: "Updates are not configured in this build. Check again",
        hint: [{ text: "This build has no update service.", bold: true }, { text: " Click to check again." }] };
    case "idle":
    default:
      return { ...base, dot: "idle", text: [{ text: "Check for updates" }], label: "Check for updates",
        hint: [{ text: "Look for a newer version of Quorvelle." }] };
  }
}
