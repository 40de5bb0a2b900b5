// The same account signs out while its answer streams and signs in again at once: the running answer shows
// from its first word, goes on without a word missing or twice, and ends as stored, with no note that
// something is missing.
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

describe("the same account signing in again mid-answer", () => {
  test("sees its running answer from the beginning and the whole of it at the end", async () => {
    const pieces = Array.from({ length: 60 }, (_, i) => `第${i}句话。`);
    const whole = pieces.join("");
    await cloud.control("/__control/gateway", { events: [started(), ...pieces.map(text), completed()], eventIntervalMs: 100 });
    const { context, page, problems } = await signedInPage(browser, server);
    try {
      const conversation = await openNewConversation(page);
      await page.getByTestId("composer").fill("请分六十句话回答");
      await page.getByTestId("composer").press("Enter");
      await page.getByTestId("msg-live").filter({ hasText: "第8句话。" }).waitFor({ timeout: 30 * SECOND });

      await page.locator("header.topbar").getByRole("button", { name: "退出登录" }).click();
      await page.getByLabel("用户名").waitFor({ timeout: 10 * SECOND });
      await page.getByLabel("用户名").fill("alice");
      await page.getByLabel("密码").fill("pw");
      await page.getByLabel("密码").press("Enter");
      await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor({ timeout: 20 * SECOND });
      await page.goto(`${server.base}/c/${encodeURIComponent(conversation)}`);

      // Still streaming: the live answer holds everything from its first sentence on, in order.
      const live = page.getByTestId("msg-live");
      await live.filter({ hasText: "第0句话。第1句话。第2句话。" }).waitFor({ timeout: 20 * SECOND });
      const shown = (await live.textContent()) ?? "";
      const last = pieces.findLastIndex((p) => shown.includes(p));
      assert.ok(last < pieces.length - 1, "the answer had ended before the page came back");
      assert.ok(shown.includes(pieces.slice(0, last + 1).join("")), `the live answer has a hole or a repeat: ${shown}`);
      assert.equal(await page.getByTestId("stream-gap").count(), 0, "a note says part of the answer is missing");
      assert.equal(await page.getByTestId("interrupted").count(), 0, "a note says the answer may be incomplete");
      await page.screenshot({ path: join(ensureOutputDir(), "resign-in-answer-live.png") });

      // It goes on to the end and is shown whole, as stored.
      await until(async () => (await page.getByTestId("msg-live").count()) === 0, 60 * SECOND, "the answer to end");
      await until(async () => ((await page.locator("main").textContent()) ?? "").includes(whole), 20 * SECOND, "the whole answer shown");
      const body = (await page.locator("main").textContent()) ?? "";
      assert.equal(body.split(pieces[0]).length - 1, 1, "the answer's beginning shows twice");
      assert.equal(await page.getByTestId("stream-gap").count(), 0);
      await page.screenshot({ path: join(ensureOutputDir(), "resign-in-answer-done.png") });
      assert.deepEqual(problems.filter((p) => !p.includes("401") && !p.includes("409")), []);
    } finally {
      await context.close();
    }
  });
});
