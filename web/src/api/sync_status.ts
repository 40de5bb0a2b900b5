// The cloud sync status as GET /api/v1/cloud-storage/status and the "cloud-sync:status" event carry it,
// and what the shell's badge makes of it.

// A local change the last run kept on this device until the user acts, and why in the user's words.
export interface HeldSyncItem {
  category: string;
  logicalKey: string;
  displayName: string;
  reason: string;
  text: string;
}

// A local change the last run left until it has held still for a while, and when it will go.
export interface WaitingSyncItem {
  category: string;
  logicalKey: string;
  displayName: string;
  readyInSeconds: number;
  text: string;
}

export interface SyncSummary {
  mode: string;
  deferred: boolean;
  pendingItemCount: number;
  conflictItemCount: number;
  pendingChanges?: unknown;
  heldItems?: HeldSyncItem[];
  waitingItems?: WaitingSyncItem[];
}

export interface CloudSyncStatus {
  mode: string | null;
  result: SyncSummary | null;
  consecutiveFailures: number;
  lastError: string | null;
  updatedAt: string | null;
  // The latest run's failure as the user should read it (a failed manual run, items it had to skip); the
  // record above keeps its last success meanwhile.
  lastRunFailure: { message: string; details?: string | null; at: string | null } | null;
}

export type SyncBadgeState =
  | { kind: "unknown" }
  | { kind: "off" }
  | { kind: "running" }
  | { kind: "failed"; error: string; details: string | null }
  | { kind: "pending"; revision: string; count: number }
  | { kind: "held"; count: number; text: string }
  | { kind: "waiting"; count: number; text: string }
  | { kind: "idle" };

// The revision and count of remote changes held for the user's confirmation, when the summary has them.
function heldChanges(summary: SyncSummary | null): { revision: string; count: number } | null {
  const listing = summary?.pendingChanges;
  if (!listing || typeof listing !== "object") return null;
  const { latestRevision, changedItemCount } = listing as { latestRevision?: unknown; changedItemCount?: unknown };
  if (typeof latestRevision !== "string" || latestRevision === "") return null;
  return { revision: latestRevision, count: typeof changedItemCount === "number" ? changedItemCount : 0 };
}

// The changes the last run kept here on purpose, valid entries only.
export function heldItems(summary: SyncSummary | null): HeldSyncItem[] {
  const items = summary?.heldItems;
  if (!Array.isArray(items)) return [];
  return items.filter(
    (item): item is HeldSyncItem => !!item && typeof item === "object" && typeof item.text === "string" && typeof item.displayName === "string",
  );
}

// "有 2 项更改未同步：「写手（保留副本）」这是一份冲突保留副本…" for the badge and the 云同步 screen.
export function heldText(items: HeldSyncItem[]): string {
  if (items.length === 0) return "";
  const first = items[0];
  const name = first.displayName ? `「${first.displayName}」` : "";
  return `有 ${items.length} 项更改未同步：${name}${first.text}`;
}

// The changes the last run left to settle, valid entries only.
export function waitingItems(summary: SyncSummary | null): WaitingSyncItem[] {
  const items = summary?.waitingItems;
  if (!Array.isArray(items)) return [];
  return items.filter((item): item is WaitingSyncItem => !!item && typeof item === "object" && typeof item.text === "string" && item.text !== "");
}

// "「周报助手」技能刚改过，约 5 分钟后上传" (and how many more wait) for the badge.
export function waitingText(items: WaitingSyncItem[]): string {
  if (items.length === 0) return "";
  const first = items[0];
  const name = first.displayName ? `「${first.displayName}」` : "";
  return `${name}${first.text}${items.length > 1 ? `（另有 ${items.length - 1} 项）` : ""}`;
}

// A failed run shows first, also before any run succeeded (a new device whose every run fails); the
// changes held here come next; the badge says 已同步 only when nothing is left for later.
export function syncBadgeState(status: CloudSyncStatus | null, running: boolean): SyncBadgeState {
  if (running) return { kind: "running" };
  if (status?.lastRunFailure) return { kind: "failed", error: status.lastRunFailure.message, details: status.lastRunFailure.details ?? null };
  if (!status || status.mode === null) return { kind: "unknown" };
  if (status.lastError) return { kind: "failed", error: "云同步失败：同步未完成，请稍后重试", details: status.lastError };
  if (status.mode === "off") return { kind: "off" };
  const held = status.mode === "ask" ? heldChanges(status.result) : null;
  if (held) return { kind: "pending", ...held };
  const kept = heldItems(status.result);
  if (kept.length > 0) return { kind: "held", count: kept.length, text: heldText(kept) };
  const waiting = status.result?.pendingItemCount ?? 0;
  if (waiting > 0) return { kind: "waiting", count: waiting, text: waitingText(waitingItems(status.result)) };
  return { kind: "idle" };
}

export const SYNC_BADGE_TEXT: Record<SyncBadgeState["kind"], string> = {
  unknown: "云同步：尚未同步",
  off: "云同步：已关闭",
  running: "云同步：同步中…",
  failed: "云同步失败",
  pending: "云端有变更待确认",
  held: "云同步：有更改未同步",
  waiting: "云同步：有更改待同步",
  idle: "云同步：已同步",
};

export function readSyncStatus(value: unknown): CloudSyncStatus | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Partial<CloudSyncStatus>;
  if (typeof v.consecutiveFailures !== "number") return null;
  return {
    mode: typeof v.mode === "string" ? v.mode : null,
    result: v.result && typeof v.result === "object" ? (v.result as SyncSummary) : null,
    consecutiveFailures: v.consecutiveFailures,
    lastError: typeof v.lastError === "string" ? v.lastError : null,
    updatedAt: typeof v.updatedAt === "string" ? v.updatedAt : null,
    lastRunFailure: readRunFailure(v.lastRunFailure),
  };
}

function readRunFailure(value: unknown): CloudSyncStatus["lastRunFailure"] {
  if (!value || typeof value !== "object") return null;
  const { message, details, at } = value as { message?: unknown; details?: unknown; at?: unknown };
  if (typeof message !== "string" || message === "") return null;
  return { message, details: typeof details === "string" && details !== "" ? details : null, at: typeof at === "string" ? at : null };
}
