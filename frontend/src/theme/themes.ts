// Built-in themes and the derivation of design tokens from a short palette.
import { composite, contrastRatio, ensureContrast, mixColours, withAlpha } from "./colour";

export interface ThemeColors {
  background: string;
  surface: string;
  surfaceElevated: string;
  primary: string;
  secondary: string;
  accent: string;
  text: string;
  textMuted: string;
  border: string;
  success: string;
  warning: string;
  error: string;
  info: string;
}

export interface TerminalPalette {
  background: string;
  foreground: string;
  cursor: string;
  selection: string;
  black: string;
  red: string;
  green: string;
  yellow: string;
  blue: string;
  magenta: string;
  cyan: string;
  white: string;
  brightBlack: string;
  brightRed: string;
  brightGreen: string;
  brightYellow: string;
  brightBlue: string;
  brightMagenta: string;
  brightCyan: string;
  brightWhite: string;
}

export interface ThemeEffects {
  shadowStrength: number;
  glassOpacity: number;
}

export type Tokens = Record<string, string>;

export interface Theme {
  id: string;
  name: string;
  description: string;
  isDark: boolean;
  colors: ThemeColors;
  terminal: TerminalPalette;
  effects: ThemeEffects;
  tokens?: Tokens;
}

const ANSI = [
  "black", "red", "green", "yellow", "blue", "magenta", "cyan", "white",
  "brightBlack", "brightRed", "brightGreen", "brightYellow", "brightBlue", "brightMagenta", "brightCyan", "brightWhite",
] as const;

function ansi(list: string): Omit<TerminalPalette, "background" | "foreground" | "cursor" | "selection"> {
  const values = list.split(/[\s;]+/).filter(Boolean);
  return Object.fromEntries(ANSI.map((k, i) => [k, values[i]])) as never;
}

function darkPalette(values: string): ThemeColors {
  const v = values.split(/\s+/);
  const keys: Array<keyof ThemeColors> = [
    "background", "surface", "surfaceElevated", "primary", "secondary", "accent", "text", "textMuted",
    "border", "success", "warning", "error", "info",
  ];
  return Object.fromEntries(keys.map((k, i) => [k, v[i]])) as unknown as ThemeColors;
}

function lightTheme(
  id: string, name: string, description: string,
  [background, surface, surfaceElevated, text, textMuted, border, primary]: string[],
  ansiColours: string, tokens?: Tokens,
): Theme {
  const a = ansi(ansiColours);
  return {
    id, name, description, isDark: false,
    colors: {
      background, surface, surfaceElevated, primary, secondary: a.magenta, accent: a.cyan, text, textMuted, border,
      success: a.green, warning: a.yellow, error: a.red, info: a.blue,
    },
    terminal: { background, foreground: text, cursor: primary, selection: `${primary}33`, ...a },
    effects: { shadowStrength: 0.12, glassOpacity: 0.04 },
    tokens,
  };
}

const quorvelleDarkTokens: Tokens = {
  bgApp: "#0b0b10", bgSidebar: "#0f0f15", bgSurface: "#14141b", bgRaised: "#1b1b24", bgOverlay: "#1f1f29",
  bgInset: "#08080c", borderSubtle: "#1d1d27", border: "#272733", borderStrong: "#66667a",
  textPrimary: "#ededf2", textSecondary: "#b4b4c0", textMuted: "#9898a7", textDisabled: "#5c5c69",
  accent: "#7150f0", accentHover: "#7a5af5", accentActive: "#6a48ea", accentContrast: "#ffffff",
  accentText: "#a996fb", accentSoft: "rgb(113 80 240 / 0.16)", focusRing: "#a996fb",
  stateHover: "rgb(237 237 242 / 0.05)", stateSelected: "rgb(237 237 242 / 0.08)", statePressed: "rgb(237 237 242 / 0.11)",
  statusSuccess: "#3fcf7a", statusWarning: "#f0b545", statusDanger: "#f26b6b", statusInfo: "#5aa8f5",
  statusSuccessText: "#3fcf7a", statusWarningText: "#f0b545", statusDangerText: "#f58080", statusInfoText: "#6fb4f7",
  glow: "rgb(113 80 240 / 0.34)",
};

