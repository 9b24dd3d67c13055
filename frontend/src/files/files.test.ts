import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeMatcher, READ_AHEAD, runSearch, searchStatus } from "./contentSearch";
import {
  DEFAULT_INDENT, detectIndent, languageFor, saveDoc, scrollToReveal, selectionAfterClose, startDiskWatch, isBinaryText, type Disk, type DocDisk,
} from "./editorModel";
import {
  filterTree, formatSize, indexFiles, joinPath, nameProblem, renameSelection, searchFiles, sortEntries,
  type FileEntry, type Lister, type TreeNode,
} from "./fileTree";
import { fuzzyScore, parseRecent, pushRecent, rankEntries, relativePath, rowExtension } from "./quickOpen";

/** hk1q.txt … hk400q.txt in /r/many, in the order given by `order`. */
const hkFolder = (order: (n: number[]) => number[]) =>
  order(Array.from({ length: 400 }, (_, i) => i + 1)).map((n) => f(`/r/many/hk${n}q.txt`));

const f = (path: string): FileEntry => ({ name: path.split("/").pop()!, path, isDirectory: false });
const d = (path: string): FileEntry => ({ name: path.split("/").pop()!, path, isDirectory: true });

/** A lister over a fixed tree of paths; folders end in "/". */
function fakeTree(paths: string[]): { list: Lister; listed: string[] } {
  const listed: string[] = [];
  const list: Lister = async (dir) => {
    listed.push(dir);
    const prefix = `${dir}/`;
    const names = new Map<string, boolean>();
    for (const p of paths) {
      if (!p.startsWith(prefix)) continue;
      const rest = p.slice(prefix.length);
      const [first, ...more] = rest.split("/");
      if (first) names.set(first, (names.get(first) ?? false) || more.length > 0);
    }
    return [...names].map(([name, dirFlag]) => (dirFlag ? d(prefix + name) : f(prefix + name)));
  };
  return { list, listed };
}

