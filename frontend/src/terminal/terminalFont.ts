// The font the terminals draw with (the user's choice, then the embedded
// JetBrains Mono), loaded once for the page. The page asks for it as it
// starts, so a view whose terminals wait for it (the swarm's cards) finds it
// in, or on its way, instead of asking for it only once it shows.
import { useInteractionSettingsStore } from "../shortcuts/shortcuts";
import { terminalFontFamily } from "./terminalTheme";

const pageFonts = (): FontFaceSet | undefined =>
  typeof document !== "undefined" ? (document as Document & { fonts?: FontFaceSet }).fonts : undefined;

/** The terminals' font as a CSS font shorthand. */
export function terminalFont(): string {
  const prefs = useInteractionSettingsStore.getState().preferences;
  return `${prefs.fontSize}px ${terminalFontFamily(prefs.fontFamily)}`;
}

/** Whether the page has the terminals' font in (true when it cannot tell). */
export function terminalFontIn(): boolean {
  const fonts = pageFonts();
  try {
    return !fonts || typeof fonts.check !== "function" || fonts.check(terminalFont());
  } catch {
    return true;
  }
}

let loading: { fonts: FontFaceSet; font: string; settled: boolean; done: Promise<void> } | null = null;

/**
 * Starts loading the terminals' font, once for a font: the promise settles (never rejects) once the
 * font is in or failed to come.
 */
export function loadTerminalFont(): Promise<void> {
  const fonts = pageFonts();
  if (!fonts || typeof fonts.load !== "function") return Promise.resolve();
  const font = terminalFont();
  if (loading?.fonts !== fonts || loading.font !== font) {
    const entry = { fonts, font, settled: false, done: Promise.resolve() };
    const settle = () => {
      entry.settled = true;
    };
    try {
      entry.done = fonts.load(font).then(settle, settle);
    } catch {
      settle();
    }
    loading = entry;
  }
  return loading.done;
}

/** Whether the terminals' font is in, or its load came to an end (the fallback font is then used). */
export function terminalFontSettled(): boolean {
  if (terminalFontIn()) return true;
  const fonts = pageFonts();
  return loading !== null && loading.fonts === fonts && loading.font === terminalFont() && loading.settled;
}
