// The preview viewer in headless Chromium against the real console server: workspace files of the chat
// view's side panel opened in the viewer, code highlighted by its language and images shown from their
// data URL; a format without a preview says why and offers the download.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { bindWorkspace, ensureOutputDir, openNewConversation, openPage, openSignedIn, requireRoutes, signedInPage, solidPng, until, useStack } from "./harness.mjs";
import { text } from "./gateway_events.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({ runtimes: true }, (s) => ({ cloud, server, browser } = s));

const started = { event: "response.started", data: { response_id: "resp", route: { logical_model: "default-chat", provider: "fixture", api: "responses", model: "fixture-model", endpoint_id: "ep-1" } } };
const completed = { event: "response.completed", data: { stop_reason: "end_turn", usage: { input: 10, output: 5 } } };

// A new page signed in, with `prompt` sent in a new conversation.
async function askInNewConversation(prompt) {
  const opened = await signedInPage(browser, server);
  await openNewConversation(opened.page);
  const box = opened.page.getByTestId("composer");
  await box.fill(prompt);
  await box.press("Enter");
  return opened;
}

async function openPreview(page, fileName) {
  await page.locator(`[data-testid="tree-entry"][data-name="${fileName}"]`).getByTestId("tree-preview").click();
  const viewer = page.getByTestId("file-preview");
  await viewer.and(page.locator('[data-state="ready"]')).waitFor({ timeout: 20 * SECOND });
  return viewer;
}

