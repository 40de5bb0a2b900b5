// The cloud-storage routes the Cloud storage screen reads: queries built here (the server trims and filters
// them again), the cloud's answers read leniently, since their form is the cloud's.
import { apiRequest, segment } from "./client";
import { list, record, text } from "./lenient";

export { list, record, text };

// An item kind this computer syncs, as the server lists it ("itemKinds" of GET local-state): the page knows
// the kinds only from there, so a kind the server adds is offered without a change here.
export interface SyncItemKind {
  category: string;
  label: string;
}

// The kinds in the server's order; an entry without a category is left out, one without a label is named by
// its category, a category listed twice counts once.
export function readItemKinds(value: unknown): SyncItemKind[] {
  const out: SyncItemKind[] = [];
  for (const entry of list(record(value)?.itemKinds)) {
    const category = text(record(entry)?.category).trim();
    if (!category || out.some((k) => k.category === category)) continue;
    out.push({ category, label: text(record(entry)?.label).trim() || category });
  }
  return out;
}

// The name of a category: its kind's label, else the category itself.
export function kindLabel(kinds: readonly SyncItemKind[], category: string): string {
  return kinds.find((k) => k.category === category)?.label ?? category;
}

// What 「同步的内容」 offers: every kind the server lists, then any chosen category it no longer lists, so
// that it can still be unchosen.
export function offeredKinds(kinds: readonly SyncItemKind[], selected: readonly string[]): SyncItemKind[] {
  const extra = selected.filter((c) => c.trim() && !kinds.some((k) => k.category === c));
  return [...kinds, ...[...new Set(extra)].map((category) => ({ category, label: category }))];
}

// The kinds are the server program's and stay while the page lives: read once, read again only after a
// failure.
let kindsRead: Promise<SyncItemKind[]> | null = null;
export const syncItemKindsApi = {
  list: (): Promise<SyncItemKind[]> => {
    kindsRead ??= apiRequest<unknown>("GET", "/api/v1/cloud-storage/local-state").then(readItemKinds, (error: unknown) => {
      kindsRead = null;
      throw error;
    });
    return kindsRead;
  },
};

export interface CloudItemFilter {
  category: string;
  group: "" | "content" | "conversation";
  sort: "" | "updated";
  deleted: boolean;
}

export const emptyCloudFilter: CloudItemFilter = { category: "", group: "", sort: "", deleted: false };

export interface CloudItem {
  id: string;
  category: string;
  logicalKey: string;
  displayName: string;
  revision: string;
  sizeBytes: number | null;
  hasConflict: boolean;
  copyKind: string;
  updatedAt: string | null;
}

export interface CloudPage<T> {
  items: T[];
  // The cursor of the next page, or null when this one is the last.
  nextCursor: string | null;
}

export interface CloudChange {
  id: string;
  kind: "changed" | "deleted";
  category: string;
  displayName: string;
  revision: string;
}

export interface CloudChangePage {
  changes: CloudChange[];
  latestRevision: string | null;
  hasMore: boolean;
}

export interface CloudConflict {
  id: string;
  itemId: string;
  category: string;
  displayName: string;
  detail: string;
}

// The parts of a query in a fixed order; blank values are left out, values are sent trimmed.
function query(parts: [string, string | undefined][]): string {
  const kept = parts
    .map(([key, value]) => [key, (value ?? "").trim()] as const)
    .filter(([, value]) => value !== "")
    .map(([key, value]) => `${key}=${encodeURIComponent(value)}`);
  return kept.length > 0 ? `?${kept.join("&")}` : "";
}

// The item list: a page of GET items/page, or, for deleted items, the whole list of GET items (the page
// route knows no deleted filter and the list route no cursor).
export function cloudItemsPath(filter: CloudItemFilter, afterId: string | null = null): string {
  if (filter.deleted) {
    return `/api/v1/cloud-storage/items${query([["category", filter.category], ["group", filter.group], ["deleted", "true"]])}`;
  }
  return `/api/v1/cloud-storage/items/page${query([
    ["category", filter.category],
    ["group", filter.group],
    ["afterId", afterId ?? ""],
    ["sort", filter.sort],
  ])}`;
}

export function cloudChangesPath(afterRevision: string | null = null): string {
  return `/api/v1/cloud-storage/changes${query([["afterRevision", afterRevision ?? ""]])}`;
}

export function cloudConflictsPath(afterId: string | null = null): string {
  return `/api/v1/cloud-storage/conflicts${query([["afterId", afterId ?? ""]])}`;
}

// The download keeps the name the user sees; the server puts it into the attachment header.
export function cloudDownloadPath(item: { id: string; displayName: string }): string {
  const name = item.displayName.trim() ? item.displayName : "";
  return `/api/v1/cloud-storage/items/${segment(item.id)}${name ? `?fileName=${encodeURIComponent(name)}` : ""}`;
}

