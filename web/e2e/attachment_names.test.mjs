// An attachment keeps the name the user gave it wherever the conversation is opened: a picture sent as its
// prepared copy (a generated file name) shows its own name in a second browser, which never saw it sent.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openNewConversation, signedInPage, solidPng, until, useStack } from "./harness.mjs";
import { completed, started, text } from "./gateway_events.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({ runtimes: true }, (s) => ({ cloud, server, browser } = s));

describe("attachment names", () => {
  test("a dropped picture's own name shows in a browser that did not send it", async () => {
    const first = await signedInPage(browser, server);
    let second;
    try {
      const conversation = await openNewConversation(first.page);
      await first.page.evaluate(({ base64 }) => {
        const raw = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
        const data = new DataTransfer();
        data.items.add(new File([raw], "红色方块.png", { type: "image/png" }));
        const box = document.querySelector(".composer-box");
        for (const kind of ["dragenter", "dragover", "drop"]) box.dispatchEvent(new DragEvent(kind, { dataTransfer: data, bubbles: true, cancelable: true }));
      }, { base64: solidPng(48, 32, [0xd0, 0x20, 0x20]).toString("base64") });
      await first.page.getByTestId("attachment-chip").locator(".chip-name").filter({ hasText: "红色方块.png" }).waitFor({ timeout: 30 * SECOND });
      await cloud.control("/__control/gateway", { events: [started(), text("看到了图片。"), completed()] });
      await first.page.getByTestId("composer").fill("这是什么？");
      await first.page.getByTestId("composer").press("Enter");
      await first.page.locator("article.msg-assistant", { hasText: "看到了图片" }).first().waitFor({ timeout: 60 * SECOND });

      // Another browser: storage of its own, nothing remembered of the send.
      second = await signedInPage(browser, server);
      await second.page.goto(`${server.base}/c/${encodeURIComponent(conversation)}`);
      const chip = second.page.getByTestId("sent-attachment").first();
      await chip.waitFor({ timeout: 20 * SECOND });
      await until(async () => (await chip.textContent())?.includes("红色方块.png"), 10 * SECOND, `the picture's own name in the second browser, not "${await chip.textContent()}"`);
      await second.page.screenshot({ path: join(ensureOutputDir(), "attachment-names-second-browser.png") });
      assert.deepEqual(first.problems, []);
      assert.deepEqual(second.problems, []);
    } finally {
      await second?.context.close();
      await first.context.close();
    }
  });
});
