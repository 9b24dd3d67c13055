import { describe, expect, it, vi } from "vitest";
import { AT_ONCE_CHARS, FIRST_PIECE, PIECE_MS, REFIT_SHARE, RefitPacer, RESTART_MS, TASK_MS, TimeShare, type Share } from "./timeShare";

/**
 * A page of fake emulators on a fake clock. Each emulator parses what it is given at once, in the
 * order given, advancing the clock by its cost per character (which a test may change), and runs a
 * write's callback once its last character is parsed, as the widget's write buffer does. Tasks run
 * in the order posted, one at a time, as the page's messages do.
 */
function page() {
  let clock = 0;
  const tasks: Array<() => void> = [];
  /** Each task's length on the clock. */
  const taskMs: number[] = [];
  const share = new TimeShare({ now: () => clock, task: (run) => tasks.push(run) });
  const terminal = (name: string, perChar: number) => {
    const t = {
      name,
      perChar,
      text: "",
      /** Time spent parsing this terminal's output. */
      spent: 0,
      pieces: [] as number[],
      share: null as unknown as Share,
    };
    t.share = share.add({
      parse(data, parsed) {
        const text = typeof data === "string" ? data : new TextDecoder().decode(data);
        const took = text.length * t.perChar;
        clock += took;
        t.spent += took;
        t.text += text;
        t.pieces.push(took);
        parsed?.();
      },
    });
    return t;
  };
  const runTask = () => {
    const run = tasks.shift();
    if (!run) return false;
    const start = clock;
    run();
    taskMs.push(clock - start);
    return true;
  };
  /** Runs tasks until `until()` or none is left (or `max` tasks ran). */
  const drain = (until: () => boolean = () => false, max = 100000) => {
    for (let i = 0; i < max && !until() && runTask(); i++);
  };
  return {
    share,
    terminal,
    drain,
    runTask,
    tasks,
    taskMs,
    advance: (ms: number) => (clock += ms),
    now: () => clock,
  };
}

const flood = (t: { share: Share }, chars: number, write = 16 * 1024) => {
  for (let n = 0; n < chars; n += write) t.share.write("x".repeat(Math.min(write, chars - n)));
};

