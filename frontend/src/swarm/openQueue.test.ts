import { describe, expect, it } from "vitest";
import { BACKGROUND_WAIT_MS, OPEN_WAIT_MS, OpenQueue } from "./openQueue";

/** Frames and idle turns run only when the test says so, each a given time after the last. */
class TestClock {
  t = 0;
  private waiting: Array<() => void> = [];
  private idling: Array<() => void> = [];
  now = () => this.t;
  frame = (cb: () => void) => {
    this.waiting.push(cb);
  };
  idle = (cb: () => void) => {
    this.idling.push(cb);
  };
  get pending() {
    return this.waiting.length;
  }
  get idlePending() {
    return this.idling.length;
  }
  tick(ms = 16) {
    this.t += ms;
    const cbs = this.waiting;
    this.waiting = [];
    for (const cb of cbs) cb();
  }
  /** The page has nothing to do for a while. */
  idleTurn(ms = 1) {
    this.t += ms;
    const cbs = this.idling;
    this.idling = [];
    for (const cb of cbs) cb();
  }
  /** A frame, then an idle turn, `n` times. */
  run(n: number) {
    for (let i = 0; i < n; i++) {
      this.tick();
      this.idleTurn();
    }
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

  it("opens the terminals of ended agents one per idle turn, once no running agent's terminal waits, and after each opening leaves the page to itself", () => {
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
    // Frames alone open the running agents' terminals, one at a time, as before; no ended one.
    for (let i = 0; i < 10; i++) clock.tick();
    expect(opened).toEqual(["live 1", "live 2"]);
    // Then one ended agent's terminal per idle turn, none in a frame.
    clock.tick();
    clock.idleTurn();
    expect(opened).toEqual(["live 1", "live 2", "ended 1"]);
    clock.idleTurn();
    expect(opened).toHaveLength(3);
    // An opening that took long: the page is left to itself as long again, idle or not.
    clock.tick(300);
    clock.idleTurn(100);
    clock.tick();
    clock.idleTurn(100);
    expect(opened).toHaveLength(3);
    // One that fails holds up no other; its failure is still told.
    clock.tick();
    expect(() => clock.idleTurn(100)).toThrow("no room");
    clock.run(4);
    expect(opened).toEqual(["live 1", "live 2", "ended 1", "ended 3", "ended 4"]);
    clock.run(4);
    expect(clock.idlePending + clock.pending).toBe(0);
  });

  it("opens the ended agents' terminals once every one is ready (its card shows its picture), or after BACKGROUND_WAIT_MS, and the one the user turned to first, at the next frame", () => {
    const clock = new TestClock();
    const queue = new OpenQueue(() => false, clock);
    const opened: string[] = [];
    const ready = [false, false, false];
    const open = Object.fromEntries(["ended 1", "ended 2", "ended 3"].map((n) => [n, () => opened.push(n)]));
    queue.hold(true);
    queue.add(() => opened.push("live"));
    Object.keys(open).forEach((n, i) => queue.add(open[n], true, () => ready[i]));
    clock.run(5);
    expect(opened).toEqual([]);
    // The first card's picture shows, the others' do not yet: its widget waits for them.
    ready[0] = true;
    clock.run(5);
    expect(opened).toEqual([]);
    ready[1] = ready[2] = true;
    clock.run(1);
    expect(opened).toEqual(["ended 1"]);
    // The user clicks into the third card: it opens at the next frame, before the second, the page
    // held or not.
    queue.hurry(open["ended 3"]);
    clock.tick();
    expect(opened).toEqual(["ended 1", "ended 3"]);
    // Hurrying one already open changes nothing.
    queue.hurry(open["ended 3"]);
    clock.run(4);
    expect(opened).toEqual(["ended 1", "ended 3", "ended 2"]);
    queue.hold(false);
    clock.run(2);
    expect(opened.at(-1)).toBe("live");
    // A card whose picture is still to come holds the others back however long it takes; the one
    // the user turns to opens all the same.
    const late: string[] = [];
    const open4 = () => late.push("ready 2");
    let lateReady = false;
    queue.add(() => late.push("late"), true, () => lateReady);
    queue.add(() => late.push("ready 1"), true);
    queue.add(open4, true);
    clock.run(10);
    clock.tick(BACKGROUND_WAIT_MS * 3);
    clock.idleTurn();
    clock.run(10);
    expect(late).toEqual([]);
    queue.hurry(open4);
    clock.tick();
    expect(late).toEqual(["ready 2"]);
    lateReady = true;
    clock.run(6);
    expect(late).toEqual(["ready 2", "late", "ready 1"]);
  });

  it("under load, where the pictures come long after the cards, opens no ended agent's widget before every ended card shows its picture, and counts BACKGROUND_WAIT_MS from then", () => {
    const clock = new TestClock();
    let busy = true;
    const queue = new OpenQueue(() => busy, clock);
    const opened: string[] = [];
    // Five ended agents' cards; the page is so loaded that their pictures show 10.8 to 12 s after the
    // cards, one at a time, while the output handed out is still being parsed. The last card's
    // picture shows first (a small copy).
    const showsAt = [10800, 11100, 11400, 11700, 400];
    showsAt.forEach((at, i) => queue.add(() => opened.push(`ended ${i + 1}`), true, () => clock.t >= at));
    // Idle turns come about once a second, frames in between.
    while (clock.t < 12000) {
      for (let i = 0; i < 10; i++) clock.tick(100);
      clock.idleTurn();
    }
    expect(opened).toEqual([]);
    // Every picture shows: the output handed out is still waited for, up to BACKGROUND_WAIT_MS from then.
    clock.run(20);
    expect(opened).toEqual([]);
    clock.tick(BACKGROUND_WAIT_MS);
    clock.idleTurn();
    expect(opened).toEqual(["ended 1"]);
    busy = false;
    clock.run(20);
    expect(opened).toEqual(["ended 1", "ended 2", "ended 3", "ended 4", "ended 5"]);
  });

  it("lets a running agent's terminal whose earlier output is on its way wait, opening the others first, and opens the ended agents' only after it", () => {
    const clock = new TestClock();
    const queue = new OpenQueue(() => false, clock);
    const opened: string[] = [];
    let copyIn = false;
    queue.add(() => opened.push("copy on its way"), false, () => copyIn);
    queue.add(() => opened.push("running"));
    queue.add(() => opened.push("ended"), true);
    clock.run(10);
    expect(opened).toEqual(["running"]);
    copyIn = true;
    clock.run(10);
    expect(opened).toEqual(["running", "copy on its way", "ended"]);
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

  it("while held, opens the terminals of ended agents all the same, one per idle turn, and the others only once let go", () => {
    const clock = new TestClock();
    const queue = new OpenQueue(() => false, clock);
    const opened: string[] = [];
    let ends = false;
    queue.hold(true);
    queue.add(() => opened.push("live"));
    queue.add(() => opened.push("ending"), () => ends);
    queue.add(() => opened.push("ended 1"), true);
    queue.add(() => opened.push("ended 2"), true);
    clock.run(10);
    expect(opened).toEqual(["ended 1", "ended 2"]);
    // An agent that ended while its terminal waited opens as the ended ones do, still held.
    ends = true;
    queue.add(() => opened.push("ended 3"), true);
    clock.run(10);
    expect(opened).toEqual(["ended 1", "ended 2", "ending", "ended 3"]);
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

  it("opens the running agents' terminals first, then the ended agents' once the output handed out is parsed, or after BACKGROUND_WAIT_MS", () => {
    const clock = new TestClock();
    let busy = true;
    const queue = new OpenQueue(() => busy, clock);
    const opened: string[] = [];
    let ended = false;
    queue.add(() => opened.push("running"));
    queue.add(() => opened.push("ended 1"), true);
    queue.add(() => opened.push("ends while waiting"), () => ended);
    // The running agents' terminals wait for the output, up to OPEN_WAIT_MS, as before; the ended ones wait for them.
    clock.run(3);
    expect(opened).toEqual([]);
    clock.tick(OPEN_WAIT_MS);
    expect(opened).toEqual(["running"]);
    ended = true;
    clock.run(4);
    expect(opened).toEqual(["running"]);
    busy = false;
    clock.run(4);
    expect(opened).toEqual(["running", "ended 1", "ends while waiting"]);
    // A flood: the output is never all parsed, and the ended agents' terminals open all the same, later.
    busy = true;
    queue.add(() => opened.push("ended 2"), true);
    clock.run(4);
    expect(opened).toHaveLength(3);
    clock.tick(BACKGROUND_WAIT_MS);
    clock.idleTurn();
    expect(opened.at(-1)).toBe("ended 2");
  });
});
