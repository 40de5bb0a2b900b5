// Turns a failed answer into what the page shows. Pure: status, content type and body text in.

export type FailureKind =
  | "api" // an ApiError body: its error text as it stands
  | "rejection" // the server framework's plain-text extractor rejection
  | "origin" // 403 origin forbidden
  | "remote" // 401 remote pairing required (and the other remote gate refusals)
  | "network" // no answer at all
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

export function networkFailure(requestId: string): ApiFailure {
  return { kind: "network", status: 0, message: "", requestId };
}
