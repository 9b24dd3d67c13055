// Links ES modules without running them: every static import of each file
// given (and of the files those import, recursively) must name a file that
// exists and exports every name imported from it. A benchmark or a test
// helper runs only when someone runs it; a renamed export would otherwise
// break it unseen until then. Node's built-in modules are checked against
// their real exports; a package import (a bare name) must resolve from the
// importing file, its names are not checked. Runs under
// `node --experimental-vm-modules`. Prints each broken link and exits 1 on any.
//
//   node --experimental-vm-modules scripts/check-module-links.mjs FILE...
import { readFileSync } from 'node:fs';
import { builtinModules, createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import vm from 'node:vm';

if (typeof vm.SourceTextModule !== 'function') {
  console.error('check-module-links: run with node --experimental-vm-modules');
  process.exit(2);
}

// Each file is linked in a graph of its own: a link that failed leaves its modules unusable.
let context;
let modules;
const problems = [];

const builtin = (specifier) => {
  const name = specifier.replace(/^node:/, '');
  if (!builtinModules.includes(name)) return null;
  const key = `node:${name}`;
  if (!modules.has(key)) {
    const real = createRequire(import.meta.url)(key);
    const names = [...new Set(['default', ...Object.keys(real)])];
    modules.set(key, new vm.SyntheticModule(names, function () {
      for (const n of names) this.setExport(n, n === 'default' ? real : real[n]);
    }, { context, identifier: key }));
  }
  return modules.get(key);
};

// A package's names are not checked: a module that gives whatever is asked of it.
const anything = (specifier, names) =>
  new vm.SyntheticModule([...new Set(['default', ...names])], () => {}, { context, identifier: specifier });

function load(path) {
  if (!modules.has(path)) {
    const source = readFileSync(path, 'utf8');
    modules.set(path, new vm.SourceTextModule(source, { context, identifier: pathToFileURL(path).href }));
  }
  return modules.get(path);
}

async function linker(specifier, referencing) {
  const from = new URL(referencing.identifier).pathname;
  const b = builtin(specifier);
  if (b) return b;
  if (specifier.startsWith('.') || specifier.startsWith('/')) {
    const path = resolve(dirname(from), specifier);
    try {
      return load(path);
    } catch (e) {
      throw new Error(`${from}: imports ${specifier}, which cannot be read (${e.code ?? e.message})`);
    }
  }
  try {
    createRequire(from).resolve(specifier);
  } catch {
    try {
      import.meta.resolve(specifier, pathToFileURL(from).href);
    } catch {
      throw new Error(`${from}: imports the package ${specifier}, which does not resolve from there`);
    }
  }
  return anything(specifier, importedNames(referencing, specifier));
}

// The names a module imports from `specifier`, read from its source (only for packages).
function importedNames(module, specifier) {
  const source = readFileSync(new URL(module.identifier).pathname, 'utf8');
  const names = [];
  const quoted = specifier.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  for (const m of source.matchAll(new RegExp(`import\\s*\\{([^}]*)\\}\\s*from\\s*['"]${quoted}['"]`, 'g'))) {
    for (const part of m[1].split(',')) {
      const name = part.trim().split(/\s+as\s+/)[0];
      if (name) names.push(name);
    }
  }
  return names;
}

for (const file of process.argv.slice(2)) {
  const path = resolve(file);
  context = vm.createContext({});
  modules = new Map();
  try {
    const module = load(path);
    await module.link(linker);
  } catch (e) {
    problems.push(`${file}: ${e.message}`);
  }
}
for (const p of problems) console.error(`check-module-links: ${p}`);
console.log(`check-module-links: ${process.argv.length - 2} file(s), ${problems.length} broken`);
process.exit(problems.length ? 1 : 0);
