import type { ThemeMode } from "./components/ThemeModeToggle";

// The mode is stored as the bare word, not as JSON.
export const THEME_KEY = "cv-theme";

export function readThemeMode(): ThemeMode {
  let stored: string | null = null;
  try {
    stored = globalThis.localStorage?.getItem(THEME_KEY) ?? null;
  } catch {
    stored = null;
  }
  return stored === "light" || stored === "dark" || stored === "system" ? stored : "system";
}

export function storeThemeMode(mode: ThemeMode): void {
  try {
    globalThis.localStorage?.setItem(THEME_KEY, mode);
  } catch (error) {
    console.error("Failed to store the theme mode:", error);
  }
}

export const themeClass = (mode: ThemeMode) => (mode === "light" ? "theme-light" : mode === "dark" ? "theme-dark" : "");
