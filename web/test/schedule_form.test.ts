import { describe, expect, it } from "vitest";
import { scheduleQuery } from "../src/schedules/api";
import { advance, createBody, emptyForm, formFromItem, ruleText, updateBody, upcomingInstants, FORM_ERRORS, type ScheduleForm } from "../src/schedules/form";
import type { RecurrenceRule, ScheduleItem } from "../src/schedules/types";
import { fromWall, toWall, utcText } from "../src/schedules/zone";

const NOW = Date.parse("2026-12-29T01:30:00Z");
const daily = (end: RecurrenceRule["endCondition"] = { kind: "never" }, interval = 1): RecurrenceRule => ({ freq: "daily", interval, endCondition: end, byDay: [], byMonthDay: [] });

function item(over: Partial<ScheduleItem> = {}): ScheduleItem {
  return {
    id: "agenda-1",
    title: "日报",
    prompt: "写日报",
    organizerEmployeeId: "emp-1",
    participants: [{ employeeId: "emp-1", joinedAt: "2026-12-01T00:00:00Z" }],
    startAt: "2026-12-30T01:00:00Z",
    timezone: "Asia/Shanghai",
    rule: null,
    skipDates: [],
    nextFireAt: "2026-12-30T01:00:00Z",
    occurrenceCount: 0,
    status: "active",
    overrideOf: null,
    workspacePath: null,
    dingtalkDeliveryEnabled: false,
    createdAt: "2026-12-01T00:00:00Z",
    updatedAt: "2026-12-01T00:00:00Z",
    ...over,
  };
}

const form = (over: Partial<ScheduleForm>): ScheduleForm => ({ ...emptyForm(NOW, "Asia/Shanghai"), title: "t", prompt: "p", organizerEmployeeId: "e", ...over });

describe("wall-clock times of a zone", () => {
  it.each([
    ["Asia/Shanghai", "2026-12-29T09:00", "2026-12-29T01:00:00Z"],
    ["UTC", "2026-12-29T09:00", "2026-12-29T09:00:00Z"],
    ["America/New_York", "2026-07-01T09:00", "2026-07-01T13:00:00Z"],
    ["America/New_York", "2026-12-01T09:00", "2026-12-01T14:00:00Z"],
    // Just after the clocks go back the winter offset holds.
    ["Europe/Berlin", "2026-10-25T03:30", "2026-10-25T02:30:00Z"],
  ])("%s %s is %s and back", (zone, wall, utc) => {
    const ms = fromWall(wall, zone);
    expect(ms === null ? null : utcText(ms)).toBe(utc);
    expect(toWall(utc, zone)).toBe(wall);
  });
  it.each([
    // The hour the clocks go back comes twice: the first one is meant.
    ["an hour repeated", "2026-10-25T02:30", "2026-10-25T00:30:00Z"],
    // The hour the clocks go forward never comes: read with the offset from before, it lands after the change.
    ["an hour skipped", "2026-03-29T02:30", "2026-03-29T01:30:00Z"],
  ])("in Europe/Berlin %s: %s is %s", (_name, wall, utc) => {
    const ms = fromWall(wall, "Europe/Berlin");
    expect(ms === null ? null : utcText(ms)).toBe(utc);
  });
  it.each([["2026-02-30T09:00"], ["tomorrow"], [""], ["2026-12-29T24:00"]])("%j is no time", (wall) => {
    expect(fromWall(wall, "Asia/Shanghai")).toBeNull();
  });
});

describe("createBody", () => {
  it("sends a one-shot start in the zone as UTC, the texts as typed and no workspace for blanks", () => {
    const built = createBody(form({ title: "  日报 ", start: "2026-12-29T10:00", workspacePath: "  " }), NOW);
    expect(built).toEqual({
      ok: true,
      body: { title: "  日报 ", prompt: "p", organizerEmployeeId: "e", startAt: "2026-12-29T02:00:00Z", timezone: "Asia/Shanghai", rule: null, workspacePath: null, dingtalkDeliveryEnabled: false },
    });
  });
  it.each([
    ["a one-shot start in the past", { start: "2026-12-29T09:00" }, FORM_ERRORS.startPast],
    ["an empty start", { start: "" }, FORM_ERRORS.start],
    ["a zero interval", { repeat: "daily", interval: "0" }, FORM_ERRORS.interval],
    ["a fractional interval", { repeat: "weekly", interval: "1.5" }, FORM_ERRORS.interval],
    ["a zero count", { repeat: "daily", end: "count", count: "0" }, FORM_ERRORS.count],
    ["an empty until", { repeat: "daily", end: "until", until: "" }, FORM_ERRORS.until],
    ["no employee picked", { organizerEmployeeId: "" }, FORM_ERRORS.organizer],
  ] as [string, Partial<ScheduleForm>, string][])("refuses %s", (_name, over, error) => {
    expect(createBody(form(over), NOW)).toEqual({ ok: false, error });
  });
  it.each([
    ["a past start that repeats", { repeat: "daily", start: "2026-01-01T09:00" }, daily(), "2026-01-01T01:00:00Z"],
    ["a count", { repeat: "monthly", end: "count", count: "3", start: "2027-01-01T09:00" }, { ...daily({ kind: "count", n: 3 }), freq: "monthly" }, "2027-01-01T01:00:00Z"],
    ["an until in the zone", { repeat: "weekly", interval: "2", end: "until", until: "2027-03-01T08:00", start: "2027-01-01T09:00" }, { ...daily({ kind: "until", at: "2027-03-01T00:00:00Z" }, 2), freq: "weekly" }, "2027-01-01T01:00:00Z"],
  ] as [string, Partial<ScheduleForm>, RecurrenceRule, string][])("sends %s", (_name, over, rule, startAt) => {
    const built = createBody(form(over), NOW);
    expect(built.ok && built.body.rule).toEqual(rule);
    expect(built.ok && built.body.startAt).toBe(startAt);
  });
});

