// The front end's import rules, as a local ESLint plugin ("quorvelle"):
//
//   layers    every folder of src/ sits in one layer of the order written in
//             eslint.config.js; an import may point to its own layer or a
//             lower one, never up. A feature never imports another feature's
//             page component (a "*Page" module). Test code may import any
//             layer; only test code imports the test helpers (src/test).
//   no-cycle  no module reaches itself through its imports (static, dynamic
//             and type-only imports all count), and no folder reaches itself
//             through the imports of its modules, so the folders of a layer
//             depend one way too (test code left out).
//
// Both read imports the same way: TypeScript's import scanner on the file's
// text, relative specifiers resolved like the bundler does (.ts, .tsx,
// index files, other files by their own name; a "?query" is dropped).
// no-cycle reads the other modules from disk, cached by modification time.
import fs from "node:fs";
import path from "node:path";
import ts from "typescript";

const CODE = [".ts", ".tsx"];
const CANDIDATES = ["", ".ts", ".tsx", "/index.ts", "/index.tsx"];

function isFile(p) {
  try {
    return fs.statSync(p).isFile();
  } catch {
    return false;
  }
}

/** The file a relative specifier names, or undefined (a package, or a file that does not exist). */
export function resolveImport(fromFile, specifier) {
  if (!specifier.startsWith("./") && !specifier.startsWith("../")) return undefined;
  const base = path.resolve(path.dirname(fromFile), specifier.split("?")[0]);
  for (const suffix of CANDIDATES) if (isFile(base + suffix)) return base + suffix;
  return undefined;
}

/** The relative imports of a module's text: [{ specifier, file, pos, end }]. */
export function importsOf(fileName, text) {
  const info = ts.preProcessFile(text, true, true);
  const out = [];
  for (const ref of info.importedFiles) {
    const file = resolveImport(fileName, ref.fileName);
    if (file) out.push({ specifier: ref.fileName, file, pos: ref.pos, end: ref.end });
  }
  return out;
}

const isCode = (file) => CODE.includes(path.extname(file)) && !file.endsWith(".d.ts");

// ---- layers -----------------------------------------------------------------

const isTestFile = (rel) => /\.test\.tsx?$/.test(rel) || rel.startsWith("test/");

/** The top folder of a path inside src ("shell", or "boot" for src/boot.tsx). */
function topFolder(rel) {
  const first = rel.split("/")[0];
  return rel.includes("/") ? first : first.replace(/\.[^.]*$/, "");
}

function layerTable(options) {
  const layerOf = new Map();
  options.layers.forEach(({ name, folders }, index) => {
    for (const folder of folders) layerOf.set(folder, { name, index });
  });
  return layerOf;
}

const srcDirOf = (context) => path.resolve(context.cwd, context.options[0]?.srcDir ?? "src");
const relTo = (dir, file) => path.relative(dir, file).split(path.sep).join("/");
const inside = (rel) => rel !== "" && !rel.startsWith("..") && !path.isAbsolute(rel);

function locOf(sourceCode, imp) {
  return { start: sourceCode.getLocFromIndex(imp.pos), end: sourceCode.getLocFromIndex(imp.end) };
}

const layers = {
  meta: {
    type: "problem",
    docs: { description: "Imports point down the front end's layers; features do not import each other's pages" },
    schema: [
      {
        type: "object",
        properties: {
          srcDir: { type: "string" },
          layers: {
            type: "array",
            items: {
              type: "object",
              properties: { name: { type: "string" }, folders: { type: "array", items: { type: "string" } } },
              required: ["name", "folders"],
              additionalProperties: false,
            },
          },
          featureLayer: { type: "string" },
        },
        required: ["layers"],
        additionalProperties: false,
      },
    ],
    messages: {
      upward:
        '"{{to}}" is in the {{toLayer}} layer, above {{fromLayer}} ("{{from}}"): imports point down ({{order}}). ' +
        "Move what both need down a layer.",
      featurePage:
        "A feature does not import another feature's page component (\"{{to}}\"): move what both need down a layer.",
      testHelper: 'Only tests import the test helpers ("{{to}}").',
      unlisted: 'The folder "{{folder}}" is in no layer: add it to the order in eslint.config.js.',
    },
  },
  create(context) {
    const options = context.options[0];
    const srcDir = srcDirOf(context);
    const from = relTo(srcDir, context.filename);
    if (!inside(from) || from.endsWith(".d.ts")) return {};
    const table = layerTable(options);
    const order = options.layers.map((l) => l.name).join(" → ");
    const fromTest = isTestFile(from);
    const fromFolder = topFolder(from);
    const fromLayer = table.get(fromFolder);
    const sourceCode = context.sourceCode;

    return {
      Program(node) {
        if (!fromLayer && !fromTest) {
          context.report({ node, messageId: "unlisted", data: { folder: fromFolder } });
          return;
        }
        for (const imp of importsOf(context.filename, sourceCode.text)) {
          const to = relTo(srcDir, imp.file);
          if (!inside(to)) continue;
          const loc = locOf(sourceCode, imp);
          if (isTestFile(to)) {
            if (!fromTest) context.report({ loc, messageId: "testHelper", data: { to } });
            continue;
          }
          if (fromTest) continue;
          const toFolder = topFolder(to);
          const toLayer = table.get(toFolder);
          if (!toLayer) {
            context.report({ loc, messageId: "unlisted", data: { folder: toFolder } });
          } else if (toLayer.index < fromLayer.index) {
            context.report({
              loc,
              messageId: "upward",
              data: { from, to, fromLayer: fromLayer.name, toLayer: toLayer.name, order },
            });
          } else if (
            fromLayer.name === options.featureLayer &&
            toLayer.name === options.featureLayer &&
            toFolder !== fromFolder &&
            /Page$/.test(path.basename(to, path.extname(to)))
          ) {
            context.report({ loc, messageId: "featurePage", data: { to } });
          }
        }
      },
    };
  },
};

