// The diagnostics section's "上传日志" against the real server and the loopback cloud: the telemetry lines
// go up in chunks under one session, and the page shows the session and the chunk counts.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, requireRoutes, useStack } from "./harness.mjs";

let cloud;
let server;
let browser;

useStack({}, (s) => ({ cloud, server, browser } = s));

describe("diagnostics upload", () => {
  test("sends the telemetry lines and shows the session", async () => {
    await requireRoutes(server.base, [["POST", "/api/v1/diagnostics/logs"]]);
    const logs = join(server.home, "data", "logs");
    mkdirSync(logs, { recursive: true });
    const lines = Array.from({ length: 501 }, (_, i) => JSON.stringify({ event: "e2e", n: i })).join("\n");
    writeFileSync(join(logs, "metrics.jsonl"), `${lines}\n`, { flag: "a" });

    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    await page.getByRole("button", { name: "设置", exact: true }).click();
    const section = page.getByTestId("diagnostics");
    await section.getByRole("button", { name: "上传日志" }).click();
    const shown = section.getByTestId("diagnostics-upload");
    await shown.waitFor({ timeout: 30_000 });
    const text = await shown.textContent();
    const match = /已上传 (\d+)\/(\d+) · 会话 ([0-9a-f-]{36})/.exec(text);
    assert.ok(match, text);
    assert.equal(match[1], match[2]);
    await section.screenshot({ path: join(ensureOutputDir(), "diagnostics-upload.png") });

    const response = await fetch(`${cloud.url}/__control/requests`);
    const sent = (await response.json()).filter((r) => r.method === "POST" && r.path === "/v1/diagnostics");
    assert.equal(sent.length, Number(match[2]));
    const bodies = sent.map((r) => JSON.parse(r.body));
    assert.ok(bodies.every((b) => b.upload_session_id === match[3] && b.report_reason === "user_upload"));
    assert.deepEqual(bodies.map((b) => b.chunk_index), [...bodies.keys()]);
    assert.ok(bodies.some((b) => Array.isArray(b.events) && b.events.some((e) => e.event === "e2e" && e.n === 500)));
    assert.deepEqual(problems, []);
    await context.close();
  });
});
