// The public share dialog in headless Chromium against the real console server and the loopback cloud: a
// conversation whose turn wrote an image lists its turns and the image, checked by default, beside a
// file that cannot be shared with its reason; a generated chart.png holding JPEG data is offered as the
// chart.jpg it will be converted to.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openNewConversation, requireRoutes, signedInPage, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({ runtimes: true }, (s) => ({ cloud, server, browser } = s));

const started = () => ({ event: "response.started", data: { response_id: "resp", route: { logical_model: "default-chat", provider: "fixture", api: "responses", model: "fixture-model", endpoint_id: "ep-1" } } });
const text = (delta) => ({ event: "content.delta", data: { delta } });
const completed = (stop = "end_turn") => ({ event: "response.completed", data: { stop_reason: stop, usage: { input: 10, output: 5 } } });
const toolCall = (id, name, args) => ({ event: "tool_call.completed", data: { tool_call: { id, name, arguments: args } } });
const gateway = (events) => cloud.control("/__control/gateway", { events });

// The one file of that name under a folder, however deep.
function findFile(dir, name) {
  for (const entry of readdirSync(dir)) {
    const path = join(dir, entry);
    if (statSync(path).isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    } else if (entry === name) {
      return path;
    }
  }
  return null;
}

describe("the public share dialog", () => {
  test("公开分享 lists the turns and the generated image checked by default", async () => {
    const { page } = await signedInPage(browser, server);
    const id = await openNewConversation(page);
    await requireRoutes(server.base, [["GET", `/api/v1/conversations/${encodeURIComponent(id)}/share-draft`]]);
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10"><rect width="20" height="10" fill="teal"/></svg>';
    await gateway([started(), toolCall("w1", "Write", { file_path: "chart.svg", content: svg }), toolCall("w2", "Write", { file_path: "notes.exe", content: "MZ" }), toolCall("w3", "Write", { file_path: "chart.png", content: "placeholder" }), completed("tool_use")]);
    await gateway([started(), text("图表已生成：`chart.svg`、`chart.png` 和 `notes.exe`"), completed()]);
    await page.getByTestId("composer").fill("生成文件：画一张图表");
    await page.getByTestId("composer").press("Enter");
    await page.locator("article.msg-assistant", { hasText: "图表已生成" }).waitFor({ timeout: 60 * SECOND });
    await until(async () => (await page.getByTestId("turn-status").textContent()).includes("已完成"), 60 * SECOND, "the turn to complete");

    // The files the answer names are recorded as the turn's generated files.
    const generated = `/api/v1/conversations/${encodeURIComponent(id)}/generated-files`;
    let listed = null;
    await until(async () => (listed = (await server.api("GET", generated)).body)?.length === 3, 20 * SECOND, "the three generated files").catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(listed)}`);
    });

    // The written chart.png now holds JPEG data, as a model's mislabelled image would.
    const png = findFile(server.home, "chart.png");
    assert.ok(png, "the generated chart.png on disk");
    execFileSync("/usr/bin/python3", ["-c", "import sys\nfrom PIL import Image\nImage.new('RGB',(64,48),(200,30,30)).save(sys.argv[1],'JPEG')", png]);

    const draft = await server.api("GET", `/api/v1/conversations/${encodeURIComponent(id)}/share-draft`);
    assert.equal(draft.status, 200);
    const byName = Object.fromEntries(draft.body.candidates.map((c) => [c.fileName, c]));
    assert.ok(byName["chart.png"] && byName["notes.exe"], JSON.stringify(draft.body.candidates));
    assert.equal(byName["chart.png"].selectable, true);
    assert.equal(byName["chart.png"].normalizedFileName, "chart.jpg");
    assert.equal(byName["notes.exe"].selectable, false);
    assert.equal(byName["notes.exe"].unavailableReason, "unsupportedType");
    assert.deepEqual(draft.body.messages.map((m) => m.role), ["user", "assistant"]);

    await page.getByTestId("conversation-menu").click();
    await page.getByRole("menuitem", { name: "公开分享" }).click();
    const dialog = page.getByTestId("share-dialog");
    const turns = dialog.getByTestId("share-turns").getByRole("checkbox");
    await until(async () => (await turns.count()) === 2, 20 * SECOND, "the two turns of the draft");
    assert.ok(await turns.nth(0).isChecked());
    await dialog.getByText("生成文件：画一张图表").waitFor();
    // The answer's preview without the artifact images the turn appended for its files.
    const answerPreview = await dialog.getByText(/^图表已生成/).textContent();
    assert.equal(answerPreview, "图表已生成：`chart.svg`、`chart.png` 和 `notes.exe`");
    const image = dialog.getByTestId("share-file").filter({ hasText: "chart.svg" });
    assert.ok(await image.getByRole("checkbox").isChecked(), "the generated image is checked by default");
    const converted = dialog.getByTestId("share-file").filter({ hasText: "chart.png" });
    await converted.getByText("将安全转换为 chart.jpg").waitFor();
    const exe = dialog.getByTestId("share-file").filter({ hasText: "notes.exe" });
    assert.ok(await exe.getByRole("checkbox").isDisabled());
    assert.equal(await exe.getByTestId("share-file-reason").textContent(), "该文件类型不允许公开分享");
    assert.match(await dialog.getByTestId("share-limits").textContent(), /最多 100 个文件/);
    await page.screenshot({ path: join(ensureOutputDir(), "share-dialog.png") });
    await dialog.getByRole("button", { name: "关闭" }).click();
    await dialog.waitFor({ state: "hidden" });
  });
});
