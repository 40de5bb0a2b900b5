// The one module through which the page calls the server. Every request carries a fresh request id;
// every failure becomes an ApiRequestError whose failure records it.
import { ACCOUNT_CHANGED_CODE, ACCOUNT_HEADER, reportStale, showAccount, shownAccount, whileSwitching } from "./account_binding";
import { ApiRequestError, classifyFailure, isTimeout, networkFailure, timeoutFailure, type ApiFailure } from "./errors";
import { newRequestId } from "./request_id";
import type {
  AccountView,
  ArchivedBrief,
  BillingSummary,
  Bootstrap,
  ConversationSummary,
  Paged,
  RechargeOptions,
  RechargeOrder,
  RechargeOrderRecord,
  UsageFilter,
  UsagePage,
  WorkplaceDirectory,
} from "./types";

export const REQUEST_ID_HEADER = "x-tarvo-api-request-id";

type Listener = (failure: ApiFailure) => void;
const networkListeners = new Set<Listener>();
const failureListeners = new Set<Listener>();

// Every failed answer of the server, as it comes (the page shows the sign-in at the first that says the
// login has expired).
export function onApiFailure(listener: Listener): () => void {
  failureListeners.add(listener);
  return () => failureListeners.delete(listener);
}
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

// Inside the desktop window the page is not served by the API: requests go to the loopback address.
let apiBase = "";
export function setApiBase(base: string): void {
  apiBase = base.replace(/\/+$/, "");
}
export function apiLocation(): { protocol: string; host: string } {
  if (!apiBase) return location;
  const url = new URL(apiBase);
  return { protocol: url.protocol, host: url.host };
}

// The address of a server path as this page reaches it (the loopback address inside the desktop window).
export function apiUrl(path: string): string {
  return path.startsWith("/") ? apiBase + path : path;
}

// A path segment: "/", "%", "#" and the rest are percent-encoded.
export function segment(id: string): string {
  return encodeURIComponent(id);
}

// How long a request may take before the page gives up on it and says so. A browser keeps only six
// connections to a host: one request left hanging takes one of them from every later request, script
// chunk and reload. No limit is shorter than the server's own for the work behind the route: a read that
// asks the cloud waits out the server's cloud call (at most two attempts of 30 seconds) and what it does
// around it; a change may do more (a cloud call with a longer limit of its own).
export const READ_TIMEOUT_MS = 120_000;
export const CHANGE_TIMEOUT_MS = 180_000;

// The routes that answer only once their work is done (a manual sync runs a whole cycle, a runtime install
// downloads and unpacks): no time limit cuts them while the server works on. Their screens show what the
// server's events say meanwhile; a server that goes away ends the request by itself.
export const UNTIL_DONE = { timeoutMs: null } as const;

export interface RequestOptions {
  // null: no limit, the request waits for the outcome.
  timeoutMs?: number | null;
  // The body as it is sent (a file's bytes), with its content type.
  raw?: { body: Blob | ArrayBuffer; contentType: string };
  // Ends the request when the page no longer wants the answer (the viewer closed): its connection is free.
  signal?: AbortSignal;
  // Sent without the page's account: the sign-out of a login the server already found expired.
  unbound?: boolean;
}

export function requestTimeout(method: string, options?: RequestOptions): number | null {
  if (options?.timeoutMs === null) return null;
  return options?.timeoutMs ?? (method === "GET" || method === "HEAD" ? READ_TIMEOUT_MS : CHANGE_TIMEOUT_MS);
}

