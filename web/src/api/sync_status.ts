// The cloud sync status as GET /api/v1/cloud-storage/status and the "cloud-sync:status" event carry it,
// and what the shell's badge makes of it.

export interface SyncSummary {
  mode: string;
  deferred: boolean;
  pendingItemCount: number;
  conflictItemCount: number;
  pendingChanges?: unknown;
}

export interface CloudSyncStatus {
  mode: string | null;
  result: SyncSummary | null;
  consecutiveFailures: number;
  lastError: string | null;
  updatedAt: string | null;
  // The latest run's failure as the user should read it (a failed manual run, items it had to skip); the
  // record above keeps its last success meanwhile.
  lastRunFailure: { message: string; at: string | null } | null;
}

export type SyncBadgeState =
  | { kind: "unknown" }
  | { kind: "off" }
  | { kind: "running" }
  | { kind: "failed"; error: string }
  | { kind: "pending"; revision: string; count: number }
  | { kind: "idle" };

// The revision and count of remote changes held for the user's confirmation, when the summary has them.
function heldChanges(summary: SyncSummary | null): { revision: string; count: number } | null {
  const listing = summary?.pendingChanges;
  if (!listing || typeof listing !== "object") return null;
  const { latestRevision, changedItemCount } = listing as { latestRevision?: unknown; changedItemCount?: unknown };
  if (typeof latestRevision !== "string" || latestRevision === "") return null;
  return { revision: latestRevision, count: typeof changedItemCount === "number" ? changedItemCount : 0 };
}

export function syncBadgeState(status: CloudSyncStatus | null, running: boolean): SyncBadgeState {
  if (running) return { kind: "running" };
  if (!status || status.mode === null) return { kind: "unknown" };
  if (status.lastRunFailure) return { kind: "failed", error: status.lastRunFailure.message };
  if (status.lastError) return { kind: "failed", error: status.lastError };
  if (status.mode === "off") return { kind: "off" };
  const held = status.mode === "ask" ? heldChanges(status.result) : null;
  if (held) return { kind: "pending", ...held };
  return { kind: "idle" };
}

export const SYNC_BADGE_TEXT: Record<SyncBadgeState["kind"], string> = {
  unknown: "云同步：尚未同步",
  off: "云同步：已关闭",
  running: "云同步：同步中…",
  failed: "云同步失败",
  pending: "云端有变更待确认",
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
  const { message, at } = value as { message?: unknown; at?: unknown };
  if (typeof message !== "string" || message === "") return null;
  return { message, at: typeof at === "string" ? at : null };
}
