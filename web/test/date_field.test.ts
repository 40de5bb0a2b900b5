import { describe, expect, test } from "vitest";
import { dateProblem, dateText, parseDateText } from "../src/ui/DateField";

describe("the date field's text", () => {
  test.each([
    ["2024/03/15", false, "2024-03-15"],
    ["2024-3-5", false, "2024-03-05"],
    ["2024年3月15日", false, "2024-03-15"],
    [" 2024.03.15 ", false, "2024-03-15"],
    ["", false, ""],
    ["2024/02/30", false, null],
    ["2023/02/29", false, null],
    ["2024/02/29", false, "2024-02-29"],
    ["03/15/2024", false, null],
    ["2024/03/15 13:46", false, null],
    ["2024/03/15 13:46", true, "2024-03-15T13:46"],
    ["2024-03-15T09:05", true, "2024-03-15T09:05"],
    ["2024年3月15日 9时5分", true, "2024-03-15T09:05"],
    ["2024/03/15", true, "2024-03-15T00:00"],
    ["2024/03/15 24:00", true, null],
    ["2024/03/15 12:60", true, null],
    ["明天", true, null],
  ] as const)("%j (with time %s) is %j", (text, withTime, value) => expect(parseDateText(text, withTime)).toBe(value));

  test.each([
    ["2024-03-15", "2024/03/15"],
    ["2024-03-15T13:46", "2024/03/15 13:46"],
    ["", ""],
  ])("%j shows as %j", (value, text) => expect(dateText(value)).toBe(text));

  test("what it shows reads back as the same value", () => {
    for (const value of ["2024-12-31", "2000-01-01"]) expect(parseDateText(dateText(value), false)).toBe(value);
    for (const value of ["2024-12-31T23:59", "2000-01-01T00:00"]) expect(parseDateText(dateText(value), true)).toBe(value);
  });

  // Each text that names no real date or time gets the word for what is wrong with it; a good one none.
  test.each([
    ["2027/02/30 10:00", true, "2027 年 2 月没有 30 日（共 28 天）"],
    ["2028/02/30", false, "2028 年 2 月没有 30 日（共 29 天）"],
    ["2027/13/45 99:99", true, "没有 13 月：月份为 1 到 12"],
    ["2027/04/31", false, "2027 年 4 月没有 31 日（共 30 天）"],
    ["2027/02/10 24:00", true, "没有这个时间：时为 0 到 23，分为 0 到 59"],
    ["2027/02/10 08:60", true, "没有这个时间：时为 0 到 23，分为 0 到 59"],
    ["明早 8 点", true, "请按 年/月/日 时:分 填写，例如 2024/03/15 09:30"],
    ["2027/02/10 08:00", false, "请按 年/月/日 填写，例如 2024/03/15"],
    ["2027/02/10 08:00", true, null],
    ["", true, null],
  ] as const)("%j (with time %s) is worded %j", (text, withTime, word) => expect(dateProblem(text, withTime)).toBe(word));
});
