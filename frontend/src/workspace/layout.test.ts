import { describe, expect, it } from "vitest";
import type { DockLayout } from "../stores/workspaceStore";
import { dockOnto, evenGrid, layoutFits, layoutInUse, layoutRects, leaves, nearestSide, removeLeaf } from "./dockLayout";
import { dockMinWidth, fitPanels, paneMinWidth, type FitInput } from "./panelFit";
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

describe("sharing a narrow row among the panels", () => {
  // 40 columns of 8.4 px cells (a 14 px font) and the pane around them.
  const pane = paneMinWidth(14);
  const two = dockMinWidth(evenGrid(ids(2)), pane);
  const sides = [{ id: "workspaces" as PanelId, width: 249 }, { id: "files" as PanelId, width: 261 }];

  it("needs a usable pane width for every pane across the dock, at the ratios the dock uses", () => {
    expect(pane).toBeGreaterThanOrEqual(40 * 8.4 + 40);
    expect(paneMinWidth(20)).toBeGreaterThan(pane);
    expect(two).toBe(2 * pane);
    // Five slots: three columns in the first row.
    expect(dockMinWidth(evenGrid(ids(5)), pane)).toBeCloseTo(3 * pane);
    // A pane given a fifth of the width needs five panes' width for the dock; stacked panes need one.
    expect(dockMinWidth({ axis: "x", ratio: 0.8, children: ["a", "b"] }, pane)).toBeCloseTo(5 * pane);
    expect(dockMinWidth({ axis: "y", ratio: 0.3, children: ["a", "b"] }, pane)).toBe(pane);
    expect(dockMinWidth(null, pane)).toBe(0);
  });

  const cases: Array<{ what: string; input: Partial<FitInput> & { row: number }; away: PanelId[]; editor: number | null }> = [
    { what: "a wide row: the editor gives up part of its 40 % and every panel shows",
      input: { row: 1920, terminals: two }, away: [], editor: 1920 - 510 - two },
    { what: "a half-screen row with two panes: both side panels give way",
      input: { row: 1100, terminals: two }, away: ["workspaces", "files"], editor: 1100 - two },
    { what: "the same row with one pane: the sidebar gives way, Files stays",
      input: { row: 1100, terminals: pane }, away: ["workspaces"], editor: 440 },
    { what: "the same row without the editor: the terminals take the rest of the row",
      input: { row: 1100, terminals: two, editor: false }, away: ["workspaces"], editor: null },
    { what: "the smallest window with two panes: the editor keeps its least width, the terminals take the rest",
      input: { row: 800, terminals: two }, away: ["workspaces", "files"], editor: 320 },
    { what: "Files pinned by the user: only the sidebar gives way, the editor goes down to its least width",
      input: { row: 1100, terminals: two, pinned: "files" }, away: ["workspaces"], editor: 320 },
    { what: "a wide pinned panel in the smallest window: the editor goes lower still to keep the terminal panel's header",
      input: { row: 800, terminals: pane, pinned: "files", sides: [sides[0], { id: "files", width: 400 }] },
      away: ["workspaces"], editor: 160 },
    { what: "no terminals: the terminal panel still keeps room for its header",
      input: { row: 1100, terminals: 0 }, away: [], editor: 1100 - 510 - 240 },
  ];
  it.each(cases)("$what", ({ input, away, editor }) => {
    const fit = fitPanels({ sides, editor: true, pinned: null, terminals: 0, ...input });
    expect(fit).toEqual({ away, editor });
    const shown = (input.sides ?? sides).filter((s) => !away.includes(s.id)).reduce((sum, s) => sum + s.width, 0);
    // Nothing is wider than the row, and the terminals keep their floor.
    expect(input.row - shown - (editor ?? 0)).toBeGreaterThanOrEqual(240);
  });
});
