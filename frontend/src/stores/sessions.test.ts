import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { isNotesFolder, isSystemFolder, sameFolder, workspaceFolder } from "./folders";
import {
  createProductSessionStore, registerLiveProduct, SESSION_TEXTS, type LiveProduct,
} from "./productSessionStore";
import {
  activeSessionKey, closeSlotTerminals, createWorkspaceStore, storedSessionLayout, useWorkspaceStore,
  type TerminalSlot, type Workspace,
} from "./workspaceStore";

const slot = (id: string, extra: Partial<TerminalSlot> = {}): TerminalSlot => ({
  id, title: id, status: "idle", workingDirectory: "/p", command: "", isPinned: false, ...extra,
});
const workspace = (id: string, extra: Partial<Workspace> = {}): Workspace => ({
  id, name: id, workingDirectory: "/p", slots: [], createdAt: 1, lastUsed: 1, ...extra,
});

describe("WorkspaceStore", () => {
  it("caps each session at 13 slots while other sessions of the workspace can still grow", () => {
    const ws = createWorkspaceStore();
    const id = ws.getState().createWorkspace("w", 0, "/p");
    for (let i = 0; i < 14; i++) ws.getState().addSlot(id, { sessionId: "a" });
    ws.getState().addSlot(id, { sessionId: "b", title: "other", workingDirectory: "" });
    const slots = ws.getState().workspaces[0].slots;
    expect(slots.filter((s) => s.sessionId === "a")).toHaveLength(13);
    expect(slots[13]).toMatchObject({ sessionId: "b", title: "other", workingDirectory: "" });
    expect(slots[0]).toMatchObject({ title: "Slot 1", workingDirectory: "/p", status: "idle", isPinned: false });
    expect(slots[0].id).toMatch(/^slot-[0-9a-f-]{36}$/);
  });

  it("reads the active session and the legacy layout as older data left them", () => {
    const legacy = { axis: "x" as const, children: ["s1", "s2"] as [string, string] };
    const ws = workspace("w", {
      slots: [slot("s1"), slot("s2"), slot("s3", { sessionId: "k" })],
      terminalLayout: legacy,
      activeSessionId: "gone",
    });
    // A key no slot has any more shows the first slot's session.
    expect(activeSessionKey(ws)).toBe("legacy");
    expect(activeSessionKey({ ...ws, activeSessionId: "k" })).toBe("k");
    expect(activeSessionKey({ ...ws, slots: [] })).toBe("legacy");
    expect(storedSessionLayout(ws, "legacy")).toBe(legacy);
    expect(storedSessionLayout(ws, "k")).toBeUndefined();
    expect(storedSessionLayout({ ...ws, sessionLayouts: { legacy: "s1" } }, "legacy")).toBe("s1");
  });

  it("refuses a blank folder or one with NUL, and otherwise moves the workspace and every slot", () => {
    const ws = createWorkspaceStore();
    const id = ws.getState().createWorkspace("w", 2, "/old");
    for (const bad of ["", "   ", "/a\0b"]) ws.getState().setWorkspaceDirectory(id, bad);
    expect(ws.getState().workspaces[0].workingDirectory).toBe("/old");
    ws.getState().setWorkspaceDirectory(id, "/new");
    const w = ws.getState().workspaces[0];
    expect([w.workingDirectory, ...w.slots.map((s) => s.workingDirectory)]).toEqual(["/new", "/new", "/new"]);
  });

  it("deleting the active workspace activates the first remaining one, or none", () => {
    const ws = createWorkspaceStore();
    const a = ws.getState().createWorkspace("a", 0);
    const b = ws.getState().createWorkspace("b", 0);
    ws.getState().deleteWorkspace(b);
    expect(ws.getState().activeWorkspaceId).toBe(a);
    ws.getState().deleteWorkspace(a);
    expect(ws.getState().activeWorkspaceId).toBeNull();
  });

  it("loads at most 10 stored workspaces and falls back to the first when the active one was cut", async () => {
    const stored = Array.from({ length: 12 }, (_, i) => workspace(`w${i + 1}`));
    localStorage.setItem("workspace-command-grid-workspaces",
      JSON.stringify({ state: { workspaces: stored, activeWorkspaceId: "w12" }, version: 0 }));
    const ws = createWorkspaceStore();
    await ws.persist.rehydrate();
    expect(ws.getState().workspaces.map((w) => w.id)).toEqual(stored.slice(0, 10).map((w) => w.id));
    expect(ws.getState().activeWorkspaceId).toBe("w1");
  });

  it("keeps slot statuses and session layouts across a reload", async () => {
    const first = createWorkspaceStore();
    const id = first.getState().createWorkspace("w", 2, "/p");
    const [s1, s2] = first.getState().workspaces[0].slots;
    first.getState().updateSlot(id, s1.id, { status: "error" });
    first.getState().setSessionLayout(id, "legacy", { axis: "y", children: [s2.id, s1.id] });
    const second = createWorkspaceStore();
    await second.persist.rehydrate();
    const w = second.getState().workspaces[0];
    expect(w.slots.map((s) => s.status)).toEqual(["error", "idle"]);
    expect(w.sessionLayouts?.legacy).toEqual({ axis: "y", children: [s2.id, s1.id] });
  });
});

