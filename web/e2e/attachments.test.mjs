// Attachments the way users expect: a PNG dropped onto the composer and one pasted with Ctrl+V each reach
// the model as an image, through the upload route (POST /api/file) and the chat-image route; image chips
// show a thumbnail; the picker button attaches several files at once; the typed path stays for the desktop.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openNewConversation, signedInPage, solidPng, until, useStack } from "./harness.mjs";
import { completed, started, text } from "./gateway_events.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({ runtimes: true }, (s) => ({ cloud, server, browser } = s));


async function gatewayBodies() {
  return (await fetch(`${cloud.url}/__control/gateway-bodies`)).json();
}

// The images of the gateway requests so far: every part that carries picture bytes.
function imageParts(bodies) {
  const out = [];
  const walk = (value) => {
    if (Array.isArray(value)) value.forEach(walk);
    else if (value && typeof value === "object") {
      const type = typeof value.type === "string" ? value.type : "";
      if (/image/.test(type)) out.push(value);
      else Object.values(value).forEach(walk);
    }
  };
  walk(bodies);
  return out;
}

// Hands `bytes` to the page as a File and runs `how` with it in the page: a drop or a paste.
async function handFile(page, how, name, bytes, type) {
  await page.evaluate(
    ({ how, name, base64, type }) => {
      const raw = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const file = new File([raw], name, { type });
      const data = new DataTransfer();
      data.items.add(file);
      if (how === "drop") {
        const box = document.querySelector(".composer-box");
        for (const kind of ["dragenter", "dragover", "drop"]) box.dispatchEvent(new DragEvent(kind, { dataTransfer: data, bubbles: true, cancelable: true }));
      } else {
        const area = document.querySelector('[data-testid="composer"]');
        area.focus();
        area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      }
    },
    { how, name, base64: Buffer.from(bytes).toString("base64"), type },
  );
}

async function sendAndAnswer(page, words) {
  await cloud.control("/__control/gateway", { events: [started(), text("看到了图片。"), completed()] });
  const before = (await gatewayBodies()).length;
  const box = page.getByTestId("composer");
  await box.fill(words);
  await box.press("Enter");
  await page.locator("article.msg-assistant", { hasText: "看到了图片" }).first().waitFor({ timeout: 60 * SECOND });
  return (await gatewayBodies()).slice(before);
}