// ---- no-cycle ---------------------------------------------------------------

// What is read from disk is trusted for a moment, then checked again: a run
// over the whole tree reads each module once, an editor sees a saved change.
const TRUST_MS = 2000;

/** Imports of modules on disk, by file: { mtimeMs, size, checkedAt, deps }. */
const diskImports = new Map();

function depsOnDisk(file) {
  const cached = diskImports.get(file);
  const now = Date.now();
  if (cached && now - cached.checkedAt < TRUST_MS) return cached.deps;
  let stat;
  try {
    stat = fs.statSync(file);
  } catch {
    diskImports.delete(file);
    return [];
  }
  if (cached && cached.mtimeMs === stat.mtimeMs && cached.size === stat.size) {
    cached.checkedAt = now;
    return cached.deps;
  }
  const deps = isCode(file) ? importsOf(file, fs.readFileSync(file, "utf8")).map((i) => i.file) : [];
  diskImports.set(file, { mtimeMs: stat.mtimeMs, size: stat.size, checkedAt: now, deps });
  return deps;
}

/** The shortest import path from `start` back to `target` ([start, …, target]), or undefined. */
export function pathBack(start, target, depsOf) {
  const previous = new Map([[start, null]]);
  const queue = [start];
  while (queue.length > 0) {
    const file = queue.shift();
    for (const dep of depsOf(file)) {
      if (previous.has(dep)) continue;
      previous.set(dep, file);
      if (dep === target) {
        const chain = [dep];
        for (let at = file; at !== null; at = previous.get(at)) chain.unshift(at);
        return chain;
      }
      queue.push(dep);
    }
  }
  return undefined;
}

const listings = new Map();

/** The code files under src, listed again once the last listing is no longer trusted. */
function codeFilesOf(srcDir) {
  const cached = listings.get(srcDir);
  if (cached && Date.now() - cached.at < TRUST_MS) return cached.files;
  const files = codeFilesUnder(srcDir);
  listings.set(srcDir, { at: Date.now(), files });
  return files;
}

function codeFilesUnder(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...codeFilesUnder(p));
    else if (isCode(p)) out.push(p);
  }
  return out;
}

/** Which folders each folder of src imports (test code left out): folder → Set of folders. */
function folderGraph(srcDir, depsOf) {
  const graph = new Map();
  for (const file of codeFilesOf(srcDir)) {
    const rel = relTo(srcDir, file);
    if (isTestFile(rel)) continue;
    const from = topFolder(rel);
    if (!graph.has(from)) graph.set(from, new Set());
    for (const dep of depsOf(file)) {
      const to = relTo(srcDir, dep);
      if (inside(to) && !isTestFile(to) && topFolder(to) !== from) graph.get(from).add(topFolder(to));
    }
  }
  return graph;
}

const noCycle = {
  meta: {
    type: "problem",
    docs: { description: "No module, and no folder, reaches itself through its imports" },
    schema: [{ type: "object", properties: { srcDir: { type: "string" } }, additionalProperties: false }],
    messages: {
      cycle: "Import circle: {{chain}}. Move what both sides need into a module of its own, lower down.",
      folderCycle: "Folder circle: {{chain}}. Folders depend one way: move what both need down.",
    },
  },
  create(context) {
    const srcDir = srcDirOf(context);
    const self = path.resolve(context.filename);
    if (!inside(relTo(srcDir, self))) return {};
    const sourceCode = context.sourceCode;
    return {
      Program() {
        const own = importsOf(self, sourceCode.text);
        // This file's imports come from the text being linted, the others' from disk.
        const depsOf = (file) => (file === self ? own.map((i) => i.file) : depsOnDisk(file));
        const reported = new Set();
        for (const imp of own) {
          if (reported.has(imp.file) || !inside(relTo(srcDir, imp.file))) continue;
          reported.add(imp.file);
          const back = imp.file === self ? [self] : pathBack(imp.file, self, depsOf);
          if (!back) continue;
          const chain = [self, ...back].map((f) => relTo(srcDir, f)).join(" → ");
          context.report({ loc: locOf(sourceCode, imp), messageId: "cycle", data: { chain } });
        }
        const selfRel = relTo(srcDir, self);
        if (isTestFile(selfRel)) return;
        const selfFolder = topFolder(selfRel);
        let folders;
        const seen = new Set();
        for (const imp of own) {
          const to = relTo(srcDir, imp.file);
          if (!inside(to) || isTestFile(to) || topFolder(to) === selfFolder || seen.has(topFolder(to))) continue;
          seen.add(topFolder(to));
          folders ??= folderGraph(srcDir, depsOf);
          const back = pathBack(topFolder(to), selfFolder, (f) => folders.get(f) ?? []);
          if (!back) continue;
          const chain = [selfFolder, ...back].join(" → ");
          context.report({ loc: locOf(sourceCode, imp), messageId: "folderCycle", data: { chain } });
        }
      },
    };
  },
};

export default {
  meta: { name: "quorvelle" },
  rules: { layers, "no-cycle": noCycle },
};
