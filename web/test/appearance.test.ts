// @vitest-environment happy-dom
import { describe, expect, test } from "vitest";
import { applyAppearance, chooseTheme, isBetaVersion, readTheme } from "../src/state/appearance";

describe("appearance", () => {
  test.each([
    ["1.2.0-beta.3", true],
    ["2.0.0-BETA", true],
    ["1.0.0-beta+build.5", true],
    ["1.0.6", false],
    ["1.0.0-betax", false],
    ["1.0.0-rc.1.beta", false],
  ])("%s is a beta build: %s", (version, beta) => {
    expect(isBetaVersion(version)).toBe(beta);
  });

  test("the stored choices become the root's attributes; unknown ones fall back", () => {
    applyAppearance({ fontScale: "large", chatWidthMode: "narrow", accentColor: "#123abc" });
    const root = document.documentElement;
    expect(root.dataset.fontScale).toBe("large");
    expect(root.dataset.chatWidth).toBe("narrow");
    expect(root.style.getPropertyValue("--accent-user")).toBe("#123abc");
    applyAppearance({ fontScale: 3, accentColor: "red;}" });
    expect(root.dataset.fontScale).toBe("medium");
    expect(root.dataset.chatWidth).toBe("full");
    expect(root.style.getPropertyValue("--accent-user")).toBe("");
  });

  test.each([
    { theme: "dark", attribute: "dark" },
    { theme: "light", attribute: "light" },
    { theme: "system", attribute: undefined },
  ] as const)("the theme $theme is kept and fixes the root's scheme: $attribute", ({ theme, attribute }) => {
    chooseTheme(theme);
    expect(document.documentElement.dataset.theme).toBe(attribute);
    expect(readTheme()).toBe(theme);
  });

  test("an unknown stored theme follows the system", () => {
    localStorage.setItem("tarvo.theme", "sepia");
    expect(readTheme()).toBe("system");
  });
});