const quorvelleLightTokens: Tokens = {
  bgApp: "#f6f6f9", bgSidebar: "#efeff4", bgSurface: "#ffffff", bgRaised: "#ffffff", bgOverlay: "#ffffff",
  bgInset: "#ededf2", borderSubtle: "#e8e8ee", border: "#dcdce4", borderStrong: "#8d8d9b",
  textPrimary: "#17171c", textSecondary: "#45454f", textMuted: "#62626e", textDisabled: "#a3a3ad",
  accent: "#6d4ae8", accentHover: "#5f3dd9", accentActive: "#5232c4", accentContrast: "#ffffff",
  accentText: "#5b38d6", accentSoft: "rgb(109 74 232 / 0.1)", focusRing: "#6d4ae8",
  stateHover: "rgb(23 23 28 / 0.045)", stateSelected: "rgb(23 23 28 / 0.07)", statePressed: "rgb(23 23 28 / 0.1)",
  statusSuccess: "#16834a", statusWarning: "#a86400", statusDanger: "#cf2f2f", statusInfo: "#1f6fc4",
  statusSuccessText: "#12703f", statusWarningText: "#8f5600", statusDangerText: "#b42323", statusInfoText: "#1a5fa8",
  glow: "rgb(109 74 232 / 0.16)",
};

const DARK_EFFECTS: ThemeEffects = { shadowStrength: 0.4, glassOpacity: 0.1 };

