// Lint rules of the front end. Kept short: each rule catches a kind of fault
// we have had or that type checking cannot see. CI runs ESLint on the files
// a change touches (scripts/lint-changed) and fails on any finding; the
// import rules (eslint-rules/imports.js) also run over the whole of src, as a
// circle can be closed by a file the change did not touch.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";
import quorvelle from "./eslint-rules/imports.js";

// The order of the front end's folders, top to bottom. An import points to its
// own layer or a lower one, never up; a feature never imports another feature's
// page component; the folders of a layer import each other one way (no folder
// circle); what two of them share moves down. Test code may import any layer.
// A new folder of src gets a place here.
export const LAYERS = [
  // Start-up: mounts the shell and registers the stores' sources.
  { name: "app", folders: ["main", "boot"] },
  // The router, the page table, the title bar and the frame around the pages.
  { name: "shell", folders: ["shell"] },
  // Every page component the page table names, and nothing else imports.
  { name: "pages", folders: ["pages"] },
  { name: "features", folders: ["workspace", "swarm", "canvas", "files", "board", "memory", "voice", "chat", "settings", "home", "sidebar"] },
  // State and services every feature uses.
  { name: "core", folders: ["terminal", "stores", "theme", "shortcuts"] },
  // Shared UI parts, the desktop bridge, helpers and style sheets.
  { name: "base", folders: ["components", "bridge", "lib", "styles"] },
];

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { ecmaVersion: 2022, globals: { ...globals.browser } },
    plugins: { "react-hooks": reactHooks, quorvelle },
    rules: {
      // Hooks called conditionally or outside components break React's state order.
      "react-hooks/rules-of-hooks": "error",
      // A stale value captured by an effect is the commonest source of "sometimes wrong" views;
      // an intentional omission is written out with a disable comment that says why.
      "react-hooks/exhaustive-deps": "error",
      // Unused names hide dead code; a leading underscore marks a parameter kept for its position.
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      // Compare with === so "0" and 0 are not the same key or id.
      eqeqeq: ["error", "always", { null: "ignore" }],
      // Folders depend one way, so a newcomer finds any page's road in a few hops.
      "quorvelle/layers": ["error", { layers: LAYERS, featureLayer: "features" }],
      "quorvelle/no-cycle": "error",
    },
  },
  {
    files: ["**/*.test.{ts,tsx}", "src/test/**"],
    languageOptions: { globals: { ...globals.node } },
  },
);
