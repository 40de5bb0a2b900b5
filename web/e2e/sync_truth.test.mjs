// What the sync badge and the 云同步 screen tell the user, in headless Chromium against the real console
// server and the loopback cloud: a run the cloud answers with 503 and a run that cannot reach the cloud both
// show as failures in Chinese, the cloud's or the transport's own words behind 详细信息, and go at the next
// success; an edit of a conflict copy, which stays on this computer, is named on the 云同步 screen.
import assert from "node:assert/strict";
import { existsSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, signedInPage, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({}, (s) => ({ cloud, server, browser } = s));

function userRoot() {
  const users = join(server.home, "data", "users");
  const roots = existsSync(users) ? readdirSync(users).filter((name) => name.startsWith("t_")) : [];
  assert.equal(roots.length, 1, `one user root under ${users}`);
  return join(users, roots[0]);
}

async function syncNow(page) {
  await page.getByTestId("sync-badge").getByRole("button", { name: "立即同步" }).click();
}

async function badgeState(page, state, what) {
  const badge = page.getByTestId("sync-badge");
  await until(async () => (await badge.getAttribute("data-state")) === state, 30 * SECOND, what);
  return badge;
}

describe("the sync badge and screen tell every failed run and every held change", () => {
  test("a 503 run and an unreachable cloud fail in Chinese with the raw text behind 详细信息", async () => {
    const { context, page, problems } = await signedInPage(browser, server);
    try {
      const saved = await server.api("PUT", "/api/v1/cloud-storage/preferences", { mode: "manual", selectedTypes: ["memory"] });
      assert.equal(saved.status, 200, JSON.stringify(saved.body));
      await page.getByTestId("sync-badge").waitFor({ timeout: 30 * SECOND });

      // The cloud is down for the run's first question.
      await cloud.control("/__control/cloud-storage/answer", { status: 503, body: { error: { code: "unavailable", message: "storage down (probe)" } } });
      await syncNow(page);
      let badge = await badgeState(page, "failed", "the badge after a 503 run");
      assert.match(await badge.getByTestId("sync-badge-error").innerText(), /云端服务暂时不可用，请稍后重试/);
      const details = badge.getByTestId("sync-badge-details");
      await details.locator("summary").click();
      assert.match(await details.innerText(), /storage down \(probe\)（HTTP 503）/);
      await page.screenshot({ path: join(ensureOutputDir(), "sync-badge-503.png") });

      // The next run succeeds and the failure goes.
      await syncNow(page);
      badge = await badgeState(page, "idle", "the badge after the run that succeeded");
      assert.match(await badge.innerText(), /已同步/);

      // The connection is cut as the run asks its first question (each try of the client).
      await cloud.control("/__control/cloud-storage/reset", { method: "GET", path: "/v1/cloud-storage/preferences", times: 4 });
      await syncNow(page);
      badge = await badgeState(page, "failed", "the badge after an unreachable cloud");
      assert.match(await badge.getByTestId("sync-badge-error").innerText(), /无法连接到云端，请检查网络后重试/);
      const raw = badge.getByTestId("sync-badge-details");
      await raw.locator("summary").click();
      const rawText = await raw.innerText();
      assert.doesNotMatch(rawText.replace(/^详细信息/, ""), /无法连接到云端/);
      assert.ok(rawText.replace(/^详细信息/, "").trim().length > 0, rawText);
      await page.screenshot({ path: join(ensureOutputDir(), "sync-badge-unreachable.png") });

      // On a phone the badge, its failure and 立即同步 are in the menu.
      await page.setViewportSize({ width: 390, height: 844 });
      await page.getByRole("button", { name: "对话列表" }).first().click();
      const phoneBadge = page.getByTestId("sidebar").getByTestId("sync-badge");
      await until(async () => (await phoneBadge.isVisible()) && (await phoneBadge.getAttribute("data-state")) === "failed", 20 * SECOND, "the badge in the phone's menu");
      assert.match(await phoneBadge.innerText(), /无法连接到云端，请检查网络后重试/);
      assert.equal(await page.getByTestId("sync-badge").count(), 1, "one badge at a time");
      assert.ok(await phoneBadge.getByRole("button", { name: "立即同步" }).isVisible());
      await page.screenshot({ path: join(ensureOutputDir(), "sync-badge-phone.png") });
      await page.setViewportSize({ width: 1200, height: 800 });
      await cloud.control("/__control/cloud-storage/reset", { method: "GET", path: "", times: 0 });
      await syncNow(page);
      await badgeState(page, "idle", "the badge once the network is back");
      // The two failed runs' answers are the only problems the page met.
      assert.deepEqual(
        problems.filter((p) => !/Failed to load resource: the server responded with a status of 50[23]/.test(p)),
        [],
      );
    } finally {
      await context.close();
    }
  });

  test("an edited conflict copy is named on the 云同步 screen and in the badge", async () => {
    const { context, page, problems } = await signedInPage(browser, server);
    try {
      const saved = await server.api("PUT", "/api/v1/cloud-storage/preferences", { mode: "manual", selectedTypes: ["memory"] });
      assert.equal(saved.status, 200, JSON.stringify(saved.body));
      // A copy the cloud keeps for a conflict, which this computer takes in.
      await cloud.control("/__control/cloud-storage/stored-item", {
        id: "csitem_conflictcopyconflict0000",
        category: "memory",
        logicalKey: "cognitive/计划（保留副本）.md",
        displayName: "计划（保留副本）.md",
        revision: "7",
        content: "第一版\n",
        fields: { copyKind: "conflict", hasConflict: true },
      });
      // The cloud's record of that conflict, which the user settles.
      await cloud.control("/__control/cloud-storage/conflict", {
        id: "conflict-plan",
        itemId: "csitem_conflictcopyconflict0000",
        category: "memory",
        displayName: "计划.md",
        reason: "两台电脑都改了这份记忆",
      });
      await syncNow(page);
      await badgeState(page, "idle", "the copy taken in");
      const copy = join(userRoot(), "shared", "cognitive", "计划（保留副本）.md");
      await until(() => existsSync(copy), 20 * SECOND, "the copy on disk");
      // The user edits the copy here: the edit stays on this computer until the conflict is settled.
      writeFileSync(copy, "第一版\n本机的修改\n");
      await syncNow(page);
      const badge = await badgeState(page, "held", "the badge naming the held change");
      assert.match(await badge.getByTestId("sync-badge-held").innerText(), /有 1 项更改未同步：「计划（保留副本）.md」/);

      await page.getByRole("button", { name: "云同步" }).click();
      await page.getByTestId("cloud-sync-screen").waitFor({ timeout: 20 * SECOND });
      const notice = page.getByTestId("sync-held-notice");
      await notice.waitFor({ timeout: 20 * SECOND });
      assert.match(await notice.innerText(), /有 1 项更改未同步：「计划（保留副本）.md」这是一份冲突保留副本/);
      // The conflict is settled from here.
      const conflicts = page.getByTestId("sync-held-conflicts");
      await conflicts.locator("summary").click();
      const row = conflicts.getByTestId("cloud-conflict").filter({ hasText: "计划.md" });
      await row.waitFor({ timeout: 20 * SECOND });
      await page.screenshot({ path: join(ensureOutputDir(), "cloud-sync-held.png"), fullPage: true });
      await row.getByRole("button", { name: "保留本机" }).click();
      await conflicts.getByText("已解决：计划.md").waitFor({ timeout: 20 * SECOND });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