describe("file preview viewer", () => {
  test("a workspace .py file shows highlighted code and a .png the image", async () => {
    await requireRoutes(server.base, [["GET", "/api/v1/conversations/probe/workspace/files/preview?path=x"]]);
    const dir = join(server.home, "ws-preview");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "hello.py"), 'def greet(name):\n    return f"你好, {name}"\n\nprint(greet("Tarvo"))\n');
    writeFileSync(join(dir, "pic.png"), solidPng(40, 24, [30, 120, 220]));
    writeFileSync(join(dir, "data.csv"), 'city,count\n"Shanghai, CN",3\n北京,5\n');
    writeFileSync(join(dir, "old.xls"), "binary");
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    await bindWorkspace(page, dir, "ws-preview");
    const out = ensureOutputDir();

    let viewer = await openPreview(page, "hello.py");
    const code = viewer.getByTestId("preview-code");
    assert.equal(await code.getAttribute("data-language"), "python");
    assert.equal(await code.locator(".hljs-keyword").first().textContent(), "def");
    assert.ok((await code.textContent()).includes('print(greet("Tarvo"))'));
    await page.screenshot({ path: join(out, "preview-code.png") });
    await page.getByRole("dialog").getByRole("button", { name: "关闭" }).click();

    viewer = await openPreview(page, "pic.png");
    const image = viewer.getByTestId("preview-image");
    await until(async () => (await image.evaluate((img) => img.complete && img.naturalWidth)) === 40, 10 * SECOND, "the image to decode");
    assert.equal(await image.evaluate((img) => img.naturalHeight), 24);
    assert.ok((await image.getAttribute("src")).startsWith("data:image/png;base64,iVBORw0KGgo"));
    await page.screenshot({ path: join(out, "preview-image.png") });
    await page.getByRole("dialog").getByRole("button", { name: "关闭" }).click();

    viewer = await openPreview(page, "data.csv");
    const cells = await viewer.getByTestId("preview-csv").locator("td").allTextContents();
    assert.deepEqual(cells, ["Shanghai, CN", "3", "北京", "5"]);
    await page.getByRole("dialog").getByRole("button", { name: "关闭" }).click();

    viewer = await openPreview(page, "old.xls");
    const unsupported = viewer.getByTestId("preview-unsupported");
    assert.equal(await unsupported.locator("p").textContent(), "Web 版暂不支持此格式的内嵌预览，请下载后查看");
    const href = await unsupported.getByRole("link", { name: "下载" }).getAttribute("href");
    assert.match(href, /\/workspace\/files\/download\?path=old\.xls$/);
    await page.getByRole("dialog").getByRole("button", { name: "关闭" }).click();

    assert.deepEqual(problems, []);
    await context.close();
  });

  test("an HTML page opens sandboxed on its capability URL with its neighbouring files", async () => {
    await requireRoutes(server.base, [["GET", "/api/v1/conversations/probe/workspace/files/preview?path=x"]]);
    const dir = join(server.home, "ws-html");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "page.html"), '<!doctype html><link rel="stylesheet" href="style.css"><h1 id="t">页面标题</h1>');
    writeFileSync(join(dir, "style.css"), "h1 { color: rgb(200, 0, 0); }");
    const { context, page } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    await bindWorkspace(page, dir, "ws-html");
    const viewer = await openPreview(page, "page.html");
    const frame = viewer.getByTestId("preview-html");
    assert.equal(await frame.getAttribute("sandbox"), "allow-scripts");
    const src = await frame.getAttribute("src");
    assert.match(src, /^\/api\/v1\/previews\/[A-Za-z0-9_-]{43}\/page\.html$/);
    assert.ok(!src.includes(dir), "the URL carries no local path");
    await context.close();
  });

  test("a local file linked in an answer opens in the viewer", async () => {
    await requireRoutes(server.base, [["POST", "/api/v1/local-files/preview", { path: "/" }]]);
    const file = join(server.home, "结果.md");
    writeFileSync(file, "# 生成的报告\n\n正文\n");
    await cloud.control("/__control/gateway", { events: [started, text(`报告在 [结果.md](${file})`), completed] });
    const { context, page } = await askInNewConversation("写个报告");
    // The finished answer's link; one opened from the live answer is the next case.
    const link = page.locator('article.msg-assistant:not([aria-busy="true"]) a.local-file-link').last();
    await link.waitFor({ timeout: 60 * SECOND });
    assert.equal(await link.getAttribute("data-local-path"), file);
    await link.click();
    const markdown = page.getByTestId("file-preview").getByTestId("preview-markdown");
    await markdown.waitFor({ timeout: 20 * SECOND });
    assert.equal(await markdown.locator("h1").textContent(), "生成的报告");
    await page.screenshot({ path: join(ensureOutputDir(), "preview-answer-link.png") });
    await context.close();
  });

  test("a file opened from the answer while it streams stays open, where it was, when the run ends", async () => {
    await requireRoutes(server.base, [["POST", "/api/v1/local-files/preview", { path: "/" }]]);
    const file = join(server.home, "长报告.md");
    const sections = Array.from({ length: 60 }, (_, i) => `## 第 ${i + 1} 节\n\n第 ${i + 1} 节的正文。\n`).join("\n");
    writeFileSync(file, `# 长报告\n\n${sections}`);
    // The answer is held after its link until the test lets it go on.
    await cloud.control("/__control/gateway", { events: [started, text(`报告在 [长报告.md](${file})\n\n`), text("报告已写完。"), completed], gateBefore: 2 });
    const { context, page, problems } = await askInNewConversation("写个长报告");

    const link = page.getByTestId("msg-live").locator("a.local-file-link");
    await link.waitFor({ timeout: 60 * SECOND });
    assert.equal(await link.getAttribute("data-local-path"), file);
    await link.click();
    const viewer = page.getByTestId("file-preview");
    await viewer.getByTestId("preview-markdown").waitFor({ timeout: 20 * SECOND });
    // Scrolled part-way down, and the viewer's element marked, to tell it from one opened anew.
    const scrolled = await viewer.evaluate((el) => {
      el.scrollTop = 600;
      el.dataset.seen = "before";
      return el.scrollTop;
    });
    assert.ok(scrolled > 0, "the preview scrolls");
    assert.equal(await page.getByTestId("msg-live").count(), 1, "the answer still streams");

    await cloud.control("/__control/gateway-release", {});
    const finished = page.locator('article.msg-assistant:not([aria-busy="true"])').filter({ hasText: "报告已写完。" });
    await finished.waitFor({ timeout: 60 * SECOND });
    await until(async () => (await page.getByTestId("msg-live").count()) === 0, 20 * SECOND, "the live answer to be replaced");
    await page.getByTestId("turn-status").filter({ hasText: "已完成" }).waitFor({ timeout: 20 * SECOND });

    const dialog = page.locator("dialog[open]");
    assert.equal(await dialog.count(), 1);
    assert.equal(await dialog.getAttribute("aria-label"), "预览 · 长报告.md");
    assert.equal(await viewer.getAttribute("data-seen"), "before", "the same viewer, not one opened again");
    assert.equal(await viewer.evaluate((el) => el.scrollTop), scrolled);
    assert.equal(await viewer.locator("h1").textContent(), "长报告");
    await page.screenshot({ path: join(ensureOutputDir(), "preview-live-answer-link.png") });

    await dialog.getByRole("button", { name: "关闭" }).click();
    assert.equal(await page.locator("dialog[open]").count(), 0);
    assert.equal(await finished.locator("a.local-file-link").getAttribute("data-local-path"), file);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
