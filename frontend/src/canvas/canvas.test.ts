import { describe, expect, it } from "vitest";
import { createCanvasStore, newCanvasTerminal, type CanvasTerminal } from "./canvasStore";
import {
  addCustom, CANVAS_AGENTS, EMPTY_FLEET, fillEvenly, giveAll, increase, increaseCustom, launchBindings, oneEach,
  remaining, selectAll, shownAgents, skipsPermissions, toggleAgent, type Fleet,
} from "./fleet";
import { resizeBox, type Handle } from "./geometry";

describe("the canvas store", () => {
  it("lays out five panes on a three-column grid", () => {
    const store = createCanvasStore();
    store.getState().setConfig("/p", 5);
    const s = store.getState();
    expect(s.terminals.map((t) => [t.x, t.y, t.zIndex, t.title])).toEqual([
      [40, 40, 1, "Terminal 1"],
      [670, 40, 2, "Terminal 2"],
      [1300, 40, 3, "Terminal 3"],
      [40, 470, 4, "Terminal 4"],
      [670, 470, 5, "Terminal 5"],
    ]);
    expect(s.terminals.every((t) => t.width === 600 && t.height === 400 && t.cwd === "/p")).toBe(true);
    expect(s.terminals[4].id).toMatch(/^canvas-term-\d+-4$/);
    expect([s.nextZIndex, s.config]).toEqual([6, { directory: "/p", terminalCount: 5 }]);
  });

  it("caps the panes at 24 and ignores additions past that", () => {
    const store = createCanvasStore();
    store.getState().setConfig("/p", 30);
    expect([store.getState().terminals.length, store.getState().config?.terminalCount]).toEqual([24, 24]);
    store.getState().addTerminal(newCanvasTerminal(24, 25, "/p"));
    expect(store.getState().terminals).toHaveLength(24);
    store.getState().setConfig("/p", 0);
    expect(store.getState().terminals).toHaveLength(1);
  });

  it("renumbers the stacking values once the counter passes 10000", () => {
    const store = createCanvasStore();
    store.getState().setConfig("/p", 3);
    const [a, b, c] = store.getState().terminals.map((t) => t.id);
    store.setState((s) => ({
      nextZIndex: 10001,
      terminals: s.terminals.map((t, i) => ({ ...t, zIndex: [9000, 10000, 500][i] })),
    }));
    store.getState().bringToFront(c);
    const z = (id: string) => store.getState().terminals.find((t) => t.id === id)!.zIndex;
    expect([z(a), z(b), z(c), store.getState().nextZIndex]).toEqual([2, 3, 4, 5]);
    store.getState().bringToFront(a);
    expect([z(a), store.getState().nextZIndex]).toEqual([5, 6]);
  });

  it("keeps positions and sizes in range and drops a removed pane's binding and flag", () => {
    const store = createCanvasStore();
    store.getState().setConfig("/p", 2);
    const [a, b] = store.getState().terminals.map((t) => t.id);
    const s = () => store.getState();
    s().updatePosition(a, -5, 12);
    s().updateSize(a, 100, 900);
    expect(s().terminals[0]).toMatchObject({ x: 0, y: 12, width: 320, height: 900 });
    s().setAgentBinding({ terminalId: a, agentId: "codex", command: "codex" });
    s().toggleMinimize(a);
    expect([s().terminals[0].command, s().minimizedPanes[a]]).toEqual(["codex", true]);
    s().removeAgentBinding(a);
    expect("command" in s().terminals[0]).toBe(false);
    s().setAgentBindings([{ terminalId: b, agentId: "gemini", command: "gemini" }]);
    s().toggleMinimize(b);
    s().removeTerminal(b);
    expect([s().terminals.map((t) => t.id), s().agentBindings, s().minimizedPanes]).toEqual([[a], {}, { [a]: true }]);
    s().clearCanvas();
    expect(s()).toMatchObject({ terminals: [], config: null, nextZIndex: 1, agentBindings: {}, minimizedPanes: {} });
  });
});

