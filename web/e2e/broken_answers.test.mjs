// Every way an answer breaks keeps what the user saw: the cloud cutting the model's stream mid-answer
// (the server stays up) and the server killed mid-stream (kill -9) both leave the streamed text on screen
// as an unsaved partial answer with 重试, 复制 and the reason in Chinese (the raw text behind 详细信息), and a
// reload shows it again from the tab's session storage until the user retries or dismisses it.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, machineWords, openNewConversation, signedInPage, until, useStack } from "./harness.mjs";
import { completed, started, text } from "./gateway_events.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({ runtimes: true }, (s) => ({ cloud, server, browser } = s));

// A hundred and more characters, as the user saw them stream.
const SHOWN = ["云端断开前的第一段：这里说明背景和前提条件。".repeat(3), "第二段：这里给出数据与比较的结果。".repeat(3)];

async function send(page, words) {
  const box = page.getByTestId("composer");
  await box.fill(words);
  const answered = page.waitForResponse((r) => r.request().method() === "POST" && /\/runs$/.test(new URL(r.url()).pathname), { timeout: 20 * SECOND });
  await box.press("Enter");
  return (await answered).json();
}

async function keptText(partial) {
  const shown = await partial.locator(".bubble").textContent();
  for (const part of SHOWN) assert.ok(shown.includes(part), `the partial answer keeps "${part.slice(0, 12)}…"`);
}

