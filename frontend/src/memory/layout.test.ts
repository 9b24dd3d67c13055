import { describe, expect, it } from "vitest";
import { buildGraph } from "./notes";
import { clampScale, INITIAL_VIEW, layoutGraph, layoutSize, nodeLabel, nodeName, viewAfterKey } from "./layout";

const chain = (n: number) =>
  buildGraph(
    Array.from({ length: n }, (_, i) => ({ name: `n${i}.md`, content: `# Note ${i}\n[[Note ${(i + 1) % n}]]\n` })),
  );

describe("graph layout", () => {
  it.each([
    [0, 520],
    [1, 520],
    [4, 520],
    [5, 720],
    [9, 720],
    [10, 960],
  ])("%i nodes lay out in a square of %i", (n, side) => {
    expect(layoutSize(n)).toBe(side);
    expect(layoutGraph(chain(n)).size).toBe(side);
  });

  it("places a lone node and keeps every node inside the margins, rounded to two decimals", () => {
    // A lone node starts at 0.32 × 520 right of the centre and is pulled back by 1.2 % of its offset per round.
    expect(layoutGraph(chain(1)).positions["note-0"]).toEqual({ x: Math.round((260 + 166.4 * 0.988 ** 300) * 100) / 100, y: 260 });
    const { size, positions } = layoutGraph(chain(12));
    for (const { x, y } of Object.values(positions)) {
      for (const v of [x, y]) {
        expect(v).toBeGreaterThanOrEqual(24);
        expect(v).toBeLessThanOrEqual(size - 24);
        expect(Math.round(v * 100) / 100).toBe(v);
      }
    }
  });

  it("gives the same coordinates for the same graph", () => {
    const a = layoutGraph(chain(7));
    const b = layoutGraph(chain(7));
    expect(b).toEqual(a);
    // Linked notes end up closer together than the ring they started on.
    const p = a.positions;
    const d = (u: string, v: string) => Math.hypot(p[u].x - p[v].x, p[u].y - p[v].y);
    expect(d("note-0", "note-1")).toBeLessThan(d("note-0", "note-3"));
  });
});

describe("node drawing", () => {
  it.each([
    ["a".repeat(28), "a".repeat(28)],
    ["b".repeat(29), "b".repeat(27) + "…"],
    ["Short", "Short"],
  ])("labels %j as %j", (title, label) => {
    expect(nodeLabel(title)).toBe(label);
  });

  it("names a node with its selection and its counts", () => {
    expect(nodeName({ title: "Wikilinks", inDegree: 1, outDegree: 2 }, false)).toBe("Wikilinks. 1 backlink, 2 links.");
    expect(nodeName({ title: "X", inDegree: 0, outDegree: 1 }, true)).toBe("X, selected. 0 backlinks, 1 link.");
  });
});

describe("view keys", () => {
  const view = { x: 10, y: 20, scale: 1 };
  it.each([
    ["ArrowUp", { x: 10, y: 60, scale: 1 }],
    ["ArrowDown", { x: 10, y: -20, scale: 1 }],
    ["ArrowLeft", { x: 50, y: 20, scale: 1 }],
    ["ArrowRight", { x: -30, y: 20, scale: 1 }],
    ["+", { x: 10, y: 20, scale: 1.1 }],
    ["=", { x: 10, y: 20, scale: 1.1 }],
    ["-", { x: 10, y: 20, scale: 0.9 }],
    ["0", INITIAL_VIEW],
    ["a", null],
  ])("%s gives %j", (key, next) => {
    expect(viewAfterKey(view, key)).toEqual(next);
  });

  it("keeps the scale within 0.3 and 2.5 at two decimals", () => {
    expect(clampScale(0.2 + 0.1 - 0.1)).toBe(0.3);
    expect(clampScale(2.6)).toBe(2.5);
    expect(clampScale(0.7 + 0.1)).toBe(0.8);
  });
});
