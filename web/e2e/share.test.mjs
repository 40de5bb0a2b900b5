// The public share dialog in headless Chromium against the real console server and the loopback cloud: a
// conversation whose turn wrote an image lists its turns and the image, checked by default, beside a
// file that cannot be shared with its reason; a generated chart.png holding JPEG data is offered as the
// chart.jpg it will be converted to.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openNewConversation, requireRoutes, signedInPage, until, useStack } from "./harness.mjs";
import { started, text } from "./gateway_events.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({ runtimes: true }, (s) => ({ cloud, server, browser } = s));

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
  test("bad share and request ids are refused before the account is asked", async () => {
    const cases = [
      ["/api/v1/conversation-share-requests/bad.id", "分享请求 ID 无效"],
      ["/api/v1/conversation-shares/a.b", "分享 ID 无效"],
    ];
    for (const [path, error] of cases) {
      const answer = await server.api("DELETE", path);
      assert.equal(answer.status, 422, path);
      assert.deepEqual(answer.body, { error }, path);
    }
  });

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

  test("a turn that failed and was sent again is listed once", async () => {
    const { context, page } = await signedInPage(browser, server);
    const id = await openNewConversation(page);
    await cloud.control("/__control/gateway", { events: [], status: 400, body: { error: { code: "model_unavailable", message: "模型暂不可用" } } });
    await page.getByTestId("composer").fill("再问一次的问题");
    await page.getByTestId("composer").press("Enter");
    const banner = page.getByTestId("stream-error");
    await banner.waitFor({ timeout: 60 * SECOND });
    await gateway([started(), text("第二次回答成功"), completed()]);
    await banner.getByTestId("retry").click();
    await page.locator("article.msg-assistant", { hasText: "第二次回答成功" }).waitFor({ timeout: 60 * SECOND });
    await until(async () => (await page.getByTestId("turn-status").textContent()).includes("已完成"), 60 * SECOND, "the retried turn to complete");
    // The server's draft holds both sendings; the dialog lists the question once, with its answer.
    const draft = await server.api("GET", `/api/v1/conversations/${encodeURIComponent(id)}/share-draft`);
    assert.equal(draft.status, 200);
    assert.ok(draft.body.messages.filter((m) => m.preview === "再问一次的问题").length >= 2, JSON.stringify(draft.body.messages));

    await page.getByTestId("conversation-menu").click();
    await page.getByRole("menuitem", { name: "公开分享" }).click();
    const dialog = page.getByTestId("share-dialog");
    const rows = dialog.getByTestId("share-turns").getByRole("listitem");
    await until(async () => (await rows.count()) > 0, 20 * SECOND, "the turns of the draft");
    assert.equal(await rows.filter({ hasText: "再问一次的问题" }).count(), 1, "the question once");
    assert.equal(await rows.filter({ hasText: "模型暂不可用" }).count(), 0, "not the failure it was sent again after");
    assert.equal(await rows.filter({ hasText: "第二次回答成功" }).count(), 1);
    assert.match(await dialog.locator("legend").first().textContent(), /已选 2 \/ 2/);
    await page.screenshot({ path: join(ensureOutputDir(), "share-retried.png") });
    await dialog.getByRole("button", { name: "关闭" }).click();
    await context.close();
  });

  test("创建分享 publishes the chart with live progress, and the share list stops it", async () => {
    const { page } = await signedInPage(browser, server);
    const id = await openNewConversation(page);
    await requireRoutes(server.base, [["POST", `/api/v1/conversations/${encodeURIComponent(id)}/shares`]]);
    await gateway([started(), toolCall("w1", "Write", { file_path: "chart.png", content: "placeholder" }), completed("tool_use")]);
    await gateway([started(), text("图表在 `chart.png`"), completed()]);
    await page.getByTestId("composer").fill("生成文件：一张图");
    await page.getByTestId("composer").press("Enter");
    await page.locator("article.msg-assistant", { hasText: "图表在" }).waitFor({ timeout: 60 * SECOND });
    await until(async () => (await page.getByTestId("turn-status").textContent()).includes("已完成"), 60 * SECOND, "the turn to complete");
    const generated = `/api/v1/conversations/${encodeURIComponent(id)}/generated-files`;
    await until(async () => (await server.api("GET", generated)).body?.length === 1, 20 * SECOND, "the generated chart");
    const png = findFile(server.home, "chart.png");
    execFileSync("/usr/bin/python3", ["-c", "import sys\nfrom PIL import Image\nImage.new('RGB',(64,48),(20,90,200)).save(sys.argv[1],'JPEG')", png]);

    // The real event socket, subscribed from the page, records the creation's progress.
    await page.evaluate(() => {
      window.__shareProgress = [];
      const ws = new WebSocket(`ws://${location.host}/api/events`, "tarvo-web-v1");
      ws.onmessage = (m) => {
        const frame = JSON.parse(m.data);
        if (frame.type === "conversation-share:progress") window.__shareProgress.push(frame.payload);
      };
      return new Promise((resolve) => (ws.onopen = resolve));
    });
    await page.getByTestId("conversation-menu").click();
    await page.getByRole("menuitem", { name: "公开分享" }).click();
    const dialog = page.getByTestId("share-dialog");
    await dialog.getByTestId("share-file").filter({ hasText: "chart.png" }).waitFor();
    await dialog.getByTestId("share-title").fill("  图表分享  ");
    await dialog.getByTestId("share-create").click();
    const link = dialog.getByTestId("share-link");
    await link.waitFor({ timeout: 60 * SECOND });
    assert.match(await link.textContent(), /https:\/\/share\.example\/s\/sh-\d+/);
    await page.screenshot({ path: join(ensureOutputDir(), "share-created.png") });

    // The progress of this request: packaging 0/0, then S/S, uploading 0 .. S (at most 101), publishing S/S.
    const progress = await page.evaluate(() => window.__shareProgress);
    const requestId = progress[0]?.requestId;
    assert.ok(requestId, JSON.stringify(progress));
    const mine = progress.filter((p) => p.requestId === requestId).map((p) => `${p.stage} ${p.bytesSent}/${p.totalBytes}`);
    const size = progress.find((p) => p.stage === "publishing").totalBytes;
    assert.equal(mine[0], "packaging 0/0");
    assert.equal(mine[1], `packaging ${size}/${size}`);
    assert.equal(mine[2], `uploading 0/${size}`);
    assert.equal(mine.at(-2), `uploading ${size}/${size}`);
    assert.equal(mine.at(-1), `publishing ${size}/${size}`);
    assert.ok(mine.filter((m) => m.startsWith("uploading")).length <= 101);

    // The cloud stored the package: exactly the two documents and the converted chart, without EXIF.
    const shareId = (await link.textContent()).match(/sh-\d+/)[0];
    const stored = await fetch(`${cloud.url}/__control/share/uploads/${shareId}`);
    assert.equal(stored.status, 200);
    const scratch = mkdtempSync(join(tmpdir(), "tarvo-share-e2e-"));
    try {
      const zipPath = join(scratch, "p.zip");
      writeFileSync(zipPath, Buffer.from(await stored.arrayBuffer()));
      const report = JSON.parse(
        execFileSync("/usr/bin/python3", [
          "-c",
          "import io, json, sys, zipfile\nfrom PIL import Image\nz = zipfile.ZipFile(sys.argv[1])\nsnap = json.loads(z.read('snapshot.json'))\nimg = Image.open(io.BytesIO(z.read('assets/asset-001/content.jpg')))\nprint(json.dumps({'names': z.namelist(), 'methods': [i.compress_type for i in z.infolist()], 'asset': snap['assets'][0], 'title': snap['title'], 'size': list(img.size), 'format': img.format, 'exif': len(img.getexif())}))",
          zipPath,
        ]).toString(),
      );
      assert.deepEqual(report.names, ["snapshot.json", "manifest.json", "assets/asset-001/content.jpg"]);
      assert.deepEqual(report.methods, [8, 8, 8]);
      assert.equal(report.asset.fileName, "chart.jpg");
      assert.equal(report.asset.fileType, "jpeg");
      assert.equal(report.title, "图表分享");
      assert.deepEqual(report.size, [64, 48]);
      assert.equal(report.format, "JPEG");
      assert.equal(report.exif, 0);
    } finally {
      rmSync(scratch, { recursive: true, force: true });
    }
    const tmp = join(server.home, "tmp");
    const leftovers = (() => {
      try {
        return readdirSync(tmp).filter((n) => n.startsWith("conversation-share-"));
      } catch {
        return [];
      }
    })();
    assert.deepEqual(leftovers, []);

    // The share list shows it; stopping it turns it revoked.
    const record = dialog.getByTestId("share-record").filter({ hasText: "图表分享" });
    await record.waitFor({ timeout: 20 * SECOND });
    assert.equal(await record.getAttribute("data-status"), "active");
    await record.getByTestId("share-stop").click();
    await until(async () => (await record.getAttribute("data-status")) === "revoked", 20 * SECOND, "the share to show revoked");
    await record.getByText("已停止").waitFor();
    await page.screenshot({ path: join(ensureOutputDir(), "share-stopped.png") });

    // An upload URL on another port is refused and the share it named deleted; closed sharing is said so.
    const body = (requestId) => ({ requestId, title: "再次分享", selectedMessageIds: [], selectedCandidateIds: [] });
    const draft = (await server.api("GET", `/api/v1/conversations/${encodeURIComponent(id)}/share-draft`)).body;
    const again = (requestId) => server.api("POST", `/api/v1/conversations/${encodeURIComponent(id)}/shares`, { ...body(requestId), selectedMessageIds: draft.messages.map((m) => m.id) });
    await cloud.control("/__control/share/upload-port", { second: true });
    const refused = await again("other-port-1");
    assert.equal(refused.status, 422);
    assert.deepEqual(refused.body, { error: "服务端返回了不受信任的分享上传地址" });
    const seen = await (await fetch(`${cloud.url}/__control/requests`)).json();
    const inits = seen.filter((r) => r.method === "POST" && r.path === "/v1/conversation-shares/init" && JSON.parse(r.body).clientRequestId === "other-port-1");
    assert.equal(inits.length, 1);
    // The loopback cloud numbers its shares: the published one, then the refused one.
    const refusedShare = `/v1/conversation-shares/sh-${Number(shareId.slice(3)) + 1}`;
    assert.equal(seen.filter((r) => r.method === "DELETE" && r.path === refusedShare).length, 1, refusedShare);
    await cloud.control("/__control/share/upload-port", { second: false });
    await cloud.control("/__control/share/capabilities", { status: 404 });
    const closed = await again("closed-1");
    assert.deepEqual(closed.body, { error: "当前环境尚未开放对话分享" });
    await cloud.control("/__control/share/capabilities", { data: { enabled: true, totalLimitBytes: 209715200, singleFileLimitBytes: 104857600, maxFiles: 100 } });
  });
});