describe("attachments", () => {
  for (const how of ["drop", "paste"]) {
    test(`a PNG by ${how === "drop" ? "drag-and-drop" : "Ctrl+V"} reaches the model as an image, its chip with a thumbnail`, async () => {
      const { context, page, problems } = await signedInPage(browser, server);
      await openNewConversation(page);
      const png = solidPng(48, 32, how === "drop" ? [0xd0, 0x20, 0x20] : [0x20, 0x20, 0xd0]);
      await handFile(page, how, how === "drop" ? "红色方块.png" : "image.png", png, "image/png");
      const chip = page.getByTestId("attachment-chip");
      await chip.waitFor({ timeout: 30 * SECOND });
      await chip.locator("img.chip-thumb").waitFor({ timeout: 10 * SECOND });
      const name = await chip.locator(".chip-name").textContent();
      if (how === "drop") assert.equal(name, "红色方块.png");
      else assert.match(name, /^粘贴的图片-\d{8}-\d{6}\.png$/, "a pasted image gets a name of its own");
      // The file the page sent lies under the data home's uploads, byte for byte; the chip names it, or
      // the chat-image route's smaller copy of it.
      const uploads = join(server.home, "data", "uploads");
      const stored = readdirSync(uploads).map((id) => join(uploads, id, name)).filter((p) => existsSync(p));
      assert.equal(stored.length, 1, "one upload of that name");
      assert.deepEqual(readFileSync(stored[0]), png);
      const path = await chip.getAttribute("title");
      assert.ok(path === stored[0] || /\/chat_attachments\/chat-image-/.test(path), path);
      await page.screenshot({ path: join(ensureOutputDir(), `attachments-${how}.png`) });

      const bodies = await sendAndAnswer(page, "这张图片是什么颜色？");
      const images = imageParts(bodies);
      assert.ok(images.length >= 1, `the model was sent the image: ${JSON.stringify(bodies).slice(0, 400)}`);
      assert.ok(JSON.stringify(images).includes("base64") || JSON.stringify(images).includes("iVBOR"), "as image bytes");
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  test("the picker attaches several files at once; a typed absolute path still attaches", async () => {
    const { context, page, problems } = await signedInPage(browser, server);
    await openNewConversation(page);
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.getByRole("button", { name: "上传文件", exact: true }).click()]);
    assert.equal(chooser.isMultiple(), true);
    await chooser.setFiles([
      { name: "笔记.txt", mimeType: "text/plain", buffer: Buffer.from("第一行\n第二行\n") },
      { name: "data.csv", mimeType: "text/csv", buffer: Buffer.from("a,b\n1,2\n") },
    ]);
    await until(async () => (await page.getByTestId("attachment-chip").count()) === 2, 30 * SECOND, "two chips");
    const names = await page.getByTestId("attachment-chip").locator(".chip-name").allTextContents();
    assert.deepEqual(names.sort(), ["data.csv", "笔记.txt"].sort());

    const typed = join(server.home, "typed.txt");
    writeFileSync(typed, "typed");
    await page.getByTestId("attach-button").click();
    await page.getByRole("menuitem", { name: "本机路径" }).click();
    await page.locator("#attach-path").fill(typed);
    await page.locator("#attach-path").press("Enter");
    await until(async () => (await page.getByTestId("attachment-chip").count()) === 3, 20 * SECOND, "the typed path's chip");
    assert.deepEqual(problems, []);
    await context.close();
  });

  // What was sent shows in the sent message as the composer showed it: the picture as a thumbnail, the
  // file as a chip whose name opens the preview; live, and again after a reload from the stored message.
  test("a sent message with a picture and a file shows both, live and after a reload", async () => {
    const { context, page, problems } = await signedInPage(browser, server);
    await openNewConversation(page);
    await handFile(page, "drop", "蓝色方块.png", solidPng(40, 30, [0x20, 0x40, 0xd0]), "image/png");
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.getByRole("button", { name: "上传文件", exact: true }).click()]);
    await chooser.setFiles([{ name: "清单.txt", mimeType: "text/plain", buffer: Buffer.from("第一项\n第二项\n") }]);
    await until(async () => (await page.getByTestId("attachment-chip").count()) === 2, 30 * SECOND, "two chips");
    await sendAndAnswer(page, "看看这两个附件");
    const sent = () => page.locator("article.msg-user", { hasText: "看看这两个附件" }).first();
    const check = async (when) => {
      const chips = sent().getByTestId("sent-attachment");
      await until(async () => (await chips.count()) === 2, 30 * SECOND, `two attachments in the sent message (${when})`);
      const names = (await chips.locator(".chip-name").allTextContents()).sort();
      assert.equal(names.length, 2, when);
      assert.ok(names.includes("清单.txt"), `the file's chip (${when}): ${names}`);
      // The picture keeps the name the composer showed, not its prepared copy's.
      assert.ok(names.includes("蓝色方块.png"), `the picture's chip under the user's name (${when}): ${names}`);
      const thumb = sent().getByTestId("sent-thumb");
      await thumb.waitFor({ timeout: 30 * SECOND });
      assert.equal(await thumb.count(), 1, `one thumbnail, the picture's (${when})`);
      await until(async () => (await thumb.evaluate((img) => img.complete && img.naturalWidth > 0)), 20 * SECOND, `the thumbnail drawn (${when})`);
    };
    await check("live");
    await page.reload();
    await check("after a reload");
    // On a phone each chip's size and state stay on one line.
    await page.setViewportSize({ width: 390, height: 844 });
    for (const part of await sent().locator(".chip-size, .chip-state").all()) {
      const { height, lineHeight } = await part.evaluate((el) => ({ height: el.getBoundingClientRect().height, lineHeight: parseFloat(getComputedStyle(el).lineHeight) || 18 }));
      assert.ok(height <= lineHeight * 1.5, `"${await part.textContent()}" on one line at 390 px (${height} px high)`);
    }
    await page.screenshot({ path: join(ensureOutputDir(), "attachments-sent-phone.png") });
    await page.setViewportSize({ width: 1200, height: 800 });
    // The file's chip opens the preview with its text.
    await sent().getByTestId("sent-attachment").locator(".chip-name", { hasText: "清单.txt" }).click();
    await page.getByRole("dialog").filter({ hasText: "第二项" }).waitFor({ timeout: 30 * SECOND });
    await page.screenshot({ path: join(ensureOutputDir(), "attachments-sent-after-reload.png") });
    assert.deepEqual(problems, []);
    await context.close();
  });
});
