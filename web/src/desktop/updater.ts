// The desktop program's updater commands and events, as the settings screen uses them.
import type { DesktopBridge } from "./bridge";

export type UpdateChannel = "stable" | "beta";

export interface AvailableUpdate {
  version: string;
  body: string | null;
  url: string;
  source: UpdateChannel;
}

export interface CacheCheckResult {
  status: "none" | "partial" | "complete";
  downloaded_size: number;
}

export interface DownloadProgress {
  version: string;
  downloaded: number;
  total: number;
}

export interface DownloadFailed {
  version: string;
  error: string;
}

export interface InstallProgress {
  version: string;
  stage: "preparing" | "verifying" | "installing" | "finishing";
  current: number;
  total: number;
}

export const INSTALL_STAGE_LABELS: Record<InstallProgress["stage"], string> = {
  preparing: "准备中",
  verifying: "校验安装包",
  installing: "正在安装",
  finishing: "安装完成",
};

export function checkForUpdate(bridge: DesktopBridge, channel: UpdateChannel): Promise<AvailableUpdate | null> {
  return bridge.invoke<AvailableUpdate | null>("updater_check", { channel });
}

// The manifests give no size: 0 lets the cache's own record decide.
export function checkUpdateCache(bridge: DesktopBridge, update: AvailableUpdate): Promise<CacheCheckResult> {
  return bridge.invoke<CacheCheckResult>("updater_check_cache", {
    version: update.version,
    expectedSize: 0,
    url: update.url,
    etag: null,
  });
}

export function downloadUpdate(bridge: DesktopBridge, update: AvailableUpdate): Promise<null> {
  return bridge.invoke<null>("updater_download", { url: update.url, version: update.version, expectedSize: 0, etag: null });
}

export function installUpdate(bridge: DesktopBridge, update: AvailableUpdate): Promise<null> {
  return bridge.invoke<null>("updater_install_cached", { version: update.version, source: update.source });
}

// The offer whose package is being fetched, kept so a later visit can resume it.
const PENDING_KEY = "tarvo.pendingUpdate";
const CHANNEL_KEY = "tarvo.updateChannel";

function isUpdate(value: unknown): value is AvailableUpdate {
  const v = value as AvailableUpdate | null;
  return !!v && typeof v.version === "string" && typeof v.url === "string" && (v.source === "stable" || v.source === "beta");
}

export function readPendingUpdate(): AvailableUpdate | null {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(PENDING_KEY) ?? "null");
    return isUpdate(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

export function rememberPendingUpdate(update: AvailableUpdate | null): void {
  if (update) localStorage.setItem(PENDING_KEY, JSON.stringify(update));
  else localStorage.removeItem(PENDING_KEY);
}

export function readUpdateChannel(): UpdateChannel {
  return localStorage.getItem(CHANNEL_KEY) === "beta" ? "beta" : "stable";
}

export function rememberUpdateChannel(channel: UpdateChannel): void {
  localStorage.setItem(CHANNEL_KEY, channel);
}

// The error of a bridge call: the command's text, or the thrown error's message.
export function bridgeErrorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
