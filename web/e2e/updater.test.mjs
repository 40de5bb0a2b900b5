// The update check of the desktop program's settings, with a stand-in for the window's bridge that answers
// the updater commands as the program does and sends their events when the test says: the beta offer, the
// progress bar moving, a failed download's text, its resume on a later visit, and the install's stages.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, until, useStack } from "./harness.mjs";

let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

function fakeBridge(base) {
  window.__desktopCalls = [];
  window.__cacheAnswer = { status: "none", downloaded_size: 0 };
  const listeners = new Map();
  const emit = (event, payload) => {
    for (const cb of listeners.get(event) ?? []) cb(payload);
  };
  window.__desktopEmit = emit;
  // The test settles the pending download itself.
  window.__download = null;
  window.__TARVO_DESKTOP__ = {
    async invoke(cmd, args) {
      window.__desktopCalls.push([cmd, args ?? null]);
      if (cmd === "get_desktop_web_api_config") return { baseUrl: base, webUrl: `${base}/` };
      if (cmd === "take_pending_skill_share_deep_link") return null;
      if (cmd === "set_app_menu_language") return null;
      if (cmd === "updater_check") {
        if (args.channel !== "beta") return null;
        return { version: "1.3.0-beta.1", body: "修复了若干问题", url: "https://updates.test/tarvo-1.3.0-beta.1.tar.gz", source: "beta" };
      }
      if (cmd === "updater_check_cache") return window.__cacheAnswer;
      if (cmd === "updater_download") return new Promise((resolve, reject) => (window.__download = { resolve, reject }));
      if (cmd === "updater_install_cached") return new Promise((resolve) => (window.__install = { resolve }));
      throw `command ${cmd} not found`;
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => listeners.get(event).delete(cb);
    },
  };
}

async function openSettings(page) {
  await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
  await page.getByRole("button", { name: "设置", exact: true }).click();
  const section = page.getByTestId("settings-update");
  await section.waitFor();
  return section;
}

const progress = (page, downloaded, total) =>
  page.evaluate(([d, t]) => window.__desktopEmit("updater:download-progress", { version: "1.3.0-beta.1", downloaded: d, total: t }), [downloaded, total]);

describe("update check", () => {
  test("the section is there only inside the desktop window", async () => {
    const { context, page } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    await page.getByRole("button", { name: "设置", exact: true }).click();
    await page.getByTestId("settings-view").waitFor();
    assert.equal(await page.getByTestId("settings-update").count(), 0);
    await context.close();
  });

  test("beta offer, moving progress, a failed download, its resume and the four install stages", async () => {
    const { context, page } = await openPage(browser);
    await context.addInitScript(fakeBridge, server.base);
    await openSignedIn(page, server);
    const section = await openSettings(page);

    await section.getByTestId("update-check").click();
    await section.getByTestId("update-latest").waitFor();
    await section.getByTestId("update-channel").selectOption("beta");
    await section.getByTestId("update-check").click();
    await section.getByTestId("update-offer").waitFor();
    assert.equal(await section.getByTestId("update-version").textContent(), "1.3.0-beta.1");
    assert.match(await section.getByTestId("update-source").textContent(), /测试版/);
    const checks = await page.evaluate(() => window.__desktopCalls.filter((c) => c[0] === "updater_check").map((c) => c[1]));
    assert.deepEqual(checks, [{ channel: "stable" }, { channel: "beta" }]);

    await section.getByTestId("update-download").click();
    await until(() => page.evaluate(() => window.__download !== null), 10_000, "the download call");
    await progress(page, 0, 1000);
    const bar = section.getByTestId("update-progress");
    await until(async () => (await bar.getAttribute("value")) === "0", 10_000, "the bar at 0");
    await progress(page, 400, 1000);
    await until(async () => (await bar.getAttribute("value")) === "400", 10_000, "the bar at 400");
    assert.match(await section.getByTestId("update-progress-text").textContent(), /40%/);
    await page.screenshot({ path: join(ensureOutputDir(), "updater-progress.png") });
    await page.evaluate(() => {
      window.__desktopEmit("updater:download-failed", { version: "1.3.0-beta.1", error: "send http request: connection reset" });
      window.__download.reject("send http request: connection reset");
    });
    await section.getByTestId("update-error").filter({ hasText: "send http request: connection reset" }).waitFor();
    assert.equal(await section.getByTestId("update-download").textContent(), "继续下载");
    await page.screenshot({ path: join(ensureOutputDir(), "updater-failed.png") });

    // A later visit finds part of the package in the cache and offers to go on.
    await page.evaluate(() => localStorage.setItem("tarvo.cacheAnswerNext", "partial"));
    await context.addInitScript(() => {
      if (localStorage.getItem("tarvo.cacheAnswerNext") === "partial") window.__cacheAnswer = { status: "partial", downloaded_size: 400 };
    });
    await page.reload();
    const again = await openSettings(page);
    await again.getByTestId("update-offer").waitFor();
    assert.equal(await again.getByTestId("update-download").textContent(), "继续下载");
    assert.match(await again.getByTestId("update-progress-text").textContent(), /400 B/);
    const cacheCall = await page.evaluate(() => window.__desktopCalls.find((c) => c[0] === "updater_check_cache")[1]);
    assert.deepEqual(cacheCall, { version: "1.3.0-beta.1", expectedSize: 0, url: "https://updates.test/tarvo-1.3.0-beta.1.tar.gz", etag: null });

    await again.getByTestId("update-download").click();
    await until(() => page.evaluate(() => window.__download !== null), 10_000, "the resumed download call");
    await progress(page, 700, 1000);
    await until(async () => (await again.getByTestId("update-progress").getAttribute("value")) === "700", 10_000, "the bar at 700");
    await progress(page, 1000, 1000);
    await page.evaluate(() => window.__download.resolve(null));
    await again.getByTestId("update-install").click();
    await until(() => page.evaluate(() => !!window.__install), 10_000, "the install call");
    const stages = [["preparing", "准备中"], ["verifying", "校验安装包"], ["installing", "正在安装"], ["finishing", "安装完成"]];
    for (const [i, [stage, label]] of stages.entries()) {
      await page.evaluate(([s, n]) => window.__desktopEmit("updater:install-progress", { version: "1.3.0-beta.1", stage: s, current: n, total: 4 }), [stage, i + 1]);
      await again.getByTestId("update-stage").filter({ hasText: `${i + 1}/4 ${label}` }).waitFor();
      if (i === 2) await page.screenshot({ path: join(ensureOutputDir(), "updater-installing.png") });
    }
    await page.evaluate(() => window.__install.resolve(null));
    await again.getByTestId("update-installed").waitFor();
    const install = await page.evaluate(() => window.__desktopCalls.find((c) => c[0] === "updater_install_cached")[1]);
    assert.deepEqual(install, { version: "1.3.0-beta.1", source: "beta" });
    await page.screenshot({ path: join(ensureOutputDir(), "updater-installed.png") });
    await context.close();
  });
});
