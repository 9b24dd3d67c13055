import { describe, expect, it } from "vitest";
import { EmulatorBacklog, WriteBacklog, type Release } from "../terminal/flowControl";
import { FED_PER_FRAME, MAX_WRITE, MIN_BUDGET, OutputPump, START_BUDGET, type PumpClock } from "./outputPump";

/** Frames run only when the test says so, each a given time after the last. */
class TestClock implements PumpClock {
  t = 0;
  isHidden = false;
  private waiting: Array<() => void> = [];
  now = () => this.t;
  frame = (cb: () => void) => {
    this.waiting.push(cb);
  };
  hidden = () => this.isHidden;
  get pending() {
    return this.waiting.length;
  }
  /** Runs the frame asked for, `ms` after the previous one. */
  tick(ms = 16) {
    this.t += ms;
    const cbs = this.waiting;
    this.waiting = [];
    for (const cb of cbs) cb();
  }
}

/** A terminal that parses only when told, as a busy emulator does. */
class Sink {
  written: string[] = [];
  unparsed: Array<() => void> = [];
  write = (data: string, parsed: (() => void) | undefined) => {
    this.written.push(data);
    if (parsed) this.unparsed.push(parsed);
  };
  parse() {
    const cbs = this.unparsed;
    this.unparsed = [];
    for (const cb of cbs) cb();
  }
  get text() {
    return this.written.join("");
  }
}

/** The piece size the tests' pumps cut earlier output into. */
const PIECE = 8;

function setup(n: number) {
  const clock = new TestClock();
  const holds: string[] = [];
  const page = new WriteBacklog({ hold: (): Release => (holds.push("hold"), () => holds.push("release")) }, 1000, 100);
  const pump = new OutputPump(clock, () => PIECE);
  const sinks = Array.from({ length: n }, () => new Sink());
  const feeds = sinks.map((s) => pump.add(s, new EmulatorBacklog(page)));
  return { clock, page, holds, pump, sinks, feeds };
}

