// The legal requirements the account still has to decide on: read at start for the top bar's notice,
// apart from the sync screen's routes so the first screen loads only these.
import { apiRequest, segment } from "./client";
import { list, record, text } from "./lenient";

export interface LegalRequirement {
  key: string;
  title: string;
  status: string;
}

export const STORAGE_CONSENT_KEY = "cloud_storage_consent";

export function readRequirements(value: unknown): LegalRequirement[] {
  const out: LegalRequirement[] = [];
  for (const entry of list(value, "requirements", "items")) {
    const r = record(entry);
    const key = text(r?.requirementKey) || text(r?.key);
    if (!r || !key) continue;
    out.push({ key, title: text(r.title) || (key === STORAGE_CONSENT_KEY ? "云端存储授权" : key), status: text(r.status) });
  }
  return out;
}

export const legalApi = {
  pending: async () => readRequirements(await apiRequest<unknown>("GET", "/api/v1/legal/requirements/pending")),
  decide: (key: string, action: "accepted" | "declined" | "withdrawn") =>
    apiRequest<unknown>("POST", `/api/v1/legal/requirements/${segment(key)}/decisions`, { action }),
};