describe("closeSlotTerminals", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });

  it("removes the slots whose terminals closed, keeps the failed one and says so", async () => {
    const id = useWorkspaceStore.getState().createWorkspace("w", 4, "/p");
    const [a, b, c, d] = useWorkspaceStore.getState().workspaces[0].slots.map((s) => s.id);
    shell.on("terminal_kill", ({ id: t }: Record<string, unknown>) => {
      if (t === b) return { success: false, error: "Permission denied" };
      if (t === c) throw "boom";
      if (t === d) return { success: false, error: "Terminal not found" };
      return { success: true };
    });
    await expect(closeSlotTerminals(id, [a, b, c, d])).rejects.toThrow("Some terminals could not be closed. Please retry.");
    expect(shell.callsOf("terminal_kill").map((x) => x.id)).toEqual([a, b, c, d]);
    expect(useWorkspaceStore.getState().workspaces[0].slots.map((s) => s.id)).toEqual([b, c]);
  });

  it("refuses without the terminal bridge", async () => {
    delete window.desktopAPI;
    await expect(closeSlotTerminals("w", ["slot-1"])).rejects.toThrow("Terminal service is unavailable.");
  });
});

describe("folder rules", () => {
  it("compares folders case-sensitively after removing trailing slashes", () => {
    const rows: Array<[string, string, boolean]> = [
      ["/home/u/p", "/home/u/p/", true],
      ["/home/u/p//", "/home/u/p", true],
      ["/", "///", true],
      ["/home/u/P", "/home/u/p", false],
      ["/home/u/a\\b", "/home/u/a/b", false],
    ];
    for (const [a, b, same] of rows) expect(sameFolder(a, b), `${a} ${b}`).toBe(same);
  });

  it("finds a workspace's folder, system folders and the notes folder", () => {
    expect(workspaceFolder(workspace("w", { workingDirectory: "", slots: [slot("a", { workingDirectory: " " }), slot("b", { workingDirectory: "/q" })] }))).toBe("/q");
    const sys: Array<[Partial<Workspace>, boolean]> = [
      [{ workingDirectory: "/p/node_modules/" }, true],
      [{ workingDirectory: "/p/.cache" }, true],
      [{ workingDirectory: "/p/." }, false],
      [{ workingDirectory: "", name: " .git " }, true],
      [{ workingDirectory: "/p/src" }, false],
    ];
    for (const [w, expected] of sys) expect(isSystemFolder(workspace("w", w)), JSON.stringify(w)).toBe(expected);
    expect(isNotesFolder(workspace(" .QuorMemory "))).toBe(true);
    expect(isNotesFolder(workspace("n", { workingDirectory: "/home/u/.quormemory/notes" }))).toBe(true);
    expect(isNotesFolder(workspace("n", { workingDirectory: "/home/u/quormemory" }))).toBe(false);
  });
});

/** A live product store over a plain object, as the swarm and canvas stores register themselves. */
function fakeLive(initial: Record<string, unknown>, folder: () => unknown, name: () => unknown = () => undefined) {
  let state: Record<string, unknown> = { ...initial, act: () => {} };
  const live: LiveProduct & { state(): Record<string, unknown> } = {
    getState: () => state,
    setState: (f) => {
      state = { ...state, ...f };
    },
    config: () => ({ folder: folder(), name: name() }),
    start: vi.fn((n: string, dir: string) => {
      state = { ...state, config: { directory: dir, name: n }, terminals: [], swarm: { status: "configuring", config: { name: n } } };
    }),
    discard: vi.fn(() => {
      state = { ...state, config: null, terminals: [], swarm: null };
    }),
    state: () => state,
  };
  return live;
}

