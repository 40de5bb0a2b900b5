// What a user attached outlives the server: a file picked with the upload button and a picture pasted
// with Ctrl+V are sent, the server stops and starts again (its start sweeps the uploads no conversation
// names), and after a reload both still open from the sent message; the share dialog offers them as
// uploads, unchecked.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openNewConversation, signedInPage, solidPng, until, useStack } from "./harness.mjs";
import { completed, started, text } from "./gateway_events.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({ runtimes: true }, (s) => ({ cloud, server, browser } = s));

async function paste(page, name, bytes, type) {
  await page.evaluate(
    ({ name, base64, type }) => {
      const raw = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const data = new DataTransfer();
      data.items.add(new File([raw], name, { type }));
      const area = document.querySelector('[data-testid="composer"]');
      area.focus();
      area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    },
    { name, base64: Buffer.from(bytes).toString("base64"), type },
  );
}

// Every file below a folder.
function filesBelow(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? filesBelow(join(dir, e.name)) : [join(dir, e.name)]));
}

// How often the server's logs say a start cleaned `count` orphaned uploads.
function cleanedLines(count) {
  const logs = join(server.home, ".vostrand", "logs");
  if (!existsSync(logs)) return 0;
  const line = `cleaned ${count} orphaned upload files`;
  return readdirSync(logs)
    .filter((n) => n.startsWith("vostrand."))
    .reduce((sum, n) => sum + readFileSync(join(logs, n), "utf8").split(line).length - 1, 0);
}

describe("attachments kept across a restart", () => {
  test("a picked file and a pasted picture, sent, still open after the server starts again and the page reloads", async () => {
    const { context, page, problems } = await signedInPage(browser, server);
    const id = await openNewConversation(page);

    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.getByRole("button", { name: "上传文件", exact: true }).click()]);
    await chooser.setFiles([{ name: "会议纪要.txt", mimeType: "text/plain", buffer: Buffer.from("第一项：预算\n第二项：排期\n") }]);
    await paste(page, "image.png", solidPng(40, 30, [0x30, 0xa0, 0x40]), "image/png");
    await until(async () => (await page.getByTestId("attachment-chip").count()) === 2, 30 * SECOND, "two chips");
    // The files the message names: the uploads themselves, or a picture's smaller copy.
    const named = await page.getByTestId("attachment-chip").evaluateAll((chips) => chips.map((c) => c.title));

    await cloud.control("/__control/gateway", { events: [started(), text("收到两个附件。"), completed()] });
    const box = page.getByTestId("composer");
    await box.fill("请看这两个附件");
    await box.press("Enter");
    await page.locator("article.msg-assistant", { hasText: "收到两个附件" }).first().waitFor({ timeout: 60 * SECOND });

    // The session ends a while later: what it uploaded is older than the next start, and an upload that
    // was never sent lies beside the others, for that start's clean-up to take.
    const uploads = join(server.home, "data", "uploads");
    const orphan = join(uploads, "0".repeat(32), "从未发送.txt");
    mkdirSync(join(uploads, "0".repeat(32)), { recursive: true });
    writeFileSync(orphan, "没有发出");
    // While the server is down the open page's reconnects are refused: those are the restart's, not faults.
    const downFrom = problems.length;
    await server.stop();
    const hourAgo = new Date(Date.now() - 3600 * SECOND);
    for (const file of filesBelow(uploads)) utimesSync(file, hourAgo, hourAgo);
    const unnamed = filesBelow(uploads).filter((p) => !named.includes(p));
    const before = cleanedLines(unnamed.length);
    await server.start();
    const downTo = problems.length;
    problems.splice(downFrom, downTo - downFrom, ...problems.slice(downFrom, downTo).filter((p) => !/ERR_CONNECTION_REFUSED/.test(p)));
    await until(async () => cleanedLines(unnamed.length) > before, 60 * SECOND, "the start's clean-up of the uploads no message names");
    for (const file of unnamed) assert.equal(existsSync(file), false, `gone: ${file}`);
    for (const file of named) assert.ok(existsSync(file), `kept: ${file}`);

    await page.reload();
    await until(async () => decodeURIComponent(new URL(page.url()).pathname.slice(3)) === id, 20 * SECOND, "the conversation again");
    const message = page.locator("article.msg-user", { hasText: "请看这两个附件" }).first();
    await message.waitFor({ timeout: 30 * SECOND });
    const chips = message.getByTestId("sent-attachment");
    await until(async () => (await chips.count()) === 2, 30 * SECOND, "both attachments in the sent message");
    // The picture's thumbnail is read from the file on the server's disk.
    const thumb = message.getByTestId("sent-thumb");
    await thumb.waitFor({ timeout: 30 * SECOND });
    await until(async () => await thumb.evaluate((img) => img.complete && img.naturalWidth > 0), 20 * SECOND, "the picture drawn");
    // The file opens in the preview with its text.
    await chips.locator(".chip-name", { hasText: "会议纪要.txt" }).click();
    const preview = page.getByRole("dialog").filter({ hasText: "第二项：排期" });
    await preview.waitFor({ timeout: 30 * SECOND });
    await page.screenshot({ path: join(ensureOutputDir(), "attachments-kept-after-restart.png") });
    await preview.getByRole("button", { name: "关闭" }).first().click();
    await preview.waitFor({ state: "hidden", timeout: 10 * SECOND });

    // The share dialog offers both as uploads, neither checked.
    await page.getByTestId("conversation-menu").click();
    await page.getByRole("menuitem", { name: "公开分享" }).click();
    const dialog = page.getByTestId("share-dialog");
    const files = dialog.getByTestId("share-file");
    await until(async () => (await files.count()) === 2, 20 * SECOND, "the two uploads in the share dialog");
    for (const name of ["会议纪要.txt", /粘贴的图片-\d{8}-\d{6}\.png/]) {
      const row = files.filter({ hasText: name });
      assert.equal(await row.count(), 1, `${name}`);
      assert.match(await row.textContent(), /上传/);
      assert.equal(await row.getByRole("checkbox").isChecked(), false, `${name} not checked`);
      assert.equal(await row.getByRole("checkbox").isDisabled(), false, `${name} can be chosen`);
    }
    await page.screenshot({ path: join(ensureOutputDir(), "attachments-kept-share.png") });
    await dialog.getByRole("button", { name: "关闭" }).click();
    assert.deepEqual(problems, []);
    await context.close();
  });
});
