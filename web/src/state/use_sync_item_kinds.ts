// The item kinds this computer syncs, read once from the server (the page has no list of its own).
import { useEffect, useState } from "react";
import { syncItemKindsApi, type SyncItemKind } from "../api/cloud";
import { ApiRequestError, type ApiFailure } from "../api/errors";

export function useSyncItemKinds(): { kinds: SyncItemKind[] | null; failure: ApiFailure | null } {
  const [kinds, setKinds] = useState<SyncItemKind[] | null>(null);
  const [failure, setFailure] = useState<ApiFailure | null>(null);
  useEffect(() => {
    let live = true;
    syncItemKindsApi.list().then(
      (got) => {
        if (live) setKinds(got);
      },
      (error: unknown) => {
        if (live && error instanceof ApiRequestError) setFailure(error.failure);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  return { kinds, failure };
}
