import { describe, expect, it } from "vitest";
import { CX, CY, fitTransform, mapLabel, radialLayout, relax, treeLayout, wheelZoom, type MapAgent } from "./mapLayout";

const agents = (...roles: string[]): MapAgent[] => roles.map((role, i) => ({ id: `a${i}`, role }));
const near = (a: number, b: number) => Math.abs(a - b) < 1e-9;

describe("tree layout", () => {
  it("puts coordinators at y 190 and the rest at 370, each row centred 210 apart, in roster order", () => {
    const nodes = treeLayout(agents("builder", "coordinator", "builder", "reviewer", "coordinator"));
    expect(nodes.map((n) => [n.id, n.x, n.y])).toEqual([
      ["a0", 240, 370], ["a1", 345, 190], ["a2", 450, 370], ["a3", 660, 370], ["a4", 555, 190],
    ]);
  });

  it("puts every agent at y 300 without coordinators", () => {
    expect(treeLayout(agents("builder", "scout")).map((n) => [n.x, n.y])).toEqual([[345, 300], [555, 300]]);
  });
});

describe("radial layout", () => {
  it("one coordinator in the centre, builders on 160, scouts and reviewers on 270 offset by ∓π/4", () => {
    const nodes = radialLayout(agents("coordinator", "builder", "scout", "reviewer"));
    const [c, b, s, r] = nodes;
    expect([c.x, c.y, c.r]).toEqual([CX, CY, 52]);
    expect(near(b.x, CX) && near(b.y, CY - 160) && b.r === 38).toBe(true);
    // Outer list of two: scout j=0 at -π/4, reviewer j=1 at π + π/4.
    expect(near(s.x, CX + 270 * Math.cos(-Math.PI / 4)) && near(s.y, CY + 270 * Math.sin(-Math.PI / 4)) && s.r === 34).toBe(true);
    expect(near(r.x, CX + 270 * Math.cos(Math.PI + Math.PI / 4)) && near(r.y, CY + 270 * Math.sin(Math.PI + Math.PI / 4))).toBe(true);
  });

  it("several coordinators on radius 70; builders on 100 when there is none", () => {
    const two = radialLayout(agents("coordinator", "coordinator"));
    expect(near(two[0].x, CX) && near(two[0].y, CY - 70) && near(two[1].y, CY + 70)).toBe(true);
    const solo = radialLayout(agents("builder"));
    expect(near(solo[0].y, CY - 100)).toBe(true);
  });

  it("relaxation pushes each of an overlapping pair by half the shortfall and stops when nothing moves", () => {
    const nodes = [{ id: "a", x: 0, y: 0, r: 10 }, { id: "b", x: 20, y: 0, r: 10 }];
    // Need 34, have 20: each moves 7.
    const passes = relax(nodes);
    expect([nodes[0].x, nodes[1].x]).toEqual([-7, 27]);
    expect(passes).toBe(1);
    const same = [{ id: "a", x: 5, y: 5, r: 10 }, { id: "b", x: 5, y: 5, r: 10 }];
    expect(relax(same)).toBe(0);
    expect(same[1]).toMatchObject({ x: 5, y: 5 });
  });

  it("a Full Swarm ends with no two circles closer than their radii plus 14", () => {
    const nodes = radialLayout(agents("coordinator", "coordinator", ...Array(6).fill("builder"), "scout", "scout", "reviewer", "reviewer"));
    for (let i = 0; i < nodes.length; i++)
      for (let j = i + 1; j < nodes.length; j++)
        expect(Math.hypot(nodes[i].x - nodes[j].x, nodes[i].y - nodes[j].y)).toBeGreaterThan(nodes[i].r + nodes[j].r + 14 - 0.5);
  });
});

describe("view transform", () => {
  it("fits: 100 without nodes; a box widened by 110 and 75 scaled into 860 × 480 and centred", () => {
    expect(fitTransform([])).toEqual({ zoom: 100, panX: 0, panY: 0 });
    // Width 1000 + 220 = 1220 → q = 860/1220 = 0.705 → 70.
    const t = fitTransform([{ x: 0, y: 300 }, { x: 1000, y: 300 }]);
    expect(t.zoom).toBe(70);
    expect(t.panX).toBeCloseTo(-(500 - CX) * 0.7);
    expect(t.panY).toBeCloseTo(0);
    expect(fitTransform([{ x: 450, y: 300 }]).zoom).toBe(100);
    expect(fitTransform([{ x: 0, y: 0 }, { x: 100000, y: 0 }]).zoom).toBe(10);
  });

  it("the wheel steps by 10 within 10 to 200 and keeps the point under the pointer fixed", () => {
    const t0 = { zoom: 100, panX: 30, panY: -20 };
    const t1 = wheelZoom(t0, -1, 700, 100);
    expect(t1.zoom).toBe(110);
    const content = (t: typeof t0, p: number, c: number, pan: number) => (p - c - pan) / (t.zoom / 100) + c;
    expect(content(t1, 700, CX, t1.panX)).toBeCloseTo(content(t0, 700, CX, t0.panX));
    expect(content(t1, 100, CY, t1.panY)).toBeCloseTo(content(t0, 100, CY, t0.panY));
    expect(wheelZoom({ zoom: 200, panX: 0, panY: 0 }, -1, 0, 0).zoom).toBe(200);
    expect(wheelZoom({ zoom: 10, panX: 0, panY: 0 }, 1, 0, 0).zoom).toBe(10);
  });

  it.each([["Coordinator 1", "Coordinator 1"], ["A".repeat(19), "A".repeat(19)], ["B".repeat(20), `${"B".repeat(18)}…`]])(
    "shows the label %s as %s", (label, shown) => expect(mapLabel(label)).toBe(shown),
  );
});
