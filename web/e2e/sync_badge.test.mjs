// The shell's cloud sync badge and the ignored revision in headless Chromium against the real console
// server and the loopback cloud: the route's answers, the state file it writes, and the badge following
// the "cloud-sync:status" the route publishes.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, requireRoutes, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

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
});
