import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { accountKey, onAccountStale, reportStale, showAccount, whileSwitching } from "../src/api/account_binding";
import { apiRequest, onApiFailure, retryAfterHeader } from "../src/api/client";
import { ApiRequestError } from "../src/api/errors";
import type { AccountView } from "../src/api/types";

const alice: AccountView = {
  loggedIn: true,
  user: { id: 1001, name: "Alice", username: "alice", role: "member" },
  tenant: { id: 2001, name: "A", balance: "1", tenantType: "personal", productName: null, logoUrl: null, accentColor: null, primaryColor: null, bgColor: null, sidebarBgColor: null, fontFamily: null },
  models: [],
};

// Answers every fetch with `status` and `body`, recording the headers each request sent.
function answering(status: number, body: unknown, headers: Record<string, string> = {}) {
  const sent: Record<string, string>[] = [];
  vi.stubGlobal("fetch", async (_url: string, init: RequestInit) => {
    sent.push({ ...(init.headers as Record<string, string>) });
    return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json", ...headers } });
  });
  return sent;
}

describe("the account a page shows", () => {
  beforeEach(() => showAccount(alice));
  afterEach(() => vi.unstubAllGlobals());

  it("is named on every request as the server names it, and as none on the sign-in page", async () => {
    const sent = answering(200, {});
    await apiRequest("GET", "/api/v1/conversations");
    showAccount(null);
    await apiRequest("GET", "/api/v1/bootstrap");
    await apiRequest("DELETE", "/api/v1/account/session", undefined, { unbound: true });
    expect(sent.map((h) => h["x-tarvo-account"])).toEqual(["t_2001__u_1001", "none", undefined]);
    expect(accountKey({ ...alice, loggedIn: false })).toBe("none");
  });

  it("is stale when the server refuses a request that named it, not one sent before the page changed", async () => {
    const stale = vi.fn();
    const failures = vi.fn();
    const offStale = onAccountStale(stale);
    const offFailure = onApiFailure(failures);
    answering(409, { error: "此页面的账号已退出登录或已切换为其他账号，请刷新页面", code: "account_changed" });
    await expect(apiRequest("GET", "/api/v1/conversations")).rejects.toBeInstanceOf(ApiRequestError);
    expect(stale).toHaveBeenCalledTimes(1);
    // While this page signs out, a refused request or a closed socket is the change it asked for; the
    // sign-out's own refusal is news once it is over.
    await whileSwitching(async () => {
      await apiRequest("GET", "/api/v1/conversations").catch(() => null);
      reportStale("t_2001__u_1001");
    });
    expect(stale).toHaveBeenCalledTimes(1);
    await expect(whileSwitching(() => apiRequest("DELETE", "/api/v1/account/session"))).rejects.toBeInstanceOf(ApiRequestError);
    expect(stale).toHaveBeenCalledTimes(2);
    // A request sent before the page changed its account is only late.
    reportStale("none");
    expect(stale).toHaveBeenCalledTimes(2);
    expect(failures).not.toHaveBeenCalled();
    offStale();
    offFailure();
  });

  it("hears of every other failure, with the wait of a Retry-After header", async () => {
    const failures: { message: string; retryAfterSeconds?: number }[] = [];
    const off = onApiFailure((f) => failures.push(f));
    answering(429, { error: "请求过于频繁" }, { "retry-after": "12" });
    await expect(apiRequest("GET", "/api/v1/account/billing")).rejects.toBeInstanceOf(ApiRequestError);
    expect(failures).toEqual([expect.objectContaining({ message: "请求过于频繁", retryAfterSeconds: 12 })]);
    off();
    expect(retryAfterHeader(null)).toBeUndefined();
    expect(retryAfterHeader("soon")).toBeUndefined();
    expect(retryAfterHeader(new Date(Date.now() - 5000).toUTCString())).toBe(0);
  });
});
