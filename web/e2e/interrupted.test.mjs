// A run that breaks off keeps what the user saw: the server killed mid-stream (kill -9) leaves the streamed
// sentences on screen, marked as an unsaved partial answer with 重试 and 复制; the page says within two
// seconds that the server cannot be reached and disables 停止, then reconnects and reads the conversation
// again by itself once the server is back.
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


const SENTENCES = ["第一句话说明背景。", "第二句话给出数据。", "第三句话做出比较。", "第四句话指出问题。", "第五句话提出办法。", "第六句话总结要点。"];

async function send(page, words) {
  const box = page.getByTestId("composer");
  await box.fill(words);
  const answered = page.waitForResponse((r) => r.request().method() === "POST" && /\/runs$/.test(new URL(r.url()).pathname), { timeout: 20 * SECOND });
  await box.press("Enter");
  return (await answered).json();
}

describe("a run that breaks off", () => {
  test("kill -9 mid-stream keeps the six sentences on screen, marked unsaved, with 重试 and 复制", async () => {
    // Six sentences stream, then the answer holds before its end until the server is gone.
    await cloud.control("/__control/gateway", { events: [started(), ...SENTENCES.map(text), completed()], gateBefore: 1 + SENTENCES.length });
    const { context, page, problems } = await signedInPage(browser, server);
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.base });
    await openNewConversation(page);
    await send(page, "请分六句话分析");
    const live = page.getByTestId("msg-live");
    await live.filter({ hasText: SENTENCES[5] }).waitFor({ timeout: 60 * SECOND });

    await server.crash();
    const killedAt = Date.now();
    const status = page.getByTestId("turn-status");
    await until(async () => (await status.textContent()).includes("无法连接到服务器"), 2 * SECOND, "the status line to say the server cannot be reached");
    assert.ok(Date.now() - killedAt <= 2 * SECOND, "noticed within two seconds");
    assert.equal(await page.getByTestId("stop").isDisabled(), true, "停止 cannot reach a server that is gone");
    assert.doesNotMatch(await status.textContent(), /已用时/, "no clock counting while the server is away");
    assert.match(await page.getByTestId("chat-scroll").textContent(), new RegExp(SENTENCES[5]), "the streamed text stays while the server is away");
    await page.screenshot({ path: join(ensureOutputDir(), "interrupted-server-down.png") });

    // The held answer goes nowhere now; the cloud lets it go so that the next script is the retry's.
    await cloud.control("/__control/gateway-release", {});
    await server.start();
    const partial = page.getByTestId("msg-partial");
    await partial.waitFor({ timeout: 60 * SECOND });
    await until(async () => !(await status.textContent()).includes("无法连接到服务器"), 30 * SECOND, "the status line to leave the offline text after the reconnect");
    const kept = await partial.textContent();
    for (const sentence of SENTENCES) assert.ok(kept.includes(sentence), `the partial answer keeps "${sentence}"`);
    await partial.getByTestId("partial-notice").filter({ hasText: "未保存的部分回答" }).waitFor();
    assert.equal(await page.getByTestId("msg-interrupted").count(), 0, "no second mark saying nothing was kept");
    assert.equal(await page.getByTestId("msg-live").count(), 0, "the live bubble became the partial answer");
    await page.screenshot({ path: join(ensureOutputDir(), "interrupted-partial.png") });

    await partial.getByTestId("copy-partial").click();
    await partial.getByTestId("copy-partial").filter({ hasText: "已复制" }).waitFor();
    assert.match(await page.evaluate(() => navigator.clipboard.readText()), new RegExp(SENTENCES[0]));

    // 重试 sends the question again; the stored answer replaces the partial one.
    await cloud.control("/__control/gateway", { events: [started(), text("重试后的完整回答。"), completed()] });
    await partial.getByTestId("turn-retry").click();
    await page.locator("article.msg-assistant", { hasText: "重试后的完整回答" }).first().waitFor({ timeout: 60 * SECOND });
    await until(async () => (await page.getByTestId("msg-partial").count()) === 0, 20 * SECOND, "the partial answer to go once the user retried");
    assert.deepEqual(problems.filter((p) => !/Failed to load resource|ERR_CONNECTION_REFUSED|WebSocket/.test(p)), [], "no page errors beyond the refused connections while the server was down");
    await context.close();
  });
});
