// The Account screen in headless Chromium against the real console server and the loopback cloud: the
// fixture's balance, a package bought through a QR code of the fixture's order, and the usage filter.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, requireRoutes, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({}, (s) => ({ cloud, server, browser } = s));

async function cloudRequests() {
  const response = await fetch(`${cloud.url}/__control/requests`);
  return response.json();
}

describe("the Account screen", () => {
  test("shows the balance, buys a package through its QR code and filters the usage by model", async () => {
    await requireRoutes(server.base, [
      ["GET", "/api/v1/account/billing"],
      ["GET", "/api/v1/account/billing/recharge-options"],
      ["GET", "/api/v1/account/usage"],
    ]);
    const { context, page, problems } = await openPage(browser);
    try {
      await openSignedIn(page, server);
      await page.getByRole("button", { name: "账户" }).click();
      await page.getByTestId("account-screen").waitFor({ timeout: 10 * SECOND });
      await until(async () => (await page.getByTestId("billing-balance").textContent())?.includes("88.50 CNY"), 10 * SECOND, "the fixture's balance");
      assert.equal(await page.getByTestId("month-requests").textContent(), "12");

      await page.getByTestId("recharge-package").first().click();
      const qr = page.locator("svg.qr-code");
      await qr.waitFor({ timeout: 10 * SECOND });
      assert.equal(await qr.getAttribute("data-qr-text"), "https://pay.example.test/qr/12");
      const created = (await cloudRequests()).filter((r) => r.method === "POST" && r.path === "/v1/billing/recharge-orders");
      assert.deepEqual(created.map((r) => r.body), ['{"points":100,"test":false}']);
      await page.screenshot({ path: join(ensureOutputDir(), "account-recharge.png"), fullPage: true });

      await page.getByLabel("模型").fill("  tarvo-reasoner ");
      await page.getByRole("button", { name: "查询" }).click();
      await until(
        async () => (await cloudRequests()).some((r) => r.path === "/v1/billing/usage-records" && r.query === "page=1&size=20&model_name=tarvo-reasoner"),
        10 * SECOND,
        "the usage request with model_name",
      );
      await page.getByTestId("usage-list").waitFor({ timeout: 10 * SECOND });
      // The kinds read in Chinese; the time filters are date fields written 年/月/日 whatever the browser's locale,
      // sent as the instants the days begin and end.
      const row = page.getByTestId("usage-list").locator("tbody tr").first();
      assert.equal((await row.locator("td").nth(1).textContent()).trim(), "对话", "the request's kind in Chinese");
      assert.equal((await row.locator("td").nth(7).textContent()).trim(), "登录会话", "the key's kind in Chinese");
      assert.equal(await page.getByLabel("开始日期").getAttribute("placeholder"), "年/月/日");
      await page.getByLabel("开始日期").fill("2026-12-01");
      await page.getByLabel("结束日期").fill("2026/12/31");
      assert.equal(await page.getByLabel("开始日期").inputValue(), "2026/12/01", "left, the field writes the day as the page does");
      await page.getByLabel("请求类型").selectOption({ label: "对话" });
      await page.getByRole("button", { name: "查询" }).click();
      await until(
        async () => (await cloudRequests()).some((r) => r.path === "/v1/billing/usage-records" && /start_at=2026-1[12]-\d\dT\d\d%3A00%3A00Z&end_at=2026-12-3[01]T\d\d%3A59%3A59Z&request_type=chat/.test(r.query)),
        10 * SECOND,
        "the usage request with the picked days",
      );
      await page.screenshot({ path: join(ensureOutputDir(), "account-usage.png"), fullPage: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("the signed-out view registers through its dialog; a refusal shows the server's sentence", async () => {
    await requireRoutes(server.base, [["POST", "/api/v1/account/registration", {}]]);
    await server.api("DELETE", "/api/v1/account/session");
    const { context, page } = await openPage(browser);
    try {
      await page.goto(`${server.base}/`);
      await page.getByRole("button", { name: "注册" }).click();
      const form = page.getByTestId("account-register-form");
      await form.getByRole("button", { name: "邮箱" }).click();
      await form.getByLabel("邮箱").fill("  new@example.test ");
      await form.getByLabel("验证码").fill("123456");
      await form.getByLabel("密码").fill("1234567");
      await form.getByRole("button", { name: "注册" }).click();
      await form.getByRole("alert").waitFor({ timeout: 10 * SECOND });
      assert.match((await form.getByRole("alert").textContent()) ?? "", /密码至少 8 个字符/);
      await form.getByLabel("密码").fill("12345678");
      await form.getByRole("button", { name: "注册" }).click();
      await page.getByText("注册成功，请登录").waitFor({ timeout: 10 * SECOND });
      const sent = (await cloudRequests()).filter((r) => r.path === "/api/auth/register");
      assert.deepEqual(
        sent.map((r) => JSON.parse(r.body)),
        [{ code: "123456", email: "new@example.test", method: "email", name: "", password: "12345678", phone: "" }],
      );
    } finally {
      await context.close();
    }
  });

  test("a refusal with a retry wait shows the wait", async () => {
    await cloud.control("/__control/answer", {
      path: "/v1/billing/summary",
      status: 429,
      body: { error: { message: "Rate limit exceeded", retry_after_seconds: 30 } },
    });
    const { context, page } = await openPage(browser);
    try {
      await openSignedIn(page, server);
      await page.getByRole("button", { name: "账户" }).click();
      const banner = page.getByTestId("account-screen").getByRole("alert").first();
      await banner.waitFor({ timeout: 10 * SECOND });
      const text = await banner.textContent();
      assert.match(text ?? "", /请求过于频繁，请稍后再试/);
      assert.match(text ?? "", /秒后可重试/);
    } finally {
      await context.close();
    }
  });
});
