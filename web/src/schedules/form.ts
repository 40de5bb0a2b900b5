// The schedule form as the screen holds it, and what it sends: the create body, the update body of only
// what changed, the rule in words, and the coming instants that can be skipped. Pure, so the tables of
// test/schedule_form.test.ts hold them.
import type { CreateScheduleBody, RecurrenceFreq, RecurrenceRule, ScheduleItem, UpdateScheduleBody } from "./types";
import { DEFAULT_ZONE, fromWall, showInstant, toWall, utcText } from "./zone";

export type EndKind = "never" | "count" | "until";

export interface ScheduleForm {
  title: string;
  prompt: string;
  organizerEmployeeId: string;
  timezone: string;
  start: string; // wall-clock time in `timezone`, "YYYY-MM-DDTHH:MM"
  repeat: RecurrenceFreq | "none";
  interval: string;
  end: EndKind;
  count: string;
  until: string; // wall-clock time in `timezone`
  workspacePath: string;
  dingtalkDeliveryEnabled: boolean;
}

export type Built<T> = { ok: true; body: T } | { ok: false; error: string };

export const FORM_ERRORS = {
  start: "请填写有效的开始时间",
  startPast: "一次性任务的开始时间不能早于当前时间",
  interval: "重复间隔必须是正整数",
  count: "重复次数必须是正整数",
  until: "请填写有效的结束时间",
  organizer: "请选择负责员工",
} as const;

// A new form: the next whole hour in the zone, repeating never.
export function emptyForm(nowMs: number, zone: string = DEFAULT_ZONE): ScheduleForm {
  const nextHour = Math.floor(nowMs / 3_600_000) * 3_600_000 + 3_600_000;
  return {
    title: "",
    prompt: "",
    organizerEmployeeId: "",
    timezone: zone,
    start: toWall(nextHour, zone),
    repeat: "none",
    interval: "1",
    end: "never",
    count: "1",
    until: "",
    workspacePath: "",
    dingtalkDeliveryEnabled: false,
  };
}

export function formFromItem(item: ScheduleItem): ScheduleForm {
  const rule = item.rule;
  const end = rule?.endCondition;
  return {
    title: item.title,
    prompt: item.prompt,
    organizerEmployeeId: item.organizerEmployeeId,
    timezone: item.timezone,
    start: toWall(item.startAt, item.timezone),
    repeat: rule ? rule.freq : "none",
    interval: rule ? String(rule.interval) : "1",
    end: end ? end.kind : "never",
    count: end?.kind === "count" ? String(end.n) : "1",
    until: end?.kind === "until" ? toWall(end.at, item.timezone) : "",
    workspacePath: item.workspacePath ?? "",
    dingtalkDeliveryEnabled: item.dingtalkDeliveryEnabled,
  };
}

function positive(text: string): number | null {
  if (!/^\s*\d+\s*$/.test(text)) return null;
  const n = Number(text);
  return n >= 1 && n <= 4294967295 ? n : null;
}

// The rule of the form, or null for a one-shot schedule. Week days and month days are never set.
export function ruleFromForm(form: ScheduleForm): Built<RecurrenceRule | null> {
  if (form.repeat === "none") return { ok: true, body: null };
  const interval = positive(form.interval);
  if (interval === null) return { ok: false, error: FORM_ERRORS.interval };
  let endCondition: RecurrenceRule["endCondition"] = { kind: "never" };
  if (form.end === "count") {
    const n = positive(form.count);
    if (n === null) return { ok: false, error: FORM_ERRORS.count };
    endCondition = { kind: "count", n };
  } else if (form.end === "until") {
    const at = fromWall(form.until, form.timezone);
    if (at === null) return { ok: false, error: FORM_ERRORS.until };
    endCondition = { kind: "until", at: utcText(at) };
  }
  return { ok: true, body: { freq: form.repeat, interval, endCondition, byDay: [], byMonthDay: [] } };
}

function startOf(form: ScheduleForm, nowMs: number, checkPast: boolean): Built<string> {
  const start = fromWall(form.start, form.timezone);
  if (start === null) return { ok: false, error: FORM_ERRORS.start };
  // The field shows minutes: a start in the current minute counts as now.
  if (checkPast && form.repeat === "none" && start < Math.floor(nowMs / 60_000) * 60_000) return { ok: false, error: FORM_ERRORS.startPast };
  return { ok: true, body: utcText(start) };
}

// The POST body. Texts go as typed: the server trims them and words its own refusals.
export function createBody(form: ScheduleForm, nowMs: number): Built<CreateScheduleBody> {
  // The employee is picked from the list: a form without one is never sent.
  if (form.organizerEmployeeId.trim() === "") return { ok: false, error: FORM_ERRORS.organizer };
  const start = startOf(form, nowMs, true);
  if (!start.ok) return start;
  const rule = ruleFromForm(form);
  if (!rule.ok) return rule;
  return {
    ok: true,
    body: {
      title: form.title,
      prompt: form.prompt,
      organizerEmployeeId: form.organizerEmployeeId,
      startAt: start.body,
      timezone: form.timezone,
      rule: rule.body,
      workspacePath: form.workspacePath.trim() === "" ? null : form.workspacePath,
      dingtalkDeliveryEnabled: form.dingtalkDeliveryEnabled,
    },
  };
}