/** The nine built-in themes, dark ones first. */
export const allThemes: readonly Theme[] = [
  {
    id: "quorvelle-dark", name: "Quorvelle Dark", description: "The Quorvelle palette, tuned for night.", isDark: true,
    colors: darkPalette("#0b0b10 #14141b #1b1b24 #7150f0 #a996fb #4cc3ef #ededf2 #9898a7 #272733 #3fcf7a #f0b545 #f26b6b #5aa8f5"),
    terminal: {
      background: "#0b0b10", foreground: "#ededf2", cursor: "#a996fb", selection: "rgba(113, 80, 240, 0.35)",
      ...ansi("#1b1b24 #f26b6b #3fcf7a #f0b545 #5aa8f5 #c18cf5 #4cc3ef #d4d4dc #7a7a8c #ff8a8a #6ee59a #ffd27a #8cc3ff #d9b0ff #7fd8f5 #ffffff"),
    },
    effects: DARK_EFFECTS,
    tokens: quorvelleDarkTokens,
  },
  {
    id: "tokyo-night", name: "Tokyo Night", description: "Neon blues on deep indigo.", isDark: true,
    colors: darkPalette("#1a1b26 #24283b #292e42 #7aa2f7 #bb9af7 #7dcfff #c0caf5 #565f89 #414868 #9ece6a #e0af68 #f7768e #7aa2f7"),
    terminal: {
      background: "#1a1b26", foreground: "#c0caf5", cursor: "#c0caf5", selection: "#283457",
      ...ansi("#15161e #f7768e #9ece6a #e0af68 #7aa2f7 #bb9af7 #7dcfff #a9b1d6 #414868 #f7768e #9ece6a #e0af68 #7aa2f7 #bb9af7 #7dcfff #c0caf5"),
    },
    effects: { ...DARK_EFFECTS, shadowStrength: 0.3 },
  },
  {
    id: "catppuccin", name: "Catppuccin Mocha", description: "Pastel accents on warm charcoal.", isDark: true,
    colors: darkPalette("#1e1e2e #313244 #45475a #cba6f7 #f5c2e7 #89dceb #cdd6f4 #a6adc8 #45475a #a6e3a1 #f9e2af #f38ba8 #89b4fa"),
    terminal: {
      background: "#1e1e2e", foreground: "#cdd6f4", cursor: "#f5e0dc", selection: "#585b70",
      ...ansi("#45475a #f38ba8 #a6e3a1 #f9e2af #89b4fa #f5c2e7 #94e2d5 #bac2de #585b70 #f38ba8 #a6e3a1 #f9e2af #89b4fa #f5c2e7 #94e2d5 #a6adc8"),
    },
    effects: { shadowStrength: 0.35, glassOpacity: 0.12 },
  },
  {
    id: "nordic", name: "Nord", description: "Frosted blues from the Arctic.", isDark: true,
    colors: darkPalette("#2e3440 #3b4252 #434c5e #88c0d0 #81a1c1 #a3be8c #eceff4 #d8dee9 #4c566a #a3be8c #ebcb8b #bf616a #81a1c1"),
    terminal: {
      background: "#2e3440", foreground: "#d8dee9", cursor: "#d8dee9", selection: "#434c5e",
      ...ansi("#3b4252 #bf616a #a3be8c #ebcb8b #81a1c1 #b48ead #88c0d0 #e5e9f0 #4c566a #bf616a #a3be8c #ebcb8b #81a1c1 #b48ead #8fbcbb #eceff4"),
    },
    effects: { ...DARK_EFFECTS, shadowStrength: 0.3 },
  },
  {
    id: "dracula", name: "Dracula", description: "Vivid pinks on vampire purple.", isDark: true,
    colors: darkPalette("#282a36 #44475a #565f89 #bd93f9 #ff79c6 #50fa7b #f8f8f2 #6272a4 #44475a #50fa7b #ffb86c #ff5555 #8be9fd"),
    terminal: {
      background: "#282a36", foreground: "#f8f8f2", cursor: "#f8f8f2", selection: "#44475a",
      ...ansi("#21222c #ff5555 #50fa7b #f1fa8c #bd93f9 #ff79c6 #8be9fd #f8f8f2 #6272a4 #ff6e6e #69ff94 #ffffa5 #d6acff #ff92df #a4ffff #ffffff"),
    },
    effects: DARK_EFFECTS,
  },
  lightTheme("quorvelle-light", "Quorvelle Light", "The Quorvelle palette, in daylight.",
    ["#f6f6f9", "#ffffff", "#ffffff", "#17171c", "#62626e", "#dcdce4", "#6d4ae8"],
    "#24242b #c42b2b #18743d #8f5a00 #1f5fbf #7a3fc4 #0a6f8a #d6d6de; #62626e #d63a3a #208148 #a36d00 #2f6fd6 #8a4fd0 #087b8d #f5f5f7",
    quorvelleLightTokens),
  lightTheme("catppuccin-latte", "Catppuccin Latte", "Pastel accents on cream.",
    ["#eff1f5", "#e6e9ef", "#dce0e8", "#4c4f69", "#6c6f85", "#bcc0cc", "#8839ef"],
    "#5c5f77 #d20f39 #40a02b #df8e1d #1e66f5 #ea76cb #179299 #acb0be; #6c6f85 #d20f39 #40a02b #df8e1d #1e66f5 #ea76cb #179299 #bcc0cc"),
  lightTheme("solarized-light", "Solarized Light", "Balanced tones on warm paper.",
    ["#fdf6e3", "#eee8d5", "#e5dfcc", "#586e75", "#657b83", "#c9c3b2", "#2075a0"],
    "#073642 #dc322f #859900 #b58900 #268bd2 #d33682 #2aa198 #eee8d5; #002b36 #cb4b16 #586e75 #657b83 #839496 #6c71c4 #93a1a1 #fdf6e3"),
  lightTheme("github-light", "GitHub Light", "A familiar, clean workspace.",
    ["#ffffff", "#f6f8fa", "#eaeef2", "#1f2328", "#59636e", "#d1d9e0", "#0969da"],
    "#24292f #cf222e #116329 #4d2d00 #0969da #8250df #1b7c83 #6e7781; #57606a #a40e26 #1a7f37 #633c01 #218bff #a475f9 #3192aa #8c959f"),
];

export function themeById(id: unknown): Theme | undefined {
  return allThemes.find((t) => t.id === id);
}

export function defaultTheme(dark: boolean): Theme {
  return themeById(dark ? "quorvelle-dark" : "quorvelle-light")!;
}