describe("TimeShare", () => {
  it("gives terminals whose output costs a hundred times apart the same time, each piece about a millisecond", () => {
    const p = page();
    // 0.05 ms a character: a scroll of the whole screen a few characters long; 0.0005 ms: plain text.
    const costly = p.terminal("costly", 0.05);
    const cheap = p.terminal("cheap", 0.0005);
    flood(costly, 2 * 1024 * 1024);
    flood(cheap, 2 * 1024 * 1024);
    p.drain(() => p.now() > 2000);
    expect(costly.spent / cheap.spent).toBeGreaterThan(0.9);
    expect(costly.spent / cheap.spent).toBeLessThan(1.1);
    // By characters, the cheap one got a hundred times as many.
    expect(cheap.text.length / costly.text.length).toBeGreaterThan(80);
    // Past the first pieces, whose cost was not known yet, each piece takes about PIECE_MS.
    for (const t of [costly, cheap]) {
      const later = t.pieces.slice(8);
      expect(Math.max(...later)).toBeLessThanOrEqual(PIECE_MS * 1.01);
      expect(later.reduce((a, b) => a + b, 0) / later.length).toBeGreaterThan(PIECE_MS * 0.5);
    }
    // The page has its turn every TASK_MS and a piece.
    expect(Math.max(...p.taskMs.slice(8))).toBeLessThanOrEqual(TASK_MS + PIECE_MS * 1.01);
  });

  it("shares time among four floods evenly and parses a quiet terminal's echo first in the next task", () => {
    const p = page();
    const floods = [0.05, 0.01, 0.002, 0.2].map((cost, i) => p.terminal(`flood ${i}`, cost));
    const quiet = p.terminal("quiet", 0.001);
    for (const f of floods) flood(f, 1024 * 1024);
    for (let key = 0; key < 20; key++) {
      p.drain(() => false, 50);
      let parsed = false;
      quiet.share.write(`<got ${key}>\r\n`, () => (parsed = true));
      // First in the next task, not behind the floods' pieces, and never inside the write itself.
      expect(parsed).toBe(false);
      p.runTask();
      expect(parsed).toBe(true);
    }
    const spent = floods.map((f) => f.spent);
    expect(Math.min(...spent) / Math.max(...spent)).toBeGreaterThan(0.85);
    expect(quiet.text).toBe(Array.from({ length: 20 }, (_, k) => `<got ${k}>\r\n`).join(""));
  });

  it("gives a terminal that was idle no credit, and lets what it was charged beyond the others wear off", () => {
    const p = page();
    const a = p.terminal("a", 0.01);
    const b = p.terminal("b", 0.01);
    flood(a, 512 * 1024);
    p.drain(() => p.now() > 1000);
    // b was idle while a had a second: once b floods too, they share from then on, evenly.
    const aBefore = a.spent;
    flood(b, 512 * 1024);
    p.drain(() => p.now() > 2000);
    expect(b.spent / (a.spent - aBefore)).toBeGreaterThan(0.9);
    expect(b.spent / (a.spent - aBefore)).toBeLessThan(1.1);

    // Drawing is charged as parsing is: a terminal whose rows cost 1 ms to draw after each task
    // of the page parses that much less, and the two get the same time in all.
    const p2 = page();
    const drawn = p2.terminal("drawn", 0.01);
    const plain = p2.terminal("plain", 0.01);
    flood(drawn, 512 * 1024);
    flood(plain, 512 * 1024);
    let draws = 0;
    while (p2.now() < 1000 && p2.runTask()) {
      drawn.share.charge(1);
      p2.advance(1);
      draws++;
    }
    expect((drawn.spent + draws) / plain.spent).toBeGreaterThan(0.95);
    expect((drawn.spent + draws) / plain.spent).toBeLessThan(1.05);
    expect(drawn.spent / plain.spent).toBeLessThan(0.85);
  });

  it("parses only small output of a terminal level with the others first in the next task", () => {
    const p = page();
    const busy = p.terminal("busy", 0.01);
    const quiet = p.terminal("quiet", 0.01);
    flood(busy, 64 * 1024);
    const parsed: string[] = [];
    // More than an echo waits for a task.
    quiet.share.write("y".repeat(AT_ONCE_CHARS + 1), () => parsed.push("big"));
    expect(parsed).toEqual([]);
    p.drain(() => parsed.length > 0);
    expect(quiet.share.pending).toBe(0);
    // A terminal drawn at great cost just now is not level with the others, ...
    quiet.share.charge(TASK_MS * 10);
    quiet.share.write("echo", () => parsed.push("echo"));
    expect(parsed).toEqual(["big"]);
    p.drain(() => parsed.length > 1);
    expect(parsed).toEqual(["big", "echo"]);
    // ... until it has rested as long.
    quiet.share.charge(TASK_MS * 10);
    p.advance(TASK_MS * 10);
    quiet.share.write("again", () => parsed.push("again"));
    expect(parsed).toEqual(["big", "echo"]);
    p.runTask();
    expect(parsed).toEqual(["big", "echo", "again"]);
    // Nothing is parsed inside a write, nor inside a piece's callback: output written there waits for a task.
    const first = p.terminal("first", 0.01);
    const second = p.terminal("second", 0.01);
    let nested = false;
    first.share.write("a", () => second.share.write("b", () => (nested = true)));
    expect(first.text).toBe("");
    expect(nested).toBe(false);
    p.drain(() => nested);
    expect(second.text).toBe("b");
  });

  it("parses only an idle terminal's small write first, for a task's time at most: what it wrote behind waits its turn", () => {
    // A burst delivered in small writes (a newly opened pane's pieces), queued before the next task:
    // every reset of the screen costs the page a lot. Another terminal's echo comes after the first task.
    const p = page();
    const burst = p.terminal("burst", 0.05);
    const quiet = p.terminal("quiet", 0.001);
    const parsed: string[] = [];
    burst.share.write("$ cat burst\r\n", () => parsed.push("command"));
    for (let k = 0; k < 16; k++) burst.share.write("\x1bc".repeat(AT_ONCE_CHARS / 2), () => parsed.push(`piece ${k}`));
    p.runTask();
    // The first write (one piece), and a piece or so of what waits behind it.
    expect(parsed).toEqual(["command"]);
    expect(p.taskMs[0]).toBeLessThanOrEqual(TASK_MS + 1 + PIECE_MS * 1.01);
    quiet.share.write("echo\r\n", () => parsed.push("echo"));
    p.runTask();
    expect(parsed).toEqual(["command", "echo"]);
    // A small write that costs more than a task: a first piece at once, the rest in turn.
    p.drain(() => burst.share.pending === 0);
    expect(parsed).toEqual(["command", "echo", ...Array.from({ length: 16 }, (_, k) => `piece ${k}`)]);
    expect(Math.max(...p.taskMs)).toBeLessThanOrEqual(TASK_MS + PIECE_MS * 1.01 + 1);
    p.advance(RESTART_MS);
    const first = p.taskMs.length;
    burst.share.write("\x1bc".repeat(AT_ONCE_CHARS / 2), () => parsed.push("costly"));
    quiet.share.write("echo\r\n", () => parsed.push("echo 2"));
    p.runTask();
    expect(parsed.slice(-2)).toEqual(["piece 15", "echo 2"]);
    expect(p.taskMs[first]).toBeLessThanOrEqual(TASK_MS + 2 * PIECE_MS * 1.01);
    p.drain();
    expect(parsed.at(-1)).toBe("costly");
    expect(burst.text).toBe("$ cat burst\r\n" + "\x1bc".repeat(8.5 * AT_ONCE_CHARS));
  });

  it("parses every write whole and in order, each callback once after its last piece", () => {
    const p = page();
    const t = p.terminal("t", 0.02);
    const other = p.terminal("other", 0.02);
    const writes = [
      "a".repeat(5000),
      "",
      // A surrogate pair at every position a piece may end at.
      "\u{1F600}".repeat(3000),
      "tail",
    ];
    const order: number[] = [];
    writes.forEach((w, i) => t.share.write(w, () => order.push(i)));
    t.share.write(new TextEncoder().encode("bytes"), () => order.push(writes.length));
    flood(other, 64 * 1024);
    const seen: string[] = [];
    const parse = (t.share as unknown as { sink: { parse: (d: string | Uint8Array, cb?: () => void) => void } }).sink.parse;
    (t.share as unknown as { sink: { parse: typeof parse } }).sink.parse = (d, cb) => {
      if (typeof d === "string") seen.push(d);
      parse(d, cb);
    };
    p.drain();
    expect(order).toEqual([0, 1, 2, 3, 4]);
    expect(t.text).toBe(writes.join("") + "bytes");
    // No piece ends between the halves of a character.
    for (const piece of seen) {
      if (piece === "") continue;
      const last = piece.charCodeAt(piece.length - 1);
      expect(last >= 0xd800 && last <= 0xdbff).toBe(false);
    }
    expect(seen.length).toBeGreaterThan(writes.length);
  });

  it("starts a terminal of unknown cost at a small piece, and shrinks the piece at once when its output turns costly", () => {
    const p = page();
    const t = p.terminal("t", 0.0005);
    flood(t, 256 * 1024);
    p.drain(() => t.text.length > 128 * 1024);
    expect(t.pieces[0]).toBeLessThanOrEqual(FIRST_PIECE * 0.0005);
    // Scrolls of the whole screen from here on: one piece runs long, the next take a millisecond again.
    t.perChar = 0.05;
    const from = t.pieces.length;
    p.drain(() => t.pieces.length > from + 20);
    const after = t.pieces.slice(from);
    expect(after.filter((ms) => ms > 2 * PIECE_MS).length).toBeLessThanOrEqual(1);

    // Idle a while after cheap output, a terminal starts again from a small piece: what it prints
    // next may cost far more.
    const q = page();
    const u = q.terminal("u", 0.00001);
    flood(u, 1024 * 1024);
    q.drain();
    expect(Math.max(...u.pieces.slice(-8)) / 0.00001).toBeGreaterThan(8 * 1024);
    q.advance(RESTART_MS);
    u.perChar = 0.05;
    const before = u.pieces.length;
    flood(u, 64 * 1024);
    q.drain(() => u.pieces.length > before);
    expect(u.pieces[before]).toBeLessThanOrEqual(FIRST_PIECE * 0.05);
  });

  it("filters each piece in the terminal's turn, in order, and charges the filter's time as parsing", () => {
    const p = page();
    const filtered = p.terminal("filtered", 0.001);
    const plain = p.terminal("plain", 0.002);
    // The filter (a count cut) costs as much per character again as the parse: the two get the same time.
    const seen: string[] = [];
    const upper = (piece: string) => {
      seen.push(piece);
      p.advance(piece.length * 0.001);
      return piece.toUpperCase();
    };
    for (let i = 0; i < 64; i++) filtered.share.write(`${i % 10}abc`.repeat(4096), undefined, upper);
    flood(plain, 1024 * 1024);
    // Nothing is filtered when written, only in the turns.
    expect(seen).toEqual([]);
    p.drain(() => p.now() > 500);
    expect(filtered.text).toBe(seen.join("").toUpperCase());
    expect(seen.join("")).toBe(Array.from({ length: 64 }, (_, i) => `${i % 10}abc`.repeat(4096)).join("").slice(0, seen.join("").length));
    const ratio = filtered.text.length / plain.text.length;
    expect(ratio).toBeGreaterThan(0.9);
    expect(ratio).toBeLessThan(1.1);
  });

  it("drops a closed terminal's output without running its callbacks, and goes on with the others", () => {
    const p = page();
    const gone = p.terminal("gone", 0.01);
    const stays = p.terminal("stays", 0.01);
    const cb = vi.fn();
    gone.share.write("z".repeat(64 * 1024), cb);
    flood(stays, 64 * 1024);
    p.runTask();
    gone.share.close();
    gone.share.write("more", cb);
    p.drain();
    expect(cb).not.toHaveBeenCalled();
    expect(gone.share.pending).toBe(0);
    expect(stays.text.length).toBe(64 * 1024);
  });
});

