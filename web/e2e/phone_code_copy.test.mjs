// On a phone the code block's 复制 is finger-sized: it stands above the code, so the end of the first line
// stays readable.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openNewConversation, openPage, openSignedIn, useStack } from "./harness.mjs";
import { completed, started, text } from "./gateway_events.mjs";

let cloud;
let server;
let browser;

useStack({ runtimes: true }, (s) => ({ cloud, server, browser } = s));

describe("a code block on a phone", () => {
  test("复制 covers none of the code", async () => {
    await cloud.control("/__control/gateway", { events: [started(), text("代码如下：\n\n```js\nconst answer = 42; // 第一行的末尾\nconsole.log(answer);\n```\n"), completed()] });
    const { context, page, problems } = await openPage(browser);
    try {
      await openSignedIn(page, server);
      await openNewConversation(page);
      await page.setViewportSize({ width: 390, height: 844 });
      await page.getByTestId("composer").fill("写一段代码");
      await page.getByTestId("composer").press("Enter");
      // The finished answer's block: the streamed one is replaced by it when the run ends.
      const block = page.locator('article.msg-assistant:not([aria-busy="true"]) .code-block').first();
      await block.waitFor({ timeout: 60_000 });
      const copy = await block.locator(".code-copy").boundingBox();
      const code = await block.locator("pre").boundingBox();
      assert.ok(copy && code && copy.y + copy.height <= code.y + 1, `复制 ${JSON.stringify(copy)} overlaps the code ${JSON.stringify(code)}`);
      assert.ok(copy.height >= 44, "复制 stays finger-sized");
      await block.screenshot({ path: join(ensureOutputDir(), "phone-code-copy.png") });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
