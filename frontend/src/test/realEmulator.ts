import type { Terminal } from "@xterm/xterm";
import { vi } from "vitest";

/**
 * Runs `check` with the emulator this build ships and an element in the test page to open it in
 * (the test page lacks `matchMedia`, which the emulator asks for when opened). The emulator is
 * disposed and the element removed afterwards.
 */
export async function withShippedEmulator(check: (term: Terminal, el: HTMLElement) => void | Promise<void>): Promise<void> {
  vi.stubGlobal("matchMedia", (media: string) => ({
    matches: false, media, onchange: null, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {}, dispatchEvent: () => false,
  }));
  const { Terminal: ShippedTerminal } = await import("@xterm/xterm");
  const term = new ShippedTerminal();
  const el = document.createElement("div");
  document.body.appendChild(el);
  try {
    await check(term, el);
  } finally {
    term.dispose();
    el.remove();
    vi.unstubAllGlobals();
  }
}
