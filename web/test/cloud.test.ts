import { describe, expect, test } from "vitest";
import {
  appendCloudPage,
  cloudChangesPath,
  cloudConflictsPath,
  cloudDownloadPath,
  cloudItemsPath,
  emptyCloudFilter,
  readCloudChangePage,
  readCloudConflictPage,
  readCloudItemPage,
  type CloudItemFilter,
} from "../src/api/cloud";

describe("cloud item queries", () => {
  test.each<{ name: string; filter: Partial<CloudItemFilter>; after?: string; path: string }>([
    { name: "no filter asks the first page bare", filter: {}, path: "/api/v1/cloud-storage/items/page" },
    { name: "blank values are left out", filter: { category: "  " }, after: " ", path: "/api/v1/cloud-storage/items/page" },
    {
      name: "parts in the order category, group, afterId, sort; values trimmed and encoded",
      filter: { category: " a b/c ", group: "conversation", sort: "updated" },
      after: " cur+1 ",
      path: "/api/v1/cloud-storage/items/page?category=a%20b%2Fc&group=conversation&afterId=cur%2B1&sort=updated",
    },
    {
      name: "deleted items come from the list route, without cursor or order",
      filter: { category: "skill", sort: "updated", deleted: true },
      after: "c1",
      path: "/api/v1/cloud-storage/items?category=skill&deleted=true",
    },
  ])("$name", ({ filter, after, path }) => {
    expect(cloudItemsPath({ ...emptyCloudFilter, ...filter }, after ?? null)).toBe(path);
  });

  test.each([
    [null, "/api/v1/cloud-storage/changes"],
    [" 42 ", "/api/v1/cloud-storage/changes?afterRevision=42"],
    ["é", "/api/v1/cloud-storage/changes?afterRevision=%C3%A9"],
  ])("changes after %j", (after, path) => {
    expect(cloudChangesPath(after)).toBe(path);
  });

  test("conflicts after a cursor", () => {
    expect(cloudConflictsPath(null)).toBe("/api/v1/cloud-storage/conflicts");
    expect(cloudConflictsPath("a b")).toBe("/api/v1/cloud-storage/conflicts?afterId=a%20b");
  });

  test.each([
    [{ id: "i/1", displayName: "笔记 #1.txt" }, "/api/v1/cloud-storage/items/i%2F1?fileName=%E7%AC%94%E8%AE%B0%20%231.txt"],
    [{ id: "i1", displayName: "  " }, "/api/v1/cloud-storage/items/i1"],
  ])("download of %j", (item, path) => {
    expect(cloudDownloadPath(item)).toBe(path);
  });
});

describe("cloud pages", () => {
  const item = (id: string) => ({ id, category: "skill", logicalKey: `k-${id}`, displayName: `名 ${id}`, revision: "3", contentSha256: "", sizeBytes: 10 });

  test.each<{ name: string; answer: unknown; used?: string; ids: string[]; next: string | null }>([
    { name: "a last page", answer: { items: [item("a")], hasMore: false, nextCursor: "x" }, ids: ["a"], next: null },
    { name: "more to come", answer: { items: [item("a"), item("b")], hasMore: true, nextCursor: "b" }, ids: ["a", "b"], next: "b" },
    { name: "more without a cursor ends the paging", answer: { items: [], hasMore: true, nextCursor: "" }, ids: [], next: null },
    { name: "a cursor that does not move ends the paging", answer: { items: [item("c")], hasMore: true, nextCursor: "b" }, used: "b", ids: ["c"], next: null },
    { name: "entries without an id are skipped; a bare array is a page", answer: [item("a"), { name: "x" }, 7], ids: ["a"], next: null },
    { name: "no answer is an empty page", answer: null, ids: [], next: null },
  ])("$name", ({ answer, used, ids, next }) => {
    const page = readCloudItemPage(answer, used ?? null);
    expect(page.items.map((i) => i.id)).toEqual(ids);
    expect(page.nextCursor).toBe(next);
  });

  test("more pages append, an item already shown stays once and the last cursor leads", () => {
    const first = readCloudItemPage({ items: [item("a"), item("b")], hasMore: true, nextCursor: "b" });
    const second = readCloudItemPage({ items: [item("b"), item("c")], hasMore: false }, "b");
    const shown = appendCloudPage(appendCloudPage(null, first), second);
    expect(shown.items.map((i) => i.id)).toEqual(["a", "b", "c"]);
    expect(shown.nextCursor).toBeNull();
    expect(shown.items[0]).toMatchObject({ displayName: "名 a", category: "skill", sizeBytes: 10, hasConflict: false, copyKind: "" });
  });

  test("a change page lists changed items, then deleted ones once", () => {
    const page = readCloudChangePage({
      items: [item("a")],
      deletedItems: [{ id: "d1", category: "memory" }],
      deletedItemIds: ["d1", "d2"],
      latestRevision: "1042",
      hasMore: true,
    });
    expect(page.changes.map((c) => `${c.kind}:${c.id}`)).toEqual(["changed:a", "deleted:d1", "deleted:d2"]);
    expect(page.latestRevision).toBe("1042");
    expect(page.hasMore).toBe(true);
  });

  test("conflicts name their item, nested or flat, and page on only while more follow", () => {
    const page = readCloudConflictPage({ items: [{ id: "cf-1", item: item("x") }, { id: "cf-2", displayName: "平的", category: "memory" }, { item: item("y") }], hasMore: true, nextCursor: "cf-2" });
    expect(page.items.map((c) => [c.id, c.itemId, c.displayName, c.category])).toEqual([
      ["cf-1", "x", "名 x", "skill"],
      ["cf-2", "", "平的", "memory"],
    ]);
    expect(page.nextCursor).toBe("cf-2");
    expect(readCloudConflictPage([{ id: "cf-3" }]).nextCursor).toBeNull();
  });
});
