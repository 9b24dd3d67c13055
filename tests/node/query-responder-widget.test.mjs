// The back end's query responder (build/tests/qv-query-responder) against the
// window's own terminal widget (the @xterm/xterm the front end ships, run in
// Node without a page): the same output, cut into the same reads, with the
// same resizes between them, must get the same answers to every cursor,
// status and attributes query. Random output (seeded; QV_RESPONDER_SEED and
// QV_RESPONDER_CASES to change) mixes text, wide and combining characters,
// controls, cursor moves, scroll regions, origin mode, tabs, the alternate
// screen, line and character editing, repeats and resizes, most of them to
// the size the terminal already has. The width changes only in the cases of
// a table: when it changes, the widget re-wraps wrapped lines, which the
// responder does not follow.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../..", import.meta.url));
const buildDir = process.env.QV_BUILD_DIR ?? join(root, "build");
const { Terminal } = createRequire(join(root, "frontend", "package.json"))("@xterm/xterm");

/** Each step's answers from the widget: a feed's answers, or null for a resize. */
async function widgetAnswers(c) {
  const term = new Terminal({
    cols: c.cols, rows: c.rows, scrollback: c.scrollback, allowProposedApi: true, logLevel: "off",
  });
  let answers = "";
  term.onData((d) => {
    answers += d;
  });
  const out = [];
  for (const step of c.steps) {
    if (step.resize) {
      term.resize(step.resize[0], step.resize[1]);
      continue;
    }
    answers = "";
    await new Promise((resolve) => term.write(step.feed, resolve));
    out.push(answers);
  }
  term.dispose();
  return out;
}

/** Each case's feeds' answers from the responder, all cases in one run of the tool. */
function responderAnswers(cases) {
  const script = [];
  for (const c of cases) {
    script.push(`new ${c.cols} ${c.rows} ${c.scrollback}`);
    for (const step of c.steps) {
      if (step.resize) script.push(`resize ${step.resize[0]} ${step.resize[1]}`);
      else script.push(`feed ${step.feed.toString("hex")}`);
    }
  }
  const run = spawnSync(join(buildDir, "tests", "qv-query-responder"), {
    input: script.join("\n") + "\n",
    encoding: "utf8",
    maxBuffer: 1 << 28,
  });
  assert.equal(run.status, 0, `qv-query-responder: ${run.stderr}`);
  const lines = run.stdout.split("\n");
  let i = 0;
  return cases.map((c) =>
    c.steps.filter((s) => !s.resize).map(() => Buffer.from(lines[i++], "hex").toString("utf8")),
  );
}

/** The cases where the two disagree, each with both sides' answers. */
async function differences(cases) {
  const ours = responderAnswers(cases);
  // The widget parses each write on a timer: many widgets at a time, so their waits overlap.
  const theirs = [];
  for (let i = 0; i < cases.length; i += 64) theirs.push(...(await Promise.all(cases.slice(i, i + 64).map(widgetAnswers))));
  const found = [];
  for (let i = 0; i < cases.length; i++) {
    if (JSON.stringify(theirs[i]) !== JSON.stringify(ours[i])) found.push({ c: cases[i], widget: theirs[i], responder: ours[i] });
  }
  return found;
}

/** Whether the output is valid UTF-8, as the generated output is (the page gets it decoded). */
function valid(c) {
  const bytes = Buffer.concat(c.steps.filter((s) => s.feed).map((s) => s.feed));
  return Buffer.from(bytes.toString("utf8"), "utf8").equals(bytes);
}

/** A difference cut down (steps, then bytes of the feeds) to as little output as still shows it. */
async function smallest(d) {
  let c = d.c;
  const differs = async (candidate) => (await differences([candidate])).length > 0;
  for (let changed = true; changed; ) {
    changed = false;
    for (let i = 0; i < c.steps.length - 1; i++) {
      const shorter = { ...c, steps: c.steps.filter((_, j) => j !== i) };
      if (await differs(shorter)) {
        c = shorter;
        changed = true;
        i--;
      }
    }
    for (let i = 0; i < c.steps.length; i++) {
      const feed = c.steps[i].feed;
      if (!feed) continue;
      for (let size = feed.length >> 1; size >= 1; size >>= 1) {
        for (let at = 0; at + size <= c.steps[i].feed.length; ) {
          const cur = c.steps[i].feed;
          const cut = Buffer.concat([cur.subarray(0, at), cur.subarray(at + size)]);
          const steps = c.steps.map((s, j) => (j === i ? { feed: cut } : s));
          if (cut.length > 0 && valid({ ...c, steps }) && (await differs({ ...c, steps }))) {
            c = { ...c, steps };
            changed = true;
          } else {
            at += size;
          }
        }
      }
    }
  }
  return (await differences([c]))[0];
}