describe("pane geometry", () => {
  const start = { x: 100, y: 100, width: 600, height: 400 };
  it.each<[Handle, number, number, typeof start]>([
    ["e", 50, 0, { x: 100, y: 100, width: 650, height: 400 }],
    ["w", 500, 0, { x: 100, y: 100, width: 320, height: 400 }],
    ["w", 100, 0, { x: 200, y: 100, width: 500, height: 400 }],
    ["w", -150, 0, { x: 0, y: 100, width: 750, height: 400 }],
    ["n", 0, 250, { x: 100, y: 100, width: 600, height: 200 }],
    ["n", 0, -40, { x: 100, y: 60, width: 600, height: 440 }],
    ["se", -400, -300, { x: 100, y: 100, width: 320, height: 200 }],
    ["nw", 20, 30, { x: 120, y: 130, width: 580, height: 370 }],
  ])("%s by (%i, %i)", (handle, dx, dy, box) => {
    expect(resizeBox(start, handle, dx, dy)).toEqual(box);
  });
});

const agents5 = shownAgents(false);
const countsOf = (f: Fleet) => Object.fromEntries(f.counts);

describe("the agent fleet", () => {
  it.each([
    [10, { claude: 2, codex: 2, gemini: 2, opencode: 2, cursor: 2 }],
    [12, { claude: 3, codex: 3, gemini: 2, opencode: 2, cursor: 2 }],
    [3, { claude: 1, codex: 1, gemini: 1 }],
  ])("select all spreads %i terminals over the shown agents", (count, counts) => {
    expect(countsOf(selectAll(EMPTY_FLEET, agents5, count))).toEqual(counts);
  });

  it("spreads over all seven once shown, one each in table order, and fills evenly in count order", () => {
    expect(Object.keys(countsOf(selectAll(EMPTY_FLEET, shownAgents(true), 7)))).toEqual(CANVAS_AGENTS.map((a) => a.id));
    expect(countsOf(oneEach(EMPTY_FLEET, agents5, 2))).toEqual({ claude: 1, codex: 1 });
    const picked = increase(increase(EMPTY_FLEET, "gemini", 10), "claude", 10);
    const even = fillEvenly(picked, 5);
    expect([...even.counts]).toEqual([["gemini", 3], ["claude", 2]]);
    expect(fillEvenly(EMPTY_FLEET, 5)).toBe(EMPTY_FLEET);
  });

  it("clears custom counts on the spreads and keeps plus within the remaining terminals", () => {
    let f = addCustom(EMPTY_FLEET, "  aider --yes-always ", 7);
    f = addCustom(f, "   ", 8);
    expect(f.custom).toEqual([{ id: "custom-7", command: "aider --yes-always", count: 0 }]);
    f = increaseCustom(giveAll(f, "codex", 4), "custom-7", 4);
    expect([countsOf(f), f.custom[0].count, remaining(f, 4)]).toEqual([{ codex: 4 }, 0, 0]);
    f = increaseCustom(toggleAgent(f, "codex"), "custom-7", 4);
    expect([countsOf(f), f.custom[0].count]).toEqual([{ codex: 3 }, 1]);
    expect(selectAll(f, agents5, 4).custom[0].count).toBe(0);
  });

  it("warns only while an agent that skips permissions has terminals", () => {
    expect(skipsPermissions(increase(EMPTY_FLEET, "codex", 2))).toBe(false);
    expect(skipsPermissions(increase(EMPTY_FLEET, "claude", 2))).toBe(true);
    const custom = addCustom(EMPTY_FLEET, "claude --dangerously-skip-permissions --model opus", 1);
    expect(skipsPermissions(custom)).toBe(false);
    expect(skipsPermissions(increaseCustom(custom, "custom-1", 2))).toBe(true);
  });

  it("binds terminals to agents in the order they were first given a count, then custom commands", () => {
    const terminals = Array.from({ length: 5 }, (_, i) => ({ id: `t${i}` })) as CanvasTerminal[];
    let f = increase(increase(EMPTY_FLEET, "codex", 5), "codex", 5);
    f = increase(f, "claude", 5);
    f = increaseCustom(addCustom(f, "aider", 1), "custom-1", 5);
    expect(launchBindings(f, terminals)).toEqual([
      { terminalId: "t0", agentId: "codex", command: "codex" },
      { terminalId: "t1", agentId: "codex", command: "codex" },
      { terminalId: "t2", agentId: "claude", command: "claude --dangerously-skip-permissions" },
      { terminalId: "t3", agentId: "custom-1", command: "aider" },
    ]);
    // Binding stops when the terminals run out.
    expect(launchBindings(f, terminals.slice(0, 1))).toHaveLength(1);
  });
});
