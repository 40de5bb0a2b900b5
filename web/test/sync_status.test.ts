import { describe, expect, test } from "vitest";
import { readSyncStatus, syncBadgeState, type CloudSyncStatus } from "../src/api/sync_status";

const blank: CloudSyncStatus = { mode: null, result: null, consecutiveFailures: 0, lastError: null, updatedAt: null, lastRunFailure: null };
const runFailure = { message: "云同步失败：服务暂不可用", at: "2026-12-30T18:40:27.918037566+00:00" };
const held = { category: "employee", logicalKey: "emp-1", displayName: "写手（保留副本）", reason: "conflict-copy", text: "这是一份冲突保留副本" };
const summary = (mode: string, pendingChanges?: unknown) => ({ mode, deferred: false, pendingItemCount: 0, conflictItemCount: 0, pendingChanges });

describe("the sync badge's state", () => {
  test.each<{ name: string; status: CloudSyncStatus | null; running?: boolean; kind: string }>([
    { name: "nothing read yet", status: null, kind: "unknown" },
    { name: "the blank status of a fresh account", status: blank, kind: "unknown" },
    { name: "a run the page started", status: blank, running: true, kind: "running" },
    { name: "switched off", status: { ...blank, mode: "off", result: summary("off") }, kind: "off" },
    { name: "a failure shows over the mode", status: { ...blank, mode: "on", consecutiveFailures: 2, lastError: "cloud_sync_stage=changes_load" }, kind: "failed" },
    { name: "idle", status: { ...blank, mode: "on", result: summary("on") }, kind: "idle" },
    { name: "a failed run beside the last success", status: { ...blank, mode: "manual", result: summary("manual"), lastRunFailure: runFailure }, kind: "failed" },
    { name: "ask without held changes", status: { ...blank, mode: "ask", result: summary("ask") }, kind: "idle" },
    { name: "ask with held changes", status: { ...blank, mode: "ask", result: summary("ask", { latestRevision: "0042", changedItemCount: 3 }) }, kind: "pending" },
    { name: "held changes without a revision", status: { ...blank, mode: "ask", result: summary("ask", { changedItemCount: 3 }) }, kind: "idle" },
    { name: "a failed run on a device that never finished one", status: { ...blank, lastRunFailure: runFailure }, kind: "failed" },
    { name: "changes kept here on purpose", status: { ...blank, mode: "manual", result: { ...summary("manual"), pendingItemCount: 1, heldItems: [held] } }, kind: "held" },
    { name: "changes left for a later run are no 已同步", status: { ...blank, mode: "manual", result: { ...summary("manual"), pendingItemCount: 3 } }, kind: "waiting" },
    { name: "a failure shows over held changes", status: { ...blank, mode: "manual", result: { ...summary("manual"), heldItems: [held] }, lastRunFailure: runFailure }, kind: "failed" },
  ])("$name", ({ status, running, kind }) => {
    expect(syncBadgeState(status, running ?? false).kind).toBe(kind);
  });

  test("the held revision is what the ignore action sends", () => {
    const state = syncBadgeState({ ...blank, mode: "ask", result: summary("ask", { latestRevision: "0042", changedItemCount: 3 }) }, false);
    expect(state).toEqual({ kind: "pending", revision: "0042", count: 3 });
  });

  test("the failed run's own words are what the badge shows", () => {
    const state = syncBadgeState({ ...blank, mode: "manual", lastError: "cloud_sync_stage=x: raw", lastRunFailure: runFailure }, false);
    expect(state).toEqual({ kind: "failed", error: "云同步失败：服务暂不可用", details: null });
    const raw = syncBadgeState({ ...blank, lastRunFailure: { ...runFailure, details: "storage down (probe)（HTTP 503）" } }, false);
    expect(raw).toEqual({ kind: "failed", error: "云同步失败：服务暂不可用", details: "storage down (probe)（HTTP 503）" });
  });

  test("the held changes are counted and the first one is named", () => {
    const state = syncBadgeState({ ...blank, mode: "manual", result: { ...summary("manual"), heldItems: [held, { ...held, logicalKey: "emp-2" }] } }, false);
    expect(state).toEqual({ kind: "held", count: 2, text: "有 2 项更改未同步：「写手（保留副本）」这是一份冲突保留副本" });
  });

  test("a change waiting for its settle time says when it goes", () => {
    const waiting = { category: "skill", logicalKey: "weekly", displayName: "周报助手", readyInSeconds: 290, text: "技能刚改过，约 5 分钟后上传" };
    const state = syncBadgeState({ ...blank, mode: "manual", result: { ...summary("manual"), pendingItemCount: 2, waitingItems: [waiting, { ...waiting, logicalKey: "other" }] } }, false);
    expect(state).toEqual({ kind: "waiting", count: 2, text: "「周报助手」技能刚改过，约 5 分钟后上传（另有 1 项）" });
    const unnamed = syncBadgeState({ ...blank, mode: "manual", result: { ...summary("manual"), pendingItemCount: 1, waitingItems: [{ text: 3 }] as never } }, false);
    expect(unnamed).toEqual({ kind: "waiting", count: 1, text: "" });
  });

  test("a run failure is read when it carries a message", () => {
    expect(readSyncStatus({ consecutiveFailures: 0, lastRunFailure: runFailure })?.lastRunFailure).toEqual({ ...runFailure, details: null });
    expect(readSyncStatus({ consecutiveFailures: 0, lastRunFailure: { ...runFailure, details: "raw" } })?.lastRunFailure?.details).toBe("raw");
    expect(readSyncStatus({ consecutiveFailures: 0, lastRunFailure: { message: "" } })?.lastRunFailure).toBeNull();
    expect(readSyncStatus({ consecutiveFailures: 0, lastRunFailure: "x" })?.lastRunFailure).toBeNull();
  });

  test("payloads that are no status are refused", () => {
    expect(readSyncStatus(null)).toBeNull();
    expect(readSyncStatus({ mode: "on" })).toBeNull();
    expect(readSyncStatus({ consecutiveFailures: 0, mode: 3 })).toEqual(blank);
  });
});

describe("the sync run's counts", () => {
  test("every count shows, absent ones as 0", async () => {
    const { summaryText } = await import("../src/ui/SyncBadge");
    expect(summaryText({ uploadedItemCount: 1, downloadedItemCount: 2, pendingItemCount: 3 })).toBe("上传 1 · 下载 2 · 删除 0 · 冲突 0 · 待处理 3");
  });
});