describe("a broken answer keeps what the user saw", () => {
  test("the cloud cuts the stream mid-answer: the text stays with the reason, and a reload shows it again", async () => {
    await cloud.control("/__control/gateway", { events: [started(), ...SHOWN.map(text)], cut: true });
    const { context, page, problems } = await signedInPage(browser, server);
    await page.setViewportSize({ width: 1280, height: 800 });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.base });
    const id = await openNewConversation(page);
    await send(page, "请分两段说明");
    const partial = page.getByTestId("msg-partial");
    await partial.waitFor({ timeout: 60 * SECOND });
    await keptText(partial);
    const notice = partial.getByTestId("partial-notice");
    await notice.filter({ hasText: "未保存的部分回答" }).waitFor();
    assert.equal((await partial.getByTestId("partial-reason").textContent()).trim(), "无法连接到云端服务，请检查网络后重试。");
    assert.deepEqual(await machineWords(notice), [], "no transport English outside 详细信息");
    await partial.locator("summary", { hasText: "详细信息" }).click();
    assert.match(await partial.locator(".partial-details pre").textContent(), /request or response body error/, "the raw text behind 详细信息");
    assert.equal(await page.getByTestId("stream-error").count(), 0, "one place says why: the partial answer");
    assert.equal(await page.getByTestId("msg-live").count(), 0);
    const stored = (await server.api("GET", `/api/v1/conversations/${encodeURIComponent(id)}/messages`)).body;
    assert.ok(stored.some((m) => m.role === "assistant" && m.error), "the server stored the failure, as it does");
    await page.screenshot({ path: join(ensureOutputDir(), "broken-cloud-cut.png") });

    await partial.getByTestId("copy-partial").click();
    await partial.getByTestId("copy-partial").filter({ hasText: "已复制" }).waitFor();
    assert.ok((await page.evaluate(() => navigator.clipboard.readText())).includes(SHOWN[1]));

    await page.reload();
    const again = page.getByTestId("msg-partial");
    await again.waitFor({ timeout: 30 * SECOND });
    await keptText(again);
    assert.equal((await again.getByTestId("partial-reason").textContent()).trim(), "无法连接到云端服务，请检查网络后重试。");

    // Dismissed, it stays away after the next reload.
    await again.getByTestId("dismiss-partial").click();
    await until(async () => (await page.getByTestId("msg-partial").count()) === 0, 10 * SECOND, "the partial answer to go");
    await page.reload();
    await page.getByTestId("composer").waitFor();
    await page.locator("article.msg-user", { hasText: "请分两段说明" }).waitFor({ timeout: 30 * SECOND });
    assert.equal(await page.getByTestId("msg-partial").count(), 0, "a dismissed partial answer does not come back");
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the model service's error mid-answer quotes a token: the page says a secret was hidden there, never REDACTED", async () => {
    const failed = { event: "response.error", data: { error: { code: "bad_request", message: "could not read token=abc123def456ghi from the store" } } };
    await cloud.control("/__control/gateway", { events: [started(), ...SHOWN.map(text), failed] });
    const { context, page, problems } = await signedInPage(browser, server);
    await page.setViewportSize({ width: 1280, height: 800 });
    await openNewConversation(page);
    await send(page, "请读一下");
    const partial = page.getByTestId("msg-partial");
    await partial.waitFor({ timeout: 60 * SECOND });
    await keptText(partial);
    await partial.locator("summary", { hasText: "详细信息" }).click();
    const details = partial.locator(".partial-details pre");
    await details.filter({ hasText: "token=（密钥已隐藏）" }).waitFor({ timeout: 10 * SECOND });
    const shown = await partial.textContent();
    assert.doesNotMatch(shown, /REDACTED|abc123def456ghi/, shown);
    await page.screenshot({ path: join(ensureOutputDir(), "broken-secret-hidden.png") });
    await page.reload();
    const again = page.getByTestId("msg-partial");
    await again.waitFor({ timeout: 30 * SECOND });
    await again.locator("summary", { hasText: "详细信息" }).click();
    await again.locator(".partial-details pre").filter({ hasText: "（密钥已隐藏）" }).waitFor({ timeout: 10 * SECOND });
    assert.doesNotMatch(await again.textContent(), /REDACTED|abc123def456ghi/);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("kill -9 mid-stream, then a reload: the partial answer is still there, and 重试 replaces it", async () => {
    await cloud.control("/__control/gateway", { events: [started(), ...SHOWN.map(text), completed()], gateBefore: 1 + SHOWN.length });
    const { context, page } = await signedInPage(browser, server);
    await openNewConversation(page);
    await send(page, "请讲两段");
    await page.getByTestId("msg-live").filter({ hasText: SHOWN[1] }).waitFor({ timeout: 60 * SECOND });
    await server.crash();
    await cloud.control("/__control/gateway-release", {});
    await server.start();
    const partial = page.getByTestId("msg-partial");
    await partial.waitFor({ timeout: 60 * SECOND });
    await keptText(partial);

    await page.reload();
    const again = page.getByTestId("msg-partial");
    await again.waitFor({ timeout: 30 * SECOND });
    await keptText(again);
    assert.match(await again.getByTestId("partial-reason").textContent(), /与服务器的连接中断/);
    assert.equal(await page.getByTestId("msg-interrupted").count(), 0, "one mark for the turn: the partial answer's");
    await page.screenshot({ path: join(ensureOutputDir(), "broken-after-reload.png") });

    await cloud.control("/__control/gateway", { events: [started(), text("重试后的完整回答。"), completed()] });
    await again.getByTestId("turn-retry").click();
    await page.locator("article.msg-assistant", { hasText: "重试后的完整回答" }).first().waitFor({ timeout: 60 * SECOND });
    await until(async () => (await page.getByTestId("msg-partial").count()) === 0, 20 * SECOND, "the partial answer to go once the user retried");
    await page.reload();
    await page.locator("article.msg-assistant", { hasText: "重试后的完整回答" }).first().waitFor({ timeout: 30 * SECOND });
    assert.equal(await page.getByTestId("msg-partial").count(), 0, "a retried answer's partial does not come back");
    await context.close();
  });

  test("the server down during the reload: the stream the page showed comes back as the partial answer", async () => {
    await cloud.control("/__control/gateway", { events: [started(), ...SHOWN.map(text), completed()], gateBefore: 1 + SHOWN.length });
    const { context, page } = await signedInPage(browser, server);
    await openNewConversation(page);
    await send(page, "再讲两段");
    await page.getByTestId("msg-live").filter({ hasText: SHOWN[1] }).waitFor({ timeout: 60 * SECOND });
    const address = page.url();
    await server.crash();
    await page.reload().catch(() => undefined);
    await cloud.control("/__control/gateway-release", {});
    await server.start();
    await page.goto(address);
    const partial = page.getByTestId("msg-partial");
    await partial.waitFor({ timeout: 60 * SECOND });
    await keptText(partial);
    await context.close();
  });
});
