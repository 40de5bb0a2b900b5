// The shell's cloud sync badge: the account's sync status, read once and then kept live from
// "cloud-sync:status"; in ask mode it offers to ignore the remote changes held for confirmation.
import { useEffect, useState } from "react";
import { apiRequest, UNTIL_DONE } from "../api/client";
import { ApiRequestError } from "../api/errors";
import { SYNC_BADGE_TEXT, syncBadgeState } from "../api/sync_status";
import { useSyncStatus } from "../state/use_sync_status";
import { failureText } from "./ErrorBanner";

function message(error: unknown): string {
  return error instanceof ApiRequestError ? failureText(error.failure) : String(error);
}

// "上传 1 · 下载 2 · 删除 0 · 冲突 0 · 待处理 3" of a finished run.
export function summaryText(summary: SyncSummaryCounts): string {
  return `上传 ${summary.uploadedItemCount ?? 0} · 下载 ${summary.downloadedItemCount ?? 0} · 删除 ${summary.deletedItemCount ?? 0} · 冲突 ${summary.conflictItemCount ?? 0} · 待处理 ${summary.pendingItemCount ?? 0}`;
}

interface SyncSummaryCounts {
  uploadedItemCount?: number;
  downloadedItemCount?: number;
  deletedItemCount?: number;
  conflictItemCount?: number;
  pendingItemCount?: number;
}

// How long the last run's counts stay beside the badge.
export const NOTE_SHOWN_MS = 10_000;

export function SyncBadge() {
  const { status, reload: load } = useSyncStatus();
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [running, setRunning] = useState(false);

  const state = syncBadgeState(status, running);
  // The last run's note goes by itself after a while, or by its close button.
  useEffect(() => {
    if (note === null) return;
    const timer = setTimeout(() => setNote(null), NOTE_SHOWN_MS);
    return () => clearTimeout(timer);
  }, [note]);
  async function syncNow(forceApply: boolean) {
    setRunning(true);
    setNote(null);
    try {
      // A whole cycle runs before the answer: the page waits for it, the badge saying it runs.
      const summary = await apiRequest<SyncSummaryCounts>("POST", "/api/v1/cloud-storage/sync", { forceApply }, UNTIL_DONE);
      setNote(summaryText(summary));
      await load();
    } catch (error) {
      // A run the server answered failed is shown by the badge itself, in the user's words, from the status.
      setNote(error instanceof ApiRequestError && error.failure.kind === "api" ? null : message(error));
      // The failed run is in the status the server keeps beside its record.
      await load();
    } finally {
      setRunning(false);
    }
  }
  async function ignore(revision: string) {
    setBusy(true);
    setNote(null);
    try {
      await apiRequest<unknown>("PUT", "/api/v1/cloud-storage/ignored-revision", { revision });
      await load();
    } catch (error) {
      setNote(message(error));
    } finally {
      setBusy(false);
    }
  }
  return (
    <span className={`sync-badge sync-${state.kind}`} data-testid="sync-badge" data-state={state.kind} role="status">
      <span>{SYNC_BADGE_TEXT[state.kind]}</span>
      {state.kind === "failed" ? (
        <>
          <span className="muted" data-testid="sync-badge-error" title={state.error}>
            {state.error.replace(/^云同步失败：/, "")}
          </span>
          {state.details ? (
            <details className="sync-details" data-testid="sync-badge-details">
              <summary>详细信息</summary>
              <pre className="tool-pre">{state.details}</pre>
            </details>
          ) : null}
        </>
      ) : null}
      {state.kind === "held" ? (
        <span className="muted" data-testid="sync-badge-held" title={state.text}>
          {state.text}
        </span>
      ) : null}
      {state.kind === "waiting" ? <span className="muted">{state.count} 项</span> : null}
      {state.kind === "waiting" && state.text ? (
        <span className="muted" data-testid="sync-badge-waiting" title={state.text}>
          {state.text}
        </span>
      ) : null}
      {state.kind === "pending" ? (
        <>
          <span className="muted">{state.count} 项</span>
          <button type="button" className="btn" disabled={busy || running} onClick={() => void syncNow(true)}>
            应用
          </button>
          <button type="button" className="btn" disabled={busy} onClick={() => void ignore(state.revision)}>
            忽略这些变更
          </button>
        </>
      ) : null}
      <button type="button" className="btn" disabled={running} onClick={() => void syncNow(false)}>
        立即同步
      </button>
      {note ? (
        <span className="sync-note-line">
          <span className="muted sync-note" data-testid="sync-badge-note" title={note}>
            {note}
          </span>
          <button type="button" className="sync-note-close" aria-label="关闭提示" data-testid="sync-badge-note-close" onClick={() => setNote(null)}>
            ×
          </button>
        </span>
      ) : null}
    </span>
  );
}

// The badge where the width puts it: the top bar at a desk, the menu drawer on a phone (where the top bar
// gives way to the conversation's own bar). Only one place holds it at a time.
const PHONE_WIDTH = "(max-width: 760px)";

function phoneQuery(): MediaQueryList | null {
  return typeof matchMedia === "function" ? matchMedia(PHONE_WIDTH) : null;
}

function usePhoneWidth(): boolean {
  const [phone, setPhone] = useState(() => phoneQuery()?.matches ?? false);
  useEffect(() => {
    const query = phoneQuery();
    if (!query) return;
    const changed = () => setPhone(query.matches);
    query.addEventListener("change", changed);
    changed();
    return () => query.removeEventListener("change", changed);
  }, []);
  return phone;
}

export function SyncBadgeSlot(props: { place: "topbar" | "phone" }) {
  const phone = usePhoneWidth();
  return phone === (props.place === "phone") ? <SyncBadge /> : null;
}
