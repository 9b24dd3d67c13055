import { create } from "zustand";
import { persist } from "zustand/middleware";
import { applyTheme, defaultTheme, themeById, type Theme } from "./themes";
import { persistStorage } from "../stores/persistStorage";

export const THEME_STORAGE_KEY = "workspace-command-grid-settings";

interface ThemeSettingsState {
  theme: Theme;
  darkThemeId: string;
  lightThemeId: string;
}
interface ThemeSettingsActions {
  setTheme(theme: Theme): void;
  setColorMode(mode: "dark" | "light"): void;
}

/**
 * Reads back a stored theme choice. Stored colours are never trusted: the
 * theme is looked up again by id among the built-in ones.
 */
export function readBackThemeSettings(stored: unknown): ThemeSettingsState {
  const s = (stored && typeof stored === "object" ? stored : {}) as Record<string, unknown>;
  const storedTheme = (s.theme && typeof s.theme === "object" ? s.theme : {}) as Record<string, unknown>;
  const theme = themeById(storedTheme.id) ?? defaultTheme(storedTheme.isDark !== false);
  const named = (id: unknown, dark: boolean) => {
    const t = themeById(id);
    return t && t.isDark === dark ? t.id : undefined;
  };
  return theme.isDark
    ? { theme, darkThemeId: theme.id, lightThemeId: named(s.lightThemeId, false) ?? "quorvelle-light" }
    : { theme, lightThemeId: theme.id, darkThemeId: named(s.darkThemeId, true) ?? "quorvelle-dark" };
}

export const createThemeSettingsStore = (apply: (t: Theme) => void = applyTheme) =>
  create<ThemeSettingsState & ThemeSettingsActions>()(
    persist(
      (set, get) => ({
        theme: defaultTheme(true),
        darkThemeId: "quorvelle-dark",
        lightThemeId: "quorvelle-light",
        setTheme(theme) {
          set(theme.isDark ? { theme, darkThemeId: theme.id } : { theme, lightThemeId: theme.id });
          apply(theme);
        },
        setColorMode(mode) {
          const dark = mode === "dark";
          const remembered = themeById(dark ? get().darkThemeId : get().lightThemeId);
          get().setTheme(remembered && remembered.isDark === dark ? remembered : defaultTheme(dark));
        },
      }),
      {
        name: THEME_STORAGE_KEY,
        storage: persistStorage(),
        version: 0,
        partialize: (s) => ({ theme: s.theme, darkThemeId: s.darkThemeId, lightThemeId: s.lightThemeId }),
        merge: (stored, current) => ({ ...current, ...readBackThemeSettings(stored) }),
        onRehydrateStorage: () => (state) => apply(state?.theme ?? defaultTheme(true)),
      },
    ),
  );

export const useThemeSettingsStore = createThemeSettingsStore();

/** Applies the current theme again (the application root does this once on mount). */
export function applyStoredTheme(): void {
  applyTheme(useThemeSettingsStore.getState().theme);
}

/**
 * Follows theme changes another window writes to storage (the dictation
 * widget follows the main window). Returns the function that stops it.
 */
export function followThemeChanges(): () => void {
  const onStorage = (e: StorageEvent) => {
    if (e.key === THEME_STORAGE_KEY) void useThemeSettingsStore.persist.rehydrate();
  };
  window.addEventListener("storage", onStorage);
  return () => window.removeEventListener("storage", onStorage);
}
