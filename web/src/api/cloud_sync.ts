// The sync control routes the 云同步 screen uses: the account's preferences, its devices, the legal
// requirements, the unlinked memory projects of this computer and their binding. The cloud's answers are
// read leniently, since their form is the cloud's.
import { apiRequest, segment } from "./client";
import { legalApi } from "./legal";
import { list, record, text } from "./lenient";

export { readRequirements, STORAGE_CONSENT_KEY, type LegalRequirement } from "./legal";

export const SYNC_MODES = ["off", "manual", "ask", "automatic"] as const;
export type SyncMode = (typeof SYNC_MODES)[number];

export interface SyncPreferences {
  mode: string;
  selectedTypes: string[];
}

export interface CloudDevice {
  id: string;
  name: string;
  current: boolean;
  lastSeenAt: string | null;
}

export interface BindOutcome {
  projectId: string;
  displayName: string;
  mergedMemoryCount: number;
}

export function readPreferences(value: unknown): SyncPreferences {
  const r = record(value);
  const types = Array.isArray(r?.selectedTypes) ? (r?.selectedTypes as unknown[]).filter((t): t is string => typeof t === "string") : [];
  return { mode: text(r?.mode) || "off", selectedTypes: types };
}

export function readDevices(value: unknown): CloudDevice[] {
  const out: CloudDevice[] = [];
  for (const entry of list(value, "devices", "items")) {
    const r = record(entry);
    const id = text(r?.id) || text(r?.deviceId);
    if (!r || !id) continue;
    out.push({
      id,
      name: text(r.name) || text(r.deviceName) || id,
      current: r.current === true || r.isCurrent === true,
      lastSeenAt: text(r.lastSeenAt) || null,
    });
  }
  return out;
}

export function readUnlinkedProjects(value: unknown): string[] {
  return list(record(value)?.unlinkedMemoryProjectIds).filter((id): id is string => typeof id === "string");
}

export const cloudSyncApi = {
  preferences: async () => readPreferences(await apiRequest<unknown>("GET", "/api/v1/cloud-storage/preferences")),
  savePreferences: async (preferences: SyncPreferences) =>
    readPreferences(await apiRequest<unknown>("PUT", "/api/v1/cloud-storage/preferences", preferences)),
  devices: async () => readDevices(await apiRequest<unknown>("GET", "/api/v1/cloud-storage/devices")),
  renameDevice: (id: string, name: string) => apiRequest<unknown>("PUT", `/api/v1/cloud-storage/devices/${segment(id)}`, { name }),
  removeDevice: (id: string) => apiRequest<unknown>("DELETE", `/api/v1/cloud-storage/devices/${segment(id)}`),
  pendingRequirements: legalApi.pending,
  decide: legalApi.decide,
  unlinkedProjects: async () => readUnlinkedProjects(await apiRequest<unknown>("GET", "/api/v1/cloud-storage/local-state")),
  bind: (projectId: string, path: string) =>
    apiRequest<BindOutcome>("POST", `/api/v1/cloud-storage/memory-projects/${segment(projectId)}/bind`, { path }),
  // The cloud copy goes, the local one stays (the server marks its keys as kept on this computer).
  deleteKeepingLocal: (item: { id: string; category: string; logicalKey: string }) =>
    apiRequest<unknown>(
      "DELETE",
      `/api/v1/cloud-storage/items/${segment(item.id)}?category=${encodeURIComponent(item.category)}&logicalKey=${encodeURIComponent(item.logicalKey)}`,
    ),
};
