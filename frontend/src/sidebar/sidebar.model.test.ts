import { describe, expect, it } from "vitest";
import {
  clampWidth, isValidBranchName, listedWorkspaces, menuPlacement, readWidth, terminalGroups, updateLine, worktreePaths,
} from "./model";
import type { TerminalSlot, Workspace } from "../stores/workspaceStore";

describe("sidebar width", () => {
  it.each([
    ["0", 248], ["abc", 248], ["500", 360], ["", 248], [null, 248], ["-5", 248], ["Infinity", 248], ["NaN", 248],
    ["100", 200], ["250.6", 251], ["360", 360], ["200", 200], [" 300 ", 300],
  ])("stored %j reads back as %i", (stored, width) => {
    expect(readWidth(stored)).toBe(width);
  });
  it("changes are clamped and rounded", () => {
    expect([clampWidth(199.4), clampWidth(248.5), clampWidth(1e9)]).toEqual([200, 249, 360]);
  });
});

const slot = (id: string, patch: Partial<TerminalSlot> = {}): TerminalSlot => ({
  id, title: "", status: "idle", workingDirectory: "", command: "", isPinned: false, ...patch,
});

describe("terminal session groups", () => {
  it("groups by session in the order of each group's first terminal, legacy terminals together", () => {
    const groups = terminalGroups({
      slots: [
        slot("a", { sessionId: "s1", title: "  Claude  ", status: "idle" }),
        slot("b", { title: "" }),
        slot("c", { sessionId: "s1", status: "running" }),
        slot("d", { sessionId: "s2", title: "x", status: "error" }),
        slot("e", { title: "later" }),
        slot("f", { sessionId: "s2", status: "idle" }),
      ],
    });
    expect(groups.map((g) => [g.key, g.title, g.slots.map((s) => s.id).join(""), g.label, g.state, g.detail])).toEqual([
      ["s1", "Claude", "ac", "Running", "running", "2 terminals"],
      ["legacy", "Terminal", "be", "Idle", "idle", "2 terminals"],
      ["s2", "x", "df", "Stopped", "stopped", "2 terminals"],
    ]);
  });
  it("a session with a terminal that could not start reads Failed, with why, over Running and Stopped", () => {
    const slots = [
      slot("a", { sessionId: "s1", status: "running" }),
      slot("b", { sessionId: "s1", status: "error" }),
      slot("c", { sessionId: "s2", status: "error" }),
      slot("d", { sessionId: "s3", status: "error" }),
    ];
    const groups = terminalGroups({ slots }, { b: "Zsh is not installed", d: "Fish is not installed", gone: "x" });
    expect(groups.map((g) => [g.key, g.label, g.state, g.detail])).toEqual([
      ["s1", "Failed", "error", "2 terminals · Zsh is not installed"],
      ["s2", "Stopped", "stopped", "1 terminal"],
      ["s3", "Failed", "error", "1 terminal · Fish is not installed"],
    ]);
    // A start error of a slot that runs again (it is being started anew) no longer counts.
    expect(terminalGroups({ slots: [slot("b", { status: "running" })] }, { b: "Zsh is not installed" })[0].label).toBe("Running");
  });
  it("one terminal reads in the singular; no terminals gives no groups", () => {
    expect(terminalGroups({ slots: [slot("a", { sessionId: "s", title: "T" })] })[0].detail).toBe("1 terminal");
    expect(terminalGroups({ slots: [] })).toEqual([]);
  });
});

const ws = (name: string, folder: string, extra: Partial<Workspace> = {}): Workspace => ({
  id: name, name, workingDirectory: folder, slots: [], createdAt: 0, lastUsed: 0, ...extra,
});

describe("listed workspaces", () => {
  const list = [
    ws("p", "/home/u/p", { isPinned: true }), ws("q", "/home/u/q"), ws("arch", "/home/u/a", { isArchived: true }),
    ws("venv", "/home/u/p/.venv"), ws("nm", "/home/u/p/node_modules", { isPinned: true }),
    ws("notes", "/home/u/p/.QuorMemory/x"), ws(".quormemory", ""), ws("dot", "/home/u/."),
  ];
  it("pinned ones only under Pinned; archived and notes folders never; system folders on request", () => {
    const hidden = listedWorkspaces(list, false);
    expect(hidden.pinned.map((w) => w.id)).toEqual(["p"]);
    expect(hidden.folders.map((w) => w.id)).toEqual(["q", "dot"]);
    expect(hidden.systemCount).toBe(2);
    const shown = listedWorkspaces(list, true);
    expect(shown.pinned.map((w) => w.id)).toEqual(["p", "nm"]);
    expect(shown.folders.map((w) => w.id)).toEqual(["q", "venv", "dot"]);
  });
});