// The PATCH body: only the members whose fields differ from the form the item opened with. A start or a
// rule end is a wall-clock time of the zone, so a new zone moves them as well.
export function updateBody(form: ScheduleForm, item: ScheduleItem, nowMs: number): Built<UpdateScheduleBody> {
  const before = formFromItem(item);
  const body: UpdateScheduleBody = {};
  if (form.title !== before.title) body.title = form.title;
  if (form.prompt !== before.prompt) body.prompt = form.prompt;
  const zoneChanged = form.timezone !== before.timezone;
  if (zoneChanged) body.timezone = form.timezone;
  const ruleChanged =
    form.repeat !== before.repeat ||
    (form.repeat !== "none" &&
      (form.interval !== before.interval ||
        form.end !== before.end ||
        (form.end === "count" && form.count !== before.count) ||
        (form.end === "until" && (form.until !== before.until || zoneChanged))));
  const startChanged = form.start !== before.start || zoneChanged;
  if (startChanged || (ruleChanged && form.repeat === "none")) {
    const start = startOf(form, nowMs, true);
    if (!start.ok) return start;
    if (startChanged) body.startAt = start.body;
  }
  if (ruleChanged) {
    const rule = ruleFromForm(form);
    if (!rule.ok) return rule;
    body.rule = rule.body;
  }
  if (form.workspacePath.trim() !== before.workspacePath.trim()) body.workspacePath = form.workspacePath.trim() === "" ? null : form.workspacePath;
  if (form.dingtalkDeliveryEnabled !== before.dingtalkDeliveryEnabled) body.dingtalkDeliveryEnabled = form.dingtalkDeliveryEnabled;
  return { ok: true, body };
}

// A schedule without a rule, in the list, the detail and the form's repeat choice alike.
export const ONE_SHOT_TEXT = "一次性";

const UNITS: Record<RecurrenceFreq, [string, string]> = {
  daily: ["每天", "天"],
  weekly: ["每周", "周"],
  monthly: ["每月", "个月"],
  yearly: ["每年", "年"],
};

// The rule in words, its end shown in the schedule's zone.
export function ruleText(rule: RecurrenceRule | null, zone: string): string {
  if (!rule) return ONE_SHOT_TEXT;
  const [every, unit] = UNITS[rule.freq] ?? [rule.freq, rule.freq];
  // An interval of 0 steps by one, as the server does.
  let text = rule.interval <= 1 ? every : `每 ${rule.interval} ${unit}`;
  const end = rule.endCondition;
  if (end.kind === "count") text += `，共 ${end.n} 次`;
  else if (end.kind === "until") text += `，直到 ${showInstant(end.at, zone)}`;
  return text;
}

const DAY_MS = 86_400_000;

function monthLength(year: number, month: number): number {
  return new Date(Date.UTC(year, month + 1, 0)).getUTCDate();
}

// One step of the series from an instant, in UTC as the server steps: months keep the day where the
// month has it and take its last day where not; a 29 February waits for the next leap year in step.
export function advance(ms: number, freq: RecurrenceFreq, interval: number): number | null {
  const k = interval < 1 ? 1 : interval;
  if (freq === "daily") return ms + k * DAY_MS;
  if (freq === "weekly") return ms + k * 7 * DAY_MS;
  const d = new Date(ms);
  const tod = ms - Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate());
  const day = d.getUTCDate();
  if (freq === "monthly") {
    const months = d.getUTCFullYear() * 12 + d.getUTCMonth() + k;
    const year = Math.floor(months / 12);
    const month = months - year * 12;
    return Date.UTC(year, month, Math.min(day, monthLength(year, month))) + tod;
  }
  for (let i = 1; i <= 8; i++) {
    const year = d.getUTCFullYear() + k * i;
    if (day <= monthLength(year, d.getUTCMonth())) return Date.UTC(year, d.getUTCMonth(), day) + tod;
  }
  return null;
}

export interface Upcoming {
  at: string; // UTC text, the form skip and unskip send
  skipped: boolean;
}

// The next `limit` planned instants from now on, skipped ones among them (so they can be brought back),
// within the rule's end. A one-shot schedule has no instants to skip.
export function upcomingInstants(item: ScheduleItem, nowMs: number, limit = 5): Upcoming[] {
  const rule = item.rule;
  const start = Date.parse(item.startAt);
  if (!rule || !Number.isFinite(start)) return [];
  const skips = new Set(item.skipDates.map((s) => Date.parse(s)));
  const end = rule.endCondition;
  const until = end.kind === "until" ? Date.parse(end.at) : Infinity;
  let left = end.kind === "count" ? end.n - item.occurrenceCount : Infinity;
  const k = rule.interval < 1 ? 1 : rule.interval;
  let t: number | null = start;
  if ((rule.freq === "daily" || rule.freq === "weekly") && nowMs > start) {
    const step = (rule.freq === "weekly" ? 7 : 1) * k * DAY_MS;
    t = start + Math.ceil((nowMs - start) / step) * step;
  }
  const out: Upcoming[] = [];
  for (let steps = 0; t !== null && steps < 100_000 && out.length < limit && left > 0; steps++) {
    if (t > until) break;
    if (t >= nowMs) {
      const skipped = skips.has(t);
      out.push({ at: utcText(t), skipped });
      if (!skipped) left--;
    }
    t = advance(t, rule.freq, k);
  }
  return out;
}
