import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { removeFakeShell } from "./fakeShell";
import { resetAllStores } from "./stores";

// jsdom lacks these; the components only need them to exist.
if (!("ResizeObserver" in window)) {
  (window as unknown as { ResizeObserver: unknown }).ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
}

afterEach(() => {
  cleanup();
  removeFakeShell();
  resetAllStores();
  localStorage.clear();
  window.location.hash = "";
  document.documentElement.removeAttribute("style");
  delete document.documentElement.dataset.theme;
  delete document.documentElement.dataset.themeId;
});
