// The 云同步 screen in headless Chromium against the real console server and the loopback cloud: the user
// switches the mode to ask and adds skills; the stored preferences follow, and the status line shows the
// mode the server pushed over the event socket.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, requireRoutes, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({}, (s) => ({ cloud, server, browser } = s));

function storedPreferences() {
  const users = join(server.home, "data", "users");
  if (!existsSync(users)) return null;
  for (const scope of readdirSync(users)) {
    const file = join(users, scope, "cloud-storage", "preferences.json");
    if (existsSync(file)) return JSON.parse(readFileSync(file, "utf8"));
  }
  return null;
}

describe("the 云同步 screen", () => {
  test("the mode and categories are saved and the pushed status shows", async () => {
    await requireRoutes(server.base, [["PUT", "/api/v1/cloud-storage/preferences", { mode: "off", selectedTypes: [] }]]);
    // The cloud's copy of the account's preferences, as another device left it (the cloud itself takes no
    // call without a session key).
    const refused = await fetch(`${cloud.url}/v1/cloud-storage/preferences`, { method: "GET" });
    assert.equal(refused.status, 401);
    await cloud.control("/__control/cloud-storage/preferences", { mode: "automatic", selectedTypes: ["memory"] });
    const { context, page, problems } = await openPage(browser);
    try {
      await openSignedIn(page, server);
      await page.getByRole("button", { name: "云同步" }).click();
      await page.getByTestId("cloud-sync-screen").waitFor({ timeout: 20 * SECOND });
      const form = page.getByTestId("sync-preferences");
      await form.waitFor({ timeout: 20 * SECOND });
      assert.equal(await form.getByRole("radio", { name: "自动同步" }).isChecked(), true);
      await form.getByRole("radio", { name: "询问后应用" }).check();
      await form.getByRole("checkbox", { name: "技能" }).check();
      await form.getByRole("button", { name: "保存" }).click();
      await until(() => storedPreferences()?.mode === "ask", 20 * SECOND, "preferences.json in ask mode");
      assert.deepEqual(storedPreferences(), { mode: "ask", selectedTypes: ["memory", "skill"] });
      const status = page.getByTestId("cloud-sync-status");
      await until(async () => (await status.getAttribute("data-mode")) === "ask", 20 * SECOND, "the status line's pushed mode");
      assert.match(await status.innerText(), /询问后应用/);
      await page.screenshot({ path: join(ensureOutputDir(), "cloud-sync.png"), fullPage: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("the top bar's notice asks for the pending consent; 同意 and 拒绝 are sent and the notice goes", async () => {
    for (const [button, action] of [["同意", "accepted"], ["拒绝", "declined"]]) {
      await cloud.control("/__control/legal/consent", { status: "pending" });
      const before = (await (await fetch(`${cloud.url}/__control/legal/decisions`)).json()).length;
      const { context, page, problems } = await openPage(browser);
      try {
        await openSignedIn(page, server);
        const notice = page.getByTestId("legal-notice");
        const row = notice.getByTestId("legal-requirement");
        await row.waitFor({ timeout: 20 * SECOND });
        assert.equal(await row.getAttribute("data-key"), "cloud_storage_consent");
        assert.match(await row.innerText(), /云端存储授权/);
        await row.getByRole("button", { name: button }).click();
        await notice.waitFor({ state: "detached", timeout: 20 * SECOND });
        const decisions = await (await fetch(`${cloud.url}/__control/legal/decisions`)).json();
        assert.deepEqual(decisions.slice(before), [{ action }]);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    }
    await cloud.control("/__control/legal/consent", { status: "accepted" });
  });

  test("deleting in the cloud while a sync runs shows the server's busy text, then keeps the local copy", async () => {
    await cloud.control("/__control/cloud-storage/stored-item", { id: "csitem_keeplocal000000000000000", content: "x", displayName: "留在本机.txt", category: "skill", logicalKey: "keep" });
    const { context, page } = await openPage(browser);
    try {
      await openSignedIn(page, server);
      await page.getByRole("button", { name: "云端存储" }).click();
      const remove = page.getByRole("button", { name: "仅删除云端 留在本机.txt" });
      await remove.waitFor({ timeout: 20 * SECOND });
      // A cycle held by the cloud at its preferences request keeps the sync lock. It syncs employees only: the
      // stored skill's bytes are no package, and a cycle that took them in would fail on them.
      await cloud.control("/__control/cloud-storage/lease-answers", {
        answers: [{ status: 200, path: "preferences", hold: true, body: { data: { mode: "manual", selectedTypes: ["employee"] } } }],
      });
      const cycle = server.api("POST", "/api/v1/cloud-storage/sync", { forceApply: false });
      await until(async () => {
        const seen = await (await fetch(`${cloud.url}/__control/cloud-storage/requests`)).json();
        return seen.some((r) => r.target === "/v1/cloud-storage/preferences");
      }, 20 * SECOND, "the cycle to reach the cloud");
      await remove.click();
      await page.getByTestId("cloud-delete-note").filter({ hasText: "该内容正在同步，请稍后再试" }).waitFor({ timeout: 20 * SECOND });
      await cloud.control("/__control/cloud-storage/lease-release", {});
      assert.equal((await cycle).status, 200);
      await remove.click();
      await page.getByTestId("cloud-delete-note").filter({ hasText: "本机保留" }).waitFor({ timeout: 20 * SECOND });
      await page.screenshot({ path: join(ensureOutputDir(), "cloud-delete-keep-local.png"), fullPage: true });
    } finally {
      await context.close();
    }
  });

  // A manual sync answers when its whole cycle is done. The page's old time limit for a change (180 s) is
  // cut to three seconds here, and the cloud holds the cycle for longer: the run still ends in the page
  // with its counts, the badge saying it runs meanwhile.
  test("a manual sync longer than a change's time limit finishes in the page", async () => {
    await cloud.control("/__control/cloud-storage/preferences", { mode: "automatic", selectedTypes: ["employee"] });
    const { context, page, problems } = await openPage(browser);
    await context.addInitScript(() => {
      const timeout = AbortSignal.timeout.bind(AbortSignal);
      AbortSignal.timeout = (ms) => timeout(ms >= 180_000 ? 3_000 : ms);
    });
    try {
      await openSignedIn(page, server);
      await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor({ timeout: 30 * SECOND });
      const badge = page.getByTestId("sync-badge");
      await badge.waitFor({ timeout: 30 * SECOND });
      await cloud.control("/__control/cloud-storage/lease-answers", {
        answers: [{ status: 200, path: "preferences", hold: true, body: { data: { mode: "automatic", selectedTypes: ["employee"] } } }],
      });
      await page.getByRole("button", { name: "立即同步" }).click();
      const clicked = Date.now();
      await until(async () => (await badge.getAttribute("data-state")) === "running", 10 * SECOND, "the badge to say the sync runs");
      // Twice the cut limit: a request still under it would have been given up by now.
      await until(async () => Date.now() - clicked >= 6 * SECOND, 20 * SECOND, "six seconds of the held cycle");
      assert.equal(await badge.getAttribute("data-state"), "running", "the page still waits for the cycle");
      assert.equal(await page.getByTestId("sync-badge-note").count(), 0, "no time-out note");
      await cloud.control("/__control/cloud-storage/lease-release", {});
      await page.getByTestId("sync-badge-note").filter({ hasText: /^上传 \d+ · 下载/ }).waitFor({ timeout: 60 * SECOND });

      await page.screenshot({ path: join(ensureOutputDir(), "cloud-sync-long-run.png") });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  // A completed sync that reached the cloud tells it this computer was here: the 设备 list open on the
  // screen shows it at once, marked 本机, its last activity in local time.
  test("after a completed sync, 设备 lists this computer without a reload", async () => {
    await cloud.control("/__control/cloud-storage/preferences", { mode: "automatic", selectedTypes: ["skill"] });
    // An item in the cloud the cycle sees (it cannot take it in: no package), so that it ends with the touch.
    await cloud.control("/__control/cloud-storage/stored-item", { id: "csitem_devicetouch0000000000000", content: "x", displayName: "别处的.txt", category: "skill", logicalKey: "elsewhere" });
    const { context, page, problems } = await openPage(browser);
    try {
      await openSignedIn(page, server);
      await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor({ timeout: 30 * SECOND });
      await page.getByRole("button", { name: "云同步" }).click();
      await page.getByTestId("cloud-sync-screen").waitFor({ timeout: 20 * SECOND });
      const run = await server.api("POST", "/api/v1/cloud-storage/sync", { forceApply: true });
      assert.equal(run.status, 200, JSON.stringify(run.body));
      const touched = (await (await fetch(`${cloud.url}/__control/cloud-storage/requests`)).json()).some((r) => r.target === "/v1/cloud-storage/devices/touch");
      assert.ok(touched, "the cycle told the cloud this computer was here");
      const device = page.getByTestId("sync-device");
      await device.first().waitFor({ timeout: 20 * SECOND });
      assert.equal(await device.count(), 1);
      await device.locator(".badge", { hasText: "本机" }).waitFor();
      const seen = (await device.locator("td").nth(1).textContent()).trim();
      assert.match(seen, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}$/, `the last activity in local time, not ISO text (${seen})`);
      await page.screenshot({ path: join(ensureOutputDir(), "cloud-sync-devices.png"), fullPage: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
