// The legal requirements the account still has to decide on: read at start for the top bar's notice,
// apart from the sync screen's routes so the first screen loads only these.
import { apiRequest, segment } from "./client";
import { ApiRequestError } from "./errors";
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

// A cloud that does not offer the legal requirements answers 404: asked again a day later, not on every
// load, so that each start does not log the same refusal. (Storage refused, as in a private window: asked
// each time.)
const ABSENT_KEY = "tarvo.legal.absentUntil";

async function pending(): Promise<LegalRequirement[]> {
  const store = globalThis.localStorage as Storage | undefined;
  if (Number(store?.getItem(ABSENT_KEY)) > Date.now()) return [];
  try {
    return readRequirements(await apiRequest<unknown>("GET", "/api/v1/legal/requirements/pending"));
  } catch (error) {
    if (error instanceof ApiRequestError && error.failure.status === 404) store?.setItem(ABSENT_KEY, String(Date.now() + 86_400_000));
    throw error;
  }
}

export const legalApi = {
  pending,
  decide: (key: string, action: "accepted" | "declined" | "withdrawn") =>
    apiRequest<unknown>("POST", `/api/v1/legal/requirements/${segment(key)}/decisions`, { action }),
};
