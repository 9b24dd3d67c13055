import { describe, expect, it } from "vitest";
import { cardLayout, columnsForWidth, nearestCard, type Box } from "./layout";
import { MODULES, moduleById } from "./modules";
import { boardStatus, canvasStatus, memoryStatus, relativeTime, spaceStatus, swarmStatus, voiceStatus } from "./status";
import type { Workspace } from "../stores/workspaceStore";

const spans = (columns: number) => cardLayout(MODULES, columns).map((c) => `${c.id}:${c.span}:${c.variant}`);

describe("launcher layout", () => {
  it.each([
    [899, 1], [900, 2], [1199, 2], [1200, 3], [2000, 3], [320, 1],
  ])("a window %i px wide has %i columns", (width, columns) => {
    expect(columnsForWidth(width)).toBe(columns);
  });

  it.each([
    [3, ["space:4:featured", "swarm:2:standard", "voice:2:standard", "canvas:2:standard", "memory:2:standard",
      "board:6:compact", "cloud:6:soon"]],
    [2, ["space:6:featured", "swarm:3:standard", "voice:3:standard", "canvas:3:standard", "memory:3:standard",
      "board:6:compact", "cloud:6:soon"]],
    [1, ["space:6:standard", "swarm:6:standard", "voice:6:standard", "canvas:6:standard", "memory:6:standard",
      "board:6:standard", "cloud:6:soon"]],
  ])("with %i columns the cards span", (columns, expected) => {
    expect(spans(columns)).toEqual(expected);
  });

  it("every row of the layout fills the 6 units", () => {
    for (const columns of [1, 2, 3]) {
      const rows: number[] = [];
      let sum = 0;
      for (const c of cardLayout(MODULES, columns)) {
        sum += c.span;
        if (sum >= 6) {
          rows.push(sum);
          sum = 0;
        }
      }
      expect(rows.every((r) => r === 6)).toBe(true);
      expect(sum).toBe(0);
    }
  });

  it("an unknown module id is an error", () => {
    expect(moduleById("board").name).toBe("QuorBoard");
    expect(() => moduleById("nope")).toThrow("Unknown module: nope");
  });
});

describe("nearest card", () => {
  // The three-column grid drawn at 100 px per unit, rows 100 px high:
  // row 0: [0] 4 units, [1] 2 units; row 1: [2] [3] [4]; row 2: [5] full; row 3: [6] full.
  const boxes: Box[] = [
    { left: 0, top: 0, width: 400, height: 100 }, { left: 400, top: 0, width: 200, height: 100 },
    { left: 0, top: 100, width: 200, height: 100 }, { left: 200, top: 100, width: 200, height: 100 },
    { left: 400, top: 100, width: 200, height: 100 },
    { left: 0, top: 200, width: 600, height: 60 }, { left: 0, top: 260, width: 600, height: 60 },
  ];
  it.each([
    [0, "right", 1], [1, "right", -1], [4, "right", -1], [2, "left", -1], [3, "left", 2],
    [0, "down", 2], [1, "down", 4], [2, "up", 0], [4, "up", 1], [3, "down", 5], [5, "down", 6], [6, "down", -1],
    [5, "up", 3], [0, "up", -1], [1, "left", 0],
  ] as const)("from %i going %s lands on %i", (from, dir, to) => {
    expect(nearestCard(boxes, from, dir)).toBe(to);
  });

  it("a tie goes to the earlier card; a centre within 1 px is not further in that direction", () => {
    const pair: Box[] = [{ left: 0, top: 0, width: 10, height: 10 }, { left: 1, top: 50, width: 10, height: 10 }];
    expect(nearestCard(pair, 0, "right")).toBe(-1);
    expect(nearestCard(pair, 0, "down")).toBe(1);
  });
});

const slot = (status: "idle" | "running" | "error") => ({
  id: Math.random().toString(), title: "t", status, workingDirectory: "", command: "", isPinned: false,
});
const ws = (slots: ReturnType<typeof slot>[], extra: Partial<Workspace> = {}): Workspace => ({
  id: Math.random().toString(), name: "w", workingDirectory: "/p", slots, createdAt: 0, lastUsed: 0, ...extra,
});

