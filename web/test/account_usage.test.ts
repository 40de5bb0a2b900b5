import { describe, expect, test } from "vitest";
import { dayEnd, dayStart, keyTypeText, requestTypeText } from "../src/ui/AccountScreen";

// The usage table and its filters in the user's words: the kinds in Chinese (an unknown one as 其他), the
// picked days as the instants they begin and end in the user's own time zone.
describe("the usage records", () => {
  test.each([
    ["chat", requestTypeText, "对话"],
    ["something-new", requestTypeText, "其他"],
    ["session", keyTypeText, "登录会话"],
    ["", keyTypeText, "其他"],
  ])("%s reads as its Chinese name", (raw, read, shown) => {
    expect(read(raw)).toBe(shown);
  });

  test("a picked day is sent as its first and last second, in UTC, as the cloud reads them", () => {
    const start = dayStart("2026-12-01");
    const end = dayEnd("2026-12-01");
    expect(start).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:00:00Z$/);
    expect(new Date(start).getTime()).toBe(new Date(2026, 11, 1, 0, 0, 0).getTime());
    expect(new Date(end).getTime()).toBe(new Date(2026, 11, 1, 23, 59, 59).getTime());
    expect(dayStart("")).toBe("");
    expect(dayEnd("12/01/2026")).toBe("");
  });
});
