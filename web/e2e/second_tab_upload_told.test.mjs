// Two tabs of alice in one browser; the second has a message typed and a file on its way up (its piece held
// on the network) when the first tab signs out and alice signs straight back in. The second tab reloads to
// her again with its typed message, and its notice names the upload the reload could not keep, so she knows
// to attach it again; attached again, it goes with the message.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openNewConversation, openSignedIn, until, useStack } from "./harness.mjs";
import { completed, started, text } from "./gateway_events.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({ runtimes: true }, (s) => ({ cloud, server, browser } = s));

async function signIn(page, user, password) {
  await page.getByLabel("用户名").fill(user);
  await page.getByLabel("密码").fill(password);
  await page.getByLabel("密码").press("Enter");
}

describe("a second tab whose account signed out and came back during an upload", () => {
  test("names the upload it could not keep, keeps the typed message, and sends the file attached again", async () => {
    const context = await browser.newContext({ reducedMotion: "reduce", viewport: { width: 1200, height: 800 }, locale: "zh-CN" });
    const problems = [];
    try {
      const first = await context.newPage();
      const second = await context.newPage();
      for (const page of [first, second]) page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
      await openSignedIn(first, server);
      await first.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
      await second.goto(`${server.base}/`);
      await second.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
      const conversation = await openNewConversation(second);
      const draft = "请看看这份季度报告";
      await second.getByTestId("composer").fill(draft);

      // The upload's piece is held on its way, as on a slow network: the server never sees it.
      let held = null;
      const reached = new Promise((resolve) => {
        held = resolve;
      });
      let release = () => {};
      const releasing = new Promise((resolve) => (release = resolve));
      await second.route("**/api/file?**", async (route) => {
        held();
        await releasing;
        await route.abort().catch(() => undefined);
      });
      const file = join(server.home, "季度报告.txt");
      writeFileSync(file, "第一季度的数字\n");
      const [chooser] = await Promise.all([second.waitForEvent("filechooser"), second.getByRole("button", { name: "上传文件", exact: true }).click()]);
      await chooser.setFiles(file);
      await reached;
      await second.getByRole("status").filter({ hasText: "正在上传" }).waitFor({ timeout: 10 * SECOND });

      let reloads = 0;
      second.on("load", () => (reloads += 1));
      await first.locator("header.topbar").getByRole("button", { name: "退出登录" }).click();
      await first.getByLabel("用户名").waitFor({ timeout: 10 * SECOND });
      await signIn(first, "alice", "pw");
      await first.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor({ timeout: 20 * SECOND });

      await until(async () => reloads >= 1, 30 * SECOND, "the second tab to reload");
      release();
      await second.unroute("**/api/file?**");
      await second.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor({ timeout: 60 * SECOND });
      assert.equal(decodeURIComponent(new URL(second.url()).pathname.slice(3)), conversation);
      await until(async () => (await second.getByTestId("composer").inputValue()) === draft, 30 * SECOND, "the typed message back");
      const notice = second.getByRole("alert").filter({ hasText: "「季度报告.txt」在页面刷新时尚未上传完成" });
      await notice.waitFor({ timeout: 10 * SECOND });
      assert.match(await notice.textContent(), /请重新上传/);
      assert.equal(await second.getByTestId("attachment-chip").count(), 0, "no chip of an upload that never finished");
      await second.screenshot({ path: join(ensureOutputDir(), "second-tab-upload-told.png") });

      // Attached again, it goes with the message.
      const [again] = await Promise.all([second.waitForEvent("filechooser"), second.getByRole("button", { name: "上传文件", exact: true }).click()]);
      await again.setFiles(file);
      await second.getByTestId("attachment-chip").filter({ hasText: "季度报告" }).waitFor({ timeout: 30 * SECOND });
      await cloud.control("/__control/gateway", { events: [started(), text("已收到报告。"), completed()] });
      await second.getByTestId("composer").press("Enter");
      await second.getByTestId("msg-assistant").filter({ hasText: "已收到报告。" }).waitFor({ timeout: 60 * SECOND });
      const bodies = await (await fetch(`${cloud.url}/__control/gateway-bodies`)).json();
      const asked = JSON.stringify(bodies.filter((b) => b.stream).at(-1));
      assert.ok(asked.includes("请看看这份季度报告"), "the typed message was sent");
      assert.ok(asked.includes("季度报告.txt"), "the upload went with it");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
