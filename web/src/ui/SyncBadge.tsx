// The shell's cloud sync badge: the account's sync status, read once and then kept live from
// "cloud-sync:status"; in ask mode it offers to ignore the remote changes held for confirmation.
import { useCallback, useEffect, useState } from "react";
import { apiRequest } from "../api/client";
import { ApiRequestError } from "../api/errors";
import { readSyncStatus, SYNC_BADGE_TEXT, syncBadgeState, type CloudSyncStatus } from "../api/sync_status";
import { subscribeSocket } from "../events/bus";
import { failureText } from "./ErrorBanner";

const STATUS_EVENT = "cloud-sync:status";

function message(error: unknown): string {
  return error instanceof ApiRequestError ? failureText(error.failure) : String(error);
}

export function SyncBadge(props: { running?: boolean }) {
  const [status, setStatus] = useState<CloudSyncStatus | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const load = useCallback(async () => {
    try {
      const value = readSyncStatus(await apiRequest<unknown>("GET", "/api/v1/cloud-storage/status"));
      if (value) setStatus(value);
    } catch {
      // The badge keeps what it showed; the next event or reconnect reads again.
    }
  }, []);
  useEffect(() => {
    void load();
    return subscribeSocket({
      // A reconnect may have missed events: read the status again.
      onOpen: () => void load(),
      onFrame: (_epoch, frame) => {
        if (frame.event !== STATUS_EVENT && frame.type !== STATUS_EVENT) return;
        const value = readSyncStatus(frame.payload);
        if (value) setStatus(value);
      },
    });
  }, [load]);

  const state = syncBadgeState(status, props.running ?? false);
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
        <span className="muted" data-testid="sync-badge-error" title={state.error}>
          {state.error}
        </span>
      ) : null}
      {state.kind === "pending" ? (
        <>
          <span className="muted">{state.count} 项</span>
          <button type="button" className="btn" disabled={busy} onClick={() => void ignore(state.revision)}>
            忽略这些变更
          </button>
        </>
      ) : null}
      {note ? (
        <span className="muted" data-testid="sync-badge-note">
          {note}
        </span>
      ) : null}
    </span>
  );
}
