// The model gateway refusing a turn's request with 503 four times, then answering: the status line counts
// each retry as the server reports it ("正在重试（第 N 次）"), a reload in the middle shows the same count,
// and the answer comes once the gateway takes the request.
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

const BUSY = { error: { code: "upstream_unavailable", message: "upstream busy", retryable: true } };

describe("the retry indicator", () => {
  test("four 503s then success: counted live, the same after a reload, then the answer", async () => {
    for (let i = 0; i < 4; i += 1) await cloud.control("/__control/gateway", { status: 503, body: BUSY, events: [] });
    // The answer that finally comes is held before its first event, so the page can be reloaded while the
    // turn still waits on it with its four retries.
    await cloud.control("/__control/gateway", { events: [started(), text("终于回答了。"), completed()], gateBefore: 0 });
    const { context, page, problems } = await signedInPage(browser, server);
    const id = await openNewConversation(page);
    await page.getByTestId("composer").fill("你好");
    await page.getByRole("button", { name: "发送", exact: true }).click();

    const status = page.getByTestId("turn-status");
    const seen = new Set();
    await until(async () => {
      const shown = await status.textContent();
      const n = /正在重试（第 (\d+) 次）/.exec(shown ?? "");
      if (n) seen.add(Number(n[1]));
      return seen.has(4);
    }, 60 * SECOND, "the fourth retry on the status line");
    assert.ok(seen.size >= 2, `the count goes up retry by retry: ${[...seen].join(",")}`);
    assert.ok([...seen].every((n) => n >= 1 && n <= 4), `never more than the server reported: ${[...seen].join(",")}`);
    const live = await status.textContent();
    assert.match(live, /上游繁忙，正在重试（第 4 次）/);
    await page.screenshot({ path: join(ensureOutputDir(), "retries-live.png") });

    // The stage file carries the count (its heartbeat writes it within two seconds); a reload reads it.
    let stored = null;
    await until(async () => (stored = (await server.api("GET", `/api/v1/conversations/${encodeURIComponent(id)}/turn-stage`)).body)?.retry?.attempt === 4, 20 * SECOND, "the stored stage to hold the fourth retry").catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(stored)}`);
    });
    await page.reload();
    await page.getByTestId("composer").waitFor();
    await until(async () => /正在重试（第 4 次）/.test((await status.textContent()) ?? ""), 20 * SECOND, "the count after the reload");
    assert.equal((await status.textContent()).replace(/ · 已用时.*$/, ""), live.replace(/ · 已用时.*$/, ""), "the same line live and after the reload");
    await page.screenshot({ path: join(ensureOutputDir(), "retries-reloaded.png") });

    await cloud.control("/__control/gateway-release", {});
    await page.locator(".msg-assistant").filter({ hasText: "终于回答了。" }).first().waitFor({ timeout: 60 * SECOND });
    await until(async () => (await status.textContent()).includes("已完成"), 60 * SECOND, "the turn to complete");
    assert.doesNotMatch(await status.textContent(), /正在重试/);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
