// The page's language: Chinese unless the user picked English. The choice outlives a reload, sets the
// document's language, and the desktop window's menu and tray follow it.
import { setDesktopMenuLanguage } from "../desktop/bridge";

export const UI_LANGUAGES = ["zh-CN", "en-US"] as const;
export type UiLanguage = (typeof UI_LANGUAGES)[number];

const KEY = "tarvo.uiLanguage";
const listeners = new Set<(language: UiLanguage) => void>();

export function readUiLanguage(): UiLanguage {
  try {
    const value = localStorage.getItem(KEY);
    return (UI_LANGUAGES as readonly string[]).includes(value ?? "") ? (value as UiLanguage) : "zh-CN";
  } catch {
    return "zh-CN";
  }
}

export function isEnglish(language: UiLanguage = readUiLanguage()): boolean {
  return language === "en-US";
}

export function onUiLanguage(listener: (language: UiLanguage) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Stores the choice, tells the desktop menu (a failure there leaves the page's choice standing) and
// re-renders the page in it.
export async function chooseUiLanguage(language: UiLanguage): Promise<void> {
  try {
    localStorage.setItem(KEY, language);
  } catch {
    // Storage refused: the choice lives only in this page.
  }
  document.documentElement.lang = language;
  try {
    await setDesktopMenuLanguage(language);
  } finally {
    for (const l of listeners) l(language);
  }
}
