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

export function timeoutFailure(requestId: string, timeoutMs: number): ApiFailure {
  return { kind: "timeout", status: 0, message: `no answer within ${Math.round(timeoutMs / 1000)} s`, requestId };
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

// A server text as the user reads it. A text with Chinese in it was written for users and stays; a
// developer's text (an English error chain, a status line) becomes a sentence that says what to do, and
// the raw text goes behind the details.
const CJK = /[\u3400-\u9fff\uf900-\ufaff]/;
const MACHINE_TEXTS: [RegExp, string][] = [
  [/^\s*Network error:/i, "无法连接到云端服务，请检查网络后重试。"],
  [/Upload API error/i, "上传到云端没有成功，请稍后重试。"],
  [/MCP (?:connection failed|server exited)|exited with code/i, "MCP 服务没有启动成功：请检查启动命令、参数和环境变量，然后重新连接。"],
  [/Invalid plugin_id/i, "技能包的标识无效，无法安装。"],
  [/missing SKILL\.md|SKILL\.md/i, "技能包里没有可用的 SKILL.md，无法使用这个技能。"],
  [/timed? ?out|timeout/i, "操作超时，请稍后重试。"],
  [/connection refused|could not connect|failed to connect/i, "无法连接到目标服务，请确认它在运行后重试。"],
];
const HTTP_STATUS = /\bHTTP\s+(\d{3})\b/i;

export function isUserText(message: string): boolean {
  return CJK.test(message);
}

// A text for users that still carries a developer's details: key=value pairs, a JSON body, a status line.
const TECHNICAL = /[A-Za-z_]+=\S|[{[]"|\bHTTP\/?\s*\d|\b\d{3} [A-Z][a-z]+/;
const STATUS_PAIR = /(?:状态|status)\s*[=:：]\s*(\d{3})\b/i;

export function plainServerText(message: string): string | null {
  const cloud = plainCloudText(message);
  if (cloud) return cloud;
  const pair = STATUS_PAIR.exec(message);
  if (pair) return plainCloudText(`HTTP error (${pair[1]})`);
  for (const [pattern, text] of MACHINE_TEXTS) if (pattern.test(message)) return text;
  const status = HTTP_STATUS.exec(message);
  if (status) return plainCloudText(`HTTP error (${status[1]})`);
  return null;
}

export const GENERIC_FAILURE = "操作没有成功，请稍后重试；原因见“详细信息”。";

// What the user reads for a server text: its own words when written for users, else a plain sentence.
export function userText(message: string): string {
  const plain = plainServerText(message);
  if (plain) return plain;
  if ((isUserText(message) && !TECHNICAL.test(message)) || message.trim() === "") return message;
  return GENERIC_FAILURE;
}
