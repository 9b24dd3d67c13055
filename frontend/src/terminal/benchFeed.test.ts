import { describe, expect, it } from "vitest";
import { DeliveredFeed, StraightFeed } from "./benchFeed";

/** An emulator whose parsing the test drives: writes wait until `parse()` takes the oldest. */
function emulator() {
  const queue: Array<{ data: string; parsed: () => void }> = [];
  let text = "";
  return {
    write(data: string, parsed: () => void) {
      queue.push({ data, parsed });
    },
    parse(): boolean {
      const next = queue.shift();
      if (!next) return false;
      text += next.data;
      next.parsed();
      return true;
    },
    get waiting() {
      return queue.reduce((n, w) => n + w.data.length, 0);
    },
    get text() {
      return text;
    },
    queue,
  };
}

describe("DeliveredFeed", () => {
  it("holds deliveries above the high mark, resumes below the low one, and resolves once all is parsed", async () => {
    const term = emulator();
    // Deliveries of 40 characters in pieces of 16; held above 100 waiting, resumed below 50.
    const feed = new DeliveredFeed(term, () => 16, 100, 50);
    const text = Array.from({ length: 500 }, (_, i) => String.fromCharCode(97 + (i % 26))).join("");
    let done = false;
    const run = feed.run(text, 40).then(() => (done = true));

    let most = 0;
    const pieces: number[] = [];
    do {
      most = Math.max(most, term.waiting);
      pieces.push(...term.queue.map((w) => w.data.length));
      expect(feed.unparsed).toBe(term.waiting);
    } while (term.parse());
    await run;

    // Every character once, in order, and never more waiting than the high mark and one delivery.
    expect(term.text).toBe(text);
    expect(most).toBeGreaterThan(100);
    expect(most).toBeLessThanOrEqual(100 + 40);
    expect(Math.max(...pieces)).toBeLessThanOrEqual(16);
    expect(done).toBe(true);
    expect(feed.unparsed).toBe(0);
  });

  it("resolves only after the last piece is parsed, and at once for no text", async () => {
    const term = emulator();
    const feed = new DeliveredFeed(term, () => 8);
    let done = false;
    const run = feed.run("0123456789abcdef0123", 64).then(() => (done = true));
    // Three pieces: the first two parsed leave the feed waiting.
    term.parse();
    term.parse();
    await Promise.resolve();
    expect(done).toBe(false);
    term.parse();
    await run;
    expect(done).toBe(true);

    await expect(new DeliveredFeed(emulator(), () => 8).run("", 64)).resolves.toBeUndefined();
  });
});

describe("StraightFeed", () => {
  it("queues the whole text at once in writes of the chunk, counts it unparsed, and resolves after the last parse", async () => {
    const term = emulator();
    const feed = new StraightFeed(term);
    const text = "x".repeat(100);
    let done = false;
    const run = feed.run(text, 40).then(() => (done = true));
    expect(term.queue.map((w) => w.data.length)).toEqual([40, 40, 20]);
    expect(feed.unparsed).toBe(100);
    term.parse();
    term.parse();
    await Promise.resolve();
    expect(done).toBe(false);
    expect(feed.unparsed).toBe(20);
    term.parse();
    await run;
    expect(term.text).toBe(text);
    expect(feed.unparsed).toBe(0);

    await expect(new StraightFeed(emulator()).run("", 64)).resolves.toBeUndefined();
  });
});
