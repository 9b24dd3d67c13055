// The import rules on a small tree of their own: each case writes the files,
// lints them with only these rules on, and compares the findings.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { ESLint } from "eslint";
import tseslint from "typescript-eslint";
import { afterEach, describe, expect, it } from "vitest";
import quorvelle from "./imports.js";

const LAYERS = [
  { name: "shell", folders: ["shell"] },
  { name: "pages", folders: ["pages"] },
  { name: "features", folders: ["home", "board"] },
  { name: "core", folders: ["stores"] },
  { name: "base", folders: ["lib"] },
];

let dir = "";
afterEach(() => {
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  dir = "";
});

/** Lints a tree of files (path → text, under src/) with the two rules. */
async function lintTree(tree: Record<string, string>) {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "qv-import-rules-"));
  for (const [name, text] of Object.entries(tree)) {
    const file = path.join(dir, "src", name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
  }
  const eslint = new ESLint({
    cwd: dir,
    overrideConfigFile: true,
    overrideConfig: {
      files: ["**/*.ts"],
      languageOptions: { parser: tseslint.parser },
      plugins: { quorvelle },
      rules: {
        "quorvelle/layers": ["error", { layers: LAYERS, featureLayer: "features" }],
        "quorvelle/no-cycle": "error",
      },
    },
  });
  return eslint.lintFiles(["src"]);
}

/** The findings of a tree as "file:line rule". */
async function lint(tree: Record<string, string>): Promise<string[]> {
  return (await lintTree(tree))
    .flatMap((r) => r.messages.map((m) => `${path.relative(path.join(dir, "src"), r.filePath)}:${m.line} ${m.ruleId}`))
    .sort();
}

describe("quorvelle/layers", () => {
  it.each([
    ["a downward import", { "home/a.ts": 'import { x } from "../stores/s";\n', "stores/s.ts": "export const x = 1;\n" }, []],
    ["an import in its own layer", { "home/a.ts": 'import { x } from "../board/b";\n', "board/b.ts": "export const x = 1;\n" }, []],
    [
      "an upward import, a type-only one and a dynamic one too",
      {
        "stores/s.ts": 'import { x } from "../home/a";\nimport type { T } from "../shell/t";\nexport const y = () => import("../pages/P");\n',
        "home/a.ts": "export const x = 1;\n",
        "shell/t.ts": "export type T = number;\n",
        "pages/P.ts": "export default 1;\n",
      },
      ["stores/s.ts:1 quorvelle/layers", "stores/s.ts:2 quorvelle/layers", "stores/s.ts:3 quorvelle/layers"],
    ],
    [
      "another feature's page component, but not the feature's own",
      {
        "board/a.ts": 'import P from "../home/HomePage";\nimport Q from "./BoardPage";\n',
        "home/HomePage.ts": "export default 1;\n",
        "board/BoardPage.ts": "export default 2;\n",
      },
      ["board/a.ts:1 quorvelle/layers"],
    ],
    [
      "the test helpers from product code; any layer from a test",
      {
        "lib/l.ts": 'import { h } from "../test/helper";\n',
        "lib/l.test.ts": 'import { x } from "../home/a";\nimport { h } from "../test/helper";\n',
        "test/helper.ts": 'import { x } from "../home/a";\nexport const h = x;\n',
        "home/a.ts": "export const x = 1;\n",
      },
      ["lib/l.ts:1 quorvelle/layers"],
    ],
    ["a folder in no layer", { "extra/e.ts": 'import { x } from "../lib/l";\n', "lib/l.ts": "export const x = 1;\n" }, ["extra/e.ts:1 quorvelle/layers"]],
  ])("%s", async (_name, tree, findings) => {
    expect(await lint(tree)).toEqual(findings);
  });
});

describe("quorvelle/no-cycle", () => {
  it.each([
    ["a chain without a circle", { "lib/a.ts": 'import "./b";\n', "lib/b.ts": 'import "./c";\n', "lib/c.ts": "export {};\n" }, []],
    [
      "a circle through three modules, reported on each of its imports",
      { "lib/a.ts": 'import "./b";\n', "lib/b.ts": 'import "./c";\n', "lib/c.ts": '\nimport "./a";\n' },
      ["lib/a.ts:1 quorvelle/no-cycle", "lib/b.ts:1 quorvelle/no-cycle", "lib/c.ts:2 quorvelle/no-cycle"],
    ],
    [
      "a circle closed by a lazily loaded module",
      { "shell/table.ts": 'export const p = () => import("./page");\n', "shell/page.ts": 'import { p } from "./table";\nexport default p;\n' },
      ["shell/page.ts:1 quorvelle/no-cycle", "shell/table.ts:1 quorvelle/no-cycle"],
    ],
    [
      "a circle of folders through different modules, but not through a test",
      {
        "home/a.ts": 'import "../board/b";\n',
        "board/b.ts": "export {};\n",
        "board/c.ts": 'import "../home/d";\n',
        "home/d.ts": "export {};\n",
        "stores/s.ts": "export {};\n",
        "stores/s.test.ts": 'import "../home/d";\n',
        "home/e.ts": 'import "../stores/s";\n',
      },
      ["board/c.ts:1 quorvelle/no-cycle", "home/a.ts:1 quorvelle/no-cycle"],
    ],
  ])("%s", async (_name, tree, findings) => {
    expect(await lint(tree)).toEqual(findings);
  });

  it("names the modules of the circle", async () => {
    const results = await lintTree({ "lib/a.ts": 'import "./b";\n', "lib/b.ts": 'import "./a";\n' });
    const messages = results.find((r) => r.filePath.endsWith(path.join("lib", "a.ts")))!.messages.map((m) => m.message);
    expect(messages).toEqual([
      "Import circle: lib/a.ts → lib/b.ts → lib/a.ts. Move what both sides need into a module of its own, lower down.",
    ]);
  });

  it("names the folders of a folder circle", async () => {
    const results = await lintTree({ "home/a.ts": 'import "../board/b";\n', "board/b.ts": "export {};\n", "board/c.ts": 'import "../home/a";\n' });
    const messages = results.find((r) => r.filePath.endsWith(path.join("home", "a.ts")))!.messages.map((m) => m.message);
    expect(messages).toEqual(["Folder circle: home → board → home. Folders depend one way: move what both need down."]);
  });
});
