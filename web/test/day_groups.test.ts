import { describe, expect, test } from "vitest";
import { dayGroup, withDayHeadings } from "../src/state/day_groups";

// Noon of 29 December 2026, local time.
const NOW = new Date(2026, 11, 29, 12, 0, 0).getTime();
const at = (day: number, hour: number, minute = 0) => new Date(2026, 11, day, hour, minute).toISOString();

describe("the conversation list's day headings", () => {
  test.each([
    { name: "this morning", updatedAt: at(29, 0, 0), pinned: false, group: "今天" },
    { name: "the last minute of yesterday", updatedAt: at(28, 23, 59), pinned: false, group: "昨天" },
    { name: "the first minute of yesterday", updatedAt: at(28, 0, 0), pinned: false, group: "昨天" },
    { name: "the day before yesterday", updatedAt: at(27, 23, 59), pinned: false, group: "更早" },
    { name: "a pinned one of long ago", updatedAt: at(1, 9), pinned: true, group: "置顶" },
    { name: "no time at all", updatedAt: undefined, pinned: false, group: "更早" },
  ])("$name", ({ updatedAt, pinned, group }) => {
    expect(dayGroup(updatedAt, pinned, NOW)).toBe(group);
  });

  test("a heading before each run of one group, the list's order kept", () => {
    const rows = [
      { id: "p", isPinned: true, updatedAt: at(2, 9) },
      { id: "a", updatedAt: at(29, 11) },
      { id: "b", updatedAt: at(29, 8) },
      { id: "c", updatedAt: at(28, 8) },
      { id: "d", updatedAt: at(3, 8) },
    ];
    const shown = withDayHeadings(rows, NOW).map((e) => ("head" in e ? e.head : e.row.id));
    expect(shown).toEqual(["置顶", "p", "今天", "a", "b", "昨天", "c", "更早", "d"]);
  });
});
