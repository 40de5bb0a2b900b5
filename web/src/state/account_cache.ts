// What the page reads once per sign-in and shares between conversations: the settings and the model
// list. Each is asked only while its route is switched on (features.ts); sign-out forgets both.
import { apiRequest } from "../api/client";
import { features } from "../features";

let settings: Promise<Record<string, unknown> | null> | null = null;
let models: Promise<{ id: string; name: string; modelType: string }[] | null> | null = null;

export function accountSettings(): Promise<Record<string, unknown> | null> {
  if (!features.settingsRoutes) return Promise.resolve(null);
  settings ??= apiRequest<Record<string, unknown>>("GET", "/api/v1/settings").catch(() => {
    settings = null;
    return null;
  });
  return settings;
}

const storedListeners = new Set<(next: Record<string, unknown>) => void>();

// Told whenever the settings were stored from this page (the avatar in the top bar follows Settings).
export function onSettingsStored(listener: (next: Record<string, unknown>) => void): () => void {
  storedListeners.add(listener);
  return () => storedListeners.delete(listener);
}

export function rememberSettings(next: Record<string, unknown>): void {
  settings = Promise.resolve(next);
  for (const listener of storedListeners) listener(next);
}

export function accountModels(): Promise<{ id: string; name: string; modelType: string }[] | null> {
  if (!features.accountModels) return Promise.resolve(null);
  models ??= apiRequest<{ id: string; name: string; modelType: string }[]>("GET", "/api/v1/account/models").then(
    (m) => (Array.isArray(m) ? m : []),
    () => {
      models = null;
      return null;
    },
  );
  return models;
}

export function forgetAccountData(): void {
  settings = null;
  models = null;
}
