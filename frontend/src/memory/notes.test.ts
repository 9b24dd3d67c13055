import { describe, expect, it } from "vitest";
import { buildGraph, linkTargets, parseNote, slugify, STARTER_NOTES } from "./notes";

describe("note parsing", () => {
  it.each([
    ["Getting Started", "getting-started"],
    ["  Hello, World!  ", "hello-world"],
    ["Über café", "ber-caf"],
    ["---", "untitled"],
    ["", "untitled"],
    ["C++ & Rust 2024", "c-rust-2024"],
  ])("slug of %j is %j", (text, slug) => {
    expect(slugify(text)).toBe(slug);
  });

  it("takes the first '# ' line as the title, else the file name without its ending", () => {
    expect(parseNote({ name: "Foo.md", content: "no heading here\n##Not one\n" })).toMatchObject({ title: "Foo", id: "foo" });
    expect(parseNote({ name: "x.MARKDOWN", content: "intro\n## Sub\n#\tReal title  \n# Later\n" })).toMatchObject({
      title: "Real title",
      id: "real-title",
    });
  });

  it("reads link targets before '|' or '#', once each, dropping empty ones", () => {
    expect(linkTargets("[[Getting Started|see here]] [[Getting Started#Intro]] [[ ]] [[|x]] [[A]] [[a]] [[A]]")).toEqual([
      "Getting Started",
      "A",
      "a",
    ]);
    // The shortest text up to the next "]]", with no "]" inside.
    expect(linkTargets("[[x]y]] [[[inner]]]")).toEqual(["[inner"]);
  });
});

const edgesOf = (g: ReturnType<typeof buildGraph>) => g.edges.map((e) => `${e.source}>${e.target}`);

describe("the note graph", () => {
  it("makes three nodes and five edges of the starter notes", () => {
    const g = buildGraph(STARTER_NOTES);
    expect(g.nodes.map((n) => [n.id, n.title, n.file])).toEqual([
      ["welcome-to-quormemory", "Welcome to QuorMemory", "welcome.md"],
      ["getting-started", "Getting Started", "getting-started.md"],
      ["wikilinks", "Wikilinks", "wikilinks.md"],
    ]);
    expect(edgesOf(g)).toEqual([
      "welcome-to-quormemory>getting-started",
      "welcome-to-quormemory>wikilinks",
      "getting-started>wikilinks",
      "getting-started>welcome-to-quormemory",
      "wikilinks>getting-started",
    ]);
    expect(g.backlinks["getting-started"]).toEqual(["welcome-to-quormemory", "wikilinks"]);
    expect(g.nodes.map((n) => [n.inDegree, n.outDegree, n.orphan])).toEqual([
      [1, 2, false],
      [2, 2, false],
      [2, 1, false],
    ]);
  });

  it("reaches a note by its file name too, but a note's id wins over another's file name", () => {
    const g = buildGraph([
      { name: "ideas.md", content: "# Brainstorm\n" },
      { name: "a.md", content: "# A\n[[ideas]] [[Brainstorm]]\n" },
      // Its file name slug "brainstorm" is taken by the id above; [[notes]] still reaches it by file name.
      { name: "brainstorm.md", content: "# Notes\n" },
      { name: "b.md", content: "# B\n[[brainstorm]] [[notes]] [[nowhere]]\n" },
    ]);
    expect(edgesOf(g)).toEqual(["a>brainstorm", "b>brainstorm", "b>notes"]);
  });

  it("merges notes of one title into the first one's node and drops self links", () => {
    const g = buildGraph([
      { name: "one.md", content: "# Same\n[[Same]] [[Other]]\n" },
      { name: "two.md", content: "# Same\n[[Third]] [[Other]]\n" },
      { name: "other.md", content: "# Other\n" },
      { name: "third.md", content: "# Third\n" },
      { name: "alone.md", content: "# Alone\n[[Alone]]\n" },
    ]);
    expect(g.nodes.map((n) => n.id)).toEqual(["same", "other", "third", "alone"]);
    expect(g.nodes[0].file).toBe("one.md");
    expect(edgesOf(g)).toEqual(["same>other", "same>third"]);
    expect(g.nodes.find((n) => n.id === "alone")).toMatchObject({ inDegree: 0, outDegree: 0, orphan: true });
  });

  it("gives the empty graph for no notes", () => {
    expect(buildGraph([])).toEqual({ nodes: [], edges: [], backlinks: {}, outlinks: {} });
  });
});
