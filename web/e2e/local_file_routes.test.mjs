// A local picture attached by its path in the composer (prepared by the server, its chip telling its
// size and compression state) and a profile picture set on the settings screen that is still there after
// a reload, in headless Chromium against the real console server.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, requireRoutes, solidPng, until, useStack, openNewConversation } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

async function signedIn() {
  const { context, page, problems } = await openPage(browser);
  await openSignedIn(page, server);
  await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
  return { context, page, problems };
}

describe("local file routes", () => {
  test("a local picture attached by path shows its compression state", async () => {
    await requireRoutes(server.base, [["POST", "/api/v1/local-files/prepare-chat-image", { filePath: "x" }]]);
    const dir = join(server.home, "pictures");
    mkdirSync(dir, { recursive: true });
    const picture = join(dir, "small.png");
    writeFileSync(picture, solidPng(8, 8, [200, 10, 10]));
    const { context, page, problems } = await signedIn();
    // The composer is mounted again once the new conversation's address arrives: open the menu after that.
    await openNewConversation(page);
    await page.getByRole("button", { name: "添加附件" }).click();
    await page.getByRole("menuitem", { name: "本机路径" }).click();
    await page.getByPlaceholder("粘贴本机文件的绝对路径").fill(picture);
    await page.getByPlaceholder("粘贴本机文件的绝对路径").press("Enter");
    const chip = page.getByTestId("attachment-chips").locator("li").filter({ hasText: "small.png" });
    await chip.waitFor({ timeout: 20 * SECOND });
    // A tiny PNG is not made smaller: the source itself is sent.
    const state = chip.getByTestId("chip-compression");
    assert.equal(await state.textContent(), "未压缩");
    assert.equal(await state.getAttribute("title"), "compressed_not_smaller");
    assert.equal(await chip.locator(".chip-name").getAttribute("title"), picture);
    await page.screenshot({ path: join(ensureOutputDir(), "local-path-chip.png") });

    // "另存为…" copies the file; a relative destination is refused with the server's text.
    await chip.getByTestId("local-save-as").click();
    const field = chip.getByLabel("保存到（绝对路径）");
    await field.fill("copy.png");
    await field.press("Enter");
    assert.equal(await chip.getByTestId("local-action-note").textContent(), "保存目标必须是绝对路径：copy.png");
    const copy = join(dir, "saved", "copy.png");
    await chip.getByTestId("local-save-as").click();
    await chip.getByLabel("保存到（绝对路径）").fill(copy);
    await chip.getByLabel("保存到（绝对路径）").press("Enter");
    await until(async () => (await chip.getByTestId("local-action-note").textContent()) === `已保存到 ${copy}`, 10 * SECOND, "the save to be confirmed");
    assert.deepEqual(readFileSync(copy), readFileSync(picture));
    assert.deepEqual(problems.filter((p) => !/status of 422/.test(p)), []);
    await context.close();
  });

  test("an avatar set on the settings screen stays after a reload", async () => {
    await requireRoutes(server.base, [["POST", "/api/v1/settings/profile-avatar", { filePath: "x" }]]);
    const source = join(server.home, "PHOTO.PNG");
    writeFileSync(source, solidPng(48, 48, [20, 160, 60]));
    const { context, page } = await signedIn();
    await page.getByRole("button", { name: "设置", exact: true }).click();
    const picker = page.getByTestId("avatar-picker");
    await picker.getByTestId("avatar-path").fill(join(server.home, "missing.png"));
    await picker.getByRole("button", { name: "设为头像" }).click();
    assert.match(await picker.getByTestId("avatar-error").textContent(), /^无法读取图片文件: /);
    await picker.getByTestId("avatar-path").fill(source);
    await picker.getByRole("button", { name: "设为头像" }).click();
    await picker.getByTestId("avatar-image").waitFor({ timeout: 20 * SECOND });

    await page.reload();
    await page.getByRole("button", { name: "设置", exact: true }).click();
    const image = page.getByTestId("avatar-picker").getByTestId("avatar-image");
    await until(async () => (await image.evaluate((img) => img.complete && img.naturalWidth)) === 48, 20 * SECOND, "the stored avatar");
    const settings = (await server.api("GET", "/api/v1/settings")).body;
    assert.equal(settings.profileAvatarMode, "image");
    assert.match(settings.profileAvatarImagePath, /\/profile\/avatars\/avatar-[0-9a-f-]{36}\.png$/);
    const users = readdirSync(join(server.home, "data", "users"));
    assert.ok(users.some((u) => settings.profileAvatarImagePath.includes(u)), "stored in the user's own folder");
    await page.screenshot({ path: join(ensureOutputDir(), "settings-avatar.png") });
    await context.close();
  });
});
