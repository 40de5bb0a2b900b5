// The conversation list under day headings: 置顶 for the pinned ones, then 今天, 昨天 and 更早 by the last
// change, in the list's own order. Pure, so the edges of a day are checked by a table.
export type DayGroup = "置顶" | "今天" | "昨天" | "更早";

export type ListEntry<T> = { head: DayGroup } | { row: T };

function startOfDay(ms: number): number {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// Where today and yesterday begin, worked out once for a whole list rather than once per row.
interface DayEdges {
  today: number;
  yesterday: number;
}

function dayEdges(nowMs: number): DayEdges {
  const today = startOfDay(nowMs);
  // The day before today, whatever its length (a change of clocks included).
  return { today, yesterday: startOfDay(today - 1) };
}

function groupWithin(updatedAt: string | undefined, pinned: boolean, edges: DayEdges): DayGroup {
  if (pinned) return "置顶";
  const at = updatedAt ? Date.parse(updatedAt) : NaN;
  if (!Number.isFinite(at)) return "更早";
  if (at >= edges.today) return "今天";
  if (at >= edges.yesterday) return "昨天";
  return "更早";
}

export function dayGroup(updatedAt: string | undefined, pinned: boolean, nowMs: number): DayGroup {
  return groupWithin(updatedAt, pinned, dayEdges(nowMs));
}

// A heading before each run of rows of one group. A filter keystroke over thousands of rows runs this, so
// the day's edges are found once and each row costs one parse of its time.
export function withDayHeadings<T extends { updatedAt?: string; isPinned?: boolean }>(rows: readonly T[], nowMs: number): ListEntry<T>[] {
  const edges = dayEdges(nowMs);
  const out: ListEntry<T>[] = [];
  let last: DayGroup | null = null;
  for (const row of rows) {
    const group = groupWithin(row.updatedAt, row.isPinned === true, edges);
    if (group !== last) out.push({ head: group });
    last = group;
    out.push({ row });
  }
  return out;
}
