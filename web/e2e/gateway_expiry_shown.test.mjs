// The cloud stops taking alice's login while she is chatting: the gateway refuses her key in the middle of
// the answer and no new one can be had. The page shows the sign-in with 「登录已过期」, as the account
// routes' expiry does, and never the model's failure text; one renewal of the key was tried, no more.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openNewConversation, signedInPage, until, useStack } from "./harness.mjs";
import { completed, started, text } from "./gateway_events.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({ runtimes: true }, (s) => ({ cloud, server, browser } = s));

async function requests() {
  return (await fetch(`${cloud.url}/__control/requests`)).json();
}

describe("a login that ends in the middle of an answer", () => {
  test("shows the sign-in with 登录已过期, never as a failure of the model", async () => {
    const { context, page, problems } = await signedInPage(browser, server);
    try {
      await openNewConversation(page);
      // The first step answers and calls a tool; the gateway refuses the key on the next step, and the
      // account service gives no new key and no new access token.
      await cloud.control("/__control/gateway", {
        events: [
          started(),
          text("先列一下目录。"),
          { event: "tool_call.completed", data: { tool_call: { id: "call-1", name: "Read", arguments: { file_path: "notes.txt" } } } },
          { event: "response.completed", data: { stop_reason: "tool_use", usage: { input: 10, output: 5 } } },
        ],
      });
      const refused = { error: { code: "token_rejected", message: "credential no longer accepted" } };
      await cloud.control("/__control/gateway", { status: 401, body: refused, events: [] });
      await cloud.control("/__control/gateway", { status: 401, body: refused, events: [] });
      const before = (await requests()).filter((r) => r.path === "/auth/session-keys").length;
      const expired = { error: { type: "authentication_error", message: "Token expired" } };
      await cloud.control("/__control/answer", { path: "/auth/session-keys", status: 401, body: expired, times: 5 });
      await cloud.control("/__control/answer", { path: "/auth/refresh", status: 401, body: expired, times: 5 });

      const asked = Date.now();
      await page.getByTestId("composer").fill("看看这个文件夹里有什么");
      await page.getByTestId("composer").press("Enter");
      await page.getByLabel("用户名").waitFor({ timeout: 30 * SECOND });
      await page.getByText("登录已过期").first().waitFor({ timeout: 10 * SECOND });
      await page.screenshot({ path: join(ensureOutputDir(), "gateway-expiry-signin.png") });
      const shownAfter = Date.now() - asked;
      assert.ok(!(await page.locator("body").textContent()).includes("AI 服务暂时无法响应"), "told as a failure of the model");

      const renewals = (await requests()).filter((r) => r.path === "/auth/session-keys").length - before;
      assert.equal(renewals, 1, "one renewal of the key, no loop of them");
      const streamed = (await (await fetch(`${cloud.url}/__control/gateway-bodies`)).json()).filter((b) => b.stream);
      assert.equal(streamed.length, 2, "the refused step is not asked again with a key that is gone");
      await until(async () => (await server.api("GET", "/api/v1/account")).body?.loggedIn === false, 20 * SECOND, "the server to end the login");
      assert.deepEqual(problems.filter((p) => !p.includes("401") && !p.includes("422")), []);
      assert.ok(shownAfter < 60 * SECOND);
    } finally {
      await context.close();
    }
  });
});
