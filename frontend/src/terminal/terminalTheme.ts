// Emulator options and colours derived from the application's preferences.
import type { ITheme } from "@xterm/xterm";
import type { Theme } from "../theme/themes";

/** The emulator's colours for an application theme: its terminal palette, on the theme's own terminal background. */
export function terminalTheme(theme: Theme): ITheme {
  const t = theme.terminal;
  const background = t.background;
  return {
    background,
    foreground: t.foreground,
    cursor: t.cursor,
    cursorAccent: background,
    selectionBackground: t.selection,
    black: t.black,
    red: t.red,
    green: t.green,
    yellow: t.yellow,
    blue: t.blue,
    magenta: t.magenta,
    cyan: t.cyan,
    white: t.white,
    brightBlack: t.brightBlack,
    brightRed: t.brightRed,
    brightGreen: t.brightGreen,
    brightYellow: t.brightYellow,
    brightBlue: t.brightBlue,
    brightMagenta: t.brightMagenta,
    brightCyan: t.brightCyan,
    brightWhite: t.brightWhite,
  };
}

/**
 * The font stack for a chosen family: the choice first, then the embedded
 * JetBrains Mono, which is always there when the chosen font is missing.
 */
export function terminalFontFamily(family: string): string {
  return `"${family.replace(/"/g, "")}", "JetBrains Mono", monospace`;
}

/** The bytes Shift+Enter sends: a bracketed paste of one line feed. */
export const SHIFT_ENTER_SEQUENCE = "\x1b[200~\n\x1b[201~";

/** The grey line written when the process ends. */
export const exitLine = (code: number | null): string => `\r\n\x1b[90m[Process exited with code ${String(code)}]\x1b[0m\r\n`;
