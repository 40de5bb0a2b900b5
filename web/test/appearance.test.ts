// @vitest-environment happy-dom
import { describe, expect, test } from "vitest";
import { applyAppearance, isBetaVersion } from "../src/state/appearance";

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
});
