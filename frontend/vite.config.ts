/// <reference types="vitest/config" />
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

const fromHere = (p: string) => fileURLToPath(new URL(p, import.meta.url));

export default defineConfig({
  // The page is served from the program's own scheme; relative asset URLs keep
  // it working whatever the origin and for the widget's `index.html?…` URL.
  base: "./",
  plugins: [react()],
  resolve: {
    alias: {
      "@fonts/inter": fromHere("./node_modules/@fontsource-variable/inter/files"),
      "@fonts/jetbrains-mono": fromHere("./node_modules/@fontsource-variable/jetbrains-mono/files"),
    },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // Fonts and the icon stay separate files: the page's policy allows no
    // inline data for scripts, and the shell serves every asset by path.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test/setup.ts"],
    restoreMocks: true,
    testTimeout: 60000,
  },
});
