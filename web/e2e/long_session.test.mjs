// A long session that must never wedge: every screen opened in turn, a conversation answered, the server
// restarted in the middle, and then every screen again, each loaded (nothing left saying 正在加载) within
// two seconds; no request but the event socket is left open afterwards, so the browser's six connections
// per host are never used up by the page itself.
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

const SCREENS = ["数字员工", "定时任务", "工作台目录", "云端存储", "云同步", "技能", "MCP 服务", "IM 频道", "设置", "账户"];


// The requests the page has open, by request, with when they began (the event socket is no request).
function trackRequests(page) {
  const open = new Map();
  page.on("request", (r) => open.set(r, { url: r.url(), at: Date.now() }));
  page.on("requestfinished", (r) => open.delete(r));
  page.on("requestfailed", (r) => open.delete(r));
  return open;
}

async function screenLoaded(page, name, ms) {
  await page.getByRole("button", { name, exact: true }).first().click();
  const main = page.locator("main").last();
  await until(async () => {
    const shown = await main.textContent();
    return shown.trim().length > 0 && !shown.includes("正在加载");
  }, ms, `the ${name} screen to load`);
}

describe("a long session", () => {
  test("every screen loads within two seconds after a server restart, and no request is left hanging", async () => {
    const { context, page } = await signedInPage(browser, server);
    const open = trackRequests(page);
    await openNewConversation(page);
    await cloud.control("/__control/gateway", { events: [started(), text("第一轮的回答。"), completed()] });
    await page.getByTestId("composer").fill("第一轮");
    await page.getByTestId("composer").press("Enter");
    await page.locator("article.msg-assistant", { hasText: "第一轮的回答" }).first().waitFor({ timeout: 60 * SECOND });

    // The first visit loads each screen's code as well.
    for (const name of SCREENS) await screenLoaded(page, name, 30 * SECOND);

    await server.stop();
    await server.start();
    await page.getByTestId("connection-status").filter({ hasText: "已连接" }).waitFor({ timeout: 60 * SECOND });

    const slow = [];
    for (const name of SCREENS) {
      const begun = Date.now();
      await screenLoaded(page, name, 2 * SECOND).catch((error) => slow.push(`${name}: ${error.message}`));
      if (Date.now() - begun > 2 * SECOND) slow.push(`${name}: ${Date.now() - begun} ms`);
    }
    await page.screenshot({ path: join(ensureOutputDir(), "long-session-after-restart.png") });
    assert.deepEqual(slow, [], "every screen loaded within two seconds of being opened");

    // Back to the conversation (the open screen's button again closes it): its history reads again, and it
    // answers.
    await page.getByRole("button", { name: "账户", exact: true }).first().click();
    await page.locator("article.msg-assistant", { hasText: "第一轮的回答" }).first().waitFor({ timeout: 2 * SECOND });
    await cloud.control("/__control/gateway", { events: [started(), text("第二轮的回答。"), completed()] });
    await page.getByTestId("composer").fill("第二轮");
    await page.getByTestId("composer").press("Enter");
    await page.locator("article.msg-assistant", { hasText: "第二轮的回答" }).first().waitFor({ timeout: 60 * SECOND });

    // Nothing the page asked for is still open: every request ended or failed by its time limit.
    await until(async () => [...open.values()].every((r) => /\/api\/events/.test(r.url)), 10 * SECOND, `the page's requests to end: ${[...open.values()].map((r) => r.url).join(", ")}`);
    await context.close();
  });
});
