import { describe, expect, it } from "vitest";
import { segment } from "../src/api/client";
import { failureText } from "../src/ui/ErrorBanner";
import { conversationPath, idFromPath, previewFromLocation, previewPath } from "../src/state/route";

describe("conversation paths", () => {
  it.each([
    ["3f1c2d4e-0000-4000-8000-000000000001", "/c/3f1c2d4e-0000-4000-8000-000000000001"],
    ["a/b", "/c/a%2Fb"],
    ["100%", "/c/100%25"],
    ["x#y", "/c/x%23y"],
    ["季度 报告?", "/c/%E5%AD%A3%E5%BA%A6%20%E6%8A%A5%E5%91%8A%3F"],
  ])("%j is %s and reads back", (id, path) => {
    expect(conversationPath(id)).toBe(path);
    expect(idFromPath(path)).toBe(id);
    expect(`/api/v1/conversations/${segment(id)}`).toBe(`/api/v1/conversations/${path.slice(3)}`);
  });

  it.each([["/"], ["/c/"], ["/c/a/b"], ["/settings"], ["/c/%E5%AD"]])("%s names no conversation", (path) => {
    expect(idFromPath(path)).toBeNull();
  });
});

describe("failureText", () => {
  it.each([
    [{ kind: "api", status: 422, message: "对话仍在停止中，请稍后再删除" }, "对话仍在停止中，请稍后再删除"],
    [{ kind: "rejection", status: 415, message: "Expected request with `Content-Type: application/json`" }, "Expected request with `Content-Type: application/json`"],
    // A cloud that cannot be reached reads as such in every banner; the raw text waits behind the details.
    [{ kind: "api", status: 422, message: "Network error: Couldn't connect to server" }, "无法连接到云端服务，请检查网络后重试。"],
    [{ kind: "timeout", status: 0, message: "" }, /没有响应/],
    [{ kind: "origin", status: 403, message: "origin forbidden" }, /origin forbidden/],
    [{ kind: "remote", status: 401, message: "remote pairing required", code: "REMOTE_ACCESS_DENIED" }, /remote pairing required/],
    [{ kind: "bad-answer", status: 502, message: "" }, /502/],
    [{ kind: "network", status: 0, message: "" }, /无法连接/],
  ] as const)("%#", (failure, shown) => {
    const text = failureText({ ...failure, requestId: "r" });
    if (typeof shown === "string") expect(text).toBe(shown);
    else expect(text).toMatch(shown);
  });
});

describe("preview addresses", () => {
  it.each([
    [{ conversationId: "c-1", path: "book.xlsx" }, "/preview?conversationId=c-1&path=book.xlsx"],
    [{ conversationId: "a/b#c", path: "报表/第 1 季度&汇总.xlsx" }, "/preview?conversationId=a%2Fb%23c&path=%E6%8A%A5%E8%A1%A8%2F%E7%AC%AC+1+%E5%AD%A3%E5%BA%A6%26%E6%B1%87%E6%80%BB.xlsx"],
  ])("%j is %s and reads back", (route, address) => {
    expect(previewPath(route)).toBe(address);
    const url = new URL(address, "http://x");
    expect(previewFromLocation(url.pathname, url.search)).toEqual(route);
  });

  it.each([
    ["/preview", "?conversationId=c-1"],
    ["/preview", "?path=a.xlsx"],
    ["/preview", "?conversationId=&path=a.xlsx"],
    ["/c/c-1", "?conversationId=c-1&path=a.xlsx"],
    ["/preview/x", "?conversationId=c-1&path=a.xlsx"],
  ])("%s%s names no preview", (pathname, search) => {
    expect(previewFromLocation(pathname, search)).toBeNull();
  });
});
