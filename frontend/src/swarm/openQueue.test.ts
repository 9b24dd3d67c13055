import { describe, expect, it } from "vitest";
import { OPEN_WAIT_MS, OpenQueue } from "./openQueue";

/** Frames run only when the test says so, each a given time after the last. */
class TestClock {
  t = 0;
  private waiting: Array<() => void> = [];
  now = () => this.t;
  frame = (cb: () => void) => {
    this.waiting.push(cb);
  };
  get pending() {
    return this.waiting.length;
  }
  tick(ms = 16) {
    this.t += ms;
    const cbs = this.waiting;
    this.waiting = [];
    for (const cb of cbs) cb();
  }
}

describe("OpenQueue", () => {
  it("opens one terminal at a time in the order they came; a cancelled one never opens, a failing one holds up no other", () => {
    const clock = new TestClock();
    const queue = new OpenQueue(() => false, clock);
    const opened: string[] = [];
    for (const name of ["a", "b"]) queue.add(() => opened.push(name));
    const cancelC = queue.add(() => opened.push("c"));
    queue.add(() => {
      opened.push("throws");
      throw new Error("no room");
    });
    queue.add(() => opened.push("e"));
    expect(opened).toEqual([]);
    expect(clock.pending).toBe(1);
    clock.tick();
    expect(opened).toEqual(["a"]);
    cancelC();
    for (let i = 0; i < 2; i++) clock.tick();
    expect(opened).toEqual(["a", "b"]);
    clock.tick();
    expect(() => clock.tick()).toThrow("no room");
    for (let i = 0; i < 2; i++) clock.tick();
    expect(opened).toEqual(["a", "b", "throws", "e"]);
    // Nothing waits: no frame is asked for (but the one after the last opening) until a terminal comes.
    clock.tick();
    expect(clock.pending).toBe(0);
    clock.tick(5000);
    queue.add(() => opened.push("f"));
    expect(clock.pending).toBe(1);
    clock.tick();
    expect(opened.at(-1)).toBe("f");
  });

  it("leaves the page to itself after an opening as long as the opening took, up to the frame after it", () => {
    const clock = new TestClock();
    const queue = new OpenQueue(() => false, clock);
    const opened: number[] = [];
    for (let i = 0; i < 3; i++) queue.add(() => opened.push(clock.t));
    clock.tick(16);
    // The page was busy: the frame after the opening came 400 ms later.
    clock.tick(400);
    for (let i = 0; i < 24; i++) clock.tick(16);
    expect(opened).toEqual([16]);
    clock.tick(16);
    expect(opened).toEqual([16, 816]);
    // A quick one: the next follows two frames later.
    clock.tick(16);
    clock.tick(16);
    expect(opened).toEqual([16, 816, 848]);
  });

  it("opens the terminals of ended agents together, before the others, which open one at a time after them", () => {
    const clock = new TestClock();
    const queue = new OpenQueue(() => false, clock);
    const opened: string[] = [];
    queue.add(() => opened.push("live 1"));
    queue.add(() => opened.push("ended 1"), true);
    queue.add(() => opened.push("live 2"));
    const cancel = queue.add(() => opened.push("ended 2"), true);
    queue.add(() => {
      opened.push("ended 3");
      throw new Error("no room");
    }, true);
    queue.add(() => opened.push("ended 4"), true);
    cancel();
    // One failing opening holds up none of the others; its failure is still told.
    expect(() => clock.tick()).toThrow("no room");
    expect(opened).toEqual(["ended 1", "ended 3", "ended 4"]);
    for (let i = 0; i < 2; i++) clock.tick();
    expect(opened.at(-1)).toBe("live 1");
    for (let i = 0; i < 2; i++) clock.tick();
    expect(opened.at(-1)).toBe("live 2");
  });

  it("opens nothing while held, and goes on in order once let go", () => {
    const clock = new TestClock();
    const queue = new OpenQueue(() => false, clock);
    const opened: string[] = [];
    queue.hold(true);
    queue.add(() => opened.push("a"));
    queue.add(() => opened.push("b"));
    for (let i = 0; i < 10; i++) clock.tick();
    expect(opened).toEqual([]);
    expect(clock.pending).toBe(0);
    queue.hold(false);
    clock.tick();
    expect(opened).toEqual(["a"]);
    // Held again between two openings: the second waits.
    queue.hold(true);
    for (let i = 0; i < 5; i++) clock.tick();
    expect(opened).toEqual(["a"]);
    queue.hold(false);
    clock.tick();
    expect(opened).toEqual(["a", "b"]);
  });

  it("while held, opens the terminals of ended agents all the same, and the others only once let go", () => {
    const clock = new TestClock();
    const queue = new OpenQueue(() => false, clock);
    const opened: string[] = [];
    let ends = false;
    queue.hold(true);
    queue.add(() => opened.push("live"));
    queue.add(() => opened.push("ending"), () => ends);
    queue.add(() => opened.push("ended 1"), true);
    queue.add(() => opened.push("ended 2"), true);
    clock.tick();
    expect(opened).toEqual(["ended 1", "ended 2"]);
    for (let i = 0; i < 10; i++) clock.tick();
    expect(opened).toEqual(["ended 1", "ended 2"]);
    // An agent that ended while its terminal waited opens with the next ended one, still held.
    ends = true;
    queue.add(() => opened.push("ended 3"), true);
    clock.tick();
    expect(opened).toEqual(["ended 1", "ended 2", "ending", "ended 3"]);
    for (let i = 0; i < 10; i++) clock.tick();
    expect(opened).not.toContain("live");
    queue.hold(false);
    for (let i = 0; i < 3; i++) clock.tick();
    expect(opened.at(-1)).toBe("live");
  });

  it("opens only once the output handed out is parsed, or after waiting OPEN_WAIT_MS for it", () => {
    const clock = new TestClock();
    let busy = true;
    const queue = new OpenQueue(() => busy, clock);
    const opened: string[] = [];
    queue.add(() => opened.push("a"));
    queue.add(() => opened.push("b"));
    clock.tick();
    clock.tick();
    expect(opened).toEqual([]);
    busy = false;
    clock.tick();
    expect(opened).toEqual(["a"]);
    clock.tick();
    // A flood: the output is never all parsed, and the next one opens all the same.
    busy = true;
    for (let t = 0; t < OPEN_WAIT_MS - 16; t += 16) clock.tick();
    expect(opened).toEqual(["a"]);
    clock.tick(32);
    expect(opened).toEqual(["a", "b"]);
  });

  it("opens the ended agents' terminals without waiting for the output handed out to be parsed or after an opening", () => {
    const clock = new TestClock();
    const queue = new OpenQueue(() => true, clock);
    const opened: string[] = [];
    let ended = false;
    queue.add(() => opened.push("running"));
    queue.add(() => opened.push("ended 1"), true);
    queue.add(() => opened.push("ends while waiting"), () => ended);
    clock.tick();
    expect(opened).toEqual(["ended 1"]);
    // An opening that took long leaves the page to itself, but not to an ended agent's terminal.
    ended = true;
    clock.tick(400);
    clock.tick(16);
    expect(opened).toEqual(["ended 1", "ends while waiting"]);
    opened.splice(0, 2, "ended 1", "ended 2");
    // The others wait for the output, up to OPEN_WAIT_MS, as before.
    clock.tick(16);
    clock.tick(16);
    expect(opened).toEqual(["ended 1", "ended 2"]);
    clock.tick(OPEN_WAIT_MS);
    expect(opened).toEqual(["ended 1", "ended 2", "running"]);
  });
});