// One item of the cloud's answer; null for an entry without an id, which the page cannot name.
export function readCloudItem(value: unknown): CloudItem | null {
  const r = record(value);
  const id = text(r?.id);
  if (!r || !id) return null;
  const size = r.sizeBytes;
  return {
    id,
    category: text(r.category),
    logicalKey: text(r.logicalKey),
    displayName: text(r.displayName) || text(r.logicalKey) || id,
    revision: text(r.revision),
    sizeBytes: typeof size === "number" && Number.isFinite(size) && size >= 0 ? size : null,
    hasConflict: r.hasConflict === true,
    copyKind: text(r.copyKind) || (r.isConflictCopy === true ? "conflict" : ""),
    updatedAt: text(r.updatedAt) || null,
  };
}

// A page of items: {items, hasMore, nextCursor}; a cursor counts only when more follow, is non-empty and
// moves past the one just used (a cursor that stands still would page forever).
export function readCloudItemPage(value: unknown, usedCursor: string | null = null): CloudPage<CloudItem> {
  const items = list(value, "items").map(readCloudItem).filter((i): i is CloudItem => i !== null);
  const r = record(value);
  const cursor = text(r?.nextCursor);
  const more = r?.hasMore === true || (r?.hasMore === undefined && cursor !== "");
  return { items, nextCursor: more && cursor !== "" && cursor !== usedCursor ? cursor : null };
}

// A page of changes: changed items, then deleted ones (as objects or as bare ids).
export function readCloudChangePage(value: unknown): CloudChangePage {
  const r = record(value);
  const changes: CloudChange[] = [];
  for (const item of list(value, "items").map(readCloudItem)) {
    if (item) changes.push({ id: item.id, kind: "changed", category: item.category, displayName: item.displayName, revision: item.revision });
  }
  const deleted = new Set<string>();
  for (const entry of list(r?.deletedItems)) {
    const d = record(entry);
    const id = text(d?.id);
    if (!d || !id || deleted.has(id)) continue;
    deleted.add(id);
    changes.push({ id, kind: "deleted", category: text(d.category), displayName: text(d.displayName) || text(d.logicalKey) || id, revision: text(d.revision) });
  }
  for (const entry of list(r?.deletedItemIds)) {
    const id = text(entry);
    if (!id || deleted.has(id)) continue;
    deleted.add(id);
    changes.push({ id, kind: "deleted", category: "", displayName: id, revision: "" });
  }
  return { changes, latestRevision: text(r?.latestRevision) || null, hasMore: r?.hasMore === true };
}

export function readCloudConflict(value: unknown): CloudConflict | null {
  const r = record(value);
  const id = text(r?.id);
  if (!r || !id) return null;
  const item = record(r.item);
  return {
    id,
    itemId: text(r.itemId) || text(item?.id),
    category: text(r.category) || text(item?.category),
    displayName: text(r.displayName) || text(item?.displayName) || text(r.logicalKey) || text(item?.logicalKey) || id,
    detail: text(r.reason) || text(r.message) || text(r.status),
  };
}

export function readCloudConflictPage(value: unknown, usedCursor: string | null = null): CloudPage<CloudConflict> {
  const items = list(value, "conflicts", "items").map(readCloudConflict).filter((c): c is CloudConflict => c !== null);
  const r = record(value);
  const cursor = text(r?.nextCursor);
  return { items, nextCursor: r?.hasMore === true && cursor !== "" && cursor !== usedCursor ? cursor : null };
}

// How a conflict is settled: the version on this device or the one in the cloud.
export type ConflictChoice = "local" | "remote";

export const cloudApi = {
  items: async (filter: CloudItemFilter, afterId: string | null = null) =>
    readCloudItemPage(await apiRequest<unknown>("GET", cloudItemsPath(filter, afterId)), afterId),
  changes: async (afterRevision: string | null = null) => readCloudChangePage(await apiRequest<unknown>("GET", cloudChangesPath(afterRevision))),
  conflicts: async (afterId: string | null = null) =>
    readCloudConflictPage(await apiRequest<unknown>("GET", cloudConflictsPath(afterId)), afterId),
  resolve: (conflictId: string, choice: ConflictChoice) =>
    apiRequest<unknown>("POST", `/api/v1/cloud-storage/conflicts/${segment(conflictId)}/resolve`, { resolution: choice }),
  // The download into the place the desktop's save dialog granted, redeemed by its token.
  saveAs: (itemId: string, saveAuthorization: string) =>
    apiRequest<null>("POST", `/api/v1/cloud-storage/items/${segment(itemId)}/save-as`, { saveAuthorization }),
  cancelSaveAs: (itemId: string, saveAuthorization: string) =>
    apiRequest<{ status: string }>("POST", `/api/v1/cloud-storage/items/${segment(itemId)}/save-as/cancel`, { saveAuthorization }),
};

// Sizes as the list shows them.
export function sizeText(bytes: number | null): string {
  if (bytes === null) return "";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 * 1024 * 1024) return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
  return `${(bytes / 1024 / 1024 / 1024).toFixed(2)} GB`;
}

// The list after one more page: items already shown stay where they are (a page that repeats one, as
// the cloud may when items change meanwhile, adds it once), and the new page's cursor leads on.
export function appendCloudPage<T extends { id: string }>(shown: CloudPage<T> | null, next: CloudPage<T>): CloudPage<T> {
  if (shown === null) return next;
  const seen = new Set(shown.items.map((i) => i.id));
  return { items: [...shown.items, ...next.items.filter((i) => !seen.has(i.id))], nextCursor: next.nextCursor };
}