type Mode = "dark" | "light";
const MODULES = ["Space", "Swarm", "Voice", "Canvas", "Memory", "Board", "Cloud"] as const;
const ROLES = ["Coordinator", "Builder", "Scout", "Reviewer", "Operator"] as const;

const modulePalette: Record<Mode, string[]> = {
  dark: ["#4cc3ef", "#f4955a", "#a5d65a", "#4fd39a", "#f27aa8", "#e8be4a", "#8b90a6"],
  light: ["#0a76a3", "#b9561a", "#4f7a12", "#127c50", "#be2f6c", "#8a6400", "#636a80"],
};
const rolePalette: Record<Mode, string[]> = {
  dark: ["#f0c050", "#6f9cf7", "#4fd39a", "#b69cfb", "#f27aa8"],
  light: ["#8a6400", "#2f62d6", "#127c50", "#7a3fc4", "#be2f6c"],
};

/** Chrome values copied unchanged into every theme of a mode. */
export const chromePalette: Record<Mode, Tokens> = {
  dark: {
    brand1: "#eab308", brand2: "#a855f7", brand3: "#6366f1",
    shadow1: "0 1px 2px rgb(0 0 0 / 0.35), inset 0 1px 0 rgb(255 255 255 / 0.03)",
    shadow2: "0 10px 28px -8px rgb(0 0 0 / 0.6), 0 2px 6px rgb(0 0 0 / 0.35)",
    shadow3: "0 24px 64px -12px rgb(0 0 0 / 0.7), 0 0 0 1px rgb(255 255 255 / 0.04)",
    scrim: "rgb(0 0 0 / 0.72)",
    windowClose: "#c42b1c", windowCloseContrast: "#ffffff",
  },
  light: {
    brand1: "#ca8a04", brand2: "#9333ea", brand3: "#4f46e5",
    shadow1: "0 1px 2px rgb(23 23 28 / 0.06), 0 1px 1px rgb(23 23 28 / 0.03)",
    shadow2: "0 12px 32px -10px rgb(23 23 28 / 0.18), 0 2px 6px rgb(23 23 28 / 0.06)",
    shadow3: "0 24px 64px -16px rgb(23 23 28 / 0.28), 0 0 0 1px rgb(23 23 28 / 0.04)",
    scrim: "rgb(23 23 28 / 0.4)",
    windowClose: "#c42b1c", windowCloseContrast: "#ffffff",
  },
};

const WHITE = "#ffffff";
const BLACK = "#000000";

/**
 * Derives the full token set of a theme from its palette so that text,
 * accents and indicators keep their contrast targets (7 for primary text,
 * 4.5 for other text and accents, 3 for large and non-text elements); the
 * theme's explicit tokens then win.
 */
