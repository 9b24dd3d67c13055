import { describe, expect, it } from "vitest";
import { AgentOutputBuffer, cardStatus, formatElapsed, OUTPUT_LIMIT, type OutputTail } from "./runState";

describe("AgentOutputBuffer", () => {
  it("keeps the last 256 Ki characters per agent, passes every chunk to the agent's listeners", () => {
    const b = new AgentOutputBuffer();
    const seen: string[] = [];
    const stop = b.listen("a", (d) => seen.push(d));
    const chunk = "0123456789".repeat(1000);
    for (let i = 0; i < 60; i++) b.append("a", chunk + String(i % 10));
    b.append("b", "other");
    const text = b.get("a");
    expect(text.length).toBe(OUTPUT_LIMIT);
    expect(text.endsWith(chunk + "9")).toBe(true);
    expect(seen.length).toBe(60);
    stop();
    b.append("a", "after");
    expect(seen.length).toBe(60);
    expect(b.get("a").endsWith("after")).toBe(true);
    expect(b.get("b")).toBe("other");
    expect(b.get("none")).toBe("");
  });

  it.each([
    ["small chunks", [100, 7, 4096]],
    ["a chunk larger than the limit", [OUTPUT_LIMIT + 5, 10]],
    ["chunks around the limit", [OUTPUT_LIMIT - 1, 2, OUTPUT_LIMIT, 1]],
  ])("keeps exactly the newest output with %s, asked for between and after", (_name, sizes) => {
    const b = new AgentOutputBuffer();
    let all = "";
    for (let round = 0; round < 3; round++) {
      for (let i = 0; i < 40; i++) {
        const n = sizes[(i + round) % sizes.length];
        const chunk = String.fromCharCode(97 + ((i + round) % 26)).repeat(n);
        b.append("a", chunk);
        all += chunk;
        if (all.length > 4 * OUTPUT_LIMIT) all = all.slice(all.length - 2 * OUTPUT_LIMIT);
      }
      expect(b.get("a")).toBe(all.slice(-OUTPUT_LIMIT));
      expect(b.get("a")).toBe(all.slice(-OUTPUT_LIMIT));
    }
    expect(b.has("a")).toBe(true);
  });

  it("knows whether an agent's terminal shows all of its output, and tells when one found behind catches up", async () => {
    const b = new AgentOutputBuffer();
    let told = 0;
    b.subscribe(() => told++);
    expect(b.behind("a")).toBe(false);
    b.append("a", "one");
    b.append("a", "");
    b.append("a", "two");
    expect(b.count("a")).toBe(2);
    // Output no terminal has drawn yet; drawing part of it is not enough.
    expect(b.behind("a")).toBe(true);
    expect(b.showsOutput("a")).toBe(false);
    b.shown("a", 1);
    expect(b.behind("a")).toBe(true);
    expect(b.showsOutput("a")).toBe(true);
    expect(told).toBe(0);
    b.shown("a", 2);
    expect(b.behind("a")).toBe(false);
    expect(told).toBe(1);
    // A terminal that catches up while nobody asked tells nobody; an older count changes nothing.
    b.append("a", "three");
    b.shown("a", 3);
    b.shown("a", 1);
    expect(b.behind("a")).toBe(false);
    expect(told).toBe(1);
    // While the back end's copy is on its way the agent is behind; the subscribers hear when it is in.
    let reply!: (tail: OutputTail | null) => void;
    b.restore("c", () => new Promise((resolve) => (reply = resolve)));
    expect(b.behind("c")).toBe(true);
    expect(b.showsOutput("c")).toBe(false);
    reply({ data: "kept", end: 4, dropped: false, exitCode: 0 });
    await Promise.resolve();
    expect(told).toBe(2);
    expect(b.count("c")).toBe(1);
    expect(b.behind("c")).toBe(true);
    // The copy comes as one chunk: its terminal shows output once it has drawn all of it.
    expect(b.showsOutput("c")).toBe(false);
    b.shown("c", 1);
    expect(b.showsOutput("c")).toBe(true);
    expect(told).toBe(3);
    // No copy at all: nothing to wait for.
    b.restore("d", async () => null);
    await Promise.resolve();
    expect(b.behind("d")).toBe(false);
    // A view about to fetch the copies: every agent is behind until the fetches have started.
    const due = new AgentOutputBuffer(true);
    let dueTold = 0;
    due.subscribe(() => dueTold++);
    expect(due.behind("e")).toBe(true);
    due.fetchesStarted();
    expect(dueTold).toBe(1);
    expect(due.behind("e")).toBe(false);
  });
});

describe("formatElapsed", () => {
  it.each([[0, "0m 00s"], [65_000, "1m 05s"], [3_599_000, "59m 59s"], [3_600_000, "1h 00m"], [7_500_000, "2h 05m"]])(
    "%i ms reads %s", (ms, text) => expect(formatElapsed(ms)).toBe(text),
  );
});

describe("cardStatus", () => {
  it.each([
    // [state, terminal behind, state shown before, terminal shows some output, state shown]
    ["done", true, "building", false, "building"],
    ["error", true, "planning", false, "planning"],
    ["stopped", true, "reviewing", false, "reviewing"],
    ["done", true, undefined, false, null],
    ["done", true, "done", false, null],
    ["done", false, "building", false, "done"],
    ["building", true, "waiting", false, "building"],
    ["waiting", true, undefined, false, "waiting"],
    // A stop shows at once over a terminal that shows output; an end of the agent's own still waits.
    ["stopped", true, "building", true, "stopped"],
    ["stopped", true, undefined, true, "stopped"],
    ["done", true, "building", true, "building"],
    ["error", true, "planning", true, "planning"],
  ] as const)("%s with the terminal behind: %s, after %s, showing output: %s, shows %s", (status, behind, before, showsOutput, shown) => {
    expect(cardStatus(status, behind, before, showsOutput)).toBe(shown);
  });
});