describe("ProductSessionStore", () => {
  let shell: FakeShell;
  let unregister: Array<() => void>;
  beforeEach(() => {
    shell = installFakeShell();
    unregister = [];
  });
  afterEach(() => unregister.forEach((u) => u()));

  it("recovers live canvas state without a session into a new workspace named after the folder", () => {
    const live = fakeLive({ config: { directory: "/home/u/proj/" }, terminals: [] },
      () => (live.state().config as { directory: string }).directory);
    unregister.push(registerLiveProduct("didevidido", live));
    const store = createProductSessionStore();
    store.getState().recoverCurrent("didevidido");
    const [ws] = useWorkspaceStore.getState().workspaces;
    expect(ws).toMatchObject({ name: "proj", workingDirectory: "/home/u/proj/", slots: [] });
    const [session] = store.getState().sessions;
    expect(session).toMatchObject({ workspaceId: ws.id, product: "didevidido", name: "DideVidido" });
    expect(session.snapshot).not.toHaveProperty("act");
    expect(store.getState().active.didevidido).toBe(session.id);
    // Once it belongs to a session in an existing workspace, nothing more happens.
    store.getState().recoverCurrent("didevidido");
    expect(store.getState().sessions).toHaveLength(1);
  });

  it("creates, puts away and activates swarm sessions, keeping each session's state", () => {
    const live = fakeLive({ swarm: null }, () => "/p", () => {
      const swarm = live.state().swarm as { config?: { name?: string } } | null;
      return swarm?.config?.name;
    });
    unregister.push(registerLiveProduct("quorswarm", live));
    const wsId = useWorkspaceStore.getState().createWorkspace("p", 0, "/p/");
    const store = createProductSessionStore();
    expect(() => store.getState().createSession("quorswarm", wsId, "x", "/other", {})).toThrow(SESSION_TEXTS.noWorkspace);
    expect(() => store.getState().createSession("quorswarm", wsId, "x", "  ", {})).toThrow(SESSION_TEXTS.noWorkspace);

    const first = store.getState().createSession("quorswarm", wsId, "First", "/p", {});
    live.setState({ swarm: { status: "completed", config: { name: "Renamed" } } });
    const second = store.getState().createSession("quorswarm", wsId, "Second", "/p", {});
    const saved = store.getState().sessions.find((s) => s.id === first)!;
    expect(saved.name).toBe("Renamed");
    expect(saved.snapshot.swarm).toEqual({ status: "completed", config: { name: "Renamed" } });
    expect(store.getState().active.quorswarm).toBe(second);

    store.getState().activate(first);
    expect(live.state().swarm).toEqual({ status: "completed", config: { name: "Renamed" } });
    expect(store.getState().sessions.find((s) => s.id === second)!.snapshot.swarm).toMatchObject({ config: { name: "Second" } });
  });

  it("refuses to remove a running swarm session and leaves everything as it was", async () => {
    const live = fakeLive({ swarm: { status: "running" } }, () => "/p");
    unregister.push(registerLiveProduct("quorswarm", live));
    const store = createProductSessionStore();
    store.setState({ sessions: [{ id: "s", workspaceId: "w", product: "quorswarm", name: "S", snapshot: {} }], active: { quorswarm: "s" } });
    await expect(store.getState().removeSession("s")).rejects.toThrow("Stop this Swarm before deleting its session.");
    expect(store.getState().sessions).toHaveLength(1);
    expect(live.discard).not.toHaveBeenCalled();
  });

  it("removes an inactive canvas session whose terminals are already gone", async () => {
    unregister.push(registerLiveProduct("didevidido", fakeLive({}, () => "")));
    shell.on("terminal_kill", { success: false, error: "Terminal not found" });
    const store = createProductSessionStore();
    const snapshot = { terminals: [{ id: "canvas-term-1" }, { id: "canvas-term-2" }], agentBindings: { "canvas-term-1": {} } };
    store.setState({ sessions: [{ id: "c", workspaceId: "w", product: "didevidido", name: "C", snapshot }], active: {} });
    await store.getState().removeSession("c");
    expect(shell.callsOf("terminal_kill").map((a) => a.id)).toEqual(["canvas-term-1", "canvas-term-2"]);
    expect(store.getState().sessions).toEqual([]);
  });

  it("keeps a canvas session whose terminals could not all be closed, and refuses a second removal meanwhile", async () => {
    const live = fakeLive({ terminals: [{ id: "t1" }, { id: "t2" }, { title: "no id" }], minimizedPanes: { t1: true } }, () => "/p");
    unregister.push(registerLiveProduct("didevidido", live));
    let release: (v: unknown) => void = () => {};
    shell.on("terminal_kill", ({ id }: Record<string, unknown>) => (id === "t1" ? new Promise((r) => (release = r)) : { success: false, error: "busy" }));
    const store = createProductSessionStore();
    store.setState({ sessions: [{ id: "c", workspaceId: "w", product: "didevidido", name: "C", snapshot: {} }], active: { didevidido: "c" } });
    const removal = store.getState().removeSession("c");
    await expect(store.getState().removeSession("c")).rejects.toThrow("This session is already closing.");
    release({ success: true });
    await expect(removal).rejects.toThrow("Some Canvas terminals could not be closed. Please retry deleting this session.");
    expect(live.state().terminals).toEqual([{ id: "t2" }, { title: "no id" }]);
    expect(live.state().minimizedPanes).toEqual({});
    expect(store.getState().sessions).toHaveLength(1);
    expect(store.getState().active.didevidido).toBe("c");
  });

  it("moves pins from sessions to their workspaces", () => {
    const a = useWorkspaceStore.getState().createWorkspace("a", 0);
    const b = useWorkspaceStore.getState().createWorkspace("b", 0);
    useWorkspaceStore.getState().toggleWorkspacePin(b);
    const store = createProductSessionStore();
    store.setState({
      sessions: [
        { id: "1", workspaceId: a, product: "quorswarm", name: "1", snapshot: {}, isPinned: true },
        { id: "2", workspaceId: a, product: "didevidido", name: "2", snapshot: {}, isPinned: true },
        { id: "3", workspaceId: b, product: "quorswarm", name: "3", snapshot: {}, isPinned: true },
      ],
    });
    store.getState().migratePins();
    expect(useWorkspaceStore.getState().workspaces.map((w) => w.isPinned)).toEqual([true, true]);
    expect(store.getState().sessions.map((s) => s.isPinned)).toEqual([false, false, false]);
  });
});
