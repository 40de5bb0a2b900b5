// The page inside the desktop window, with a stand-in for the window's bridge: the API base from the
// bridge, and a shared-skill link from outside opening the install view over the skill-share routes.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, useStack } from "./harness.mjs";

let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

// What the desktop program's bridge offers, answering from a script the test drives.
function fakeBridge(base) {
  window.__desktopCalls = [];
  window.__desktopPending = null;
  const listeners = new Map();
  window.__desktopEmit = (event, payload) => {
    for (const cb of listeners.get(event) ?? []) cb(payload);
  };
  window.__TARVO_DESKTOP__ = {
    async invoke(cmd, args) {
      window.__desktopCalls.push([cmd, args ?? null]);
      if (cmd === "get_desktop_web_api_config") return { baseUrl: base, webUrl: `${base}/` };
      if (cmd === "take_pending_skill_share_deep_link") {
        const link = window.__desktopPending;
        window.__desktopPending = null;
        return link;
      }
      if (cmd === "set_app_menu_language") return null;
      throw `command ${cmd} not found`;
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => listeners.get(event).delete(cb);
    },
  };
}

describe("desktop bridge", () => {
  test("a deep link opens the shared-skill view and its install reaches the server", async () => {
    const { context, page } = await openPage(browser);
    await context.addInitScript(fakeBridge, server.base);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    const calls = await page.evaluate(() => window.__desktopCalls.map((c) => c[0]));
    assert.deepEqual(calls.slice(0, 2), ["get_desktop_web_api_config", "take_pending_skill_share_deep_link"]);

    const link = { storageId: "abcdefghijklmnop1", rawUrl: "tarvo://open?sid=abcdefghijklmnop1" };
    await page.evaluate((l) => {
      window.__desktopPending = l;
      window.__desktopEmit("skill-share:deep-link", l);
    }, link);
    const view = page.getByTestId("skill-share-install");
    await view.waitFor();
    assert.equal(await view.getByTestId("skill-share-storage-id").textContent(), link.storageId);
    const install = page.waitForRequest((r) => r.url().endsWith("/api/v1/skills/shares/install") && r.method() === "POST");
    await view.getByRole("button", { name: "安装", exact: true }).click();
    const sent = await install;
    assert.deepEqual(JSON.parse(sent.postData()), { linkOrStorageId: link.storageId, force: false });
    // Its answer shows in the dialog as one line: no request id, no second 关闭 beside the dialog's own.
    await view.locator('[data-testid="skill-share-failure"], [role="status"]').first().waitFor();
    assert.equal(await view.getByRole("button", { name: "关闭", exact: true }).count(), 1);
    assert.doesNotMatch(await view.textContent(), /请求编号|requestId/i);
    await page.screenshot({ path: join(ensureOutputDir(), "desktop-skill-share.png") });
    const taken = await page.evaluate(() => window.__desktopCalls.filter((c) => c[0] === "take_pending_skill_share_deep_link").length);
    assert.equal(taken, 2, "taken at start and once for the event");
    await context.close();
  });

  test("switching the page's language moves the desktop menu along", async () => {
    const { context, page } = await openPage(browser);
    await context.addInitScript(fakeBridge, server.base);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    await page.getByRole("button", { name: "设置", exact: true }).click();
    const language = page.getByTestId("ui-language");
    await language.waitFor();
    await language.selectOption("en-US");
    await page.getByRole("button", { name: "Settings", exact: true }).waitFor();
    await language.selectOption("zh-CN");
    await page.getByRole("button", { name: "设置", exact: true }).waitFor();
    const menu = await page.evaluate(() => window.__desktopCalls.filter((c) => c[0] === "set_app_menu_language").map((c) => c[1]));
    assert.deepEqual(menu, [{ language: "en-US" }, { language: "zh-CN" }]);
    // A reload keeps the page's choice and brings the menu along at start.
    await language.selectOption("en-US");
    await page.reload();
    await page.getByRole("button", { name: "Settings", exact: true }).waitFor();
    const atStart = await page.evaluate(() => window.__desktopCalls.map((c) => c[0]));
    assert.deepEqual(atStart.slice(0, 2), ["get_desktop_web_api_config", "set_app_menu_language"]);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en-US");
    await page.screenshot({ path: join(ensureOutputDir(), "desktop-language.png") });
    await context.close();
  });
});
