// The schedule routes, through the page's one request module.
import { apiRequest, segment } from "../api/client";
import type { CreateScheduleBody, Occurrence, ScheduleFilter, ScheduleItem, UpdateScheduleBody } from "./types";

const s = (id: string) => `/api/v1/schedules/${segment(id)}`;

// The list query with the filters that hold something. The employee id and the search text go as typed:
// the server matches the id exactly and searches without trimming.
export function scheduleQuery(filter: ScheduleFilter): string {
  const params = new URLSearchParams();
  if (filter.status) params.set("statusIn", filter.status);
  if (filter.employeeId !== "") params.set("employeeId", filter.employeeId);
  if (filter.search !== "") params.set("search", filter.search);
  const text = params.toString();
  return text ? `?${text}` : "";
}

export const scheduleApi = {
  list: (filter: ScheduleFilter) => apiRequest<ScheduleItem[]>("GET", `/api/v1/schedules${scheduleQuery(filter)}`),
  get: (id: string) => apiRequest<ScheduleItem>("GET", s(id)),
  create: (body: CreateScheduleBody) => apiRequest<ScheduleItem>("POST", "/api/v1/schedules", body),
  update: (id: string, body: UpdateScheduleBody) => apiRequest<ScheduleItem>("PATCH", s(id), body),
  remove: (id: string) => apiRequest<boolean>("DELETE", s(id)),
  cancel: (id: string) => apiRequest<ScheduleItem>("POST", `${s(id)}/cancel`),
  restore: (id: string) => apiRequest<ScheduleItem>("POST", `${s(id)}/restore`),
  runNow: (id: string) => apiRequest<{ occurrenceId: string }>("POST", `${s(id)}/runs`),
  occurrences: (id: string, limit = 50) => apiRequest<Occurrence[]>("GET", `${s(id)}/occurrences?limit=${limit}`),
  skip: (id: string, at: string) => apiRequest<ScheduleItem>("POST", `${s(id)}/occurrences/skip`, { at }),
  unskip: (id: string, at: string) => apiRequest<ScheduleItem>("POST", `${s(id)}/occurrences/unskip`, { at }),
};