export async function apiRequest<T>(method: string, path: string, body?: unknown, options?: RequestOptions): Promise<T> {
  const requestId = newRequestId();
  const headers: Record<string, string> = { [REQUEST_ID_HEADER]: requestId, accept: "application/json" };
  const account = options?.unbound ? null : shownAccount();
  if (account !== null) headers[ACCOUNT_HEADER] = account;
  const timeoutMs = requestTimeout(method, options);
  const init: RequestInit = { method, headers, credentials: "same-origin" };
  const signals = [...(timeoutMs !== null ? [AbortSignal.timeout(timeoutMs)] : []), ...(options?.signal ? [options.signal] : [])];
  if (signals.length > 0) init.signal = signals.length === 1 ? signals[0] : AbortSignal.any(signals);
  if (options?.raw) {
    headers["content-type"] = options.raw.contentType;
    init.body = options.raw.body;
  } else if (body !== undefined) {
    headers["content-type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let response: Response;
  let text: string;
  try {
    response = await fetch(apiBase + path, init);
  } catch (error) {
    if (isTimeout(error)) throw new ApiRequestError(timeoutFailure(requestId));
    // The page itself let the request go: nothing is wrong with the connection.
    if (options?.signal?.aborted) throw error;
    const failure = networkFailure(requestId);
    for (const listener of networkListeners) listener(failure);
    throw new ApiRequestError(failure);
  }
  for (const listener of reachableListeners) listener();
  try {
    text = await response.text();
  } catch (error) {
    if (isTimeout(error)) throw new ApiRequestError(timeoutFailure(requestId));
    text = "";
  }
  const contentType = response.headers.get("content-type");
  if (!response.ok) {
    const failure = classifyFailure(response.status, contentType, text, requestId);
    const retryAfter = retryAfterHeader(response.headers.get("retry-after"));
    if (failure.retryAfterSeconds === undefined && retryAfter !== undefined) failure.retryAfterSeconds = retryAfter;
    if (failure.code === ACCOUNT_CHANGED_CODE) reportStale(account);
    else for (const listener of failureListeners) listener(failure);
    throw new ApiRequestError(failure);
  }
  try {
    return JSON.parse(text) as T;
  } catch {
    throw new ApiRequestError({ kind: "bad-answer", status: response.status, message: "", requestId });
  }
}

// A file the server hands out only to the page's account (an export archive): fetched with the account's
// header, since a plain link could not name it.
export async function apiDownload(path: string): Promise<Blob> {
  const requestId = newRequestId();
  const headers: Record<string, string> = { [REQUEST_ID_HEADER]: requestId };
  const account = shownAccount();
  if (account !== null) headers[ACCOUNT_HEADER] = account;
  let response: Response;
  try {
    response = await fetch(apiBase + path, { method: "GET", headers, credentials: "same-origin", signal: AbortSignal.timeout(READ_TIMEOUT_MS) });
  } catch (error) {
    if (isTimeout(error)) throw new ApiRequestError(timeoutFailure(requestId));
    throw new ApiRequestError(networkFailure(requestId));
  }
  if (!response.ok) {
    const text = await response.text().catch(() => "");
    const failure = classifyFailure(response.status, response.headers.get("content-type"), text, requestId);
    if (failure.code === ACCOUNT_CHANGED_CODE) reportStale(account);
    throw new ApiRequestError(failure);
  }
  return response.blob();
}

// Retry-After in seconds (its date form counted from now), or undefined.
export function retryAfterHeader(value: string | null): number | undefined {
  if (value === null || value.trim() === "") return undefined;
  const text = value.trim();
  if (/^\d+$/.test(text)) return Number(text);
  const at = Date.parse(text);
  if (Number.isNaN(at)) return undefined;
  return Math.max(0, Math.ceil((at - Date.now()) / 1000));
}

export const api = {
  bootstrap: () => apiRequest<Bootstrap>("GET", "/api/v1/bootstrap"),
  account: () => apiRequest<AccountView>("GET", "/api/v1/account"),
  // The page names its new account as soon as the server has switched to it.
  signIn: (username: string, password: string) =>
    whileSwitching(async () => {
      const view = await apiRequest<AccountView>("POST", "/api/v1/account/session", { username, password });
      showAccount(view);
      return view;
    }),
  signOut: (options?: RequestOptions) =>
    whileSwitching(async () => {
      await apiRequest<null>("DELETE", "/api/v1/account/session", undefined, options);
      showAccount(null);
      return null;
    }),
  conversations: () => apiRequest<ConversationSummary[]>("GET", "/api/v1/conversations"),
  archivedConversations: () => apiRequest<ArchivedBrief[]>("GET", "/api/v1/conversations/archived"),
  createConversation: () => apiRequest<{ id: string }>("POST", "/api/v1/conversations"),
  patchConversation: (id: string, patch: { title?: string; archived?: boolean; pinned?: boolean }) =>
    apiRequest<Record<string, never>>("PATCH", `/api/v1/conversations/${segment(id)}`, patch),
  exportConversation: (id: string) =>
    apiRequest<{ fileName: string; sizeBytes: number }>("POST", `/api/v1/conversations/${segment(id)}/export`, undefined, UNTIL_DONE),
  exportDownloadUrl: (id: string, fileName: string) =>
    `/api/v1/conversations/${segment(id)}/export/download?fileName=${encodeURIComponent(fileName)}`,
  revealExport: (id: string, fileName: string) =>
    apiRequest<null>("POST", `/api/v1/conversations/${segment(id)}/export/reveal`, { fileName }),
  deleteConversation: (id: string) => apiRequest<null>("DELETE", `/api/v1/conversations/${segment(id)}`),
  billing: () => apiRequest<BillingSummary>("GET", "/api/v1/account/billing"),
  rechargeOptions: () => apiRequest<RechargeOptions>("GET", "/api/v1/account/billing/recharge-options"),
  createRechargeOrder: (points: number, test: boolean) =>
    apiRequest<RechargeOrder>("POST", "/api/v1/account/billing/recharge-orders", { points, test }),
  rechargeOrder: (id: number) => apiRequest<RechargeOrder>("GET", `/api/v1/account/billing/recharge-orders/${id}`),
  closeRechargeOrder: (id: number) =>
    apiRequest<RechargeOrder>("POST", `/api/v1/account/billing/recharge-orders/${id}/close`),
  acknowledgeRechargeOrder: (id: number) =>
    apiRequest<{ acknowledged: boolean }>("POST", `/api/v1/account/billing/recharge-orders/${id}/acknowledge`),
  rechargeOrders: (page: number, size: number) =>
    apiRequest<Paged<RechargeOrderRecord>>("GET", `/api/v1/account/billing/recharge-orders?page=${page}&size=${size}`),
  usage: (filter: UsageFilter) => apiRequest<UsagePage>("GET", `/api/v1/account/usage?${usageQuery(filter)}`),
  sendVerificationCode: (method: "phone" | "email", target: string) =>
    apiRequest<null>("POST", `/api/v1/account/verification-codes/${method}`, { identifier: target }),
  register: (form: AccountForm & { name: string }) => apiRequest<null>("POST", "/api/v1/account/registration", form),
  resetPassword: (form: AccountForm) => apiRequest<null>("POST", "/api/v1/account/password/reset", form),
  workplaceDirectory: (lang: string, forceRefresh: boolean) =>
    apiRequest<WorkplaceDirectory>("GET", `/api/v1/workplace-directory?${directoryQuery(lang, forceRefresh)}`),
  createEmployee: (body: CreateEmployeeBody) => apiRequest<{ id: string }>("POST", "/api/v1/employees", body),
};

export interface CreateEmployeeBody {
  name: string;
  role: string;
  description: string;
  avatar: string;
  templateId: string;
}

// The directory query: the language, and forceRefresh only when asked for.
export function directoryQuery(lang: string, forceRefresh: boolean): string {
  const params = new URLSearchParams();
  params.set("lang", lang);
  if (forceRefresh) params.set("forceRefresh", "true");
  return params.toString();
}

export interface AccountForm {
  method: "phone" | "email";
  phone: string;
  email: string;
  code: string;
  password: string;
}

// The usage query with the filters that hold something (the server trims them as well).
export function usageQuery(filter: UsageFilter): string {
  const params = new URLSearchParams();
  params.set("page", String(filter.page));
  params.set("size", String(filter.size));
  const add = (key: string, value: string | undefined) => {
    if (value && value.trim()) params.set(key, value.trim());
  };
  add("startAt", filter.startAt);
  add("endAt", filter.endAt);
  add("requestType", filter.requestType);
  add("modelName", filter.modelName);
  return params.toString();
}
