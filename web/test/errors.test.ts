import { describe, expect, it } from "vitest";
import { classifyFailure, plainCloudText } from "../src/api/errors";
import { isValidRequestId, newRequestId } from "../src/api/request_id";

const JSON_TYPE = "application/json";
const TEXT_TYPE = "text/plain; charset=utf-8";

describe("classifyFailure", () => {
  it.each([
    ["a 422 ApiError keeps its text as it stands", 422, JSON_TYPE, '{"error":"请输入用户名和密码"}',
      { kind: "api", status: 422, message: "请输入用户名和密码" }],
    ["a Status error keeps its code", 409, JSON_TYPE, '{"error":"同步进行中","code":"cloud_sync_busy"}',
      { kind: "api", status: 409, message: "同步进行中", code: "cloud_sync_busy" }],
    ["a Retryable error keeps its seconds", 429, JSON_TYPE, '{"error":"请求过于频繁","code":"rate_limited","retryAfterSeconds":30}',
      { kind: "api", status: 429, message: "请求过于频繁", code: "rate_limited", retryAfterSeconds: 30 }],
    ["a negative retry is dropped", 429, JSON_TYPE, '{"error":"x","retryAfterSeconds":-1}',
      { kind: "api", status: 429, message: "x" }],
    ["origin forbidden gets its own notice", 403, JSON_TYPE, '{"error":"origin forbidden"}',
      { kind: "origin", status: 403, message: "origin forbidden" }],
    ["another 403 is an ordinary error", 403, JSON_TYPE, '{"error":"禁止访问"}',
      { kind: "api", status: 403, message: "禁止访问" }],
    ["the remote gate's 401", 401, JSON_TYPE, '{"code":"REMOTE_ACCESS_DENIED","error":"remote pairing required"}',
      { kind: "remote", status: 401, message: "remote pairing required", code: "REMOTE_ACCESS_DENIED" }],
    ["the JSON content type with a charset", 422, "application/json; charset=utf-8", '{"error":"未登录"}',
      { kind: "api", status: 422, message: "未登录" }],
    ["a 400 plain-text rejection", 400, TEXT_TYPE, "Failed to parse the request body as JSON: trailing characters at line 1 column 3",
      { kind: "rejection", status: 400, message: "Failed to parse the request body as JSON: trailing characters at line 1 column 3" }],
    ["a 413 plain-text rejection", 413, TEXT_TYPE, "Failed to buffer the request body: length limit exceeded",
      { kind: "rejection", status: 413, message: "Failed to buffer the request body: length limit exceeded" }],
    ["a 415 plain-text rejection", 415, TEXT_TYPE, "Expected request with `Content-Type: application/json`",
      { kind: "rejection", status: 415, message: "Expected request with `Content-Type: application/json`" }],
    ["a 422 plain-text rejection", 422, TEXT_TYPE, "Failed to deserialize the JSON body into the target type: missing field `password`",
      { kind: "rejection", status: 422, message: "Failed to deserialize the JSON body into the target type: missing field `password`" }],
    ["JSON that does not parse", 500, JSON_TYPE, "<html>", { kind: "bad-answer", status: 500, message: "" }],
    ["JSON without an error text", 502, JSON_TYPE, '{"detail":"x"}', { kind: "bad-answer", status: 502, message: "" }],
    ["an HTML page", 502, "text/html", "<h1>Bad gateway</h1>", { kind: "bad-answer", status: 502, message: "" }],
    ["an empty 404", 404, null, "", { kind: "bad-answer", status: 404, message: "" }],
  ])("%s", (_name, status, type, body, expected) => {
    expect(classifyFailure(status, type, body, "rid-1")).toEqual({ ...expected, requestId: "rid-1" });
  });
});

describe("request ids", () => {
  it("are fresh and of the form the server echoes", () => {
    const ids = new Set(Array.from({ length: 200 }, () => newRequestId()));
    expect(ids.size).toBe(200);
    for (const id of ids) expect(isValidRequestId(id)).toBe(true);
  });

  it.each([
    ["abc-123_X", true],
    ["a".repeat(96), true],
    ["a".repeat(97), false],
    ["", false],
    ["a b", false],
    ["a.b", false],
  ])("%s valid: %s", (id, valid) => {
    expect(isValidRequestId(id)).toBe(valid);
  });
});

describe("plainCloudText", () => {
  it.each([
    ["Not found: GET /v1/billing/summary", "云端暂不提供这项服务，请稍后再试；一直如此请联系管理员。"],
    ['API error (404 Not Found): {"error": "no route"}', "云端暂不提供这项服务，请稍后再试；一直如此请联系管理员。"],
    ["API error (503 Service Unavailable): busy", "云端服务暂时不可用，请稍后重试。"],
    ["API error (401 Unauthorized): token expired", "云端拒绝了请求，请重新登录后再试。"],
    ["API error (429 Too Many Requests)", "云端请求过于频繁，请稍等片刻再试。"],
    ["API error (400 Bad Request): bad", "云端未能处理这个请求，请稍后重试；一直如此请联系管理员。"],
    ["请输入用户名和密码", null],
    ["Not found anywhere", null],
  ])("%s", (raw, plain) => {
    expect(plainCloudText(raw)).toBe(plain);
  });
});