function describe(d) {
  const steps = d.c.steps.map((s) => (s.resize ? `resize ${s.resize.join("x")}` : JSON.stringify(s.feed.toString("latin1")) + (process.env.QV_RESPONDER_HEX ? `<${s.feed.toString("hex")}>` : "")));
  return `${d.c.cols}x${d.c.rows}, scrollback ${d.c.scrollback}: ${steps.join(" | ")}\n` +
    `  widget:    ${JSON.stringify(d.widget)}\n  responder: ${JSON.stringify(d.responder)}`;
}

async function expectNoDifference(cases) {
  const found = await differences(cases);
  if (found.length === 0) return;
  const shown = [];
  for (const d of found.slice(0, 3)) shown.push(describe(await smallest(d)));
  assert.fail(`${found.length} of ${cases.length} cases differ; the first, cut down:\n${shown.join("\n")}`);
}

// ---- random output

function generator(seed) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));
  const pick = (list) => list[int(0, list.length - 1)];
  return { next, int, pick };
}

const QUERIES = ["\x1b[6n", "\x1b[?6n", "\x1b[5n", "\x1b[c", "\x1b[>c"];

function randomCase(g) {
  const cols = g.next() < 0.1 ? 80 : g.int(2, 12);
  let rows = g.next() < 0.1 ? 24 : g.int(2, 8);
  const scrollback = g.pick([5000, 5000, 3, 0]);
  // A count: absent, zero, small, about the screen's size, or huge (only where the widget moves the
  // cursor to it at once: where it takes a step per count, a huge count would take it minutes).
  const count = (huge) => {
    const r = g.next();
    if (r < 0.15) return "";
    if (r < 0.25) return "0";
    if (r < 0.6) return String(g.int(1, 3));
    if (r < 0.85 || !huge) return String(g.int(1, cols + rows + 2));
    return g.pick(["1000000", "2147483647", "99999999999"]);
  };
  const tokens = [
    () => "abcdefghijklmnopqrstuvwxyz".slice(0, g.int(1, 26)).repeat(g.int(1, 2)),
    () => "x".repeat(g.int(cols - 1, cols + 1)),
    () => g.pick(["\u4e2d", "\u4e2d\u6587", "e\u0301", "\u0301", "\u{1F600}", "\u00e9"]),
    () => g.pick(["\r", "\n", "\b", "\t", "\v", "\f", "\r\n", "\x84", "\x85", "\x88", "\x07", "\x0e", "\x0f"]),
    () => g.pick(["\x1b7", "\x1b8", "\x1bD", "\x1bE", "\x1bM", "\x1bH", "\x1b#8", "\x1b(0", "\x1b(B", "\x1b=", "\x1bc"]),
    () => `\x1b[${count(true)}${g.pick(["A", "B", "C", "D", "E", "F", "G", "`", "a", "d", "e"])}`,
    () => `\x1b[${count(false)}${g.pick(["I", "Z", "L", "M", "S", "T", "@", "P", "X", " @", " A", "'}", "'~", "b"])}`,
    () => `\x1b[${count(true)};${count(true)}${g.pick(["H", "f"])}`,
    () => `\x1b[${count(false)};${count(false)}r`,
    () => g.pick(["\x1b[r", "\x1b[2r", "\x1b[;2r", `\x1b[2;${rows}r`]),
    () => `\x1b[${g.pick(["", "0", "3"])}g`,
    // Not ESC [ 1 J: with the cursor in the last cell of the last row, the widget throws on it.
    () => `\x1b[${g.pick(["", "?"])}${g.pick(["", "0", "2", "3"])}J`,
    () => `\x1b[${g.pick(["", "?"])}${g.pick(["", "0", "1", "2"])}K`,
    () => g.pick(["\x1b[s", "\x1b[u", "\x1b[!p", "\x1b[4h", "\x1b[4l", "\x1b[20h", "\x1b[20l", "\x1b[1;31m", "\x1b[0m", "\x1b[2 q"]),
    () => `\x1b[?${g.pick(["6", "7", "1049", "47", "1047", "1048", "25", "6;7"])}${g.pick(["h", "l"])}`,
    () => g.pick(["\x1b]0;title\x07", "\x1b]0;title\x1b\\", "\x1bPzz\x1b\\", "\x1b[38:2:1:2:3m", "\x18", "\x1b[6\x18n"]),
    () => g.pick(QUERIES),
  ];
  const steps = [];
  let text = "";
  const flush = () => {
    // The output so far, cut into reads at random places (a sequence or a character may be cut).
    const bytes = Buffer.from(text, "utf8");
    let at = 0;
    while (at < bytes.length) {
      const n = g.next() < 0.5 ? bytes.length - at : g.int(1, bytes.length - at);
      steps.push({ feed: bytes.subarray(at, at + n) });
      at += n;
    }
    text = "";
  };
  const startRows = rows;
  const n = g.int(5, 60);
  for (let i = 0; i < n; i++) {
    const r = g.next();
    if (r < 0.12) {
      flush();
      // Mostly the size it already has, as a card's refit sends it; sometimes other rows.
      if (g.next() >= 0.75) rows = g.int(2, 10);
      steps.push({ resize: [cols, rows] });
    } else {
      text += g.pick(tokens)();
      if (g.next() < 0.3) text += g.pick(QUERIES);
    }
  }
  text += "\x1b[6n";
  flush();
  return { cols, rows: startRows, scrollback, steps };
}

