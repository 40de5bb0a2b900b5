// @vitest-environment node
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { brandingProperties, usableLogoUrl } from "../src/ui/branding";
import type { TenantInfo } from "../src/api/types";

const css = readFileSync(new URL("../src/styles/tokens.css", import.meta.url), "utf8");

// Each token is "light-dark(<light>, <dark>)": the first value is the light theme's, the second the dark one's.
function tokens(which: 1 | 2): Record<string, string> {
  const out: Record<string, string> = {};
  for (const m of css.matchAll(/(--[a-z-]+):\s*light-dark\(\s*(#[0-9a-f]{6})\s*,\s*(#[0-9a-f]{6})\s*\)\s*;/gi)) out[m[1]] = m[which + 1];
  return out;
}
const light = tokens(1);
const dark = tokens(2);

function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
function contrast(a: string, b: string): number {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

const PAIRS: [string, string][] = [
  ["--text", "--bg"],
  ["--text", "--surface"],
  ["--text", "--sidebar-bg"],
  ["--text", "--selected-bg"],
  ["--text-muted", "--bg"],
  ["--text-muted", "--surface"],
  ["--text-muted", "--sidebar-bg"],
  ["--on-primary", "--primary"],
  ["--on-danger", "--danger"],
  ["--accent", "--bg"],
  ["--banner-error-text", "--banner-error-bg"],
  ["--banner-warn-text", "--banner-warn-bg"],
];

describe("theme tokens", () => {
  it("define every token in both themes", () => {
    expect(Object.keys(dark).sort()).toEqual(Object.keys(light).sort());
    expect(Object.keys(light).length).toBeGreaterThanOrEqual(16);
  });

  it.each(PAIRS.flatMap(([fg, bg]) => [["light", fg, bg], ["dark", fg, bg]]))("%s: %s on %s reaches 4.5:1", (theme, fg, bg) => {
    const set = theme === "light" ? light : dark;
    expect(contrast(set[fg], set[bg])).toBeGreaterThanOrEqual(4.5);
  });

  it("focus rings and borders stand out 3:1 from the background", () => {
    for (const set of [light, dark]) {
      expect(contrast(set["--focus"], set["--bg"])).toBeGreaterThanOrEqual(3);
      expect(contrast(set["--border"], set["--bg"])).toBeGreaterThanOrEqual(3);
    }
  });
});

const tenant: TenantInfo = {
  id: 1, name: "Acme", balance: "0", tenantType: "personal", productName: "Acme AI", logoUrl: null,
  accentColor: "#ff0000", primaryColor: "not a colour", bgColor: null, sidebarBgColor: "rgb(1 2 3)", fontFamily: "Inter, sans-serif",
};

describe("branding", () => {
  const supports = (property: string, value: string) =>
    property === "color" ? /^(#[0-9a-f]{3,8}|rgb\(.*\))$/i.test(value) : property === "font-family" && !/[;{}]/.test(value);

  it("applies the values CSS parses and skips null and unparsable ones", () => {
    expect(brandingProperties(tenant, supports)).toEqual({ "--accent": "#ff0000", "--sidebar-bg": "rgb(1 2 3)", "--font-family": "Inter, sans-serif" });
    expect(brandingProperties(null, supports)).toEqual({});
    expect(brandingProperties({ ...tenant, fontFamily: "x; color: red" }, supports)["--font-family"]).toBeUndefined();
  });

  it.each([
    ["/logo.png", "http://127.0.0.1:9/logo.png"],
    ["https://cdn.example/logo.png", "https://cdn.example/logo.png"],
    ["data:image/png;base64,AAAA", "data:image/png;base64,AAAA"],
    ["http://other.example/logo.png", null],
    ["javascript:alert(1)", null],
    [null, null],
  ])("logo %s -> %s", (url, expected) => {
    expect(usableLogoUrl(url, "http://127.0.0.1:9")).toBe(expected);
  });
});
