// Two tabs of alice in one browser; the second has a message typed and a file uploaded but not sent. The
// first tab signs out and alice signs straight back in: the second tab, reloaded to her again, still holds
// the typed message and the attached upload, and sends them. Had another account signed in instead, the
// second tab shows none of alice's words and says that what was unsent went.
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

useStack(
  {
    runtimes: true,
    ready: async ({ cloud }) => {
      await cloud.control("/__control/user", {
        username: "bob",
        password: "pw2",
        user: { id: 1002, name: "Bob", username: "bob", role: "member" },
        tenant: { id: 2002, name: "Bob 的空间", balance: "5.00", type: "personal", product_name: null },
      });
    },
  },
  (s) => ({ cloud, server, browser } = s),
);

async function signIn(page, user, password) {
  await page.getByLabel("用户名").fill(user);
  await page.getByLabel("密码").fill(password);
  await page.getByLabel("密码").press("Enter");
}

// Two tabs of alice; the second has `draft` typed and one file uploaded in a new conversation.
async function twoTabsWithADraft(draft) {
  const context = await browser.newContext({ reducedMotion: "reduce", viewport: { width: 1200, height: 800 }, locale: "zh-CN" });
  const first = await context.newPage();
  const second = await context.newPage();
  const problems = [];
  for (const page of [first, second]) page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
  await openSignedIn(first, server);
  await first.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
  await second.goto(`${server.base}/`);
  await second.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
  const conversation = await openNewConversation(second);
  await second.getByTestId("composer").fill(draft);
  const file = join(server.home, "季度报告.txt");
  writeFileSync(file, "第一季度的数字\n");
  const [chooser] = await Promise.all([second.waitForEvent("filechooser"), second.getByRole("button", { name: "上传文件", exact: true }).click()]);
  await chooser.setFiles(file);
  await second.getByTestId("attachment-chip").filter({ hasText: "季度报告" }).waitFor({ timeout: 30 * SECOND });
  return { context, first, second, conversation, problems };
}

async function signOut(page) {
  await page.locator("header.topbar").getByRole("button", { name: "退出登录" }).click();
  await page.getByLabel("用户名").waitFor({ timeout: 10 * SECOND });
}

describe("a second tab whose account signed out and came back", () => {
  test("keeps its typed message and its attached upload across its reload, and sends them", async () => {
    const draft = "还没发出的问题：请总结这份报告";
    const { context, first, second, conversation, problems } = await twoTabsWithADraft(draft);
    try {
      let reloads = 0;
      second.on("load", () => (reloads += 1));
      await signOut(first);
      await signIn(first, "alice", "pw");
      await first.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor({ timeout: 20 * SECOND });

      // The second tab comes back to alice, in the same conversation, with what it held.
      await until(async () => reloads >= 1, 30 * SECOND, "the second tab to reload");
      await second.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor({ timeout: 60 * SECOND });
      assert.equal(decodeURIComponent(new URL(second.url()).pathname.slice(3)), conversation);
      await until(async () => (await second.getByTestId("composer").inputValue()) === draft, 30 * SECOND, "the typed message back");
      await second.getByTestId("attachment-chip").filter({ hasText: "季度报告" }).waitFor({ timeout: 10 * SECOND });
      await second.screenshot({ path: join(ensureOutputDir(), "second-tab-draft-kept.png") });

      // And it sends them: the model is asked with the file attached.
      await cloud.control("/__control/gateway", { events: [started(), text("已收到报告。"), completed()] });
      await second.getByTestId("composer").press("Enter");
      await second.getByTestId("msg-assistant").filter({ hasText: "已收到报告。" }).waitFor({ timeout: 60 * SECOND });
      const bodies = await (await fetch(`${cloud.url}/__control/gateway-bodies`)).json();
      const asked = JSON.stringify(bodies.filter((b) => b.stream).at(-1));
      assert.ok(asked.includes("还没发出的问题"), "the typed message was sent");
      assert.ok(asked.includes("季度报告"), "the upload went with it");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("says what it dropped when another account signed in instead, and shows none of it", async () => {
    const draft = "爱丽丝没发出的私密草稿";
    const { context, first, second, problems } = await twoTabsWithADraft(draft);
    try {
      await signOut(first);
      await signIn(first, "bob", "pw2");
      await first.getByTestId("account-name").filter({ hasText: "Bob" }).waitFor({ timeout: 20 * SECOND });
      await second.getByTestId("account-name").filter({ hasText: "Bob" }).waitFor({ timeout: 60 * SECOND });
      await second.getByTestId("tab-stash-note").waitFor({ timeout: 10 * SECOND });
      assert.match(await second.getByTestId("tab-stash-note").textContent(), /未发送的草稿和附件已丢弃/);
      assert.ok(!(await second.locator("body").textContent()).includes(draft), "alice's draft shows to bob");
      const stored = await second.evaluate(() => [localStorage, sessionStorage].flatMap((s) => Object.keys(s).map((k) => s.getItem(k) ?? "")));
      assert.ok(!stored.some((v) => v.includes(draft)), "alice's draft is left in the browser's storage");
      await second.screenshot({ path: join(ensureOutputDir(), "second-tab-draft-dropped.png") });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
