import { describe, expect, test } from "vitest";
import { readDevices, readPreferences, readRequirements, readUnlinkedProjects } from "../src/api/cloud_sync";
import { localTimeText, statusLine } from "../src/ui/CloudSyncScreen";

describe("sync control answers read leniently", () => {
  test.each<{ name: string; value: unknown; mode: string; types: string[] }>([
    { name: "a full record", value: { mode: "ask", selectedTypes: ["skill", 3, "memory"] }, mode: "ask", types: ["skill", "memory"] },
    { name: "no mode reads as off", value: { selectedTypes: ["skill"] }, mode: "off", types: ["skill"] },
    { name: "not an object", value: null, mode: "off", types: [] },
  ])("preferences: $name", ({ value, mode, types }) => {
    expect(readPreferences(value)).toEqual({ mode, selectedTypes: types });
  });

  test("devices from a wrapped list, entries without an id dropped", () => {
    expect(readDevices({ devices: [{ id: "d1", name: "书房", current: true }, { name: "x" }, { deviceId: "d2" }] })).toEqual([
      { id: "d1", name: "书房", current: true, lastSeenAt: null },
      { id: "d2", name: "d2", current: false, lastSeenAt: null },
    ]);
  });

  test("requirements name the storage consent in Chinese when the service gives no title", () => {
    expect(readRequirements({ requirements: [{ requirementKey: "cloud_storage_consent", status: "pending" }, { status: "x" }] })).toEqual([
      { key: "cloud_storage_consent", title: "云端存储授权", status: "pending" },
    ]);
  });

  test("unlinked projects keep only texts", () => {
    expect(readUnlinkedProjects({ unlinkedMemoryProjectIds: ["a-2", 1, "b1"] })).toEqual(["a-2", "b1"]);
    expect(readUnlinkedProjects([])).toEqual([]);
  });

  const none = { result: null, consecutiveFailures: 0, lastError: null, updatedAt: null, lastRunFailure: null };
  test.each<{ status: Parameters<typeof statusLine>[0]; line: string }>([
    { status: null, line: "尚未同步" },
    { status: { ...none, mode: "ask" }, line: "当前模式：询问后应用" },
    { status: { ...none, mode: "manual" }, line: "当前模式：手动同步" },
    { status: { ...none, mode: "later" }, line: "当前模式：未知模式" },
    {
      status: { ...none, mode: "automatic", consecutiveFailures: 1, lastError: "云端故障", updatedAt: "2026-01-01T00:00:00+00:00" },
      line: `当前模式：自动同步 · 上次同步失败：云端故障 · 更新于 ${localTimeText("2026-01-01T00:00:00+00:00")}`,
    },
    {
      status: { ...none, mode: "manual", lastRunFailure: { message: "云同步失败：服务暂不可用", at: "2026-01-02T00:00:00+00:00" } },
      line: `当前模式：手动同步 · 云同步失败：服务暂不可用 · 更新于 ${localTimeText("2026-01-02T00:00:00+00:00")}`,
    },
  ])("status line $line", ({ status, line }) => {
    expect(statusLine(status)).toBe(line);
  });

  test.each<{ name: string; iso: () => string; text: string }>([
    { name: "a local evening", iso: () => new Date(2026, 11, 30, 18, 40, 27, 918).toISOString(), text: "2026/12/30 18:40" },
    { name: "nanoseconds", iso: () => new Date(2026, 0, 2, 3, 4, 5).toISOString().replace(/\.\d{3}Z$/, ".918037566Z"), text: "2026/01/02 03:04" },
    { name: "no time", iso: () => "昨天", text: "昨天" },
  ])("times in the user's zone: $name", ({ iso, text }) => {
    expect(localTimeText(iso())).toBe(text);
  });
});