describe("floating menu placement", () => {
  const win = { width: 1000, height: 800 };
  it.each([
    [{ x: 100, y: 100 }, "workspace", { left: 100, top: 100 }],
    [{ x: 990, y: 790 }, "workspace", { left: 720, top: 350 }],
    [{ x: 990, y: 790 }, "session", { left: 720, top: 600 }],
    [{ x: 2, y: 3 }, "session", { left: 8, top: 8 }],
    [{ x: 500, y: 500 }, "session", { left: 500, top: 500 }],
    [{ x: 500, y: 500 }, "workspace", { left: 500, top: 350 }],
  ] as const)("at %j a %s menu goes to %j", (pointer, kind, expected) => {
    expect(menuPlacement(pointer, win, kind)).toEqual(expected);
  });
  it("a window too small for the menu keeps it 8 px from the left and top", () => {
    expect(menuPlacement({ x: 200, y: 200 }, { width: 250, height: 300 }, "workspace")).toEqual({ left: 8, top: 8 });
  });
});

describe("worktree listing", () => {
  it.each([
    ["main and a linked worktree", "worktree /p\0HEAD abc\0branch refs/heads/main\0\0worktree /p/.worktrees/f\0HEAD def\0branch refs/heads/f\0\0",
      ["/p", "/p/.worktrees/f"]],
    ["detached", "worktree /p\0HEAD abc\0detached\0\0", ["/p"]],
    ["bare", "worktree /srv/repo.git\0bare\0\0", ["/srv/repo.git"]],
    ["locked with a reason", "worktree /p\0HEAD a\0branch refs/heads/m\0\0worktree /x y\0HEAD b\0detached\0locked moved\0\0",
      ["/p", "/x y"]],
    ["a path with a newline", "worktree /a\nb\0HEAD a\0detached\0\0", ["/a\nb"]],
    ["empty", "", []],
    ["a field that only mentions worktree", "HEAD worktree x\0worktreex\0", []],
  ])("%s", (_name, text, paths) => {
    expect(worktreePaths(text)).toEqual(paths);
  });
});

describe("branch names", () => {
  it.each([
    ["feature_1-a", true], ["_", true], ["9", true], ["a".repeat(64), true],
    ["", false], ["-x", false], ["a/b", false], ["a.b", false], ["a b", false], ["é", false], ["a".repeat(65), false],
  ])("%j valid: %s", (name, ok) => {
    expect(isValidBranchName(name)).toBe(ok);
  });
});

describe("update line", () => {
  const base = { version: "1.7.1", availableVersion: "1.8.0", progress: 42.6, error: "" };
  const flat = (parts: { text: string; bold?: boolean }[]) => parts.map((p) => (p.bold ? `**${p.text}**` : p.text)).join("");
  it.each([
    ["checking", "idle", "Checking for updates…", "Checking for updates", "Looking for a newer version.", "1.7.1", true],
    ["current", "success", "Up to date", "Up to date. Check again", "**Quorvelle 1.7.1 is the latest version** Click to check again.", "1.7.1", false],
    ["available", "accent", "Update available · **Download**", "Download update 1.8.0",
      "**Version 1.8.0 is ready** Downloads in the background; you choose when to restart.", "1.8.0", false],
    ["downloading", "accent", "Downloading update…", "Downloading update, 43%", "43% downloaded.", "1.7.1", true],
    ["downloaded", "accent", "**Restart to update**", "Restart to update",
      "**Version 1.8.0 is downloaded** Restarting closes running terminals.", "1.8.0", false],
    ["error", "warning", "Couldn't check · **Retry**", "Couldn't check for updates. Retry",
      "**Couldn't check for updates** The update server did not respond. Click to try again.", "1.7.1", false],
    ["idle", "idle", "Check for updates", "Check for updates", "Look for a newer version of Quorvelle.", "1.7.1", false],
    ["unconfigured", "idle", "Updates not configured", "Updates are not configured in this build. Check again",
      "**This build has no update service.** Click to check again.", "1.7.1", false],
  ] as const)("%s", (status, dot, text, label, hint, version, busy) => {
    const line = updateLine({ ...base, status });
    expect([line.dot, flat(line.text), line.label, flat(line.hint), line.version, line.busy]).toEqual([dot, text, label, hint, version, busy]);
  });
  it("an error with its own text shows it", () => {
    expect(flat(updateLine({ ...base, status: "error", error: "Offline." }).hint)).toBe(
      "**Couldn't check for updates** Offline. Click to try again.");
  });
});
