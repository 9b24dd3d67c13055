import { describe, expect, it } from "vitest";
import type { Terminal } from "@xterm/xterm";
import { watchInput } from "./emulator";
import { ANSWER_BATCH, OrderedInput } from "./orderedInput";
import { withShippedEmulator } from "../test/realEmulator";

const written = (term: Terminal, data: string, then?: () => void) =>
  new Promise<void>((done) =>
    term.write(data, () => {
      then?.();
      done();
    }),
  );
const nextTask = () => new Promise<void>((done) => setTimeout(done, 0));

describe("OrderedInput", () => {
  // A program printing queries without pause had the page make one IPC call per answer: over a
  // million calls for a few MiB of `ESC [ c`, while every other terminal's keys waited behind them.
  it("sends the answers the shipped widget gives while parsing in a few calls of whole answers, in order, keys keeping their place", async () => {
    await withShippedEmulator(async (term, el) => {
      term.open(el);
      const given: string[] = [];
      const calls: Array<[string, boolean]> = [];
      const ordered = new OrderedInput((data, answer) => void calls.push([data, answer]), (text) => term.paste(text));
      watchInput(term, (data, answer) => {
        if (answer) given.push(data);
        ordered.input(data, answer);
      });
      term.input("a");
      // 12,000 answers of four kinds from one write; a key typed as its parse ends goes after them all.
      await written(term, "\x1b[c\x1b[6n\x1b]11;?\x07\x1b[>c".repeat(3000), () => term.input("b"));
      await written(term, "\x1b[5n");
      await nextTask();

      expect(given).toHaveLength(12001);
      const batches = calls.slice(1, -2).map(([data]) => data);
      expect(calls[0]).toEqual(["a", false]);
      expect(calls.slice(-2)).toEqual([["b", false], ["\x1b[0n", true]]);
      expect(calls.slice(1, -2).every(([, answer]) => answer)).toBe(true);
      const total = given.slice(0, -1).join("");
      expect(batches.join("")).toBe(total);
      expect(batches.length).toBe(Math.ceil(total.length / ANSWER_BATCH));
      // Each call holds whole answers and no more than a batch.
      const ends = new Set<number>();
      given.reduce((at, a) => (ends.add(at + a.length), at + a.length), 0);
      let at = 0;
      for (const batch of batches) {
        expect(batch.length).toBeLessThanOrEqual(ANSWER_BATCH);
        at += batch.length;
        expect(ends.has(at)).toBe(true);
      }
    });
  });

  it("sends answers given while a paste's text is read after the paste, and a closed input's given answers before it closes", async () => {
    const calls: Array<[string, boolean]> = [];
    const ordered = new OrderedInput((data, answer) => void calls.push([data, answer]), (text) => ordered.input(`[${text}]`));
    let read: (text: string) => void = () => {};
    ordered.pasteFrom(new Promise((resolve) => (read = resolve)));
    ordered.input("\x1b[?1;2c", true);
    ordered.input("k");
    ordered.input("\x1b[0n", true);
    await nextTask();
    expect(calls).toEqual([]);
    read("text");
    await nextTask();
    expect(calls).toEqual([["[text]", false], ["\x1b[?1;2c", true], ["k", false], ["\x1b[0n", true]]);

    calls.length = 0;
    ordered.input("\x1b[1;1R", true);
    ordered.close();
    ordered.input("\x1b[2;2R", true);
    await nextTask();
    expect(calls).toEqual([["\x1b[1;1R", true]]);
  });
});
