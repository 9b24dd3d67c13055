import { describe, expect, it } from "vitest";
import { contrastRatio, ensureContrast, mixColours, parseColour, composite, withAlpha } from "./colour";
import { allThemes, applyTheme, deriveTokens, themeById, tokenProperty } from "./themes";
import { terminalTheme } from "../terminal/terminalTheme";

describe("colour text", () => {
  it("reads the supported forms", () => {
    const rows: Array<[string, [number, number, number, number]]> = [
      ["#abc", [0xaa, 0xbb, 0xcc, 1]],
      ["#7150F0", [0x71, 0x50, 0xf0, 1]],
      ["#7150f080", [0x71, 0x50, 0xf0, 0x80 / 255]],
      ["rgb(1, 2, 3)", [1, 2, 3, 1]],
      ["rgba(113, 80, 240, 0.35)", [113, 80, 240, 0.35]],
      ["rgb(113 80 240 / 0.16)", [113, 80, 240, 0.16]],
      ["rgb(10 20 30 / 50%)", [10, 20, 30, 0.5]],
      ["rgba(10, 20, 30, 25%)", [10, 20, 30, 0.25]],
    ];
    for (const [text, [r, g, b, a]] of rows) {
      const c = parseColour(text);
      expect([c.r, c.g, c.b], text).toEqual([r, g, b]);
      expect(c.a, text).toBeCloseTo(a, 6);
    }
  });

  it("refuses anything else with the colour in the message", () => {
    for (const bad of ["red", "#12", "#12345", "hsl(0 0% 0%)", "rgb(1, 2)", "rgb(a b c)", "rgb(1 2 3 / )", ""]) {
      expect(() => parseColour(bad), bad).toThrow(`Unsupported colour: ${bad}`);
    }
  });

  it("mixes, composites and writes results in the fixed forms", () => {
    expect(mixColours("#000000", "#FFFFFF", 0.5)).toBe("#808080");
    expect(mixColours("#102030", "#ffffff", 2)).toBe("#ffffff"); // t clamped
    expect(mixColours("rgb(0 0 0 / 0.1)", "#ffffff", 0)).toBe("#000000"); // alpha ignored
    expect(withAlpha("#ededf2", 0.05)).toBe("rgb(237 237 242 / 0.05)");
    expect(withAlpha("#000", 1 / 3)).toBe("rgb(0 0 0 / 0.333)");
    expect(composite("rgb(255 255 255 / 0.5)", "#000000")).toBe("#808080");
  });

  it("measures contrast as WCAG 2 does", () => {
    expect(contrastRatio("#000000", "#ffffff")).toBeCloseTo(21, 6);
    expect(contrastRatio("#777777", "#ffffff")).toBeCloseTo(4.48, 2);
    expect(contrastRatio("#88c0d0", "#ffffff")).toBeCloseTo(2, 1);
  });

  it("ensureContrast walks toward white on dark backgrounds, black on light ones, and falls back", () => {
    expect(ensureContrast("#ffffff", ["#000000"], 7)).toBe("#ffffff");
    expect(contrastRatio(ensureContrast("#444444", ["#101010"], 4.5), "#101010")).toBeGreaterThanOrEqual(4.5);
    const onLight = ensureContrast("#bbbbbb", ["#ffffff"], 4.5);
    expect(parseColour(onLight).r).toBeLessThan(0xbb);
    // Grey on mid-grey can never reach 21: pure black comes back.
    expect(ensureContrast("#808080", ["#ffffff", "#cccccc"], 21)).toBe("#000000");
  });
});

