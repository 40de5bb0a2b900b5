// The list's changes: each shows at once, goes to the server, and is rolled back when the server
// refuses it. After each the lists are read again, so they keep the server's order. One request per
// change at a time: a double click does not send two.
import { useMemo, useRef, type Dispatch, type MutableRefObject } from "react";
import { api } from "../api/client";
import { ApiRequestError, type ApiFailure } from "../api/errors";
import type { Action, LocalChange, ViewState } from "../state/reducer";

export interface ConversationOps {
  create(): Promise<string | null>;
  rename(id: string, title: string): Promise<boolean>;
  pin(id: string, pinned: boolean): Promise<boolean>;
  archive(id: string): Promise<boolean>;
  restore(id: string): Promise<boolean>;
  remove(id: string): Promise<boolean>;
}

export function useConversationOps(
  stateRef: MutableRefObject<ViewState>,
  dispatch: Dispatch<Action>,
  resync: () => Promise<void>,
  report: (failure: ApiFailure) => void,
): ConversationOps {
  const running = useRef(new Set<string>());
  return useMemo(() => {
    async function change(key: string, local: LocalChange | null, call: () => Promise<unknown>): Promise<boolean> {
      if (running.current.has(key)) return false;
      running.current.add(key);
      const before = { active: stateRef.current.active, archived: stateRef.current.archived };
      if (local) dispatch({ type: "local", change: local });
      try {
        await call();
        return true;
      } catch (error) {
        dispatch({ type: "revert", ...before });
        if (error instanceof ApiRequestError) report(error.failure);
        return false;
      } finally {
        running.current.delete(key);
        void resync();
      }
    }
    return {
      async create() {
        if (running.current.has("create")) return null;
        running.current.add("create");
        try {
          const { id } = await api.createConversation();
          dispatch({ type: "local", change: { kind: "insert", id, at: new Date().toISOString() } });
          return id;
        } catch (error) {
          if (error instanceof ApiRequestError) report(error.failure);
          return null;
        } finally {
          running.current.delete("create");
          void resync();
        }
      },
      rename: (id, title) =>
        change(`rename:${id}`, { kind: "rename", id, title }, () => api.patchConversation(id, { title })),
      pin: (id, pinned) => change(`pin:${id}`, { kind: "pin", id, pinned }, () => api.patchConversation(id, { pinned })),
      archive: (id) =>
        change(`archive:${id}`, { kind: "archive", id }, () => api.patchConversation(id, { archived: true })),
      restore: (id) =>
        change(`archive:${id}`, { kind: "restore", id }, () => api.patchConversation(id, { archived: false })),
      remove: (id) => change(`delete:${id}`, { kind: "delete", id }, () => api.deleteConversation(id)),
    };
  }, [stateRef, dispatch, resync, report]);
}
