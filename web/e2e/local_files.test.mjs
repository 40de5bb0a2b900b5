// Local files in headless Chromium against the real console server: a picture put on the X clipboard with
// xclip becomes a composer chip through the clipboard button, "打开" on the chip reaches the opener, and
// its name opens the preview viewer through the local preview route. The test starts an X server of its own
// (Xvfb) for the server and xclip; without Xvfb and xclip it skips, naming why.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, requireRoutes, solidPng, until, useStack, openNewConversation } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;
let openerLog;
let xvfb = null;

// Xvfb on a display it chooses itself; the display's name, or null when it cannot start.
function startXvfb() {
  if (spawnSync("sh", ["-c", "command -v Xvfb && command -v xclip"]).status !== 0) return Promise.resolve(null);
  return new Promise((resolve) => {
    xvfb = spawn("Xvfb", ["-displayfd", "1", "-nolisten", "tcp", "-noreset"], { stdio: ["ignore", "pipe", "ignore"] });
    let text = "";
    const timer = setTimeout(() => resolve(null), 20_000);
    xvfb.once("error", () => resolve(null));
    xvfb.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
  });
}

useStack(
  {
    prepare: async ({ server: s }) => {
      const display = await startXvfb();
      if (display) {
        s.env.DISPLAY = display;
        process.env.DISPLAY = display;
      } else delete s.env.DISPLAY;
      openerLog = join(s.home, "opener-calls.txt");
      const script = join(s.home, "opener.sh");
      writeFileSync(script, `#!/bin/sh\nprintf '%s %s\\n' "$1" "$2" >> '${openerLog}'\n`);
      chmodSync(script, 0o755);
      s.env.TARVO_OPENER_PROGRAM = script;
    },
    cleanup: () => xvfb?.kill(),
  },
  (s) => ({ server, browser } = s),
);

// xclip stays in the background as the selection's owner until another program takes the selection.
function putOnClipboard(type, bytes) {
  const child = spawn("xclip", ["-selection", "clipboard", "-t", type, "-i"], { stdio: ["pipe", "ignore", "inherit"] });
  child.stdin.end(bytes);
  return new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => (code === 0 ? resolve() : reject(new Error(`xclip exited with ${code}`))));
  });
}

describe("local files", () => {
  test("a clipboard picture becomes a chip that opens and previews", async (t) => {
    if (!server.env.DISPLAY) return t.skip("no X server: Xvfb and xclip are needed");
    await requireRoutes(server.base, [["POST", "/api/v1/local-files/clipboard"], ["POST", "/api/v1/local-files/open", { path: "/" }]]);
    writeFileSync(openerLog, "");
    await putOnClipboard("image/png", solidPng(320, 200, [0x5a, 0x5a, 0x5a]));
    // xclip goes to the background before it takes the selection: wait until it answers for it.
    await until(async () => spawnSync("xclip", ["-o", "-selection", "clipboard", "-t", "TARGETS"], { stdio: "ignore" }).status === 0, 10 * SECOND, "xclip to own the clipboard");
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    // The composer is mounted again once the new conversation's address arrives: open the menu after that.
    await openNewConversation(page);
    await page.getByRole("button", { name: "添加附件" }).click();
    await page.getByRole("menuitem", { name: "从剪贴板" }).click();
    const chip = page.getByTestId("attachment-chips").locator("li").filter({ hasText: /^clipboard-/ });
    await chip.waitFor({ timeout: 20 * SECOND });
    assert.match(await chip.locator(".chip-name").textContent(), /^clipboard-\d+-[0-9a-f]{8}\.png$/);
    // The saved picture was prepared for the chat: a solid picture shrinks, so the chip carries its copy.
    assert.equal(await chip.getByTestId("chip-compression").textContent(), "已压缩");
    const path = await chip.locator(".chip-name").getAttribute("title");
    assert.match(path, /\/chat_attachments\/chat-image-\d+-[0-9a-f]{8}\.png$/);
    assert.ok(existsSync(path), "the prepared copy exists");

    await chip.getByTestId("local-open").click();
    await until(async () => readFileSync(openerLog, "utf8").includes(`open ${path}`), 10 * SECOND, "the opener to be called");

    await chip.locator(".chip-name").click();
    const image = page.getByTestId("file-preview").getByTestId("preview-image");
    await until(async () => (await image.evaluate((img) => img.complete && img.naturalWidth)) === 320, 10 * SECOND, "the preview image");
    await page.screenshot({ path: join(ensureOutputDir(), "local-clipboard-preview.png") });
    await page.getByRole("dialog").getByRole("button", { name: "关闭" }).click();
    assert.deepEqual(problems, []);
    await context.close();
  });
});
