import { describe, expect, test } from "vitest";
import { dateText, parseDateText } from "../src/ui/DateField";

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
});
