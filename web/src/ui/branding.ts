// The tenant's branding, applied as CSS custom properties on the root element. A value that is null, or
// that CSS does not parse, leaves the page's own token in place.
import type { TenantInfo } from "../api/types";

type Supports = (property: string, value: string) => boolean;

const COLOUR_TOKENS: [keyof TenantInfo, string][] = [
  ["accentColor", "--accent"],
  ["primaryColor", "--primary"],
  ["bgColor", "--bg"],
  ["sidebarBgColor", "--sidebar-bg"],
];

export function brandingProperties(tenant: TenantInfo | null, supports: Supports): Record<string, string> {
  const out: Record<string, string> = {};
  if (!tenant) return out;
  for (const [member, token] of COLOUR_TOKENS) {
    const value = tenant[member];
    if (typeof value === "string" && value.trim() !== "" && supports("color", value)) out[token] = value;
  }
  const font = tenant.fontFamily;
  if (typeof font === "string" && font.trim() !== "" && supports("font-family", font)) out["--font-family"] = font;
  return out;
}

const applied = new Set<string>();

export function applyBranding(tenant: TenantInfo | null): void {
  const root = document.documentElement;
  const supports: Supports = (p, v) => typeof CSS !== "undefined" && CSS.supports(p, v);
  const properties = brandingProperties(tenant, supports);
  for (const token of applied) if (!(token in properties)) root.style.removeProperty(token);
  applied.clear();
  for (const [token, value] of Object.entries(properties)) {
    root.style.setProperty(token, value);
    applied.add(token);
  }
}

// A logo the page may show: same origin, https, data: or blob: (the CSP allows no other).
export function usableLogoUrl(url: string | null, pageOrigin: string): string | null {
  if (!url) return null;
  try {
    const parsed = new URL(url, pageOrigin);
    if (parsed.protocol === "data:" || parsed.protocol === "blob:" || parsed.protocol === "https:") return parsed.href;
    if (parsed.origin === pageOrigin) return parsed.href;
  } catch {
    return null;
  }
  return null;
}
