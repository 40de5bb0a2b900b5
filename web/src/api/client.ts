// The one module through which the page calls the server. Every request carries a fresh request id;
// every failure becomes an ApiRequestError whose failure records it.
import { ApiRequestError, classifyFailure, networkFailure, type ApiFailure } from "./errors";
import { newRequestId } from "./request_id";
import type { AccountView, ArchivedBrief, Bootstrap, ConversationSummary } from "./types";

export const REQUEST_ID_HEADER = "x-tarvo-api-request-id";

type Listener = (failure: ApiFailure) => void;
const networkListeners = new Set<Listener>();
const reachableListeners = new Set<() => void>();

// The connection banner listens here: a request that got no answer at all, and one that got any answer.
export function onNetworkFailure(listener: Listener): () => void {
  networkListeners.add(listener);
  return () => networkListeners.delete(listener);
}
export function onServerReachable(listener: () => void): () => void {
  reachableListeners.add(listener);
  return () => reachableListeners.delete(listener);
}

// A path segment: "/", "%", "#" and the rest are percent-encoded.
export function segment(id: string): string {
  return encodeURIComponent(id);
}

export async function apiRequest<T>(method: string, path: string, body?: unknown): Promise<T> {
  const requestId = newRequestId();
  const headers: Record<string, string> = { [REQUEST_ID_HEADER]: requestId, accept: "application/json" };
  const init: RequestInit = { method, headers, credentials: "same-origin" };
  if (body !== undefined) {
    headers["content-type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let response: Response;
  try {
    response = await fetch(path, init);
  } catch {
    const failure = networkFailure(requestId);
    for (const listener of networkListeners) listener(failure);
    throw new ApiRequestError(failure);
  }
  for (const listener of reachableListeners) listener();
  const text = await response.text().catch(() => "");
  const contentType = response.headers.get("content-type");
  if (!response.ok) throw new ApiRequestError(classifyFailure(response.status, contentType, text, requestId));
  try {
    return JSON.parse(text) as T;
  } catch {
    throw new ApiRequestError({ kind: "bad-answer", status: response.status, message: "", requestId });
  }
}

export const api = {
  bootstrap: () => apiRequest<Bootstrap>("GET", "/api/v1/bootstrap"),
  account: () => apiRequest<AccountView>("GET", "/api/v1/account"),
  signIn: (username: string, password: string) =>
    apiRequest<AccountView>("POST", "/api/v1/account/session", { username, password }),
  signOut: () => apiRequest<null>("DELETE", "/api/v1/account/session"),
  conversations: () => apiRequest<ConversationSummary[]>("GET", "/api/v1/conversations"),
  archivedConversations: () => apiRequest<ArchivedBrief[]>("GET", "/api/v1/conversations/archived"),
  createConversation: () => apiRequest<{ id: string }>("POST", "/api/v1/conversations"),
  patchConversation: (id: string, patch: { title?: string; archived?: boolean; pinned?: boolean }) =>
    apiRequest<Record<string, never>>("PATCH", `/api/v1/conversations/${segment(id)}`, patch),
  exportConversation: (id: string) =>
    apiRequest<{ fileName: string; sizeBytes: number }>("POST", `/api/v1/conversations/${segment(id)}/export`),
  deleteConversation: (id: string) => apiRequest<null>("DELETE", `/api/v1/conversations/${segment(id)}`),
};
