import { cleanup, configure } from "@testing-library/react";
import { afterEach, expect } from "vitest";
import { misshapenReplies, removeFakeShell } from "./fakeShell";
import { resetAllStores } from "./stores";

// Generous deadlines: the suites must pass on a loaded two-core machine.
configure({ asyncUtilTimeout: 15000 });

// jsdom lacks these; the components only need them to exist.
if (!("ResizeObserver" in window)) {
  (window as unknown as { ResizeObserver: unknown }).ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
}

afterEach(() => {
  const misshapen = misshapenReplies.splice(0);
  expect(misshapen, "fake replies that the real commands never give").toEqual([]);
  cleanup();
  removeFakeShell();
  resetAllStores();
  localStorage.clear();
  window.location.hash = "";
  document.documentElement.removeAttribute("style");
  delete document.documentElement.dataset.theme;
  delete document.documentElement.dataset.themeId;
});
