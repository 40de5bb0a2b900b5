import { describe, expect, it } from "vitest";
import { filterByTitle, filterIndex, searchIndex } from "../src/state/search";

const items = [
  { id: "1", title: "季度报告" },
  { id: "2", title: "Quarterly Report" },
  { id: "3", title: "新对话" },
  { id: "4", title: "<b>bold</b> & **markdown**" },
  { id: "5", title: "ＡＢＣ全角" },
];

describe("filterByTitle", () => {
  it.each([
    ["", ["1", "2", "3", "4", "5"]],
    ["   ", ["1", "2", "3", "4", "5"]],
    ["季度", ["1"]],
    ["报告", ["1"]],
    ["report", ["2"]],
    ["QUARTERLY", ["2"]],
    ["<b>", ["4"]],
    ["**", ["4"]],
    ["abc", ["5"]],
    ["对话", ["3"]],
    ["不存在", []],
  ])("%j finds %j", (query, ids) => {
    expect(filterByTitle(items, query).map((i) => i.id)).toEqual(ids);
    // The shell's prepared index finds the same entries.
    expect(filterIndex(searchIndex(items), query).map((i) => i.id)).toEqual(ids);
  });

  it("keeps the list's order and does not change the list", () => {
    const list = [{ title: "b-x" }, { title: "a-x" }, { title: "c" }];
    const copy = structuredClone(list);
    expect(filterByTitle(list, "x").map((i) => i.title)).toEqual(["b-x", "a-x"]);
    expect(list).toEqual(copy);
  });
});
