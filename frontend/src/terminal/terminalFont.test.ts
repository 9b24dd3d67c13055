import { afterEach, describe, expect, it, vi } from "vitest";
import { useInteractionSettingsStore } from "../shortcuts/shortcuts";
import { loadTerminalFont, terminalFont, terminalFontSettled } from "./terminalFont";

/** A page font set whose loads end when the test says so. */
function pageFonts(inNow = false) {
  const loads: Array<{ font: string; end: (ok: boolean) => void }> = [];
  const fonts = {
    in: inNow,
    check: () => fonts.in,
    load: vi.fn((font: string) => new Promise<void>((done, fail) => loads.push({ font, end: (ok) => (ok ? done() : fail(new Error("no font"))) }))),
  };
  Object.defineProperty(document, "fonts", { value: fonts, configurable: true });
  return { fonts, loads };
}

describe("terminal font", () => {
  afterEach(() => {
    delete (document as { fonts?: unknown }).fonts;
  });

  it("is asked for once per font, and counts as settled once its load ended, whether it came or failed", async () => {
    const { fonts, loads } = pageFonts();
    expect(terminalFontSettled()).toBe(false);
    const first = loadTerminalFont();
    void loadTerminalFont();
    expect(fonts.load).toHaveBeenCalledTimes(1);
    expect(loads[0].font).toBe(terminalFont());
    expect(terminalFontSettled()).toBe(false);
    loads[0].end(true);
    await first;
    expect(terminalFontSettled()).toBe(true);
    // Another size is another font: asked for anew, and settled once that load failed too.
    const prefs = useInteractionSettingsStore.getState().preferences;
    useInteractionSettingsStore.setState({ preferences: { ...prefs, fontSize: prefs.fontSize + 1 } });
    try {
      expect(terminalFontSettled()).toBe(false);
      const second = loadTerminalFont();
      expect(fonts.load).toHaveBeenCalledTimes(2);
      loads[1].end(false);
      await expect(second).resolves.toBeUndefined();
      expect(terminalFontSettled()).toBe(true);
    } finally {
      useInteractionSettingsStore.setState({ preferences: prefs });
    }
  });

  it("is settled at once when the page has it in, or has no font set to ask", () => {
    pageFonts(true);
    expect(terminalFontSettled()).toBe(true);
    delete (document as { fonts?: unknown }).fonts;
    expect(terminalFontSettled()).toBe(true);
    return expect(loadTerminalFont()).resolves.toBeUndefined();
  });
});
