// The signed-in shell around the screens: the user's avatar beside the name in the top bar and in the
// phone's menu, following the picture chosen in Settings; on a phone (390×844) the menu reached from every
// screen in one tap; and a top-bar banner in Chinese with the server's own text behind 详细信息.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, signedInPage, solidPng, until, useStack } from "./harness.mjs";

const SECOND = 1000;
const PHONE = { width: 390, height: 844 };
let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

const SCREENS = ["数字员工", "定时任务", "工作台目录", "云端存储", "云同步", "技能", "MCP 服务", "IM 频道", "设置", "账户"];

describe("the shell", () => {
  // At a desk the top bar keeps the whole name and every button (退出登录 last) in the window and never
  // scrolls sideways; on a phone the help lists what the page offers, not only keyboard shortcuts.
  test("at 1280×800, 1024×768 and 390×844 nothing is cut or scrolls sideways, and the help says what the page offers", async () => {
    const { context, page, problems } = await signedInPage(browser, server);
    for (const size of [{ width: 1280, height: 800 }, { width: 1024, height: 768 }, PHONE]) {
      await page.setViewportSize(size);
      const label = `${size.width}×${size.height}`;
      await until(async () => (await page.evaluate(() => document.documentElement.scrollWidth)) <= size.width, 10 * SECOND, `no sideways scroll at ${label}`);
      if (size.width > 760) {
        const name = page.locator("header.topbar").getByTestId("account-name");
        assert.equal((await name.textContent()).trim(), "Alice");
        assert.ok(await name.evaluate((el) => el.scrollWidth <= el.clientWidth), `"Alice" shows whole at ${label}`);
        const out = page.locator("header.topbar").getByRole("button", { name: "退出登录" });
        const box = await out.boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= size.width, `退出登录 inside the window at ${label}: ${JSON.stringify(box)}`);
        const hit = await out.evaluate((el) => {
          const r = el.getBoundingClientRect();
          const at = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
          return at === el || el.contains(at);
        });
        assert.ok(hit, `退出登录 is what a click at its centre reaches at ${label}`);
        const screens = page.locator("header.topbar .topbar-screens");
        assert.ok(await screens.evaluate((el) => el.scrollWidth <= el.clientWidth + 1), `the screen buttons do not scroll at ${label}`);
      }
      await page.screenshot({ path: join(ensureOutputDir(), `shell-${size.width}x${size.height}.png`) });
    }
    // The phone's help, from the menu.
    await page.getByRole("button", { name: "对话列表" }).first().click();
    await page.getByTestId("sidebar").getByRole("button", { name: "帮助" }).click();
    const topics = page.getByTestId("help-topics");
    await topics.waitFor();
    const shown = await topics.locator("dt:visible").allTextContents();
    assert.ok(shown.length >= 6, `the phone's help lists the page's topics: ${shown}`);
    assert.ok(shown.includes("附件") && shown.includes("回答中断"), shown.join("、"));
    assert.equal(await page.locator("table.shortcuts").isVisible(), false, "no keyboard shortcuts on a phone");
    assert.equal(await topics.locator("dt", { hasText: "拖放与粘贴" }).isVisible(), false, "nothing a phone cannot do");
    await page.screenshot({ path: join(ensureOutputDir(), "shell-phone-help.png") });
    await page.keyboard.press("Escape");
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the avatar shows beside the name and follows the picture chosen in Settings", async () => {
    const { context, page, problems } = await signedInPage(browser, server);
    const top = page.locator("header.topbar").getByTestId("account-avatar");
    await top.waitFor();
    assert.equal(await top.getAttribute("data-picture"), "initial");
    assert.equal((await top.textContent()).trim(), "A", "Alice's first letter until a picture is chosen");

    const source = join(server.home, "face.png");
    writeFileSync(source, solidPng(40, 40, [200, 90, 20]));
    await page.getByRole("button", { name: "设置", exact: true }).click();
    const picker = page.getByTestId("avatar-picker");
    await picker.getByTestId("avatar-path").fill(source);
    await picker.getByRole("button", { name: "设为头像" }).click();
    await until(async () => (await top.getAttribute("data-picture")) === "image", 20 * SECOND, "the top bar to show the chosen picture");
    await page.screenshot({ path: join(ensureOutputDir(), "shell-avatar.png") });

    // After a reload it comes from the stored settings; on a phone it shows in the menu.
    await page.reload();
    await until(async () => (await top.getAttribute("data-picture")) === "image", 20 * SECOND, "the picture after a reload");
    await page.setViewportSize(PHONE);
    await page.getByRole("button", { name: "对话列表" }).first().click();
    const inMenu = page.getByTestId("sidebar").getByTestId("account-avatar");
    await until(async () => (await inMenu.getAttribute("data-picture")) === "image" && (await inMenu.isVisible()), 20 * SECOND, "the picture in the phone's menu");
    await page.screenshot({ path: join(ensureOutputDir(), "shell-avatar-phone.png") });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("on a phone every screen reaches the menu, and from it the next screen, in one tap", async () => {
    const { context, page, problems } = await signedInPage(browser, server);
    await page.setViewportSize(PHONE);
    const sidebar = page.getByTestId("sidebar");
    await page.getByRole("button", { name: "对话列表" }).first().click();
    await sidebar.getByRole("button", { name: SCREENS[0], exact: true }).click();
    for (const next of SCREENS.slice(1)) {
      const menu = page.getByTestId("screen-menu");
      await menu.waitFor();
      const box = await menu.boundingBox();
      assert.ok(box && box.width >= 44 && box.height >= 44, "a button a thumb can hit");
      await menu.click();
      await sidebar.getByRole("button", { name: next, exact: true }).click();
      await until(async () => (await sidebar.locator('.drawer-screens button[aria-pressed="true"]').textContent()) === next, 10 * SECOND, `${next} open`);
      await until(async () => !(await sidebar.evaluate((el) => el.closest(".shell")?.classList.contains("drawer-open"))), 10 * SECOND, "the menu closed over the screen");
    }
    await page.getByTestId("account-screen").waitFor();
    await page.waitForLoadState("networkidle");
    await page.screenshot({ path: join(ensureOutputDir(), "shell-phone-screen.png") });
    // Nothing in the page is wider than the phone.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth));
    assert.deepEqual(problems.filter((p) => !/status of (4\d\d|501)/.test(p)), []);
    await context.close();
  });

  test("a top-bar banner reads in Chinese, the server's text behind 详细信息", async () => {
    const { context, page } = await signedInPage(browser, server);
    const raw = "failed to read conversation index: Permission denied (os error 13)";
    await page.route("**/api/v1/conversations", (route) =>
      route.request().method() === "GET" ? route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: raw }) }) : route.continue(),
    );
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    const banner = page.getByTestId("error-banner").first();
    await banner.waitFor({ timeout: 20 * SECOND });
    const shown = await banner.locator("span").first().textContent();
    assert.match(shown, /[\u4e00-\u9fff]/);
    assert.doesNotMatch(shown, /[A-Za-z]{4,}/, shown);
    await banner.getByText("详细信息").click();
    await banner.getByText(raw).waitFor();
    await page.screenshot({ path: join(ensureOutputDir(), "shell-banner.png") });
    await context.close();
  });
});