describe("token derivation", () => {
  it("matches the worked examples of Dracula and Nord", () => {
    const dracula = deriveTokens(themeById("dracula")!);
    expect(dracula.textMuted).toBe(mixColours("#6272a4", "#ffffff", 0.96));
    expect(dracula.textPrimary).toBe("#ffffff");
    const nord = deriveTokens(themeById("nordic")!);
    expect(nord.accentContrast).toBe("#2e3440");
  });

  it("the Quorvelle themes keep their hand-tuned tokens and gain the shared palettes", () => {
    const dark = deriveTokens(themeById("quorvelle-dark")!);
    expect(dark).toMatchObject({ bgInset: "#08080c", accentSoft: "rgb(113 80 240 / 0.16)", statusDangerText: "#f58080" });
    expect(dark.brand1).toBe("#eab308");
    expect(dark.moduleSpace).toBeDefined();
    const light = deriveTokens(themeById("quorvelle-light")!);
    expect(light).toMatchObject({ textPrimary: "#17171c", windowClose: "#c42b1c", brand1: "#ca8a04" });
  });

  it("every derived theme reaches its contrast targets", () => {
    for (const theme of allThemes.filter((t) => !t.tokens)) {
      const k = deriveTokens(theme);
      const backgrounds = [k.bgApp, k.bgSidebar, k.bgSurface, k.bgRaised, k.bgOverlay, k.bgInset];
      const minAgainst = (c: string, bgs: string[]) => Math.min(...bgs.map((b) => contrastRatio(c, b)));
      if (k.textPrimary !== "#ffffff" && k.textPrimary !== "#000000")
        expect(minAgainst(k.textPrimary, backgrounds), theme.id).toBeGreaterThanOrEqual(7);
      for (const name of ["textMuted", "textSecondary", "accentText"])
        expect(minAgainst(k[name], backgrounds), `${theme.id} ${name}`).toBeGreaterThanOrEqual(4.5);
      for (const name of ["moduleSpace", "moduleSwarm", "statusSuccess", "statusDanger"])
        expect(minAgainst(k[name], backgrounds), `${theme.id} ${name}`).toBeGreaterThanOrEqual(3);
      expect(contrastRatio(k.accent, k.accentContrast), theme.id).toBeGreaterThanOrEqual(4.5);
    }
  });

  it("builds light themes from their ANSI colours", () => {
    const latte = themeById("catppuccin-latte")!;
    expect(latte.colors).toMatchObject({ secondary: "#ea76cb", accent: "#179299", success: "#40a02b", error: "#d20f39" });
    expect(latte.terminal).toMatchObject({ background: "#eff1f5", cursor: "#8839ef", selection: "#8839ef33", brightWhite: "#bcc0cc" });
    expect(latte.effects).toEqual({ shadowStrength: 0.12, glassOpacity: 0.04 });
  });
});

describe("applyTheme", () => {
  it("names custom properties in kebab case", () => {
    expect(tokenProperty("bgApp")).toBe("--qv-bg-app");
    expect(tokenProperty("shadow1")).toBe("--qv-shadow-1");
    expect(tokenProperty("roleCoordinator")).toBe("--qv-role-coordinator");
    expect(tokenProperty("windowCloseContrast")).toBe("--qv-window-close-contrast");
  });

  it("writes mode, id, tokens and terminal colours", () => {
    const root = document.createElement("html");
    applyTheme(themeById("tokyo-night")!, root);
    expect(root.dataset).toMatchObject({ theme: "dark", themeId: "tokyo-night" });
    expect(root.style.getPropertyValue("color-scheme")).toBe("dark");
    expect(root.style.getPropertyValue("--qv-terminal-bg")).toBe("#1a1b26");
    expect(root.style.getPropertyValue("--qv-bg-app")).toBe("#1a1b26");
    expect(root.style.getPropertyValue("--shadow-strength")).toBe("0.3");
    applyTheme(themeById("solarized-light")!, root);
    expect(root.dataset.theme).toBe("light");
    expect(root.style.getPropertyValue("--qv-terminal-bg")).toBe("#fdf6e3");
    expect(root.style.getPropertyValue("--glass-opacity")).toBe("0.04");
  });
  it("gives the terminals the theme's own background in every theme, as the page around them", () => {
    const root = document.createElement("html");
    // [theme, the background its terminals show]
    const rows: Array<[string, string]> = [
      ["quorvelle-dark", "#0b0b10"], ["tokyo-night", "#1a1b26"], ["catppuccin", "#1e1e2e"], ["nordic", "#2e3440"],
      ["dracula", "#282a36"], ["quorvelle-light", "#f6f6f9"], ["catppuccin-latte", "#eff1f5"],
      ["solarized-light", "#fdf6e3"], ["github-light", "#ffffff"],
    ];
    expect(rows.map(([id]) => id)).toEqual(allThemes.map((t) => t.id));
    for (const [id, background] of rows) {
      const theme = themeById(id)!;
      applyTheme(theme, root);
      // The surface the terminals sit on, the emulator's own background and its cursor's text.
      expect(root.style.getPropertyValue("--qv-terminal-bg"), id).toBe(background);
      expect(terminalTheme(theme).background, id).toBe(background);
      expect(terminalTheme(theme).cursorAccent, id).toBe(background);
      expect(theme.colors.background, id).toBe(background);
    }
  });
  it("gives the danger button's text (--qv-status-danger-contrast) at least 4.5:1 against its fill in every theme", () => {
    const root = document.createElement("html");
    for (const theme of allThemes) {
      applyTheme(theme, root);
      const fill = root.style.getPropertyValue("--qv-status-danger");
      const text = root.style.getPropertyValue("--qv-status-danger-contrast");
      expect(contrastRatio(text, fill), `${theme.id}: ${text} on ${fill}`).toBeGreaterThanOrEqual(4.5);
    }
  });
});
