// The schedule records as the server writes them: the stored item (17 keys, null for an absent value)
// and one firing's occurrence (13 keys).
export type ScheduleStatus = "active" | "paused" | "completed" | "orphaned" | "cancelled";
export const SCHEDULE_STATUSES: ScheduleStatus[] = ["active", "paused", "completed", "orphaned", "cancelled"];

export type RecurrenceFreq = "daily" | "weekly" | "monthly" | "yearly";
export const RECURRENCE_FREQS: RecurrenceFreq[] = ["daily", "weekly", "monthly", "yearly"];

export type EndCondition = { kind: "never" } | { kind: "count"; n: number } | { kind: "until"; at: string };

export interface RecurrenceRule {
  freq: RecurrenceFreq;
  interval: number;
  endCondition: EndCondition;
  byDay: string[];
  byMonthDay: number[];
}

export interface Participant {
  employeeId: string;
  joinedAt: string;
}

export interface ScheduleItem {
  id: string;
  title: string;
  prompt: string;
  organizerEmployeeId: string;
  participants: Participant[];
  startAt: string;
  timezone: string;
  rule: RecurrenceRule | null;
  skipDates: string[];
  nextFireAt: string | null;
  occurrenceCount: number;
  status: ScheduleStatus;
  overrideOf: { seriesItemId: string; originalAt: string } | null;
  workspacePath: string | null;
  dingtalkDeliveryEnabled: boolean;
  createdAt: string;
  updatedAt: string;
}

export type OccurrenceStatus = "running" | "succeeded" | "failed";

export interface Occurrence {
  id: string;
  agendaItemId: string;
  firedAt: string;
  plannedFireAt: string;
  startedAt: string;
  finishedAt: string | null;
  primaryEmployeeId: string;
  conversationId: string;
  sessionId: string;
  runId: string;
  status: OccurrenceStatus;
  errorSummary: string | null;
  triggerSource: "scheduled" | "manual_run_now";
}

// The list filter as the screen holds it; empty texts filter nothing.
export interface ScheduleFilter {
  status: ScheduleStatus | "";
  employeeId: string;
  search: string;
}

export interface CreateScheduleBody {
  title: string;
  prompt: string;
  organizerEmployeeId: string;
  startAt: string;
  timezone: string;
  rule: RecurrenceRule | null;
  workspacePath: string | null;
  dingtalkDeliveryEnabled: boolean;
}

// Only the members that change; `rule` and `workspacePath` null clear them.
export interface UpdateScheduleBody {
  title?: string;
  prompt?: string;
  startAt?: string;
  timezone?: string;
  rule?: RecurrenceRule | null;
  status?: ScheduleStatus;
  workspacePath?: string | null;
  dingtalkDeliveryEnabled?: boolean;
}