describe("updateBody", () => {
  it.each([
    ["nothing changed", {}, item(), {}],
    ["a new title only", { title: "周报" }, item(), { title: "周报" }],
    ["a cleared workspace", { workspacePath: " " }, item({ workspacePath: "/w" }), { workspacePath: null }],
    ["a new workspace", { workspacePath: "/x" }, item(), { workspacePath: "/x" }],
    ["a new start", { start: "2026-12-31T09:00" }, item(), { startAt: "2026-12-31T01:00:00Z" }],
    ["a new zone moves the start's wall time with it", { timezone: "UTC" }, item(), { timezone: "UTC", startAt: "2026-12-30T09:00:00Z" }],
    ["a rule made one-shot", { repeat: "none" }, item({ rule: daily(), startAt: "2027-01-01T01:00:00Z" }), { rule: null }],
    ["a new count", { count: "9" }, item({ rule: daily({ kind: "count", n: 3 }) }), { rule: daily({ kind: "count", n: 9 }) }],
    ["the DingTalk switch", { dingtalkDeliveryEnabled: true }, item(), { dingtalkDeliveryEnabled: true }],
    // An unchanged start of a fired one-shot stays unsent, though it lies in the past.
    ["a past start left alone", { title: "x" }, item({ startAt: "2026-01-01T01:00:00Z", nextFireAt: null, occurrenceCount: 1 }), { title: "x" }],
  ] as [string, Partial<ScheduleForm>, ScheduleItem, object][])("sends only what changed: %s", (_name, over, stored, body) => {
    expect(updateBody({ ...formFromItem(stored), ...over }, stored, NOW)).toEqual({ ok: true, body });
  });
  it("refuses a one-shot start moved into the past", () => {
    expect(updateBody({ ...formFromItem(item()), start: "2026-12-28T09:00" }, item(), NOW)).toEqual({ ok: false, error: FORM_ERRORS.startPast });
  });
});

describe("ruleText", () => {
  it.each([
    [null, "一次性"],
    [daily(), "每天"],
    [daily({ kind: "never" }, 0), "每天"],
    [{ ...daily({ kind: "count", n: 5 }, 2), freq: "weekly" }, "每 2 周，共 5 次"],
    [{ ...daily({ kind: "until", at: "2027-03-01T00:00:00Z" }, 3), freq: "monthly" }, "每 3 个月，直到 2027/03/01 08:00"],
    [{ ...daily(), freq: "yearly" }, "每年"],
  ] as [RecurrenceRule | null, string][])("%j reads %s", (rule, text) => {
    expect(ruleText(rule, "Asia/Shanghai")).toBe(text);
  });
});

describe("upcoming instants", () => {
  it.each([
    ["a daily series from the next step on", item({ rule: daily(), startAt: "2026-12-20T01:00:00Z" }), 3, ["2026-12-30T01:00:00Z", "2026-12-31T01:00:00Z", "2027-01-01T01:00:00Z"]],
    ["a monthly 31st keeps the clamped day", item({ rule: { ...daily(), freq: "monthly" }, startAt: "2027-01-31T01:00:00Z" }), 3, ["2027-01-31T01:00:00Z", "2027-02-28T01:00:00Z", "2027-03-28T01:00:00Z"]],
    ["a count ends the list", item({ rule: daily({ kind: "count", n: 4 }), startAt: "2026-12-28T01:00:00Z", occurrenceCount: 2 }), 5, ["2026-12-30T01:00:00Z", "2026-12-31T01:00:00Z"]],
    ["an until ends the list", item({ rule: daily({ kind: "until", at: "2026-12-31T01:00:00Z" }) }), 5, ["2026-12-30T01:00:00Z", "2026-12-31T01:00:00Z"]],
    ["a one-shot has none", item(), 5, []],
  ] as [string, ScheduleItem, number, string[]][])("%s", (_name, stored, limit, ats) => {
    expect(upcomingInstants(stored, NOW, limit).map((u) => u.at)).toEqual(ats);
  });
  it("shows a skipped instant and does not count it against the end", () => {
    const stored = item({ rule: daily({ kind: "count", n: 2 }), startAt: "2026-12-30T01:00:00Z", skipDates: ["2026-12-30T01:00:00.000Z"] });
    expect(upcomingInstants(stored, NOW)).toEqual([
      { at: "2026-12-30T01:00:00Z", skipped: true },
      { at: "2026-12-31T01:00:00Z", skipped: false },
      { at: "2027-01-01T01:00:00Z", skipped: false },
    ]);
  });
  it("a yearly 29 February waits for the next leap year", () => {
    expect(utcText(advance(Date.parse("2028-02-29T01:00:00Z"), "yearly", 1) ?? 0)).toBe("2032-02-29T01:00:00Z");
  });
});

describe("scheduleQuery", () => {
  it.each([
    [{ status: "", employeeId: "", search: "" }, ""],
    [{ status: "paused", employeeId: "", search: "" }, "?statusIn=paused"],
    // The id and the search go untrimmed: the server matches the one exactly and searches with the other as typed.
    [{ status: "", employeeId: " e 1", search: "日报 " }, "?employeeId=+e+1&search=%E6%97%A5%E6%8A%A5+"],
  ] as const)("%j gives %s", (filter, query) => {
    expect(scheduleQuery(filter)).toBe(query);
  });
});
