// "另存为…" on the Cloud storage screen inside the desktop window: the page (with a stand-in for the
// window's bridge) asks the bridge for a save location and redeems its token at the desktop program's own
// web API (the real `tarvo` under Xvfb, whose server holds the save-location registry, unlike the console
// server). A dialog closed without a choice sends nothing; a token the server never granted is refused.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { NO_OUTSIDE_RUNTIME_MANIFEST, ensureOutputDir, until, useStack } from "./harness.mjs";

const SECOND = 1000;
const buildDir = resolve(process.env.TARVO_BUILD_DIR ?? "../build");
let cloud;
let server;
let browser;
let desktop = null;

useStack({}, (s) => ({ cloud, server, browser } = s));

// The desktop program on a fresh home, allowing the page's origin (the console server's) at its web API;
// its address is the one its log names.
async function startDesktop() {
  const home = mkdtempSync(join(tmpdir(), "tarvo-e2e-desktop-"));
  mkdirSync(join(home, "data"), { recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    TARVO_HOME: join(home, "data"),
    TARVO_CLOUD_TENANT_URL: cloud.url,
    TARVO_CLOUD_OPS_URL: cloud.url,
    TARVO_DESKTOP_WEB_ORIGIN: server.base,
    VOSTRAND_RUNTIME_MANIFEST_URL: NO_OUTSIDE_RUNTIME_MANIFEST,
    NO_PROXY: "127.0.0.1,localhost",
    no_proxy: "127.0.0.1,localhost",
  };
  const child = spawn("xvfb-run", ["-a", "-n", String(100 + (process.pid % 800)), "dbus-run-session", join(buildDir, "tarvo")], { env, stdio: ["ignore", "ignore", "inherit"], detached: true });
  let base = null;
  await until(
    async () => {
      if (child.exitCode !== null) throw new Error(`tarvo exited with ${child.exitCode}`);
      const logs = join(home, ".vostrand", "logs");
      let files = [];
      try {
        files = readdirSync(logs).filter((n) => n.startsWith("vostrand."));
      } catch {
        return false;
      }
      for (const f of files) {
        const m = readFileSync(join(logs, f), "utf8").match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
        if (m) base = m[1];
      }
      return base !== null && (await fetch(`${base}/api/health`).then((r) => r.ok).catch(() => false));
    },
    120 * SECOND,
    "the desktop program's web API",
  );
  return {
    base,
    async stop() {
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {
        // already gone
      }
      if (child.exitCode === null) await new Promise((done) => child.once("exit", done));
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// The window's bridge as the page sees it: the desktop API's address, and save-location answers the
// test queues (null: the dialog was closed).
function fakeBridge(base) {
  window.__desktopCalls = [];
  window.__saveAnswers = [];
  window.__TARVO_DESKTOP__ = {
    async invoke(cmd, args) {
      window.__desktopCalls.push([cmd, args ?? null]);
      if (cmd === "get_desktop_web_api_config") return { baseUrl: base, webUrl: null };
      if (cmd === "take_pending_skill_share_deep_link") return null;
      if (cmd === "set_app_menu_language") return null;
      if (cmd === "authorize_cloud_storage_save_path") return window.__saveAnswers.shift() ?? null;
      throw `command ${cmd} not found`;
    },
    listen() {
      return () => {};
    },
  };
}

describe("cloud save-as in the desktop window", () => {
  before(async () => {
    desktop = await startDesktop();
  });
  after(async () => {
    await desktop?.stop();
  });

  test("a closed dialog sends nothing and a token never granted is refused", async () => {
    await cloud.control("/__control/cloud-storage/stored-item", { id: "item-s", content: "保存的内容\n", displayName: "报告.txt" });
    // The console server's page policy admits only its own origin; inside the desktop window the page runs
    // under the window's policy, which admits the loopback API, so the stand-in page skips the console's.
    const context = await browser.newContext({ bypassCSP: true, reducedMotion: "reduce", viewport: { width: 1200, height: 800 }, locale: "zh-CN" });
    const page = await context.newPage();
    await context.addInitScript(fakeBridge, desktop.base);
    const saveAsPosts = [];
    page.on("request", (r) => {
      if (r.method() === "POST" && r.url().includes("/save-as")) saveAsPosts.push(r.url());
    });
    await page.goto(`${server.base}/`);
    await page.getByLabel("用户名").fill("alice");
    await page.getByLabel("密码").fill("pw");
    await page.getByLabel("密码").press("Enter");
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor({ timeout: 30 * SECOND });
    await page.getByRole("button", { name: "云端存储" }).click();
    const row = page.getByTestId("cloud-item").filter({ hasText: "报告.txt" });
    await row.waitFor({ timeout: 30 * SECOND });

    // Closed without a choice: the bridge was asked with the item and its name, the server never.
    await row.getByTestId("cloud-save-as").click();
    await until(async () => (await page.evaluate(() => window.__desktopCalls.filter((c) => c[0] === "authorize_cloud_storage_save_path").length)) === 1, 10 * SECOND, "the save dialog to be asked");
    const asked = await page.evaluate(() => window.__desktopCalls.find((c) => c[0] === "authorize_cloud_storage_save_path")[1]);
    assert.deepEqual(asked, { itemId: "item-s", defaultFileName: "报告.txt" });
    await until(async () => await row.getByTestId("cloud-save-as").isEnabled(), 10 * SECOND, "the action to be free again");
    assert.deepEqual(saveAsPosts, []);

    // A token the desktop server never granted.
    await page.evaluate(() => window.__saveAnswers.push("6f1c9a52-0000-4000-8000-000000000000"));
    await row.getByTestId("cloud-save-as").click();
    const note = page.getByTestId("cloud-save-as-note");
    await note.waitFor({ timeout: 20 * SECOND });
    assert.equal(await note.textContent(), "保存位置授权无效或已过期");
    assert.equal(saveAsPosts.length, 1);
    assert.ok(saveAsPosts[0].startsWith(`${desktop.base}/api/v1/cloud-storage/items/item-s/save-as`), saveAsPosts[0]);
    await page.screenshot({ path: join(ensureOutputDir(), "cloud-save-as.png") });
  });
});
