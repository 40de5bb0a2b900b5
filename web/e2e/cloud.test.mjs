// The Cloud storage screen, the activity reports and the sign-up code button in headless Chromium against
// the real console server and the loopback cloud: what the page shows is what the cloud's store holds,
// and what the cloud and the server received is read back from them.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import AxeBuilder from "@axe-core/playwright";
import { ensureOutputDir, openPage, openSignedIn, requireRoutes, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({}, (s) => ({ cloud, server, browser } = s));

async function storageTargets() {
  const response = await fetch(`${cloud.url}/__control/cloud-storage/requests`);
  return (await response.json()).map((r) => `${r.method} ${r.target}`);
}

async function cloudRequests() {
  const response = await fetch(`${cloud.url}/__control/requests`);
  return response.json();
}

// The next cloud-storage request gets this answer (the cloud's envelope around `data`).
async function nextStorageAnswer(data) {
  await cloud.control("/__control/cloud-storage/answer", { status: 200, body: { data } });
}

function item(id, displayName, sizeBytes, extra = {}) {
  return { id, category: "artifact", logicalKey: `files/${id}`, displayName, revision: "1", contentSha256: "", sizeBytes, ...extra };
}

const first = { id: "item-a", name: "报告 a.txt", content: "甲：第一份内容\n" };
const second = { id: "item-b", name: "b.bin", content: "second item's bytes" };

async function openCloudScreen(page) {
  await openSignedIn(page, server);
  await page.getByRole("button", { name: "云端存储" }).click();
  await page.getByTestId("cloud-screen").waitFor({ timeout: 20 * SECOND });
}

async function listedIds(page) {
  return page.getByTestId("cloud-item").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-id")));
}

describe("the Cloud storage screen", () => {
  test("lists the account's two items and a download yields the item's bytes", async () => {
    await requireRoutes(server.base, [["GET", "/api/v1/cloud-storage/items/probe"]]);
    for (const x of [first, second]) await cloud.control("/__control/cloud-storage/stored-item", { id: x.id, content: x.content, displayName: x.name });
    const { context, page, problems } = await openPage(browser);
    try {
      await openCloudScreen(page);
      await until(async () => (await listedIds(page)).length === 2, 20 * SECOND, "both items listed");
      assert.deepEqual(await listedIds(page), [first.id, second.id]);
      await page.screenshot({ path: join(ensureOutputDir(), "cloud-items.png"), fullPage: true });

      const [download] = await Promise.all([
        page.waitForEvent("download", { timeout: 30 * SECOND }),
        page.getByRole("link", { name: `下载 ${first.name}` }).click(),
      ]);
      assert.equal(download.suggestedFilename(), first.name);
      assert.equal(readFileSync(await download.path(), "utf8"), first.content);
      assert.ok((await storageTargets()).includes(`GET /v1/cloud-storage/items/${first.id}/content`));
      assert.equal(await page.getByTestId("cloud-download-failure").count(), 0);

      // An item whose content the cloud no longer has: the cloud's text shows, nothing is saved.
      await nextStorageAnswer({ items: [item("item-gone", "gone.txt", 1)], hasMore: false });
      await page.getByRole("button", { name: "筛选" }).click();
      await until(async () => (await listedIds(page)).join() === "item-gone", 20 * SECOND, "the list with the missing item");
      let saved = false;
      page.on("download", () => (saved = true));
      await page.getByRole("link", { name: "下载 gone.txt" }).click();
      await page.getByTestId("cloud-download-failure").filter({ hasText: "内容不存在" }).waitFor({ timeout: 20 * SECOND });
      assert.equal(saved, false);
      assert.deepEqual(problems.filter((p) => !/status of 404/.test(p)), []);
    } finally {
      await context.close();
    }
  });

  test("pages on with the cloud's cursor, sends the filters, shows the changes and resolves a conflict", async () => {
    const { context, page, problems } = await openPage(browser);
    try {
      const before = (await storageTargets()).length;
      const since = async () => (await storageTargets()).slice(before);
      await nextStorageAnswer({ items: [item("p1", "第一页", 10)], hasMore: true, nextCursor: "cur-1" });
      await openCloudScreen(page);
      await until(async () => (await listedIds(page)).length === 1, 20 * SECOND, "the first page");

      await nextStorageAnswer({ items: [item("p2", "第二页", 2048)], hasMore: false, nextCursor: "cur-1" });
      await page.getByTestId("cloud-more").click();
      await until(async () => (await listedIds(page)).length === 2, 20 * SECOND, "the second page under the first");
      assert.deepEqual(await listedIds(page), ["p1", "p2"]);
      assert.equal(await page.getByTestId("cloud-more").count(), 0, "a last page offers no more");

      await nextStorageAnswer({ items: [item("s1", "技能", 1, { category: "skill" })], hasMore: false });
      await page.getByLabel("类别").selectOption("skill");
      await page.getByLabel("分组").selectOption("conversation");
      await page.getByLabel("排序").selectOption("updated");
      await page.getByRole("button", { name: "筛选" }).click();
      await until(async () => (await listedIds(page)).join() === "s1", 20 * SECOND, "the filtered list");

      await nextStorageAnswer([item("d1", "已删除的", 5)]);
      await page.getByLabel("已删除的项目").check();
      await page.getByRole("button", { name: "筛选" }).click();
      await until(async () => (await listedIds(page)).join() === "d1", 20 * SECOND, "the deleted items");
      await page.screenshot({ path: join(ensureOutputDir(), "cloud-filtered.png"), fullPage: true });
      const violations = (await new AxeBuilder({ page }).analyze()).violations.filter((v) => v.impact === "serious" || v.impact === "critical");
      assert.deepEqual(violations.map((v) => `${v.id}: ${v.help}`), []);

      await nextStorageAnswer({ items: [item("c1", "改过的", 3)], deletedItemIds: ["gone-1"], latestRevision: "1042", hasMore: false });
      await page.getByRole("button", { name: "变更" }).click();
      await page.getByTestId("cloud-change").nth(1).waitFor({ timeout: 20 * SECOND });
      assert.match(await page.getByTestId("cloud-changes").textContent(), /改过的.*已更新.*gone-1.*已删除/);
      await page.getByText("最新版本：1042").waitFor();

      await cloud.control("/__control/cloud-storage/conflict", { id: "cf-1", item: item("x1", "冲突的笔记", 9) });
      await page.getByRole("button", { name: "冲突" }).click();
      const conflict = page.locator('[data-testid="cloud-conflict"][data-id="cf-1"]');
      await conflict.waitFor({ timeout: 20 * SECOND });
      await page.screenshot({ path: join(ensureOutputDir(), "cloud-conflicts.png"), fullPage: true });
      await conflict.getByRole("button", { name: "保留云端" }).click();
      await page.getByText("已解决：冲突的笔记").waitFor({ timeout: 20 * SECOND });
      assert.equal(await conflict.count(), 0);

      assert.deepEqual(await since(), [
        "GET /v1/cloud-storage/items/page",
        "GET /v1/cloud-storage/items/page?afterId=cur-1",
        "GET /v1/cloud-storage/items/page?category=skill&group=conversation&sort=updated",
        "GET /v1/cloud-storage/items?category=skill&group=conversation&deleted=true",
        "GET /v1/cloud-storage/changes",
        "GET /v1/cloud-storage/conflicts",
        "POST /v1/cloud-storage/conflicts/cf-1/resolve",
      ]);
      const resolved = (await (await fetch(`${cloud.url}/__control/cloud-storage/requests`)).json()).at(-1);
      assert.deepEqual(JSON.parse(resolved.body), { resolution: "remote" });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("the activity reports", () => {
  test("the page reports with its client id and an increasing sequence, at once when something changes", async () => {
    await requireRoutes(server.base, [["PUT", "/api/v1/cloud-storage/activity", { clientId: "", isComposing: false, draftPresent: false, modelResponding: false, toolOrTaskRunning: false, awaitingApprovalOrClarification: false, sharingRestoringOrChoosingFile: false, currentContentEditing: false, modalOpen: false }]]);
    const { body: created } = await server.api("POST", "/api/v1/conversations");
    const { context, page, problems } = await openPage(browser);
    const reports = [];
    // What the page sent and what the server answered for it, read off the wire.
    page.on("response", async (response) => {
      const request = response.request();
      if (request.method() !== "PUT" || !request.url().endsWith("/api/v1/cloud-storage/activity")) return;
      reports.push({ body: JSON.parse(request.postData() ?? "null"), status: response.status(), answer: await response.text() });
    });
    try {
      await openSignedIn(page, server);
      await until(async () => reports.length >= 1, 20 * SECOND, "a first activity report");
      const { clientId, sequence } = reports[0].body;
      // Left alone, the visible tab reports again within its interval.
      await until(async () => reports.some((r) => r.body.clientId === clientId && r.body.sequence > sequence), 20 * SECOND, "a later report of the same tab");
      assert.match(clientId, /^[0-9a-f-]{16,}$/);
      assert.deepEqual(Object.keys(reports[0].body), [
        "clientId",
        "sequence",
        "clientActive",
        "isComposing",
        "draftPresent",
        "lastInputAt",
        "modelResponding",
        "toolOrTaskRunning",
        "awaitingApprovalOrClarification",
        "sharingRestoringOrChoosingFile",
        "currentContentEditing",
        "modalOpen",
        "busyResources",
      ]);

      // Opening a conversation claims it; the help dialog is a modal.
      await page.locator(`[data-testid="conversation-list"] li[data-id="${created.id}"] .row-open`).click({ timeout: 20 * SECOND });
      await until(
        async () => reports.some((r) => r.body.busyResources.some((b) => b.category === "conversation" && b.logicalKey === created.id)),
        20 * SECOND,
        "a report claiming the open conversation",
      );
      const start = reports.length;
      await page.getByRole("button", { name: "帮助" }).click();
      await until(async () => reports.slice(start).some((r) => r.body.modalOpen === true), 20 * SECOND, "a report with the dialog open");

      const mine = reports.filter((r) => r.body.clientId === clientId);
      assert.equal(mine.length, reports.length, "one client id for the tab's life");
      for (let i = 1; i < mine.length; i++) assert.ok(mine[i].body.sequence > mine[i - 1].body.sequence, `sequence ${mine[i].body.sequence} after ${mine[i - 1].body.sequence}`);
      for (const r of reports) {
        assert.equal(r.status, 200);
        assert.deepEqual(JSON.parse(r.answer), { updated: true });
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("the sign-up code button", () => {
  test("sends the code to the trimmed address and shows the server's refusal of a blank one", async () => {
    await requireRoutes(server.base, [["POST", "/api/v1/account/verification-codes/email", { identifier: "  " }]]);
    await server.api("DELETE", "/api/v1/account/session");
    const { context, page } = await openPage(browser);
    try {
      await page.goto(`${server.base}/`);
      await page.getByRole("button", { name: "注册" }).click();
      const form = page.getByTestId("account-register-form");
      await form.getByRole("button", { name: "邮箱" }).click();
      await form.getByLabel("邮箱").fill("   ");
      await form.getByRole("button", { name: "发送验证码" }).click();
      await form.getByRole("alert").filter({ hasText: "请输入邮箱" }).waitFor({ timeout: 20 * SECOND });

      await form.getByLabel("邮箱").fill("  code@example.test ");
      await form.getByRole("button", { name: "发送验证码" }).click();
      await form.getByTestId("account-register-code-sent").waitFor({ timeout: 20 * SECOND });
      const sent = (await cloudRequests()).filter((r) => r.path === "/api/auth/send-email-code");
      assert.deepEqual(sent.map((r) => JSON.parse(r.body)), [{ email: "code@example.test" }]);
      await page.screenshot({ path: join(ensureOutputDir(), "signup-code.png"), fullPage: true });
    } finally {
      await context.close();
    }
  });
});
