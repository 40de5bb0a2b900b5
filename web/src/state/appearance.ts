// The appearance choices of the settings record, applied to the page: the font scale and chat width as
// attributes of the root element (the styles read them), the accent colour as a custom property.
export const FONT_SCALES = ["small", "medium", "large"] as const;
export const CHAT_WIDTHS = ["full", "narrow"] as const;

export function applyAppearance(settings: Record<string, unknown> | null): void {
  if (typeof document === "undefined" || !settings) return;
  const root = document.documentElement;
  const scale = typeof settings.fontScale === "string" && (FONT_SCALES as readonly string[]).includes(settings.fontScale) ? settings.fontScale : "medium";
  root.dataset.fontScale = scale;
  root.dataset.chatWidth = settings.chatWidthMode === "narrow" ? "narrow" : "full";
  const accent = typeof settings.accentColor === "string" ? settings.accentColor.trim() : "";
  if (/^#[0-9a-fA-F]{6}$/.test(accent)) {
    root.style.setProperty("--accent-user", accent);
    root.dataset.accent = "user";
  } else {
    root.style.removeProperty("--accent-user");
    delete root.dataset.accent;
  }
}

// "1.2.0-beta.3" and "2.0.0-BETA" are beta builds; "1.0.6" and "1.0.0-betax" are not.
export function isBetaVersion(version: string): boolean {
  const dash = version.indexOf("-");
  if (dash < 0) return false;
  const pre = version.slice(dash + 1).split("+")[0];
  return pre.split(".")[0].toLowerCase() === "beta";
}

// The theme is this device's choice, kept in the browser: "system" follows the system setting live.
export const THEMES = ["system", "light", "dark"] as const;
export type Theme = (typeof THEMES)[number];
const THEME_KEY = "tarvo.theme";

export function readTheme(): Theme {
  try {
    const value = localStorage.getItem(THEME_KEY);
    return (THEMES as readonly string[]).includes(value ?? "") ? (value as Theme) : "system";
  } catch {
    return "system";
  }
}

export function applyTheme(theme: Theme): void {
  if (typeof document === "undefined") return;
  if (theme === "system") delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = theme;
}

export function chooseTheme(theme: Theme): void {
  try {
    if (theme === "system") localStorage.removeItem(THEME_KEY);
    else localStorage.setItem(THEME_KEY, theme);
  } catch {
    // Storage refused: the choice holds for this page only.
  }
  applyTheme(theme);
}
