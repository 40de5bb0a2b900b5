// The shell's cloud sync badge and the ignored revision in headless Chromium against the real console
// server and the loopback cloud: the route's answers, the state file it writes, and the badge following
// the "cloud-sync:status" the route publishes.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, requireRoutes, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({}, (s) => ({ cloud, server, browser } = s));

function statePath() {
  const users = join(server.home, "data", "users");
  const roots = existsSync(users) ? readdirSync(users).filter((name) => name.startsWith("t_")) : [];
  assert.equal(roots.length, 1, `one user root under ${users}`);
  return join(users, roots[0], "cloud-storage", "state.json");
}

describe("the cloud sync badge and the ignored revision", () => {
  test("signed out, the revision is refused and nothing is written", async () => {
    await requireRoutes(server.base, [["PUT", "/api/v1/cloud-storage/ignored-revision", { revision: "1" }]]);
    const refused = await server.api("PUT", "/api/v1/cloud-storage/ignored-revision", { revision: "0042" });
    assert.equal(refused.status, 422);
    assert.deepEqual(refused.body, { error: "未登录" });
    assert.equal(existsSync(join(server.home, "data", "users")) && readdirSync(join(server.home, "data", "users")).some((n) => existsSync(join(server.home, "data", "users", n, "cloud-storage", "state.json"))), false);
  });

  test("signed in, the badge follows the status the stored revision publishes", async () => {
    const { context, page, problems } = await openPage(browser);
    try {
      await openSignedIn(page, server);
      const badge = page.getByTestId("sync-badge");
      await badge.waitFor({ timeout: 30 * SECOND });
      await until(async () => (await badge.getAttribute("data-state")) === "unknown", 20 * SECOND, "the blank status");
      assert.match(await badge.innerText(), /尚未同步/);

      const stored = await server.api("PUT", "/api/v1/cloud-storage/ignored-revision", { revision: "0042" });
      assert.equal(stored.status, 200);
      assert.deepEqual(stored.body, { ignoredRevision: "0042" });
      // No preferences are stored: the idle status says sync is off, live from the event.
      await until(async () => (await badge.getAttribute("data-state")) === "off", 20 * SECOND, "the badge after the event");
      assert.match(await badge.innerText(), /已关闭/);
      const text = readFileSync(statePath(), "utf8");
      assert.equal(JSON.parse(text).ignoredRevision, "0042");
      assert.deepEqual(Object.keys(JSON.parse(text)), ["items", "changeCursor", "ignoredRevision", "appliedDeletedItemIds", "pendingUploads", "locallyRetainedKeys", "pendingCloudDeleteKeys"]);
      assert.ok(!text.endsWith("\n"));

      const invalid = await server.api("PUT", "/api/v1/cloud-storage/ignored-revision", { revision: "12a" });
      assert.equal(invalid.status, 422);
      assert.deepEqual(invalid.body, { error: "云端变更游标无效" });
      assert.equal(readFileSync(statePath(), "utf8"), text);

      const status = await server.api("GET", "/api/v1/cloud-storage/status");
      assert.equal(status.body.mode, "off");
      assert.equal(status.body.result.mode, "off");
      await page.screenshot({ path: join(ensureOutputDir(), "sync-badge.png") });

      // Sync now: the summary counts show, and the badge turns to the status the run published.
      await page.getByRole("button", { name: "立即同步" }).click();
      await page.getByTestId("sync-badge-note").filter({ hasText: "上传 0 · 下载 0" }).waitFor({ timeout: 30 * SECOND });
      await until(async () => (await badge.getAttribute("data-state")) === "idle", 20 * SECOND, "the badge after the run");
      const metrics = readFileSync(join(server.home, "data", "logs", "metrics.jsonl"), "utf8")
        .split("\n")
        .filter(Boolean)
        .map((line) => JSON.parse(line))
        .filter((entry) => entry.event.startsWith("cloud_sync.manual."));
      assert.deepEqual(metrics.map((entry) => entry.event), ["cloud_sync.manual.started", "cloud_sync.manual.completed"]);
      assert.equal(metrics[0].payload.cycleId, metrics[1].payload.cycleId);
      await page.screenshot({ path: join(ensureOutputDir(), "sync-badge-after-run.png") });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("failing runs turn the badge to a Chinese failure with its reason, and a good run turns it back", async () => {
    const { context, page, problems } = await openPage(browser);
    try {
      await openSignedIn(page, server);
      const badge = page.getByTestId("sync-badge");
      await badge.waitFor({ timeout: 30 * SECOND });
      const syncNow = badge.getByRole("button", { name: "立即同步" });
      await syncNow.click();
      await until(async () => (await badge.getAttribute("data-state")) === "idle", 20 * SECOND, "the badge after a good run");
      assert.match(await badge.innerText(), /云同步：已同步/);

      // Two runs in a row meet a cloud that cannot answer: each is refused at its first request.
      for (let run = 0; run < 2; run += 1) {
        await cloud.control("/__control/cloud-storage/answer", { status: 503, body: JSON.stringify({ error: { code: "unavailable", message: "云端服务暂不可用" } }) });
        await syncNow.click();
        await until(async () => (await badge.getAttribute("data-state")) === "failed", 20 * SECOND, `the badge after failed run ${run + 1}`);
      }
      const reason = badge.getByTestId("sync-badge-error");
      // In the page's own words for a cloud that is down; the cloud's text is behind 详细信息.
      assert.match(await reason.innerText(), /^云端服务暂时不可用，请稍后重试/);
      assert.match(await reason.getAttribute("title"), /^云同步失败：云端服务暂时不可用/);
      assert.match(await badge.getByTestId("sync-badge-details").innerText(), /详细信息/);
      assert.match(await badge.innerText(), /云同步失败/);
      assert.doesNotMatch(await badge.innerText(), /已同步|cloud_sync_stage/);
      const status = await server.api("GET", "/api/v1/cloud-storage/status");
      assert.match(status.body.lastRunFailure.message, /云端服务暂时不可用/);
      assert.match(status.body.lastRunFailure.details, /云端服务暂不可用（HTTP 503）/);
      await page.screenshot({ path: join(ensureOutputDir(), "sync-badge-failed.png") });

      // The 云同步 screen tells the same.
      await page.getByRole("button", { name: "云同步" }).click();
      const line = page.getByTestId("cloud-sync-status");
      await line.waitFor({ timeout: 20 * SECOND });
      await until(async () => /云同步失败：云端服务暂时不可用/.test(await line.innerText()), 20 * SECOND, "the sync screen's failure");
      assert.match(await line.innerText(), /当前模式：手动同步/);
      assert.match(await line.innerText(), /更新于 \d{4}\/\d{2}\/\d{2} \d{2}:\d{2}/);
      await page.screenshot({ path: join(ensureOutputDir(), "sync-screen-failed.png") });

      await syncNow.click();
      await until(async () => (await badge.getAttribute("data-state")) === "idle", 20 * SECOND, "the badge after the cloud is back");
      assert.match(await badge.innerText(), /云同步：已同步/);
      await until(async () => !/云同步失败/.test(await line.innerText()), 20 * SECOND, "the sync screen after the cloud is back");
      await page.screenshot({ path: join(ensureOutputDir(), "sync-badge-recovered.png") });
      // The refused runs are the only console errors: the browser's own note of each 503.
      assert.deepEqual(problems, Array(2).fill("console: Failed to load resource: the server responded with a status of 503 (Service Unavailable)"));
    } finally {
      await context.close();
    }
  });

  // The counts of a run sit in the badge's own line: every button of the top bar stays where a click
  // reaches it, at a desk's width and a small laptop's; the note closes by its button.
  test("after 立即同步 the counts cover no button, 退出登录 included, and close by their button", async () => {
    const { context, page, problems } = await openPage(browser);
    try {
      await openSignedIn(page, server);
      const badge = page.getByTestId("sync-badge");
      await badge.waitFor({ timeout: 30 * SECOND });
      for (const [width, height] of [
        [1280, 800],
        [1024, 768],
      ]) {
        await page.setViewportSize({ width, height });
        await badge.getByRole("button", { name: "立即同步" }).click();
        const note = page.getByTestId("sync-badge-note");
        await note.filter({ hasText: /^上传 \d+ · 下载/ }).waitFor({ timeout: 30 * SECOND });
        const screens = page.locator(".topbar-screens");
        for (const name of ["数字员工", "技能", "MCP 服务", "IM 频道", "设置", "账户", "帮助", "退出登录"]) {
          const button = screens.getByRole("button", { name, exact: true });
          const reached = await button.evaluate((el) => {
            const r = el.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return hit === el || el.contains(hit);
          });
          assert.equal(reached, true, `${name} is what a click at its centre reaches at ${width}×${height}`);
        }
        await page.screenshot({ path: join(ensureOutputDir(), `sync-badge-note-${width}.png`) });
        await page.getByTestId("sync-badge-note-close").click();
        await until(async () => (await note.count()) === 0, 5 * SECOND, "the note to close by its button");
      }
      await badge.getByRole("button", { name: "立即同步" }).click();
      await page.getByTestId("sync-badge-note").waitFor({ timeout: 30 * SECOND });
      await page.locator(".topbar-screens").getByRole("button", { name: "退出登录", exact: true }).click();
      await page.getByLabel("用户名").waitFor({ timeout: 20 * SECOND });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("a change that waits for its settle time says when it goes, on every click of 立即同步", async () => {
    const { context, page, problems } = await openPage(browser);
    try {
      await openSignedIn(page, server);
      const badge = page.getByTestId("sync-badge");
      await badge.waitFor({ timeout: 30 * SECOND });
      const notes = join(statePath(), "..", "..", "shared", "cognitive");
      mkdirSync(notes, { recursive: true });
      writeFileSync(join(notes, "settle.md"), "刚写的笔记\n");
      const syncNow = badge.getByRole("button", { name: "立即同步" });
      for (let click = 0; click < 2; click += 1) {
        await syncNow.click();
        await until(async () => (await badge.getAttribute("data-state")) === "waiting", 20 * SECOND, `the badge after click ${click + 1}`);
        const waiting = badge.getByTestId("sync-badge-waiting");
        await until(async () => /记忆刚改过，约 5 分钟后上传/.test(await waiting.innerText()), 20 * SECOND, "the settle note");
      }
      assert.match(await badge.innerText(), /有更改待同步/);
      await page.screenshot({ path: join(ensureOutputDir(), "sync-badge-settling.png") });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