describe("tree helpers", () => {
  it("sorts folders first in locale order and leaves out skipped names", () => {
    const sorted = sortEntries([f("/r/b.ts"), d("/r/zeta"), f("/r/A.md"), d("/r/node_modules"), f("/r/.DS_Store"), d("/r/alpha"), d("/r/.git")]);
    expect(sorted.map((e) => e.name)).toEqual(["alpha", "zeta", "A.md", "b.ts"]);
  });

  it.each([
    [0, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"], [1024 * 1024 - 1, "1024.0 KB"],
    [1024 * 1024, "1.0 MB"], [50 * 1024 * 1024 + 104858, "50.1 MB"],
  ])("formats %i bytes as %s", (n, text) => expect(formatSize(n)).toBe(text));

  it.each([
    ["notes.txt", [0, 5]], [".env", [0, 4]], ["archive.tar.gz", [0, 11]], ["Makefile", [0, 8]], [".eslintrc.json", [0, 9]],
  ])("rename of %s preselects %j", (name, range) => expect(renameSelection(name)).toEqual(range));

  it.each([
    ["a/b", "contain"], ["..", "cannot be"], [".", "cannot be"], ["a\\b", "contain"], ["taken.txt", "already exists"],
  ])("refuses the name %s", (name, why) => expect(nameProblem(name, ["taken.txt"])).toContain(why));

  it("accepts a fresh name, and the old name when renaming to itself", () => {
    expect(nameProblem("new.txt", ["taken.txt"])).toBeNull();
    expect(nameProblem("taken.txt", ["taken.txt"], "taken.txt")).toBeNull();
  });

  it("joins without doubling a separator", () => {
    expect(joinPath("/r", "x")).toBe("/r/x");
    expect(joinPath("/r/", "x")).toBe("/r/x");
  });

  it("filters the loaded tree, opening folders that hold matches", () => {
    const tree: TreeNode[] = [
      { ...d("/r/src"), expanded: false, children: [{ ...f("/r/src/App.tsx"), expanded: false }, { ...f("/r/src/x.ts"), expanded: false }] },
      { ...f("/r/app.css"), expanded: false },
      { ...f("/r/readme.md"), expanded: false },
    ];
    const out = filterTree(tree, "APP");
    expect(out.map((n) => n.name)).toEqual(["src", "app.css"]);
    expect(out[0].expanded).toBe(true);
    expect(out[0].children!.map((n) => n.name)).toEqual(["App.tsx"]);
    expect(filterTree(tree, "zzz")).toEqual([]);
  });
});

describe("walks", () => {
  const paths = [
    "/r/a.ts", "/r/img.png", "/r/.gitignore", "/r/yarn.lock", "/r/node_modules/x/i.js", "/r/dist/o.js", "/r/.next/p.js",
    "/r/build/b.js", "/r/1/2/3/4/deep4.md", "/r/1/2/3/4/5/deep5.md", "/r/.git/config.txt",
  ];

  it("search reads known extensions to depth 4 and skips build output", async () => {
    const { list, listed } = fakeTree(paths);
    const files = await searchFiles("/r", list);
    expect(files.map((e) => e.name).sort()).toEqual([".gitignore", "a.ts", "deep4.md", "yarn.lock"]);
    expect(listed).not.toContain("/r/1/2/3/4/5");
    expect(listed.some((p) => /node_modules|dist|\.next|build|\.git$/.test(p))).toBe(false);
  });

  it("the index holds folders, skips its own names and stops listing at 5000 entries", async () => {
    const { list } = fakeTree(["/r/.vscode/s.json", "/r/.idea/x", "/r/src/a.ts", "/r/dist/o.js"]);
    const idx = await indexFiles("/r", list);
    expect(idx.map((e) => e.path).sort()).toEqual(["/r/src", "/r/src/a.ts"]);

    const many = Array.from({ length: 4999 }, (_, i) => `/r/f${i}.txt`).concat(["/r/sub/a.txt", "/r/sub/b.txt", "/r/sub/deeper/c.txt"]);
    const big = fakeTree(many);
    const all = await indexFiles("/r", big.list);
    // The root adds 5000 entries; the sub folder is not listed any more.
    expect(all.length).toBe(5000);
    expect(big.listed).toEqual(["/r"]);
  });

  it("the index stops at depth 8", async () => {
    const deep = "/r/" + Array.from({ length: 10 }, (_, i) => `d${i}`).join("/") + "/leaf.ts";
    const { list, listed } = fakeTree([deep]);
    await indexFiles("/r", list);
    expect(listed.length).toBe(9);
  });
});

describe("content search", () => {
  // Where the first match starts (from 0), -1 for none.
  it.each([
    ["(", true, false, "x(", -1],
    ["foo", false, false, "a FOO b", 2],
    ["foo", false, true, "a FOO b", -1],
    ["foo", false, true, "a FOO foo foo", 6],
    ["f.o", true, false, "xxFXO", 2],
    ["f.o", true, true, "FXO", -1],
    ["f.o", false, false, "fxo", -1],
    ["o+$", true, false, "foo", 1],
  ])("query %s regex=%s case=%s on %s → %s", (q, regex, cs, line, at) => {
    const m = makeMatcher(q, regex, cs);
    expect(m ? m(line) : -1).toBe(at);
  });

  it("gives each hit the column of its first match on the untrimmed line", async () => {
    const text = "none\n    const needle = needle;\n\tneedle\nneedle";
    const out = await runSearch({ files: [f("/r/a.ts")], read: async () => text, match: makeMatcher("needle", false, false)!, stale: () => false });
    expect(out!.results.map((r) => [r.lineNumber, r.column, r.lineContent])).toEqual([
      [2, 11, "const needle = needle;"], [3, 2, "needle"], [4, 1, "needle"],
    ]);
  });

  it("an invalid pattern gives no matcher rather than throwing", () => {
    expect(makeMatcher("(", true, false)).toBeNull();
    expect(makeMatcher("[", true, true)).toBeNull();
  });

  it("keeps 10 lines per file and 100 in all, trimmed and cut to 200 characters", async () => {
    const files = Array.from({ length: 15 }, (_, i) => f(`/r/f${i}.txt`));
    const text = Array.from({ length: 30 }, (_, i) => `   hit ${i} ${"x".repeat(300)}`).join("\n");
    const out = await runSearch({ files, read: async () => text, match: makeMatcher("hit", false, false)!, stale: () => false });
    expect(out!.results.length).toBe(100);
    expect(out!.results.filter((r) => r.filePath === "/r/f0.txt").map((r) => r.lineNumber)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    expect(out!.results[0].lineContent.startsWith("hit 0")).toBe(true);
    expect(out!.results[0].lineContent.length).toBe(200);
    expect(out!.filesRead).toBe(10);
    expect(searchStatus(out!.results)).toBe("100 results in 10 files max reached");
  });

  it("counts the files that hold results, not the files read", async () => {
    const files = ["a", "b", "c", "d", "e", "f"].map((n) => f(`/r/${n}.txt`));
    const text: Record<string, string> = { "/r/b.txt": "one hit\n", "/r/e.txt": "hit\nand a hit\n" };
    const run = (query: string) =>
      runSearch({ files, read: async (p) => text[p] ?? "nothing\n", match: makeMatcher(query, false, false)!, stale: () => false });
    const all = await run("hit");
    expect(all!.filesRead).toBe(6);
    expect(searchStatus(all!.results)).toBe("3 results in 2 files");
    expect(searchStatus((await run("one"))!.results)).toBe("1 result in 1 file");
    expect(searchStatus((await run("absent"))!.results)).toBe("0 results in 0 files");
  });

  it("reads a few files ahead and keeps the walk order when the reads answer out of order", async () => {
    const files = Array.from({ length: 12 }, (_, i) => f(`/r/f${i}.txt`));
    let inFlight = 0;
    let most = 0;
    const read = async (p: string) => {
      inFlight++;
      most = Math.max(most, inFlight);
      const i = Number(p.match(/f(\d+)/)![1]);
      // Later files answer first; one read fails.
      await new Promise((resolve) => setTimeout(resolve, (12 - i) * 2));
      inFlight--;
      if (i === 3) throw "unreadable";
      return `hit in ${i}`;
    };
    const out = await runSearch({ files, read, match: makeMatcher("hit", false, false)!, stale: () => false });
    expect(out!.results.map((r) => r.fileName)).toEqual(files.map((x) => x.name).filter((n) => n !== "f3.txt"));
    expect(out!.filesRead).toBe(12);
    expect(most).toBe(READ_AHEAD);
  });

  it("skips unreadable files and stops when a newer search started", async () => {
    let stale = false;
    const read = async (p: string) => {
      if (p.endsWith("1.txt")) stale = true;
      return p.endsWith("0.txt") ? null : "hit";
    };
    const out = await runSearch({ files: [f("/r/0.txt"), f("/r/1.txt"), f("/r/2.txt")], read, match: () => 0, stale: () => stale });
    expect(out).toBeNull();
    const out2 = await runSearch({ files: [f("/r/0.txt"), f("/r/2.txt")], read: async (p) => (p.endsWith("0.txt") ? null : "a\nb"), match: () => 0, stale: () => false });
    expect(out2!.results.map((r) => `${r.fileName}:${r.lineNumber}`)).toEqual(["2.txt:1", "2.txt:2"]);
  });
});

describe("quick open", () => {
  it.each([["page.ts", 57], ["my_page.ts", 39], ["openPage.ts", 20]])("pag scores %s %i", (name, score) => {
    expect(fuzzyScore("pag", name)!.score).toBe(score);
  });

  it("ranks the examples in order and marks the first possible match", () => {
    const ranked = rankEntries("pag", [f("/r/openPage.ts"), f("/r/my_page.ts"), f("/r/page.ts"), f("/r/zzz.ts")]);
    expect(ranked.map((e) => e.name)).toEqual(["page.ts", "my_page.ts", "openPage.ts"]);
    expect(fuzzyScore("pag", "openPage.ts")!.positions).toEqual([1, 5, 6]);
  });

  // The whole index is ranked: a better name late in the index is not cut off by the matches before it.
  // As a folder lists them: in no particular order.
  const shuffled = (n: number[]) => {
    const out = [...n];
    let seed = 7;
    for (let i = out.length - 1; i > 0; i--) {
      seed = (seed * 1103515245 + 12345) % 2 ** 31;
      const j = seed % (i + 1);
      [out[i], out[j]] = [out[j], out[i]];
    }
    return out;
  };
  const backwards = (n: number[]) => [...n].reverse();
  it.each([
    ["hk2q.txt", "listed backwards", "hk2q.txt", backwards],
    ["hk2q.txt", "shuffled", "hk2q.txt", shuffled],
    ["hk2q", "listed backwards", "hk2q.txt", backwards],
    ["hk3q", "shuffled", "hk3q.txt", shuffled],
    ["HK1Q", "listed backwards", "hk1q.txt", backwards],
  ])("among 400 names, %s %s ranks %s first", (query, _order, first, order) => {
    const ranked = rankEntries(query, hkFolder(order));
    expect(ranked[0].name).toBe(first);
    expect(ranked).toHaveLength(50);
    expect(ranked[0].match.positions).toHaveLength(query.length);
  });

  it.each([
    ["the name itself before a higher score", "page", ["/r/pages/", "/r/page.ts", "/r/src/page"], ["page", "page.ts", "pages"]],
    ["case aside, the exact case first", "readme.md", ["/r/readme.mdx", "/r/README.md", "/r/docs/readme.md"], ["readme.md", "README.md", "readme.mdx"]],
    ["the name before its extension next", "hk2q", ["/r/hk2qa", "/r/hk2q.txt.bak", "/r/hk2q.txt", "/r/a/hk2q.ts"],
      ["hk2q.ts", "hk2q.txt", "hk2qa", "hk2q.txt.bak"]],
    ["a folder's whole name is its base name", "v1", ["/r/v1.2/", "/r/v1.2.txt"], ["v1.2", "v1.2.txt"]],
    ["the name counts, not the folders above it", "util", ["/r/util/x/helpers.ts", "/r/util/", "/r/utils.ts", "/r/util/core.ts"],
      ["util", "utils.ts"]],
    ["equal scores keep the index order", "ab", ["/r/zab.ts", "/r/yab.ts", "/r/xab.ts"], ["zab.ts", "yab.ts", "xab.ts"]],
  ])("%s", (_what, query, paths, names) => {
    const entries = paths.map((p) => (p.endsWith("/") ? d(p.slice(0, -1)) : f(p)));
    expect(rankEntries(query, entries).map((e) => e.name)).toEqual(names);
  });

  it("gives the same rows as scoring and sorting the whole index, on many random names", () => {
    let seed = 7;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
    const letters = "abcAB_.-x1";
    const names = Array.from({ length: 3000 }, (_, i) =>
      Array.from({ length: 1 + Math.floor(random() * 12) }, () => letters[Math.floor(random() * letters.length)]).join("") + (i % 3 ? "" : ".ts"));
    const entries = names.map((n, i) => (i % 7 ? f(`/r/${i}/${n}`) : d(`/r/${i}/${n}`)));
    for (const query of ["a", "ab", "aB", "x1", "a.ts", "b_x", "abcab"]) {
      const q = query.toLowerCase();
      const rankOf = (e: FileEntry) => {
        const dot = e.isDirectory ? -1 : e.name.lastIndexOf(".");
        const base = dot > 0 ? e.name.slice(0, dot) : e.name;
        return e.name.toLowerCase() === q ? 0 : base.toLowerCase() === q ? 1 : 2;
      };
      const expected = entries
        .map((e, i) => ({ e, i, m: fuzzyScore(query, e.name) }))
        .filter((x) => x.m !== null)
        .sort((a, b) => rankOf(a.e) - rankOf(b.e) || b.m!.score - a.m!.score || a.i - b.i)
        .slice(0, 50)
        .map((x) => ({ path: x.e.path, score: x.m!.score }));
      const ranked = rankEntries(query, entries);
      expect(ranked.map((e) => ({ path: e.path, score: e.match.score })), query).toEqual(expected);
      expect(ranked.length, query).toBe(Math.min(50, expected.length));
    }
  });

  it("never matches a query longer than the name, or with characters out of order", () => {
    expect(fuzzyScore("abcd", "abc")).toBeNull();
    expect(fuzzyScore("ba", "abc")).toBeNull();
  });

  it("keeps the recent list without duplicates, most recent first, at most 8", () => {
    let list: FileEntry[] = [];
    for (let i = 0; i < 9; i++) list = pushRecent(list, f(`/r/${i}.ts`));
    expect(list.map((e) => e.name)).toEqual(["8.ts", "7.ts", "6.ts", "5.ts", "4.ts", "3.ts", "2.ts", "1.ts"]);
    list = pushRecent(list, f("/r/3.ts"));
    expect(list.map((e) => e.name)).toEqual(["3.ts", "8.ts", "7.ts", "6.ts", "5.ts", "4.ts", "2.ts", "1.ts"]);
    expect(parseRecent({ not: "a list" })).toEqual([]);
    expect(parseRecent([f("/r/a.ts"), 3, null])).toEqual([f("/r/a.ts")]);
  });

  it("shows paths from the root and extensions after a non-leading dot", () => {
    expect(relativePath("/r/src/a.ts", "/r")).toBe("./src/a.ts");
    expect(rowExtension(f("/r/.env"))).toBe("");
    expect(rowExtension(f("/r/a.test.ts"))).toBe("ts");
    expect(rowExtension(d("/r/x.d"))).toBe("");
  });
});

describe("editor model", () => {
  it.each([
    ["Python with 4 spaces", "def f():\n    if x:\n        return 1\n    return 2\n", "    "],
    ["TypeScript with 2 spaces and comment stars", "/**\n * Doc.\n */\nfunction f() {\n  return {\n    a: 1,\n  };\n}\n", "  "],
    ["tabs", "int f() {\n\tif (x) {\n\t\treturn 1;\n\t}\n}\n", "\t"],
    ["a steady 3-space step", "a:\n   b:\n      c\n   d\n", "   "],
    ["no indentation", "one\ntwo\n", DEFAULT_INDENT],
    ["an empty file", "", DEFAULT_INDENT],
  ])("follows the file's own indentation: %s", (_what, text, unit) => {
    expect(detectIndent(text)).toBe(unit);
  });

  it.each([
    ["a.ts", "TypeScript", "typescript"], ["a.TSX", "TypeScript", "tsx"], ["a.jsx", "JavaScript", "jsx"],
    ["a.scss", "SCSS", "css"], ["a.kt", "Kotlin", "java"], ["a.h", "C", "cpp"], ["a.hpp", "C++", "cpp"],
    ["a.rb", "Ruby", null], ["a.zsh", "Shell", null], ["a.mdx", "Markdown", "markdown"], ["Makefile", "Plain Text", null],
    ["a.yml", "YAML", "yaml"], ["a.unknown", "Plain Text", null],
  ])("%s is %s", (name, shown, grammar) => expect(languageFor(name)).toEqual({ name: shown, grammar }));

  it.each([[0, 3, 0], [1, 3, 1], [2, 3, 1], [0, 1, -1]])("closing tab %i of %i selects %i", (i, n, sel) =>
    expect(selectionAfterClose(i, n)).toBe(sel));

  // A strip 300 px wide scrolled to 100 shows 100..400.
  it.each([
    ["shown whole: no move", 150, 80, 100],
    ["cut at the left: its start", 60, 80, 60],
    ["cut at the right: its end at the strip's end", 380, 80, 160],
    ["off to the right: its end at the strip's end", 900, 80, 680],
    ["wider than the strip: its start", 500, 400, 500],
    ["ending at a fraction of a pixel: scrolled by whole pixels to show it all", 380.4, 80.2, 161],
    ["starting at a fraction of a pixel left of the view", 60.6, 80, 60],
  ])("brings a tab into the strip's view (%s)", (_what, start, size, scroll) =>
    expect(scrollToReveal(100, 300, start, size)).toBe(scroll));

  it("marks NUL and undecodable text as binary", () => {
    expect(isBinaryText("a\u0000b")).toBe(true);
    expect(isBinaryText("a\uFFFDb")).toBe(true);
    expect(isBinaryText("plain ü")).toBe(false);
  });
});

/** A disk in memory whose clock moves on every write. */
function memoryDisk(initial: string) {
  const file = { content: initial, mtime: 1000 };
  const disk: Disk = {
    read: async () => ({ content: file.content }),
    stat: async () => ({ mtime: file.mtime, size: new TextEncoder().encode(file.content).length }),
    write: async (_p, content) => {
      file.content = content;
      file.mtime += 10;
      return { ok: true };
    },
  };
  const outside = (content: string) => {
    file.content = content;
    file.mtime += 10;
  };
  return { file, disk, outside };
}

describe("disk watch and save", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(initial = "one") {
    const m = memoryDisk(initial);
    const doc: DocDisk = { path: "/r/a.txt", saved: initial, seenMtime: 1000, baseMtime: 1000, baseSize: initial.length };
    const state = { text: initial, notices: 0, reloads: 0 };
    const stop = startDiskWatch({
      disk: m.disk,
      doc: () => doc,
      isModified: () => state.text !== doc.saved,
      reload: (c) => {
        state.text = c;
        state.reloads++;
      },
      notify: () => state.notices++,
    });
    return { ...m, doc, state, stop };
  }

  it("an own save is not taken for a change on disk", async () => {
    const s = setup();
    s.state.text = "two";
    expect(await saveDoc(s.doc, s.state.text, s.disk, async () => false)).toBe("saved");
    await vi.advanceTimersByTimeAsync(6000);
    expect(s.state.notices).toBe(0);
    expect(s.state.reloads).toBe(0);
    expect(s.file.content).toBe("two");
    s.stop();
  });

  it("reloads an unmodified file silently", async () => {
    const s = setup();
    s.outside("changed");
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.state).toEqual({ text: "changed", notices: 0, reloads: 1 });
    expect(s.doc.saved).toBe("changed");
    s.stop();
  });

  it("shows the notice once while modified, and again after a dismiss and a new change", async () => {
    const s = setup();
    s.state.text = "mine";
    s.outside("theirs");
    await vi.advanceTimersByTimeAsync(8000);
    expect(s.state.notices).toBe(1);
    expect(s.state.text).toBe("mine");
    // Dismissed: nothing until the file changes once more.
    await vi.advanceTimersByTimeAsync(4000);
    expect(s.state.notices).toBe(1);
    s.outside("theirs again");
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.state.notices).toBe(2);
    s.stop();
  });

  it("asks before overwriting a file changed on disk since it was opened", async () => {
    const s = setup();
    s.stop();
    s.outside("theirs");
    const ask = vi.fn(async () => false);
    expect(await saveDoc(s.doc, "mine", s.disk, ask)).toBe("cancelled");
    expect(ask).toHaveBeenCalledOnce();
    expect(s.file.content).toBe("theirs");
    expect(await saveDoc(s.doc, "mine", s.disk, async () => true)).toBe("saved");
    expect(s.file.content).toBe("mine");
    // Based on the written file now: no question.
    const ask2 = vi.fn(async () => false);
    expect(await saveDoc(s.doc, "mine 2", s.disk, ask2)).toBe("saved");
    expect(ask2).not.toHaveBeenCalled();
  });
});
