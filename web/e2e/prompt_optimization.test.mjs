// The composer's "优化输入" in headless Chromium against the real console server, the loopback cloud's
// gateway answering the one non-streamed rewrite request from a script.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openNewConversation, requireRoutes, signedInPage, until, useStack } from "./harness.mjs";

const SECOND = 1000;
const PROMPT_SHA256 = "17cd0fefd5891d83bbe76a80349bc27c7ca227003d8a28c82010f68284c05fdc";
let cloud;
let server;
let browser;

useStack({}, (s) => ({ cloud, server, browser } = s));

// The next non-streamed gateway request gets this reply text.
async function rewriteReply(text) {
  await cloud.control("/__control/gateway", {
    streamedOnly: false,
    status: 200,
    body: { content: [{ type: "text", text }], stop_reason: "end_turn", usage: { input: 5, output: 5 } },
    events: [],
  });
}
async function gatewayBodies() {
  return (await fetch(`${cloud.url}/__control/gateway-bodies`)).json();
}
const sentText = (message) => message.content.map((part) => part.text ?? "").join("");

const signedIn = () => signedInPage(browser, server);
const newConversation = openNewConversation;

describe("the draft rewrite", () => {
  test("优化输入 replaces the draft with the model's rewrite, and 撤销优化 brings the draft back", async () => {
    await requireRoutes(server.base, [["POST", "/api/v1/prompt-optimizations", { markdown: "" }]]);
    const { context, page, problems } = await signedIn();
    const id = await newConversation(page);
    const box = page.getByTestId("composer");
    const optimize = page.getByRole("button", { name: "优化输入" });
    assert.equal(await optimize.isDisabled(), true, "nothing to rewrite yet");

    await rewriteReply("\n请检查这段代码，指出存在的问题并给出修改建议。\n");
    const before = (await gatewayBodies()).length;
    await box.fill("  帮我看看这段代码 ");
    const answered = page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === `/api/v1/conversations/${encodeURIComponent(id)}/prompt-optimizations`);
    await optimize.click();
    assert.equal((await answered).status(), 200);
    await until(async () => (await box.inputValue()) === "请检查这段代码，指出存在的问题并给出修改建议。", 20 * SECOND, "the rewrite in the composer");

    const bodies = await gatewayBodies();
    assert.equal(bodies.length, before + 1, "one model request");
    const body = bodies.at(-1);
    assert.equal(body.stream, false);
    assert.equal(createHash("sha256").update(body.context.system[0].text).digest("hex"), PROMPT_SHA256);
    assert.deepEqual(body.context.messages.map((m) => [m.role, sentText(m)]), [["user", "  帮我看看这段代码 "]], "the draft untrimmed, alone");
    assert.equal(body.model_policy.reasoning, "off");
    await page.screenshot({ path: join(ensureOutputDir(), "prompt-optimization-rewritten.png") });

    await page.getByRole("button", { name: "撤销优化" }).click();
    assert.equal(await box.inputValue(), "  帮我看看这段代码 ");
    assert.equal(await page.getByRole("button", { name: "撤销优化" }).count(), 0, "one undo step");
    // The draft kept for the conversation is the restored one.
    await page.reload();
    await page.getByTestId("composer").waitFor();
    assert.equal(await page.getByTestId("composer").inputValue(), "  帮我看看这段代码 ");
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a failed rewrite says 输入优化失败 beside the composer and keeps the draft", async () => {
    const { context, page } = await signedIn();
    await newConversation(page);
    const box = page.getByTestId("composer");
    await rewriteReply("\n\n");
    await box.fill("查下报错原因");
    await page.getByRole("button", { name: "优化输入" }).click();
    await page.getByTestId("optimize-note").filter({ hasText: "输入优化失败" }).waitFor({ timeout: 20 * SECOND });
    assert.equal(await box.inputValue(), "查下报错原因");
    assert.equal(await page.getByRole("button", { name: "撤销优化" }).count(), 0);
    await page.screenshot({ path: join(ensureOutputDir(), "prompt-optimization-failed.png") });
    await context.close();
  });

  test("on the start screen the draft goes to the route without a conversation", async () => {
    const { context, page } = await signedIn();
    await page.getByTestId("start-view").waitFor({ timeout: 20 * SECOND });
    await rewriteReply("请排查这次报错的原因。");
    const box = page.getByTestId("start-view").getByTestId("composer");
    await box.fill("查下报错原因");
    const answered = page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === "/api/v1/prompt-optimizations");
    await page.getByRole("button", { name: "优化输入" }).click();
    assert.equal((await answered).status(), 200);
    await until(async () => (await box.inputValue()) === "请排查这次报错的原因。", 20 * SECOND, "the rewrite on the start screen");
    await context.close();
  });
});
