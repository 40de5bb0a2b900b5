// Turns a failed answer into what the page shows. Pure: status, content type and body text in.

export type FailureKind =
  | "api" // an ApiError body: its error text as it stands
  | "rejection" // the server framework's plain-text extractor rejection
  | "origin" // 403 origin forbidden
  | "remote" // 401 remote pairing required (and the other remote gate refusals)
  | "network" // no answer at all
  | "timeout" // no answer within the request's time limit
  | "bad-answer"; // an answer that is not what was expected

export interface ApiFailure {
  kind: FailureKind;
  status: number; // 0 for a network failure
  message: string; // the server's text, unchanged; empty for network and bad-answer failures
  code?: string;
  retryAfterSeconds?: number;
  requestId: string;
}

export class ApiRequestError extends Error {
  readonly failure: ApiFailure;
  constructor(failure: ApiFailure) {
    super(failure.message || `${failure.kind} ${failure.status}`);
    this.name = "ApiRequestError";
    this.failure = failure;
  }
}

function isJsonType(contentType: string | null): boolean {
  return contentType !== null && /^application\/json\b/i.test(contentType.trim());
}

export function classifyFailure(
  status: number,
  contentType: string | null,
  bodyText: string,
  requestId: string,
): ApiFailure {
  if (isJsonType(contentType)) {
    let body: unknown;
    try {
      body = JSON.parse(bodyText);
    } catch {
      return { kind: "bad-answer", status, message: "", requestId };
    }
    if (body !== null && typeof body === "object" && !Array.isArray(body)) {
      const record = body as Record<string, unknown>;
      const error = record.error;
      const code = typeof record.code === "string" ? record.code : undefined;
      if (typeof error === "string") {
        if (code === "REMOTE_ACCESS_DENIED") return { kind: "remote", status, message: error, code, requestId };
        if (status === 403 && error === "origin forbidden") {
          return { kind: "origin", status, message: error, requestId };
        }
        const failure: ApiFailure = { kind: "api", status, message: error, requestId };
        if (code !== undefined) failure.code = code;
        const retry = record.retryAfterSeconds;
        if (typeof retry === "number" && Number.isInteger(retry) && retry >= 0) failure.retryAfterSeconds = retry;
        return failure;
      }
    }
    return { kind: "bad-answer", status, message: "", requestId };
  }
  if (contentType !== null && /^text\/plain\b/i.test(contentType.trim()) && bodyText.trim() !== "") {
    return { kind: "rejection", status, message: bodyText, requestId };
  }
  return { kind: "bad-answer", status, message: "", requestId };
}

// An abort by the request's own time limit (AbortSignal.timeout raises a "TimeoutError").
export function isTimeout(error: unknown): boolean {
  return error instanceof DOMException ? error.name === "TimeoutError" : (error as { name?: unknown } | null)?.name === "TimeoutError";
}

export function timeoutFailure(requestId: string): ApiFailure {
  return { kind: "timeout", status: 0, message: "", requestId };
}

export function networkFailure(requestId: string): ApiFailure {
  return { kind: "network", status: 0, message: "", requestId };
}

// A cloud route's developer text ("Not found: GET /v1/billing/summary", "API error (404 Not Found): {…}")
// as a sentence with what helps, or null for a text meant for users already. The raw text stays behind
// the banner's details.
const ROUTE_NOT_FOUND = /^\s*Not found:\s*(?:GET|POST|PUT|PATCH|DELETE)\s+\//;
const API_STATUS = /^\s*(?:API|HTTP|Upstream)\s+error\s*\((\d{3})\b/i;

export function plainCloudText(message: string): string | null {
  if (ROUTE_NOT_FOUND.test(message)) return "云端暂不提供这项服务，请稍后再试；一直如此请联系管理员。";
  const status = API_STATUS.exec(message);
  if (!status) return null;
  const code = Number(status[1]);
  if (code === 401 || code === 403) return "云端拒绝了请求，请重新登录后再试。";
  if (code === 404) return "云端暂不提供这项服务，请稍后再试；一直如此请联系管理员。";
  if (code === 429) return "云端请求过于频繁，请稍等片刻再试。";
  if (code >= 500) return "云端服务暂时不可用，请稍后重试。";
  return "云端未能处理这个请求，请稍后重试；一直如此请联系管理员。";
}

// A cloud text the banners turn into a sentence; anything else they show as the server wrote it. The screens
// that show failures in detail read every developer's text as a sentence (ui/FailureLine).
export const CLOUD_UNREACHABLE_TEXT = "无法连接到云端服务，请检查网络后重试。";

export function bannerText(message: string): string {
  return plainCloudText(message) ?? (/^\s*Network error:/i.test(message) ? CLOUD_UNREACHABLE_TEXT : message);
}
