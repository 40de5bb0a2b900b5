// The conversation list under day headings: 置顶 for the pinned ones, then 今天, 昨天 and 更早 by the last
// change, in the list's own order. Pure, so the edges of a day are checked by a table.
export type DayGroup = "置顶" | "今天" | "昨天" | "更早";

export type ListEntry<T> = { head: DayGroup } | { row: T };

function startOfDay(ms: number): number {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

export function dayGroup(updatedAt: string | undefined, pinned: boolean, nowMs: number): DayGroup {
  if (pinned) return "置顶";
  const at = updatedAt ? Date.parse(updatedAt) : NaN;
  if (!Number.isFinite(at)) return "更早";
  const today = startOfDay(nowMs);
  if (at >= today) return "今天";
  // The day before today, whatever its length (a change of clocks included).
  if (at >= startOfDay(today - 1)) return "昨天";
  return "更早";
}

// A heading before each run of rows of one group.
export function withDayHeadings<T extends { updatedAt?: string; isPinned?: boolean }>(rows: readonly T[], nowMs: number): ListEntry<T>[] {
  const out: ListEntry<T>[] = [];
  let last: DayGroup | null = null;
  for (const row of rows) {
    const group = dayGroup(row.updatedAt, row.isPinned === true, nowMs);
    if (group !== last) out.push({ head: group });
    last = group;
    out.push({ row });
  }
  return out;
}
