// The login expires while the user works: the first request that meets it (the account screen asks the
// cloud for the balance) makes the page show the sign-in with 「登录已过期」 at once, with the account's
// drafts and the address of its conversation gone from the browser; the server ends the login as well,
// and the next account starts on its own page.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openNewConversation, signedInPage, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack(
  {
    runtimes: true,
    ready: async ({ cloud }) => {
      await cloud.control("/__control/user", {
        username: "bob",
        password: "pw2",
        user: { id: 1002, name: "Bob", username: "bob", role: "member" },
        tenant: { id: 2002, name: "Bob 的空间", balance: "5.00", type: "personal", product_name: null },
      });
    },
  },
  (s) => ({ cloud, server, browser } = s),
);

async function storedKeys(page) {
  return page.evaluate(() => Object.keys(localStorage));
}

describe("an expired login", () => {
  test("shows the sign-in with 登录已过期 at the first request that meets it and clears the account's drafts", async () => {
    const { context, page, problems } = await signedInPage(browser, server);
    try {
      // A draft in one conversation, the question in another.
      const drafted = await openNewConversation(page);
      await page.getByTestId("composer").fill("还没发出的草稿");
      await until(async () => (await storedKeys(page)).includes(`tarvo.draft.composer.${drafted}`), 10 * SECOND, "the draft kept");

      // The cloud now finds the login expired: the first request that asks it (the account screen's
      // balance) meets it.
      const expired = { error: { type: "authentication_error", message: "Token expired" } };
      await cloud.control("/__control/answer", { path: "/v1/billing/summary", status: 401, body: expired, times: 5 });
      await page.locator("header.topbar").getByRole("button", { name: "账户", exact: true }).click();
      await page.getByLabel("用户名").waitFor({ timeout: 30 * SECOND });
      await page.getByText("登录已过期").first().waitFor({ timeout: 10 * SECOND });
      assert.equal(new URL(page.url()).pathname, "/", "the expired account's conversation address is left");
      const left = (await storedKeys(page)).filter((k) => k.startsWith("tarvo.draft."));
      assert.deepEqual(left, [], "the expired account's drafts are left");
      await page.screenshot({ path: join(ensureOutputDir(), "expired-login-signin.png") });

      // The server agrees nobody is signed in, and the next account starts on its own page.
      await until(async () => (await server.api("GET", "/api/v1/account")).body?.loggedIn === false, 10 * SECOND, "the server to end the login");
      await page.getByLabel("用户名").fill("bob");
      await page.getByLabel("密码").fill("pw2");
      await page.getByLabel("密码").press("Enter");
      await page.getByTestId("account-name").filter({ hasText: "Bob" }).waitFor({ timeout: 20 * SECOND });
      assert.ok(!page.url().includes(drafted));
      assert.ok(!(await page.locator("body").textContent()).includes("还没发出的草稿"));
      assert.deepEqual(problems.filter((p) => !p.includes("401") && !p.includes("422")), []);
    } finally {
      await context.close();
    }
  });
});
