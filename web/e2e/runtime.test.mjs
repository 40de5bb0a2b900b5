// The runtime panel of the settings screen against the real server with a ready managed-runtime tree: the
// status record, the executables and the diagnostics, then a reinstall from a manifest that may not be
// fetched (an http:// address), whose progress reaches the failed state with the server's error text.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, requireRoutes, until, useStack } from "./harness.mjs";

const SECOND = 1000;
const MANIFEST = "http://127.0.0.1:9/m.json";
let server;
let browser;

useStack(
  {
    runtimes: true,
    prepare: () => {
      server.env.VOSTRAND_RUNTIME_MANIFEST_URL = MANIFEST;
    },
  },
  (s) => ({ server, browser } = s),
);

describe("runtime panel", () => {
  test("shows the ready runtimes and a failed reinstall's progress with its error", async () => {
    await requireRoutes(server.base, [
      ["GET", "/api/v1/runtime/status"],
      ["GET", "/api/v1/runtime"],
      ["GET", "/api/v1/runtime/diagnostics"],
    ]);
    // The start-up check fails on the untrusted address, but the runtimes are ready: "ready", no message.
    await until(async () => (await server.api("GET", "/api/v1/runtime/status")).body?.lastCheckedAt, 20 * SECOND, "the start-up check");
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByRole("button", { name: "设置", exact: true }).click();
    const panel = page.getByTestId("runtime-panel");
    await panel.waitFor();
    await panel.getByTestId("runtime-phase").filter({ hasText: "已就绪" }).waitFor();
    assert.equal(await panel.getByTestId("runtime-core-ready").textContent(), "可用");
    assert.equal(await panel.getByTestId("runtime-installed").textContent(), "t1");
    await panel.getByTestId("runtime-executables").getByText("uv 0.4.0").waitFor();
    await panel.getByTestId("runtime-diagnostics").filter({ hasText: "已安装 t1" }).waitFor();
    assert.match(await panel.getByTestId("runtime-diagnostics").textContent(), /隧道程序 2024\.1\.0/);

    await panel.getByRole("button", { name: "重新安装" }).click();
    const text = `untrusted runtime artifact url: ${MANIFEST}`;
    await panel.getByTestId("runtime-progress").and(page.locator('[data-phase="failed"]')).waitFor({ timeout: 20 * SECOND });
    // The refusal reads once, in Chinese, saying what to do; the server's text is behind 详细信息.
    const note = panel.getByTestId("runtime-note");
    await note.filter({ hasText: "重新安装没有成功：运行环境的下载地址不可信" }).waitFor();
    assert.match(await note.locator("> span").textContent(), /现有的运行环境照常可用：请检查运行环境清单地址的设置/);
    assert.equal(await note.locator("details pre").textContent(), text);
    assert.equal(await panel.getByTestId("runtime-progress-message").count(), 0, "the progress line does not repeat it");
    assert.equal(await panel.getByTestId("runtime-progress-attempt").count(), 0, "an ended operation shows no attempt count");
    assert.equal(await panel.getByTestId("runtime-status-message").count(), 0, "nor does the status");
    const shown = (await panel.innerText()).replace(await note.locator("details").innerText(), "");
    assert.doesNotMatch(shown, /untrusted|artifact/, "no server text outside 详细信息");
    // The runtimes still work: the status says so rather than 失败.
    await panel.getByTestId("runtime-phase").filter({ hasText: "可用（上次操作没有成功）" }).waitFor();
    assert.equal(await panel.getByTestId("runtime-core-ready").textContent(), "可用");
    await panel.screenshot({ path: join(ensureOutputDir(), "runtime-panel-failed.png") });

    const status = await server.api("GET", "/api/v1/runtime/status");
    assert.equal(status.body.phase, "failed");
    assert.equal(status.body.message, text);
    assert.deepEqual(problems.filter((p) => !p.includes("422")), []);
    await context.close();
  });
});