describe("status lines", () => {
  it.each([
    [[], undefined],
    [[ws([])], { state: "idle", text: "1 workspace" }],
    [[ws([]), ws([], { isArchived: true })], { state: "idle", text: "1 workspace" }],
    [[ws([slot("running")]), ws([slot("idle")])], { state: "running", text: "2 workspaces · 1 terminal running" }],
    [[ws([slot("running"), slot("running")])], { state: "running", text: "1 workspace · 2 terminals running" }],
  ])("QuorSpace %#", (list, expected) => {
    expect(spaceStatus(list)).toEqual(expected);
  });

  it.each([
    [[], [], undefined],
    [[{ name: "Alpha" }], [], { state: "running", text: "1 running · Alpha" }],
    [[{ name: "Alpha" }, { name: "Beta" }], [{ name: "A" }], { state: "running", text: "2 running · Beta" }],
    [[], [{ name: "A" }], { state: "idle", text: "1 swarm · last: A" }],
    [[], [{ name: "A" }, { name: "B" }], { state: "idle", text: "2 swarms · last: B" }],
  ])("QuorSwarm %#", (running, sessions, expected) => {
    expect(swarmStatus(running, sessions)).toEqual(expected);
  });

  it.each([
    [[], undefined, undefined],
    [[{ id: "a", name: "A" }], undefined, { state: "idle", text: "1 canvas · last: A" }],
    [[{ id: "a", name: "A" }, { id: "b", name: "B" }], "a", { state: "idle", text: "2 canvases · last: A" }],
    [[{ id: "a", name: "A" }, { id: "b", name: "B" }], "gone", { state: "idle", text: "2 canvases · last: B" }],
  ])("DideVidido %#", (sessions, active, expected) => {
    expect(canvasStatus(sessions, active)).toEqual(expected);
  });

  it.each([
    [[], undefined],
    [[{ status: "todo" }, { status: "done" }, { status: "cancelled" }], { state: "idle", text: "1 open" }],
    [[{ status: "in-progress" }, { status: "todo" }, { status: "done" }], { state: "running", text: "2 open · 1 in progress" }],
    [[{ status: "done" }], { state: "idle", text: "0 open" }],
  ])("QuorBoard %#", (tasks, expected) => {
    expect(boardStatus(tasks)).toEqual(expected);
  });

  it.each([
    [{ enabled: true, shortcut: "Ctrl+F9" }, { state: "idle", text: "Ready · hold Ctrl+F9 to talk" }],
    [{ enabled: false, shortcut: "F9" }, undefined],
    [null, undefined],
    ["x", undefined],
  ])("QuorVoice %#", (settings, expected) => {
    expect(voiceStatus(settings)).toEqual(expected);
  });

  it.each([
    [0, undefined, undefined],
    [1, undefined, { state: "idle", text: "1 note" }],
    [3, 1_000_000 - 5 * 60_000, { state: "idle", text: "3 notes · updated 5 min ago" }],
  ])("QuorMemory %#", (count, newest, expected) => {
    expect(memoryStatus(count, newest, 1_000_000)).toEqual(expected);
  });
});

describe("relative time", () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  const m = 60_000;
  const h = 60 * m;
  const d = 24 * h;
  it.each([
    [0, "just now"], [59_999, "just now"], [m, "1 min ago"], [59 * m + 59_000, "59 min ago"], [h, "1 h ago"],
    [23 * h + 59 * m, "23 h ago"], [d, "yesterday"], [2 * d - 1, "yesterday"], [2 * d, "2 days ago"],
    [7 * d - 1, "6 days ago"], [7 * d, "date:2026-06-08"],
  ])("%i ms ago reads %s", (ago, text) => {
    expect(relativeTime(now - ago, now, (t) => `date:${new Date(t).toISOString().slice(0, 10)}`)).toBe(text);
  });
});