export function deriveTokens(theme: Theme): Tokens {
  const dark = theme.isDark;
  const mode: Mode = dark ? "dark" : "light";
  const c = theme.colors;
  const B = c.background, S = c.surface, E = c.surfaceElevated, T = c.text;
  const t: Tokens = {};

  t.bgApp = B;
  t.bgSidebar = mixColours(B, S, 0.5);
  t.bgSurface = S;
  t.bgRaised = E;
  t.bgOverlay = dark ? mixColours(E, T, 0.03) : E;
  t.bgInset = dark ? mixColours(B, BLACK, 0.25) : mixColours(B, T, 0.04);
  const backgrounds = [t.bgApp, t.bgSidebar, t.bgSurface, t.bgRaised, t.bgOverlay, t.bgInset];

  t.stateHover = withAlpha(T, dark ? 0.05 : 0.045);
  t.stateSelected = withAlpha(T, dark ? 0.08 : 0.07);
  t.statePressed = withAlpha(T, dark ? 0.11 : 0.1);

  const textSet = [...backgrounds];
  for (const state of [t.stateHover, t.stateSelected])
    for (const bg of [t.bgSidebar, t.bgSurface, t.bgRaised, t.bgOverlay]) textSet.push(composite(state, bg));

  t.textPrimary = ensureContrast(T, textSet, 7);
  t.textMuted = ensureContrast(c.textMuted, textSet, 4.5);
  t.textSecondary = ensureContrast(mixColours(t.textPrimary, t.textMuted, 0.45), textSet, 4.5);
  t.textDisabled = mixColours(t.textMuted, B, 0.4);

  t.accentContrast = contrastRatio(c.primary, WHITE) >= 4.5 ? WHITE : B;
  t.accent = contrastRatio(c.primary, t.accentContrast) >= 4.5
    ? c.primary
    : ensureContrast(c.primary, [t.accentContrast], 4.5);
  t.accentText = ensureContrast(c.primary, textSet, 4.5);
  const W = t.accentContrast === WHITE ? BLACK : WHITE;
  t.accentHover = mixColours(t.accent, W, 0.08);
  t.accentActive = mixColours(t.accent, W, 0.16);
  t.accentSoft = withAlpha(t.accent, dark ? 0.16 : 0.1);
  t.focusRing = ensureContrast(t.accentText, [B, S, E], 3);
  t.glow = withAlpha(t.accent, dark ? 0.34 : 0.16);

  t.borderSubtle = mixColours(c.border, B, 0.45);
  t.border = c.border;
  t.borderStrong = ensureContrast(mixColours(c.border, T, 0.3), [B, S, E], 3);

  MODULES.forEach((m, i) => (t[`module${m}`] = ensureContrast(modulePalette[mode][i], backgrounds, 3)));
  const status: Array<[string, string]> = [
    ["Success", c.success], ["Warning", c.warning], ["Danger", c.error], ["Info", c.info],
  ];
  for (const [name, colour] of status) t[`status${name}`] = ensureContrast(colour, backgrounds, 3);

  const textGrade = (colour: string) => ensureContrast(colour, [S, E, t.bgOverlay, mixColours(S, colour, 0.14)], 4.5);
  for (const [name, colour] of status) t[`status${name}Text`] = textGrade(colour);
  ROLES.forEach((r, i) => (t[`role${r}`] = textGrade(rolePalette[mode][i])));

  Object.assign(t, chromePalette[mode]);
  return { ...t, ...(theme.tokens ?? {}) };
}

/** `bgApp` → `--qv-bg-app`, `shadow1` → `--qv-shadow-1`. */
export function tokenProperty(name: string): string {
  return "--qv-" + name.replace(/[A-Z]|\d+/g, (m) => "-" + m.toLowerCase());
}

const derivedCache = new Map<string, Tokens>();

/**
 * Text for a filled status button (danger): white where it reaches 4.5:1 on
 * the fill, else a near-black, which does on every fill white fails on.
 */
export function filledButtonText(fill: string): string {
  return contrastRatio("#ffffff", fill) >= 4.5 ? "#ffffff" : "#0b0b10";
}

/** Writes a theme's tokens, mode and terminal colours onto the document root. */
export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  const builtIn = themeById(theme.id) === theme;
  let tokens = builtIn ? derivedCache.get(theme.id) : undefined;
  if (!tokens) {
    tokens = deriveTokens(theme);
    if (builtIn) derivedCache.set(theme.id, tokens);
  }
  const style = root.style;
  style.setProperty("color-scheme", theme.isDark ? "dark" : "light");
  root.dataset.theme = theme.isDark ? "dark" : "light";
  root.dataset.themeId = theme.id;
  for (const [name, value] of Object.entries(tokens)) style.setProperty(tokenProperty(name), value);
  style.setProperty("--qv-status-danger-contrast", filledButtonText(tokens.statusDanger));
  style.setProperty("--qv-terminal-bg", theme.terminal.background);
  style.setProperty("--qv-terminal-fg", theme.terminal.foreground);
  style.setProperty("--qv-terminal-cursor", theme.terminal.cursor);
  style.setProperty("--qv-terminal-selection", theme.terminal.selection);
  style.setProperty("--shadow-strength", String(theme.effects?.shadowStrength ?? 0.4));
  style.setProperty("--glass-opacity", String(theme.effects?.glassOpacity ?? 0.1));
}