describe("RefitPacer", () => {
  /** A page of frames 16 ms apart on a clock of the test's own; `frame()` runs the next one. */
  function frames() {
    let clock = 0;
    let waiting: Array<() => void> = [];
    const pacer = new RefitPacer({ now: () => clock, frame: (cb) => waiting.push(cb) });
    const frame = () => {
      clock += 16;
      const run = waiting;
      waiting = [];
      for (const cb of run) cb();
    };
    return { pacer, frame, advance: (ms: number) => (clock += ms), now: () => clock };
  }

  it("refits one terminal a frame, each once at its latest size, and leaves the page to itself after a costly one", () => {
    const f = frames();
    const ran: string[] = [];
    const refit = (name: string, ms: number) => () => {
      ran.push(name);
      f.advance(ms);
    };
    const cards = ["a", "b", "c"].map((name) => ({ name }));
    for (const c of cards) f.pacer.request(c, refit(`${c.name}1`, 1));
    // Asked again before its turn: it keeps its place, and runs once, the latest.
    f.pacer.request(cards[0], refit("a2", 1));
    f.frame();
    expect(ran).toEqual(["a2"]);
    f.frame();
    f.frame();
    expect(ran).toEqual(["a2", "b1", "c1"]);
    f.frame();
    expect(ran).toHaveLength(3);

    // A refit of 100 ms (a scrollback of wrapped lines): no other for REFIT_SHARE times as long.
    const pane = {};
    f.pacer.request(pane, refit("pane", 100));
    f.pacer.request(cards[1], refit("b2", 1));
    f.frame();
    const after = f.now();
    while (ran.at(-1) !== "b2") f.frame();
    expect(f.now() - after).toBeGreaterThanOrEqual(REFIT_SHARE * 100);
  });

  it("charges a refit to its terminal's share, runs none that was cancelled, and goes on after one that throws", () => {
    const f = frames();
    const charged: number[] = [];
    const share = { charge: (ms: number) => charged.push(ms) } as unknown as Share;
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const ran: string[] = [];
    f.pacer.request({}, () => {
      f.advance(7);
      throw new Error("gone");
    }, share);
    const cancelled = {};
    f.pacer.request(cancelled, () => ran.push("cancelled"));
    f.pacer.request({}, () => ran.push("next"));
    f.pacer.cancel(cancelled);
    for (let i = 0; i < 10; i++) f.frame();
    expect(charged).toEqual([7]);
    expect(ran).toEqual(["next"]);
    expect(error).toHaveBeenCalledTimes(1);
    error.mockRestore();
  });
});
