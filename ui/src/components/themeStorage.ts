// The colour theme: kept in local storage under "theme" as a JSON string and
// shown through the class "light" on the page's root element (the style
// sheet's own palette is the dark one).
import { logger } from "../lib/logger";

export type Theme = "light" | "dark";

export const THEME_KEY = "theme";
export const DEFAULT_THEME: Theme = "light";

export function readStoredTheme(storage?: Storage): Theme {
  try {
    const text = (storage ?? window.localStorage).getItem(THEME_KEY);
    if (text === null) return DEFAULT_THEME;
    const value: unknown = JSON.parse(text);
    return value === "dark" || value === "light" ? value : DEFAULT_THEME;
  } catch (e) {
    logger.error(`Impossible de lire la valeur localStorage "${THEME_KEY}"`, e);
    return DEFAULT_THEME;
  }
}

export function storeTheme(theme: Theme, storage?: Storage): void {
  try {
    (storage ?? window.localStorage).setItem(THEME_KEY, JSON.stringify(theme));
  } catch (e) {
    logger.error(`Impossible d'écrire la valeur localStorage "${THEME_KEY}"`, e);
  }
}

export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  root.classList.toggle("light", theme === "light");
}
