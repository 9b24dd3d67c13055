// Lint rules of the front end. Kept short: each rule catches a kind of fault
// we have had or that type checking cannot see. CI runs ESLint on the files
// a change touches (scripts/lint-changed) and fails on any finding.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { ecmaVersion: 2022, globals: { ...globals.browser } },
    plugins: { "react-hooks": reactHooks },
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
    },
  },
  {
    files: ["**/*.test.{ts,tsx}", "src/test/**"],
    languageOptions: { globals: { ...globals.node } },
  },
);
