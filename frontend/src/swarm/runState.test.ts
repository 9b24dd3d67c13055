import { describe, expect, it } from "vitest";
import { AgentOutputBuffer, formatElapsed, OUTPUT_LIMIT } from "./runState";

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
});

describe("formatElapsed", () => {
  it.each([[0, "0m 00s"], [65_000, "1m 05s"], [3_599_000, "59m 59s"], [3_600_000, "1h 00m"], [7_500_000, "2h 05m"]])(
    "%i ms reads %s", (ms, text) => expect(formatElapsed(ms)).toBe(text),
  );
});
