import { describe, expect, it } from "vitest";
import type { DockLayout } from "../stores/workspaceStore";
import { dockOnto, evenGrid, layoutFits, layoutInUse, layoutRects, leaves, nearestSide, removeLeaf } from "./dockLayout";
import {
  dockMinWidth, fitPanels, PANE_HEADER_WIDTH, paneLeastWidth, paneMinWidth, pinsInForce, terminalNeeds, type FitInput, type TerminalNeeds,
} from "./panelFit";
import { createPanelLayoutStore, movedPanels, readBackPanelLayout, type PanelId } from "./panelLayoutStore";
import { removePane, rootNode, setRatio, splitPane, terminalIds, type SplitPaneTree } from "./splitTree";

const ids = (n: number) => Array.from({ length: n }, (_, i) => `s${i + 1}`);

describe("dock layout", () => {
  it("arranges five slots in three columns as balanced trees", () => {
    expect(evenGrid(ids(5))).toEqual({
      axis: "y",
      ratio: 0.5,
      children: [
        { axis: "x", ratio: 2 / 3, children: [{ axis: "x", ratio: 0.5, children: ["s1", "s2"] }, "s3"] },
        { axis: "x", ratio: 0.5, children: ["s4", "s5"] },
      ],
    });
    expect(evenGrid([])).toBeNull();
    expect(evenGrid(["only"])).toBe("only");
    // Every grid holds each slot once, in slot order.
    for (const n of [1, 2, 3, 4, 7, 10, 13]) expect(leaves(evenGrid(ids(n))!)).toEqual(ids(n));
  });

  it("uses a stored layout only while its leaves are exactly the session's slots", () => {
    const stored: DockLayout = { axis: "x", children: ["s2", "s1"] };
    expect(layoutInUse(stored, ["s1", "s2"])).toBe(stored);
    // A slot added later is missing from the stored layout: the even grid wins.
    expect(layoutInUse(stored, ["s1", "s2", "s3"])).toEqual(evenGrid(["s1", "s2", "s3"]));
    expect(layoutFits({ axis: "x", children: ["s1", "s1"] }, ["s1", "s2"])).toBe(false);
    expect(layoutFits(undefined, [])).toBe(false);
  });

  it("computes rectangles with clamped ratios", () => {
    const layout: DockLayout = { axis: "x", ratio: 0.99, children: ["a", { axis: "y", ratio: Number.NaN, children: ["b", "c"] }] };
    const r = layoutRects(layout);
    expect(r.get("a")).toEqual({ left: 0, top: 0, width: 95, height: 100 });
    expect(r.get("b")!.left).toBeCloseTo(95);
    expect(r.get("b")!.height).toBe(50);
    expect(r.get("c")!.top).toBe(50);
  });

  it("docks a pane onto a side of another, its old sibling taking its place", () => {
    const grid = evenGrid(ids(3))!; // rows [s1 s2] over [s3]
    // Drop s3 on the left edge of s1: side by side, s3 first, no ratio; s3's row collapses away.
    const docked = dockOnto(grid, "s3", "s1", "left");
    expect(docked).toEqual({ axis: "x", ratio: 0.5, children: [{ axis: "x", children: ["s3", "s1"] }, "s2"] });
    expect(dockOnto(grid, "s1", "s3", "bottom")).toEqual({ axis: "y", ratio: 0.5, children: ["s2", { axis: "y", children: ["s3", "s1"] }] });
    expect(dockOnto(grid, "s1", "s1", "top")).toBe(grid);
    expect(removeLeaf("s1", "s1")).toBeNull();
    expect(removeLeaf(grid, "nope")).toBe(grid);
  });

  it("picks the nearest side, ties going left, right, top, bottom", () => {
    const r = { left: 0, top: 0, width: 100, height: 100 };
    const rows: Array<[number, number, string]> = [
      [1, 50, "left"], [99, 50, "right"], [50, 2, "top"], [50, 97, "bottom"],
      [50, 50, "left"], [0, 0, "left"], [100, 0, "right"], [50, 0, "top"],
    ];
    for (const [x, y, side] of rows) expect(nearestSide(r, x, y), `${x},${y}`).toBe(side);
  });
});