/** A case of whole output: each read a string, each resize [cols, rows]. */
function written(cols, rows, ...parts) {
  const steps = parts.map((p) => (typeof p === "string" ? { feed: Buffer.from(p, "utf8") } : { resize: p }));
  return { cols, rows, scrollback: 5000, steps };
}

test("the responder answers as the widget does, with resizes to the same size mixed in", async () => {
  const seed = Number(process.env.QV_RESPONDER_SEED ?? 92);
  const count = Number(process.env.QV_RESPONDER_CASES ?? 5000);
  const g = generator(seed);
  const cases = Array.from({ length: count }, () => randomCase(g));
  await expectNoDifference(cases);
});

test("a resize to the size the terminal has keeps its scroll region and a pending wrap", async () => {
  const cases = [
    // A region, origin mode, a move, the same size again: line feeds stop at the region's bottom.
    written(80, 24, "\x1b[5;20r\x1b[?6h\x1b[3;4H", [80, 24], "\n".repeat(20) + "\x1b[6n"),
    // A full line, the same size again: the next character goes to the next line.
    written(80, 24, "a".repeat(80), [80, 24], "b\x1b[6n"),
    // Sent again and again, as a card's refits and a reloaded page send it.
    written(10, 5, "\x1b[2;4r\x1b[4;1H", [10, 5], [10, 5], "\n\n\n\x1b[6n0123456789", [10, 5], "x\x1b[6n"),
  ];
  await expectNoDifference(cases);
  const ours = responderAnswers(cases);
  assert.deepEqual(ours.map((a) => a.at(-1)), ["\x1b[20;4R", "\x1b[2;2R", "\x1b[4;2R"]);
});

test("a resize to another size resets the region and the pending wrap as the widget does", async () => {
  await expectNoDifference([
    written(80, 24, "\x1b[5;20r\x1b[?6h\x1b[3;4H", [80, 30], "\n".repeat(30) + "\x1b[6n"),
    written(80, 24, "\x1b[5;20r\x1b[3;4H", [80, 20], "\n".repeat(30) + "\x1b[6n"),
    written(80, 24, "\x1b[5;20r\x1b[?6h", [100, 24], "\x1b[30;1H\x1b[6n"),
    written(10, 5, "0123456789", [12, 5], "b\x1b[6n"),
    written(10, 5, "0123456789", [10, 6], "b\x1b[6n"),
    written(10, 5, "\x1b[5;1H0123456789", [6, 5], "b\x1b[6n"),
    // The tab stops of a wider line.
    written(12, 5, "\x1b[3g\x1b[1;3H\x1bH\x1b[1;11H\x1bH", [6, 5], [20, 5], "\r\t\x1b[6n\t\x1b[6n\t\x1b[6n\x1b[Z\x1b[6n"),
    written(20, 5, "\x1b[1;5H\x1bH", [4, 5], [30, 5], "\r\t\x1b[6n\t\x1b[6n\t\x1b[6n\t\x1b[6n"),
    written(20, 5, "\x1b[3g", [10, 5], [30, 5], "\r\t\x1b[6n\t\x1b[6n\t\x1b[6n"),
  ]);
});
