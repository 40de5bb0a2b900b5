import { describe, expect, it } from "vitest";
import type { DirectoryItem, WorkplaceDirectory } from "../src/api/types";
import { directoryQuery } from "../src/api/client";
import { featuredItems, itemCount, itemName, itemsOf, kindLabel, sortedCategories } from "../src/state/directory";

const display = (name: string) => ({ name, description: "", tagline: "", examples: [] });
function item(id: string, patch: Partial<DirectoryItem> = {}): DirectoryItem {
  return {
    resourceType: "employee_template",
    resourceId: id,
    version: "1",
    scope: "",
    category: "",
    workplaceCategoryId: "a",
    featured: false,
    sortOrder: 0,
    display: display(id.toUpperCase()),
    icon: "",
    manifestUrl: "",
    manifestSha256: "",
    manifestSize: 0,
    minDesktopVersion: "",
    requiredSkills: [],
    ...patch,
  };
}
const catalog: WorkplaceDirectory = {
  schemaVersion: 1,
  categories: [
    { categoryId: "b", display: display("B"), icon: "", color: "", sortOrder: 2, resourceCount: 9 },
    { categoryId: "a", display: display("A"), icon: "", color: "", sortOrder: 1, resourceCount: 0 },
    { categoryId: "c", display: display("C"), icon: "", color: "", sortOrder: 1, resourceCount: 0 },
  ],
  items: [
    item("x", { sortOrder: 5, featured: true }),
    item("y", { sortOrder: 1, workplaceCategoryId: "b" }),
    item("z", { sortOrder: 1, resourceType: "expert_team_template", featured: true }),
    item("w", { sortOrder: 1, display: display("  ") }),
  ],
};

describe("workplace directory view", () => {
  it("orders categories and items by weight, ties in the cloud's order", () => {
    expect(sortedCategories(catalog).map((c) => c.categoryId)).toEqual(["a", "c", "b"]);
    expect(itemsOf(catalog, null).map((i) => i.resourceId)).toEqual(["y", "z", "w", "x"]);
    expect(itemsOf(catalog, "a").map((i) => i.resourceId)).toEqual(["z", "w", "x"]);
    expect(itemsOf(catalog, "missing")).toEqual([]);
  });
  it("picks the featured items of the chosen category", () => {
    expect(featuredItems(catalog, null).map((i) => i.resourceId)).toEqual(["z", "x"]);
    expect(featuredItems(catalog, "b")).toEqual([]);
    expect(itemCount(catalog, "b")).toBe(1);
  });
  it("names kinds and items, falling back on the id", () => {
    expect(kindLabel("employee_template")).toBe("员工模板");
    expect(kindLabel("expert_team_template")).toBe("专家团模板");
    expect(kindLabel("skill_pack")).toBe("技能包");
    expect(kindLabel("something_new")).toBe("其他资源");
    expect(itemName(catalog.items[3])).toBe("w");
    expect(itemName(catalog.items[0])).toBe("X");
  });
  it("asks for a forced refresh only when told to", () => {
    expect(directoryQuery("zh-CN", false)).toBe("lang=zh-CN");
    expect(directoryQuery("en US", true)).toBe("lang=en+US&forceRefresh=true");
  });
});