describe("split tree", () => {
  it("splits the focused pane; new panes extend the split pane's id and run no command", () => {
    let tree: SplitPaneTree = rootNode("slot-1");
    const a = splitPane(tree, "slot-1", "horizontal");
    tree = a.tree;
    expect(a.newId).toMatch(/^slot-1-s[0-9a-f-]{36}$/);
    expect(tree).toMatchObject({ type: "split", direction: "horizontal", ratio: 0.5, children: [{ id: "slot-1" }, { id: a.newId }] });
    expect((tree as { id: string }).id).toMatch(/^split-\d+-[0-9a-z]{4}$/);
    const b = splitPane(tree, a.newId, "vertical");
    expect(b.newId.startsWith(`${a.newId}-s`)).toBe(true);
    expect(terminalIds(b.tree)).toEqual(["slot-1", a.newId, b.newId]);
    expect(JSON.stringify(b.tree)).not.toContain("command");
    // A focus that is no longer in the tree splits the root pane.
    expect(terminalIds(splitPane(rootNode("slot-1"), "gone", "vertical").tree)[0]).toBe("slot-1");
  });

  it("closing a split pane gives its place to the sibling and never removes the last pane", () => {
    const a = splitPane(rootNode("slot-1"), "slot-1", "horizontal");
    const b = splitPane(a.tree, a.newId, "vertical");
    const without = removePane(b.tree, a.newId);
    expect(terminalIds(without)).toEqual(["slot-1", b.newId]);
    expect(removePane(removePane(without, b.newId), "slot-1")).toEqual(rootNode("slot-1"));
  });

  it("clamps ratios to 0.15..0.85", () => {
    const { tree } = splitPane(rootNode("x"), "x", "horizontal");
    const id = (tree as { id: string }).id;
    expect((setRatio(tree, id, 0.01) as { ratio: number }).ratio).toBe(0.15);
    expect((setRatio(tree, id, 2) as { ratio: number }).ratio).toBe(0.85);
    expect((setRatio(tree, id, 0.4) as { ratio: number }).ratio).toBe(0.4);
  });
});

describe("panel layout", () => {
  const order: PanelId[] = ["workspaces", "files", "terminals", "editor"];
  it("moves or swaps panels; invalid or equal indexes change nothing", () => {
    expect(movedPanels(order, "editor", "workspaces", "move")).toEqual(["editor", "workspaces", "files", "terminals"]);
    expect(movedPanels(order, "workspaces", "terminals", "move")).toEqual(["files", "terminals", "workspaces", "editor"]);
    expect(movedPanels(order, "editor", "workspaces", "swap")).toEqual(["editor", "files", "terminals", "workspaces"]);
    expect(movedPanels(order, "files", "files", "move")).toBe(order);
    expect(movedPanels(order, "nope" as PanelId, "files", "move")).toBe(order);
  });

  it("reads back stored values field by field", () => {
    expect(readBackPanelLayout({ panels: ["files", "files", "terminals", "editor"], mode: "SWAP", locked: "true" }))
      .toEqual({ panels: order, mode: "move", locked: false });
    expect(readBackPanelLayout({ panels: ["editor", "terminals", "files", "workspaces"], mode: "swap", locked: true }))
      .toEqual({ panels: ["editor", "terminals", "files", "workspaces"], mode: "swap", locked: true });
    expect(readBackPanelLayout(null)).toEqual({ panels: order, mode: "move", locked: false });
  });

  it("does not move panels while locked", () => {
    const store = createPanelLayoutStore();
    store.getState().setLocked(true);
    store.getState().movePanel("editor", "workspaces");
    expect(store.getState().panels).toEqual(order);
    store.getState().setLocked(false);
    store.getState().movePanel("editor", "workspaces");
    expect(store.getState().panels[0]).toBe("editor");
  });
});

