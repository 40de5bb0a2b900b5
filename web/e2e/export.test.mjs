// The conversation export from the conversation's menu in headless Chromium against the real console
// server and the loopback cloud: the archive is made, downloaded with 下载, read back, and its page opened
// in the browser, whose button switches between the rendered and the raw view.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { describe, test } from "node:test";
import { ensureOutputDir, openNewConversation, requireRoutes, signedInPage, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({ runtimes: true }, (s) => ({ cloud, server, browser } = s));

// The next streamed answer: one text, then the end.
async function answer(words) {
  const started = { event: "response.started", data: { response_id: "resp", route: { logical_model: "default-chat", provider: "fixture", api: "responses", model: "fixture-model", endpoint_id: "ep-1" } } };
  const text = { event: "content.delta", data: { delta: words } };
  const completed = { event: "response.completed", data: { stop_reason: "end_turn", usage: { input: 10, output: 5 } } };
  await cloud.control("/__control/gateway", { events: [started, text, completed] });
}

// The archive's entries in their order, and one entry's text, read with Python's zipfile.
function zipNames(path) {
  return JSON.parse(execFileSync("python3", ["-c", "import json,sys,zipfile;print(json.dumps(zipfile.ZipFile(sys.argv[1]).namelist()))", path], { encoding: "utf8" }));
}
function zipText(path, name) {
  return execFileSync("python3", ["-c", "import sys,zipfile;sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())", path, name], { encoding: "utf8" });
}

describe("the conversation export", () => {
  test("导出对话 makes the archive, 下载 fetches it, and its page switches to the raw text", async () => {
    await requireRoutes(server.base, [["POST", "/api/v1/conversations/probe/export"]]);
    const { context, page, problems } = await signedInPage(browser, server);
    const id = await openNewConversation(page);
    await answer("**好的**，这是回答 & 说明");
    await page.getByTestId("composer").fill("导出前的问题");
    await page.getByTestId("composer").press("Enter");
    await page.locator("article.msg-assistant", { hasText: "这是回答" }).waitFor({ timeout: 60 * SECOND });
    await until(async () => (await page.getByTestId("turn-status").textContent()).includes("已完成"), 60 * SECOND, "the turn to complete");
    const title = `<T&"x'>`;
    assert.equal((await server.api("PATCH", `/api/v1/conversations/${encodeURIComponent(id)}`, { title })).status, 200);

    await page.getByTestId("conversation-menu").click();
    const exported = page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname.endsWith("/export"));
    await page.getByRole("menuitem", { name: "导出对话" }).click();
    const answerBody = await (await exported).json();
    assert.match(answerBody.fileName, /^tarvo-export-\d{8}-\d{6}-[0-9a-f]{8}\.zip$/);
    const line = page.getByTestId("export-status");
    await line.filter({ hasText: `已导出 ${answerBody.fileName}（` }).waitFor({ timeout: 20 * SECOND });
    await page.screenshot({ path: join(ensureOutputDir(), "export-done.png") });

    const work = mkdtempSync(join(tmpdir(), "tarvo-export-e2e-"));
    try {
      const downloading = page.waitForEvent("download");
      await line.getByRole("link", { name: "下载" }).click();
      const download = await downloading;
      assert.equal(download.suggestedFilename(), answerBody.fileName);
      const zip = join(work, answerBody.fileName);
      await download.saveAs(zip);
      const names = zipNames(zip);
      assert.deepEqual(names.filter((n) => !n.startsWith("raw/")), ["README.txt", "conversation.html", "diagnostics-summary.html", "manifest.json"]);
      assert.ok(names.includes("raw/messages.jsonl"));
      assert.match(zipText(zip, "README.txt"), /^Tarvel对话导出\n\n会话：<T&"x'>\n/);
      const manifest = JSON.parse(zipText(zip, "manifest.json"));
      assert.equal(manifest.conversation.title, title);
      assert.equal(manifest.files.find((f) => f.name === "manifest.json").sizeBytes, Buffer.byteLength(zipText(zip, "manifest.json")));

      const html = join(work, "conversation.html");
      writeFileSync(html, zipText(zip, "conversation.html"));
      const viewer = await context.newPage();
      await viewer.goto(pathToFileURL(html).href);
      assert.equal(await viewer.title(), title);
      const toggle = viewer.getByRole("button", { name: "查看原始文本" });
      assert.equal(await toggle.getAttribute("aria-pressed"), "false");
      assert.equal(await viewer.locator("pre.raw").first().isVisible(), false);
      await viewer.locator(".rendered strong", { hasText: "好的" }).waitFor();
      await toggle.click();
      const raw = viewer.getByRole("button", { name: "查看 Markdown 渲染" });
      assert.equal(await raw.getAttribute("aria-pressed"), "true");
      await viewer.locator("pre.raw", { hasText: "**好的**，这是回答 & 说明" }).waitFor();
      assert.equal(await viewer.locator(".rendered").first().isVisible(), false);
      await viewer.screenshot({ path: join(ensureOutputDir(), "export-page-raw.png") });
      await viewer.close();
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("an export that fails shows the server's text and no result line", async () => {
    const { context, page } = await signedInPage(browser, server);
    const id = await openNewConversation(page);
    // The conversation goes away under the page: its export has nothing to read.
    assert.equal((await server.api("DELETE", `/api/v1/conversations/${encodeURIComponent(id)}`)).status, 200);
    await page.getByTestId("conversation-menu").click();
    await page.getByRole("menuitem", { name: "导出对话" }).click();
    await page.getByRole("alert").filter({ hasText: `load conversation ${id}` }).waitFor({ timeout: 20 * SECOND });
    assert.equal(await page.getByTestId("export-status").count(), 0);
    await context.close();
  });
});
