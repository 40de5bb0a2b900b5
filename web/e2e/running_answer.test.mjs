// An answer that is still streaming keeps its beginning wherever the page loses sight of it: a reload, a
// switch to another conversation and back, the conversation opened in a second tab. The bubble shows the
// first sentence again and goes on with the stream, and the stored answer replaces it at the end.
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

// The first sentence streams and the answer holds there until the gate is let go; then the rest comes a
// sentence every 400 ms.
async function holdAfterFirstSentence() {
  await cloud.control("/__control/gateway", { events: [started(), ...SENTENCES.map(text), completed()], gateBefore: 2, eventIntervalMs: 400 });
}

// The live bubble shows the first sentence and, later, a sentence that streamed after the page came back,
// both at once, before the stored answer replaces it.
async function goesOn(page, name) {
  const live = page.getByTestId("msg-live");
  await live.filter({ hasText: SENTENCES[0] }).waitFor({ timeout: 30 * SECOND });
  await cloud.control("/__control/gateway-release", {});
  await until(async () => {
    const shown = await live.textContent({ timeout: 1000 });
    return shown.includes(SENTENCES[0]) && shown.includes(SENTENCES[2]);
  }, 30 * SECOND, `the live bubble (${name}) to hold the first sentence and one streamed after the page came back`);
  await page.screenshot({ path: join(ensureOutputDir(), `running-answer-${name}.png`) });
  const stored = page.locator("article.msg-assistant", { hasText: SENTENCES[5] });
  await stored.first().waitFor({ timeout: 30 * SECOND });
  await until(async () => (await page.getByTestId("msg-live").count()) === 0, 30 * SECOND, "the stored answer to replace the live bubble");
  const all = await page.getByTestId("chat-scroll").textContent();
  for (const sentence of SENTENCES) assert.ok(all.includes(sentence), `the stored answer holds "${sentence}"`);
}

describe("a running answer the page loses sight of", () => {
  test("a reload mid-stream shows the first sentence again while the answer goes on", async () => {
    await holdAfterFirstSentence();
    const { context, page, problems } = await signedInPage(browser, server);
    await openNewConversation(page);
    await send(page, "请分六句话分析");
    await page.getByTestId("msg-live").filter({ hasText: SENTENCES[0] }).waitFor({ timeout: 60 * SECOND });
    await page.reload();
    await goesOn(page, "reload");
    assert.deepEqual(problems, [], "no console or page errors");
    await context.close();
  });

  test("a switch to another conversation and back, and a second tab, show the first sentence while the answer goes on", async () => {
    await holdAfterFirstSentence();
    const { context, page, problems } = await signedInPage(browser, server);
    const other = await openNewConversation(page);
    const id = await openNewConversation(page);
    await send(page, "请分六句话分析");
    await page.getByTestId("msg-live").filter({ hasText: SENTENCES[0] }).waitFor({ timeout: 60 * SECOND });
    await page.locator(`[data-testid="conversation-list"] li[data-id="${other}"] .row-open`).click({ timeout: 20 * SECOND });
    await until(async () => page.url().includes(encodeURIComponent(other)), 20 * SECOND, "the other conversation to open");
    await page.locator(`[data-testid="conversation-list"] li[data-id="${id}"] .row-open`).click({ timeout: 20 * SECOND });
    await until(async () => page.url().includes(encodeURIComponent(id)), 20 * SECOND, "the running conversation to open again");
    // The same conversation in a second tab of the browser, opened while the answer holds.
    const second = await context.newPage();
    const secondProblems = [];
    second.on("console", (m) => m.type() === "error" && secondProblems.push(m.text()));
    await second.goto(`${server.base}/c/${encodeURIComponent(id)}`);
    await second.getByTestId("msg-live").filter({ hasText: SENTENCES[0] }).waitFor({ timeout: 30 * SECOND });
    await goesOn(page, "switch");
    await second.locator("article.msg-assistant", { hasText: SENTENCES[5] }).first().waitFor({ timeout: 30 * SECOND });
    assert.deepEqual([...problems, ...secondProblems], [], "no console or page errors");
    await context.close();
  });
});
