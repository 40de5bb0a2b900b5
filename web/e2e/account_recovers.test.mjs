// The Account screen gets over a failed read by itself where it can and offers 重试 everywhere else, on a
// phone: a 429's wait counts down and the balance comes without a click, a section still waiting says so,
// a failed section comes back through 重试, and its tables fit the 390 px screen with one-line headings.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, until, useStack } from "./harness.mjs";

const SECOND = 1000;
const PHONE = { width: 390, height: 844 };
let cloud;
let server;
let browser;

useStack({}, (s) => ({ cloud, server, browser } = s));

async function cloudRequests(path) {
  const response = await fetch(`${cloud.url}/__control/requests`);
  return (await response.json()).filter((r) => r.path === path);
}

describe("the Account screen after failed reads", () => {
  test("retries after a 429's wait, offers 重试 after any failure, says it is loading and fits a phone", async () => {
    await cloud.control("/__control/answer", {
      path: "/v1/billing/summary",
      status: 429,
      body: { error: { message: "Rate limit exceeded", retry_after_seconds: 2 } },
    });
    await cloud.control("/__control/answer", { path: "/v1/billing/recharge-orders", method: "GET", status: 500, body: { error: { message: "error decoding response body" } } });
    // The usage records take long and then fail: the section says it is loading meanwhile.
    await cloud.control("/__control/answer", { path: "/v1/billing/usage-records", status: 503, body: { error: { message: "error sending request" } }, delayMs: 3000 });
    const { context, page, problems } = await openPage(browser);
    try {
      await page.setViewportSize(PHONE);
      await openSignedIn(page, server);
      await page.getByRole("button", { name: "对话列表" }).first().click();
      await page.getByTestId("sidebar").getByRole("button", { name: "账户" }).click();
      const screen = page.getByTestId("account-screen");
      await screen.waitFor({ timeout: 10 * SECOND });
      const usage = screen.locator("section", { has: page.locator("#usage-title") });
      await usage.getByText("正在加载使用记录…").waitFor({ timeout: 5 * SECOND });
      await page.screenshot({ path: join(ensureOutputDir(), "account-recovers-loading.png"), fullPage: true });

      // The 429: its wait shows, and once it is over the balance comes without a click.
      const billing = screen.locator("section", { has: page.locator("#billing-title") });
      const wait = billing.getByRole("alert");
      await wait.waitFor({ timeout: 10 * SECOND });
      assert.match((await wait.textContent()) ?? "", /请求过于频繁/);
      await until(async () => (await page.getByTestId("billing-balance").textContent().catch(() => ""))?.includes("88.50 CNY"), 15 * SECOND, "the balance after the wait, by itself");
      assert.equal((await cloudRequests("/v1/billing/summary")).length, 2, "one read refused, one after the wait");

      // The orders failed at once: a Chinese sentence, the server's text behind 详细信息, and 重试.
      const orders = screen.locator("section", { has: page.locator("#orders-title") });
      const failed = orders.getByTestId("load-failed");
      await failed.waitFor({ timeout: 10 * SECOND });
      const said = await failed.getByRole("alert").locator("> span").first().textContent();
      assert.match(said ?? "", /充值记录没有读到：账户服务的回答无法读取/);
      assert.doesNotMatch(said ?? "", /error/i, "the sentence itself is Chinese");
      assert.equal(await failed.locator("details .meta").textContent(), "error decoding response body");
      await failed.getByRole("button", { name: "重试" }).click();
      await until(async () => (await orders.getByTestId("order-list").count()) > 0 || (await orders.getByText("暂无充值记录").count()) > 0, 10 * SECOND, "the orders after 重试");

      // The usage records' failure after their wait, then 重试.
      const usageFailed = usage.getByTestId("load-failed");
      await usageFailed.waitFor({ timeout: 15 * SECOND });
      assert.match((await usageFailed.textContent()) ?? "", /连接账户服务时出错/);
      await usageFailed.getByRole("button", { name: "重试" }).click();
      const table = usage.getByTestId("usage-list");
      await table.waitFor({ timeout: 10 * SECOND });

      // On the phone: nothing scrolls sideways, the table's box stays on the screen, each heading is one line.
      await table.scrollIntoViewIfNeeded();
      assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= PHONE.width, "the page scrolls sideways");
      const box = await usage.locator(".table-box").boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= PHONE.width, `the usage table's box on the screen: ${JSON.stringify(box)}`);
      const cellHeight = (await table.locator("tbody td").first().boundingBox()).height;
      for (const heading of await table.locator("th").all()) {
        const h = await heading.boundingBox();
        assert.ok(h.height <= cellHeight + 2, `"${await heading.textContent()}" wraps: ${h.height} px high, a cell ${cellHeight}`);
      }
      const keyHeading = table.locator("th", { hasText: "密钥类型" });
      await keyHeading.scrollIntoViewIfNeeded();
      const kh = await keyHeading.boundingBox();
      assert.ok(kh.x >= 0 && kh.x + kh.width <= PHONE.width, `密钥类型 can be scrolled into view whole: ${JSON.stringify(kh)}`);
      await page.screenshot({ path: join(ensureOutputDir(), "account-recovers-phone.png"), fullPage: true });
      // The failed reads are the page's own business: nothing else went wrong.
      assert.deepEqual(problems.filter((p) => !/status of (429|500|502|503)/.test(p)), []);
    } finally {
      await context.close();
    }
  });
});