describe("output pump", () => {
  it("hands each terminal its output whole and in order, one portion in flight per terminal", () => {
    const { clock, sinks, feeds } = setup(1);
    feeds[0].push("a");
    feeds[0].push("b\u{1F600}");
    expect(sinks[0].written).toEqual([]);
    clock.tick();
    // Chunk by chunk, never joined: the emulator yields between writes, not within one.
    expect(sinks[0].written).toEqual(["a", "b\u{1F600}"]);
    expect(sinks[0].unparsed).toHaveLength(1);
    feeds[0].push("c");
    feeds[0].push("");
    clock.tick();
    // Still parsing the first portion: nothing more is handed over, and no frame waits for it.
    expect(sinks[0].written).toEqual(["a", "b\u{1F600}"]);
    expect(clock.pending).toBe(0);
    sinks[0].parse();
    expect(clock.pending).toBe(1);
    clock.tick();
    expect(sinks[0].text).toBe("ab\u{1F600}c");
  });

  it("feeds a few terminals per frame in turn, and the one the user works in every frame", () => {
    const { clock, sinks, feeds } = setup(12);
    feeds[7].setPriority(true);
    const fedIn = () => sinks.map((s, i) => (s.unparsed.length > 0 ? i : -1)).filter((i) => i >= 0);
    const rounds: number[][] = [];
    for (let frame = 0; frame < 5; frame++) {
      feeds.forEach((f, i) => f.push(`${i}:${frame} `));
      clock.tick();
      rounds.push(fedIn());
      for (const s of sinks) s.parse();
    }
    expect(rounds[0]).toEqual([0, 1, 2, 7]);
    expect(rounds[1]).toEqual([3, 4, 5, 7]);
    expect(rounds[2]).toEqual([6, 7, 8, 9]);
    expect(rounds[3]).toEqual([0, 7, 10, 11]);
    expect(rounds.every((r) => r.length === FED_PER_FRAME + 1)).toBe(true);
    // Waiting output arrives joined, nothing lost or reordered.
    expect(sinks[0].text).toBe("0:0 0:1 0:2 0:3 ");
    expect(sinks[7].text).toBe("7:0 7:1 7:2 7:3 7:4 ");
    // Every terminal is fed again as frames go on.
    for (let frame = 0; frame < 4; frame++) {
      clock.tick();
      for (const s of sinks) s.parse();
    }
    expect(sinks.map((s, i) => s.text.endsWith(`${i}:4 `))).toEqual(Array(12).fill(true));
  });

  it("shrinks the portion while frames run late and grows it while they come on time", () => {
    const { clock, pump, sinks, feeds } = setup(1);
    const chunk = "x".repeat(1024);
    const flood = () => {
      for (let i = 0; i < 4096; i++) feeds[0].push(chunk);
    };
    flood();
    const portions: number[] = [];
    const frame = (ms: number) => {
      const before = sinks[0].text.length;
      clock.tick(ms);
      portions.push(sinks[0].text.length - before);
      sinks[0].parse();
    };
    frame(16);
    expect(portions[0]).toBe(START_BUDGET);
    // The portion goes as its chunks, each a write of its own.
    expect(sinks[0].written).toHaveLength(START_BUDGET / chunk.length);
    for (let i = 0; i < 20; i++) frame(80);
    expect(pump.budget).toBe(MIN_BUDGET);
    expect(portions.at(-1)).toBe(MIN_BUDGET);
    for (let i = 0; i < 10; i++) frame(16);
    expect(portions.at(-1)).toBeGreaterThan(4 * MIN_BUDGET);
  });

  it("a chunk larger than the portion goes whole up to the longest write; longer output goes in pieces", () => {
    const { clock, pump, sinks, feeds } = setup(1);
    pump.budget = MIN_BUDGET;
    const big = "y".repeat(MAX_WRITE);
    feeds[0].push("a");
    feeds[0].push(big);
    clock.tick();
    sinks[0].parse();
    clock.tick();
    expect(sinks[0].written).toEqual(["a", big]);
    // The shell hands over up to 128 KiB at once: parsed as one write, that held the page. A piece
    // never ends between the halves of a character, and nothing is lost or reordered.
    sinks[0].written = [];
    const flood = `${"z".repeat(MAX_WRITE - 1)}\u{1F600}${"w".repeat(2 * MAX_WRITE)}\u{1F600}`;
    feeds[0].push(flood);
    for (let i = 0; i < 10; i++) {
      clock.tick();
      sinks[0].parse();
    }
    expect(sinks[0].text).toBe(flood);
    expect(sinks[0].written.length).toBeGreaterThanOrEqual(3);
    expect(sinks[0].written.every((w) => w.length <= MAX_WRITE && !/[\uD800-\uDBFF]$/.test(w))).toBe(true);
    expect(sinks[0].written[0]).toBe("z".repeat(MAX_WRITE - 1));
  });

  it("earlier output goes to its terminal at once, in pieces, ahead of the output waiting there and of every other terminal's", () => {
    const { clock, page, sinks, feeds } = setup(4);
    // The first frame feeds three terminals, which are still parsing; the fourth's output waits.
    feeds.forEach((f, i) => f.push(`live ${i} `));
    clock.tick();
    expect(sinks.map((s) => s.text)).toEqual(["live 0 ", "live 1 ", "live 2 ", ""]);
    // Kept copies: no frame runs and no other terminal is fed first. The pieces keep both halves of
    // a character together; the marks around a copy go whole with its first and last piece.
    const copy = "abcdefg\u{1F600}hijklmnopqrst";
    feeds[2].pushEarlier(copy, "<start>", "<end>");
    feeds[3].pushEarlier("kept 3 ", "<", ">");
    expect(sinks[2].written).toEqual(["live 2 ", "<start>abcdefg", "\u{1F600}hijklm", "nopqrst<end>"]);
    expect(sinks[3].written).toEqual(["<kept 3 >"]);
    expect(sinks.slice(0, 2).map((s) => s.written.length)).toEqual([1, 1]);
    // Until parsed, a copy counts towards the page's backlog like any output.
    expect(page.size).toBe(sinks.reduce((n, s) => n + s.text.length, 0) + "live 3 ".length);
    // A terminal takes more only once it has parsed its copy: output that waited goes after it.
    sinks[0].parse();
    sinks[3].parse();
    feeds[2].push("more 2 ");
    clock.tick();
    expect(sinks[3].text).toBe("<kept 3 >live 3 ");
    expect(sinks[2].text).toBe(`live 2 <start>${copy}<end>`);
    sinks[2].parse();
    clock.tick();
    expect(sinks[2].text).toBe(`live 2 <start>${copy}<end>more 2 `);
  });

  it("tells the terminal each time it has parsed everything it was given, earlier output included", () => {
    const clock = new TestClock();
    const pump = new OutputPump(clock, () => PIECE);
    const sink = new Sink();
    let idle = 0;
    const feed = pump.add({ write: sink.write, idle: () => idle++ }, new EmulatorBacklog(new WriteBacklog({ hold: () => () => {} })));
    feed.pushEarlier("x".repeat(3 * PIECE));
    feed.push("live");
    expect(sink.unparsed).toHaveLength(3);
    sink.unparsed.shift()!();
    sink.unparsed.shift()!();
    expect(idle).toBe(0);
    sink.parse();
    // The live output still waits in the pump.
    expect(idle).toBe(0);
    clock.tick();
    sink.parse();
    expect(idle).toBe(1);
    expect(sink.text).toBe(`${"x".repeat(3 * PIECE)}live`);
    feed.push("again");
    clock.tick();
    sink.parse();
    expect(idle).toBe(2);
    // A closed terminal hears nothing more.
    feed.pushEarlier("late");
    feed.close();
    sink.parse();
    expect(idle).toBe(2);
  });

  it("writes an ended agent's queued and later output at once, in order, after what it was handed", () => {
    const { clock, page, sinks, feeds } = setup(2);
    let idle = 0;
    const pump = new OutputPump(clock, () => PIECE);
    const sink = new Sink();
    const feed = pump.add({ write: sink.write, idle: () => idle++ }, new EmulatorBacklog(page));
    // Frames run late: one portion of the least budget in flight, the rest waits for frames.
    feed.push("a".repeat(MAX_WRITE * 8));
    feeds[0].push("other");
    clock.tick(200);
    expect(sink.text.length).toBe(START_BUDGET);
    feed.finish();
    // Everything else goes at once, each piece on its own, whatever the frames do.
    expect(sink.text).toBe("a".repeat(MAX_WRITE * 8));
    expect(sink.written.length).toBe(8);
    feed.push("exit line");
    expect(sink.written.at(-1)).toBe("exit line");
    expect(idle).toBe(0);
    sink.parse();
    // Parsed whole: the terminal has caught up and its share of the backlog is given back.
    expect(idle).toBe(1);
    expect(page.size).toBe("other".length);
    // The other terminal is still rationed by frames: its portion went with the frame.
    expect(sinks[0].text).toBe("other");
    expect(sinks[1].text).toBe("");
  });

  it("a hidden window gets everything at once: nothing is drawn", () => {
    const { clock, sinks, feeds } = setup(6);
    clock.isHidden = true;
    feeds.forEach((f, i) => f.push("z".repeat(START_BUDGET + i)));
    clock.tick(100);
    expect(sinks.map((s) => s.text.length)).toEqual(feeds.map((_, i) => START_BUDGET + i));
  });

  it("queued output holds the shell's deliveries until parsed; a closed terminal gives its share back", () => {
    const { clock, page, holds, sinks, feeds } = setup(2);
    feeds[0].push("a".repeat(600));
    feeds[1].push("b".repeat(600));
    // Waiting in the pump counts already.
    expect(page.size).toBe(1200);
    expect(holds).toEqual(["hold"]);
    clock.tick();
    sinks[0].parse();
    expect(page.size).toBe(600);
    expect(holds).toEqual(["hold"]);
    feeds[1].push("c");
    feeds[1].close();
    expect(page.size).toBe(0);
    expect(holds).toEqual(["hold", "release"]);
    // The closed terminal's late parse and new output change nothing.
    sinks[1].parse();
    feeds[1].push("d");
    clock.tick();
    expect(page.size).toBe(0);
    expect(sinks[1].text).toBe("b".repeat(600));
  });
});
