import { describe, expect, it, vi } from "vitest";
import { createWorkspaceStore, type Workspace } from "../stores/workspaceStore";
import { createBoardTaskStore, type BoardTask } from "./boardTaskStore";
import { RUN_TEXTS, runTask, type RunWorkspaces } from "./runTask";
import { cardDescription, closeTarget, formFor, taskValues, type TaskForm } from "./taskValues";

const form = (over: Partial<TaskForm>): TaskForm => ({ ...formFor(), title: "T", ...over });

describe("task values", () => {
  it.each([
    ["a, ,b", ["a", "b"]],
    [" , ,, ", []],
    ["", undefined],
    ["bug", ["bug"]],
  ])("tags %j give %j", (tags, expected) => {
    expect(taskValues(form({ tags }), undefined)?.tags).toEqual(expected);
  });

  it("trims the fields, leaves out blank ones, and refuses a blank title", () => {
    expect(taskValues(form({ title: "  Fix it ", description: " d ", command: "  ", workingDirectory: " /w " }), "ws-1"))
      .toEqual({ title: "Fix it", description: "d", status: "todo", priority: "medium", workingDirectory: "/w", workspaceId: "ws-1" });
    expect(taskValues(form({ title: "   " }), undefined)).toBeNull();
  });

  it("starts an edit with the task's own values and its tags joined", () => {
    const task: BoardTask = {
      id: "task-1", title: "T", description: "", status: "done", priority: "high", tags: ["a", "b"],
      command: "make", createdAt: 1, updatedAt: 2,
    };
    expect(formFor(task)).toEqual({
      title: "T", description: "", command: "make", priority: "high", status: "done", workingDirectory: "", tags: "a, b",
    });
  });

  it.each([
    ["x".repeat(100), "x".repeat(100)],
    ["x".repeat(101), "x".repeat(100) + "…"],
  ])("cuts a description of %#", (text, shown) => {
    expect(cardDescription(text)).toBe(shown);
  });

  it.each([
    [{ returnTo: "/quorswarm" }, "/quorswarm"],
    [{ returnTo: "/didevidido" }, "/didevidido"],
    [{ returnTo: "/workspace/ws-1" }, "/workspace/ws-1"],
    [{ returnTo: "/workspace/ws-1/more" }, "/"],
    [{ returnTo: "/workspace/" }, "/"],
    [{ returnTo: "/settings" }, "/"],
    [{ returnTo: "https://example.com" }, "/"],
    [{ returnTo: 5 }, "/"],
    [null, "/"],
  ])("closing with %j goes to %s", (state, path) => {
    expect(closeTarget(state)).toBe(path);
  });
});

describe("the task store", () => {
  it("keeps the place of a moved task and refreshes updatedAt; an edit keeps id, createdAt and workspace", () => {
    vi.useFakeTimers({ now: 1000 });
    try {
      const store = createBoardTaskStore();
      const a = store.getState().addTask({ title: "A", description: "", status: "todo", priority: "low", workspaceId: "w" });
      store.getState().addTask({ title: "B", description: "", status: "todo", priority: "low" });
      expect(a).toMatch(/^task-1000-[0-9a-z]{6}$/);
      vi.setSystemTime(2000);
      store.getState().moveTask(a, "todo");
      store.getState().updateTask(a, { title: "A2" });
      const [first, second] = store.getState().tasks;
      expect([first.id, first.title, first.createdAt, first.updatedAt, first.workspaceId, second.title]).toEqual([
        a, "A2", 1000, 2000, "w", "B",
      ]);
    } finally {
      vi.useRealTimers();
    }
  });
});

function workspaceStore(folder = "/proj") {
  const store = createWorkspaceStore();
  const active = store.getState().createWorkspace("active", 0, "/active");
  const other = store.getState().createWorkspace("other", 0, folder);
  store.getState().switchWorkspace(active);
  return { store, active, other };
}

const task = (over: Partial<BoardTask> = {}): BoardTask => ({
  id: "task-1", title: "Build", description: "", status: "todo", priority: "medium", createdAt: 1, updatedAt: 1, ...over,
});

describe("running a task in a terminal", () => {
  it.each([
    ["its own workspace first", { workspaceId: "other" }, "active", "other"],
    ["the selected project next", {}, "other", "other"],
    ["the active workspace last", {}, null, "active"],
  ])("uses %s", (_, over, selected, expected) => {
    const { store, active, other } = workspaceStore();
    const ids: Record<string, string> = { active, other };
    const t = task({ ...over, ...("workspaceId" in over ? { workspaceId: ids[over.workspaceId as string] } : {}) });
    const updateTask = vi.fn();
    const navigate = vi.fn();
    const error = runTask(t, selected === null ? null : ids[selected], {
      workspaces: () => store.getState(), updateTask, navigate, newSessionId: () => "session-1",
    });
    expect(error).toBeNull();
    const ws = store.getState().workspaces.find((w) => w.id === ids[expected])!;
    const slot = ws.slots.find((s) => s.sessionId === "session-1")!;
    expect(slot).toMatchObject({ title: "Build", workingDirectory: ws.workingDirectory });
    expect(updateTask).toHaveBeenCalledWith("task-1", { status: "in-progress", slotId: slot.id });
    expect(ws.activeSessionId).toBe("session-1");
    expect(store.getState().activeWorkspaceId).toBe(ws.id);
    expect(navigate).toHaveBeenCalledWith(`/workspace/${ws.id}`);
  });

  it("opens the task's command in the task's own folder", () => {
    const { store, other } = workspaceStore();
    runTask(task({ workspaceId: other, command: "npm test", workingDirectory: "/proj/sub" }), null, {
      workspaces: () => store.getState(), updateTask: () => {}, navigate: () => {}, newSessionId: () => "s",
    });
    const slot = store.getState().workspaces.find((w) => w.id === other)!.slots[0];
    expect(slot).toMatchObject({ command: "npm test", workingDirectory: "/proj/sub", sessionId: "s" });
  });

  it("refuses without a workspace, and when the workspace made no slot, leaving the task alone", () => {
    const updateTask = vi.fn();
    const navigate = vi.fn();
    const empty: RunWorkspaces = {
      workspaces: [], activeWorkspaceId: null, addSlot: vi.fn(), selectSession: vi.fn(), switchWorkspace: vi.fn(),
    };
    expect(runTask(task(), null, { workspaces: () => empty, updateTask, navigate })).toBe(RUN_TEXTS.noWorkspace);
    expect(empty.addSlot).not.toHaveBeenCalled();

    const ws: Workspace = { id: "w", name: "w", workingDirectory: "/w", slots: [], createdAt: 1, lastUsed: 1 };
    // A workspace that refuses a further slot adds nothing.
    const full: RunWorkspaces = { ...empty, workspaces: [ws], activeWorkspaceId: "w" };
    expect(runTask(task(), null, { workspaces: () => full, updateTask, navigate })).toBe(RUN_TEXTS.noSlot);
    expect(full.addSlot).toHaveBeenCalledWith("w", expect.objectContaining({ title: "Build", command: "", workingDirectory: "/w" }));
    expect(updateTask).not.toHaveBeenCalled();
    expect(navigate).not.toHaveBeenCalled();
    expect(full.switchWorkspace).not.toHaveBeenCalled();
  });
});