describe("sharing the row among the panels", () => {
  // 40 columns of 8.4 px cells (a 14 px font) and the pane around them.
  const pane = paneMinWidth(14);
  const grid = (n: number) => terminalNeeds(evenGrid(ids(n)), 14);
  const WS = { id: "workspaces" as PanelId, width: 249 };
  const FILES = { id: "files" as PanelId, width: 261 };

  it("asks for one pane at 40 columns, every pane at 40, and every pane with its whole header", () => {
    expect(pane).toBeGreaterThanOrEqual(40 * 8.4 + 40);
    expect(paneMinWidth(20)).toBeGreaterThan(pane);
    expect(paneLeastWidth(14)).toBe(PANE_HEADER_WIDTH);
    expect(paneLeastWidth(24)).toBeGreaterThan(PANE_HEADER_WIDTH);
    expect(dockMinWidth(evenGrid(ids(2)), pane)).toBe(2 * pane);
    // Five slots: three columns in the first row.
    expect(grid(5)).toEqual({ one: pane, every: 3 * pane, least: 3 * PANE_HEADER_WIDTH });
    // A pane given a fifth of the width needs five panes' width for the dock; stacked panes need one.
    expect(dockMinWidth({ axis: "x", ratio: 0.8, children: ["a", "b"] }, pane)).toBeCloseTo(5 * pane);
    expect(dockMinWidth({ axis: "y", ratio: 0.3, children: ["a", "b"] }, pane)).toBe(pane);
    expect(terminalNeeds(null, 14)).toEqual({ one: 0, every: 0, least: 0 });
  });

  // Window widths (the row is as wide as the window) × pane counts × the panels shown.
  const cases: Array<{ what: string; input: Omit<FitInput, "editor"> & { editor?: boolean }; away: PanelId[]; editor: number | null }> = [
    { what: "1366 wide, sidebar, 5 panes: the sidebar stays (a fifth of the row at most, the panes keep their header)",
      input: { row: 1366, sides: [WS], terminals: grid(5), editor: false }, away: [], editor: null },
    { what: "1280 wide, sidebar, 9 panes: the sidebar stays",
      input: { row: 1280, sides: [WS], terminals: grid(9), editor: false }, away: [], editor: null },
    { what: "1280 wide, sidebar, 13 panes: the sidebar stays",
      input: { row: 1280, sides: [WS], terminals: grid(13), editor: false }, away: [], editor: null },
    { what: "1280 wide, sidebar and Files, 9 panes: Files gives way, the small sidebar stays",
      input: { row: 1280, sides: [WS, FILES], terminals: grid(9), editor: false }, away: ["files"], editor: null },
    { what: "960 wide, sidebar and Files, 1 pane: 40 columns beside both, nothing gives way",
      input: { row: 960, sides: [WS, FILES], terminals: grid(1), editor: false }, away: [], editor: null },
    { what: "960 wide, sidebar and Files, 3 panes: both give way for two panes of 40 columns a row",
      input: { row: 960, sides: [WS, FILES], terminals: grid(3), editor: false }, away: ["workspaces", "files"], editor: null },
    { what: "960 wide, sidebar and Files, 5 panes: both give way, though three panes of 40 columns do not fit",
      input: { row: 960, sides: [WS, FILES], terminals: grid(5), editor: false }, away: ["workspaces", "files"], editor: null },
    { what: "960 wide, sidebar, 2 panes: the sidebar gives way, it is more than a fifth of the row",
      input: { row: 960, sides: [WS], terminals: grid(2), editor: false }, away: ["workspaces"], editor: null },
    { what: "960 wide, sidebar, a 32 px font: one pane of 40 columns does not fit beside the sidebar",
      input: { row: 960, sides: [WS], terminals: terminalNeeds(evenGrid(ids(1)), 32), editor: false }, away: ["workspaces"], editor: null },
    { what: "1920 wide, every panel, 2 panes: the editor gives up part of its 40 % for 40 columns a pane",
      input: { row: 1920, sides: [WS, FILES], terminals: grid(2) }, away: [], editor: 1920 - 510 - 2 * pane },
    { what: "1920 wide, sidebar and editor, 9 panes: the editor gives up part of its share, everything stays",
      input: { row: 1920, sides: [WS], terminals: grid(9) }, away: [], editor: 1920 - 249 - 3 * pane },
    { what: "1366 wide, sidebar and editor, 5 panes: the editor gives way, the small sidebar stays",
      input: { row: 1366, sides: [WS], terminals: grid(5) }, away: ["editor"], editor: null },
    { what: "1366 wide, sidebar and the editor asked for, 5 panes: the sidebar gives way first",
      input: { row: 1366, sides: [WS], terminals: grid(5), pinned: ["editor"] }, away: ["workspaces"], editor: 320 },
    { what: "1280 wide, every panel, 2 panes: the side panels give way and the editor takes its share",
      input: { row: 1280, sides: [WS, FILES], terminals: grid(2) }, away: ["workspaces", "files"], editor: 512 },
    { what: "960 wide, every panel, 3 panes: everything gives way for 40 columns",
      input: { row: 960, sides: [WS, FILES], terminals: grid(3) }, away: ["workspaces", "files", "editor"], editor: null },
    { what: "960 wide, Files brought back: the sidebar and the editor give way, not Files",
      input: { row: 960, sides: [WS, FILES], terminals: grid(3), pinned: ["files"] }, away: ["workspaces", "editor"], editor: null },
    { what: "960 wide, Files then the editor brought back: the sidebar and Files give way for the editor",
      input: { row: 960, sides: [WS, FILES], terminals: grid(3), pinned: ["files", "editor"] },
      away: ["workspaces", "files"], editor: 320 },
    { what: "960 wide, the sidebar, Files, then the editor brought back, 3 panes: only the editor stays beside the panes",
      input: { row: 960, sides: [WS, FILES], terminals: grid(3), pinned: ["workspaces", "files", "editor"] },
      away: ["workspaces", "files"], editor: 320 },
    { what: "960 wide, the sidebar brought back after Files, 3 panes: Files gives way, the sidebar stays",
      input: { row: 960, sides: [WS, FILES], terminals: grid(3), editor: false, pinned: ["files", "workspaces"] },
      away: ["files"], editor: null },
    { what: "1280 wide, 9 panes, Files then the editor brought back: the others give way, the editor at its least width",
      input: { row: 1280, sides: [WS, FILES], terminals: grid(9), pinned: ["files", "editor"] }, away: ["workspaces", "files"], editor: 320 },
    { what: "800 wide, a wide Files panel asked for: the sidebar and the editor give way",
      input: { row: 800, sides: [WS, { id: "files", width: 400 }], terminals: grid(1), pinned: ["files"] },
      away: ["workspaces", "editor"], editor: null },
    { what: "800 wide, the editor asked for beside a wide Files panel: Files gives way",
      input: { row: 800, sides: [WS, { id: "files", width: 400 }], terminals: grid(1), pinned: ["files", "editor"] },
      away: ["workspaces", "files"], editor: 320 },
    { what: "a held side panel stays where nothing leaves room for 40 columns",
      input: { row: 800, sides: [WS, FILES], terminals: grid(9), editor: false, pinned: ["workspaces"] }, away: ["files"], editor: null },
    { what: "no terminals: the terminal panel still keeps room for its header",
      input: { row: 1100, sides: [WS, FILES], terminals: terminalNeeds(null, 14) }, away: [], editor: 1100 - 510 - 240 },
  ];
  it.each(cases)("$what", ({ input, away, editor }) => {
    expect(fitPanels({ editor: true, ...input })).toEqual({ away, editor });
  });

  // Whether a set of panels leaves room to serve the panes: 40 columns a pane in the widest row beside the
  // editor at its least width (320, or its 40 % when less), or only small side panels left and each pane's header.
  const roomServes = (row: number, sides: Array<{ id: PanelId; width: number }>, editor: boolean, t: TerminalNeeds) => {
    const left = sides.reduce((sum, x) => sum + x.width, 0);
    const every = Math.max(240, t.every);
    if (row - left - (editor ? Math.min(320, Math.floor(row * 0.4)) : 0) >= every) return true;
    return !editor && left <= row / 5 && row - left >= Math.min(Math.max(240, t.least), every);
  };

  it("keeps the rules at every common size, pane count and order of asking", () => {
    const panelSets = [[WS], [WS, FILES], [FILES], []];
    const pinSets: PanelId[][] = [[], ["files"], ["editor"], ["workspaces", "files"], ["files", "editor"], ["editor", "workspaces"]];
    for (const row of [800, 960, 1100, 1280, 1366, 1440, 1920])
      for (const n of [1, 2, 3, 5, 9, 13])
        for (const sides of panelSets)
          for (const editor of [false, true])
            for (const asked of pinSets) {
              const t = grid(n);
              const pinned = asked.filter((p) => (p === "editor" ? editor : sides.some((x) => x.id === p)));
              const held = pinned.at(-1);
              const fit = fitPanels({ row, sides, editor, terminals: t, pinned });
              const at = `${row} wide, ${n} panes, ${sides.map((x) => x.id)}${editor ? ", editor" : ""}, asked ${pinned}: ${JSON.stringify(fit)}`;
              const shown = sides.filter((x) => !fit.away.includes(x.id));
              const terminals = row - shown.reduce((sum, x) => sum + x.width, 0) - (fit.editor ?? 0);
              // The panel asked for last never gives way.
              if (held) expect(fit.away, at).not.toContain(held);
              // While the panes are not served, every panel but the held one has given way.
              const every = Math.max(240, t.every);
              const servedNow = terminals >= every ||
                (fit.editor === null && shown.reduce((sum, x) => sum + x.width, 0) <= row / 5 && terminals >= Math.min(Math.max(240, t.least), every));
              const couldGo = [...sides.map((x) => x.id), ...(editor ? ["editor" as PanelId] : [])].filter((p) => p !== held && !fit.away.includes(p));
              if (!servedNow) expect(couldGo, at).toEqual([]);
              // Only as many as needed: with any one of them back, the room would not serve the panes.
              if (servedNow) for (const p of fit.away) {
                const back = [...shown, ...sides.filter((x) => x.id === p)];
                expect(roomServes(row, back, fit.editor !== null || p === "editor", t), `${p} back: ${at}`).toBe(false);
              }
              // The sidebar alone never gives way from 1280 wide up, whatever the grid.
              if (row >= 1280 && !editor && sides.length === 1 && sides[0].id === "workspaces") expect(fit.away, at).toEqual([]);
              // A shown editor not held leaves every pane its whole header.
              if (fit.editor !== null && held !== "editor") expect(terminals, at).toBeGreaterThanOrEqual(Math.min(t.least, 240 * 4));
              // Nothing is wider than the row.
              expect(terminals, at).toBeGreaterThan(0);
              expect(fit.away.includes("editor"), at).toBe(editor && fit.editor === null);
            }
  });

  it("holds a panel asked for while the row is at least as wide as it was then", () => {
    const pins = { workspaces: 1366, editor: 960 } as const;
    expect(pinsInForce(pins, 1366)).toEqual(["workspaces", "editor"]);
    expect(pinsInForce(pins, 1920)).toEqual(["workspaces", "editor"]);
    expect(pinsInForce(pins, 1280)).toEqual(["editor"]);
    expect(pinsInForce(pins, 959)).toEqual([]);
    // A page not laid out yet (hidden behind another route) keeps every pin.
    expect(pinsInForce(pins, 0)).toEqual(["workspaces", "editor"]);
  });
});
