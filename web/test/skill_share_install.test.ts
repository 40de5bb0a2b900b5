import { describe, expect, it } from "vitest";
import { findOwnShare } from "../src/ui/SkillShareInstallView";

describe("the shared-skill view's own shares", () => {
  const listed = [
    { storageId: "abc", skillName: "周报助手", skillVersion: "1.2.0", shareUrl: "u", createdAt: "t" },
    { storageId: "def", skillName: "其他", skillVersion: "" },
  ];
  it("names the user's own share by its storage id only", () => {
    expect(findOwnShare(listed, "abc")).toEqual({ storageId: "abc", skillName: "周报助手", skillVersion: "1.2.0" });
    expect(findOwnShare(listed, "ab")).toBeNull();
    expect(findOwnShare({ items: listed }, "abc")).toBeNull();
    expect(findOwnShare([null, { storageId: "abc" }], "abc")).toBeNull();
  });
});
