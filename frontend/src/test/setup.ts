import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { removeFakeShell } from "./fakeShell";

afterEach(() => {
  cleanup();
  removeFakeShell();
  localStorage.clear();
  window.location.hash = "";
});
