// The Channels screen through connector failures against the real server: a Telegram Bot API that cannot be
// reached and a token pasted malformed. Every text the screen shows outside a details toggle is Chinese;
// the transport's own text is there, behind "详细信息".
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, serverPort, useStack } from "./harness.mjs";

let server;
let browser;

useStack(
  {
    prepare: async (s) => {
      // A loopback port nobody listens on: every Bot API call meets "connection refused".
      s.server.env.TARVO_TELEGRAM_API_BASE_URL = `http://127.0.0.1:${await serverPort()}`;
    },
  },
  (s) => ({ server, browser } = s),
);

// The view's text without what its details toggles hold, and the English runs left in it: three Latin words
// in a row ("error sending request", "http connect: Connection") are a raw transport text.
async function textOutsideDetails(view) {
  return view.evaluate((root) => {
    const copy = root.cloneNode(true);
    for (const d of copy.querySelectorAll("details")) d.remove();
    // Form controls say nothing visible through their text content; the token field's value is the user's.
    for (const i of copy.querySelectorAll("input, textarea")) i.remove();
    return copy.innerText ?? copy.textContent;
  });
}
const RAW = /[A-Za-z]+[\s_:=./-]+[A-Za-z]+[\s_:=./-]+[A-Za-z]+/;

describe("channels screen failure texts", () => {
  test("an unreachable platform and a malformed token read in Chinese, the raw text behind the toggle", async () => {
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByRole("button", { name: "IM 频道", exact: true }).first().click();
    const view = page.getByTestId("channels-view");
    const panel = view.getByTestId("channel-telegram").getByTestId("telegram-panel");
    await panel.waitFor();

    // A well-formed token: getMe cannot reach the platform.
    await page.getByTestId("telegram-token").fill("123456:TEST-token");
    await page.getByTestId("telegram-save").click();
    const error = page.getByTestId("telegram-error");
    await error.waitFor();
    const shown = (await error.getByTestId("channel-error-text").textContent()).trim();
    assert.match(shown, /^token 验证失败：无法连接到平台服务器/, shown);
    assert.doesNotMatch(shown, RAW, shown);
    const details = error.locator("details");
    assert.equal(await details.count(), 1, "the raw text has its toggle");
    await details.locator("summary").click();
    const raw = (await details.textContent()).trim();
    assert.match(raw, /详细信息/);
    assert.match(raw, /http connect|Connection refused|connect/i, raw);
    ensureOutputDir();
    await page.screenshot({ path: join(import.meta.dirname, "../e2e-output/channels-errors-unreachable.png"), fullPage: true });
    const outside = await textOutsideDetails(view);
    assert.doesNotMatch(outside, RAW, `English outside the toggles: ${outside.match(RAW)?.[0]}`);

    // A malformed token is refused before any request, in Chinese with nothing to unfold.
    await page.getByTestId("telegram-token").fill("123456 TEST token");
    await page.getByTestId("telegram-save").click();
    await error.getByText("token 格式不正确", { exact: false }).waitFor();
    assert.equal(await error.locator("details").count(), 0);
    const outsideAgain = await textOutsideDetails(view);
    assert.doesNotMatch(outsideAgain, RAW, `English outside the toggles: ${outsideAgain.match(RAW)?.[0]}`);
    await page.screenshot({ path: join(import.meta.dirname, "../e2e-output/channels-errors-malformed.png"), fullPage: true });

    // The refusals are the routes' 422 answers, nothing else went wrong on the page.
    assert.ok(problems.every((p) => p.includes("422")), problems.join("\n"));
    await context.close();
  });
});
