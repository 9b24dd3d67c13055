// Runs the import rules (quorvelle/*) over the whole of src: an upward import
// or an import circle can be closed by a file the change did not touch.
// Usage (from frontend/): node eslint-rules/lint-tree.mjs
import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";

const eslint = new ESLint({
  cwd: fileURLToPath(new URL("..", import.meta.url)),
  ruleFilter: ({ ruleId }) => ruleId.startsWith("quorvelle/"),
});
const results = await eslint.lintFiles(["src"]);
const report = (await eslint.loadFormatter("stylish")).format(results);
if (report) console.log(report);
process.exitCode = results.some((r) => r.errorCount + r.warningCount > 0) ? 1 : 0;
