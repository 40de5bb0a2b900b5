// The account's cloud sync status: read once, kept live by "cloud-sync:status", read again when a cycle
// applied changes ("cloud-sync:applied") and after a reconnect, which may have missed events.
import { useCallback, useEffect, useState } from "react";
import { apiRequest } from "../api/client";
import { readSyncStatus, type CloudSyncStatus } from "../api/sync_status";
import { subscribeSocket } from "../events/bus";

export function useSyncStatus(): { status: CloudSyncStatus | null; reload: () => Promise<void> } {
  const [status, setStatus] = useState<CloudSyncStatus | null>(null);
  const reload = useCallback(async () => {
    try {
      const value = readSyncStatus(await apiRequest<unknown>("GET", "/api/v1/cloud-storage/status"));
      if (value) setStatus(value);
    } catch {
      // what was shown stays; the next event or reconnect reads again
    }
  }, []);
  useEffect(() => {
    void reload();
    return subscribeSocket({
      onOpen: () => void reload(),
      onFrame: (_epoch, frame) => {
        const name = frame.event || frame.type;
        if (name === "cloud-sync:status") {
          const value = readSyncStatus(frame.payload);
          if (value) setStatus(value);
        } else if (name === "cloud-sync:applied") {
          void reload();
        }
      },
    });
  }, [reload]);
  return { status, reload };
}
