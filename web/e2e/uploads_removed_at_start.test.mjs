// An upload the composer holds but never sent outlives no restart: the next start's clean-up removes it
// (no message names it). The page that stayed open over the restart is told: the chip goes, with a word,
// so the user is never left sending a file that is not there.
import assert from "node:assert/strict";
import { existsSync, readdirSync, utimesSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openNewConversation, signedInPage, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({}, (s) => ({ cloud, server, browser } = s));

function filesBelow(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? filesBelow(join(dir, e.name)) : [join(dir, e.name)]));
}

describe("an upload the start removed", () => {
  test("its chip goes with a word on the page kept open over the restart", async () => {
    void cloud;
    const { context, page, problems } = await signedInPage(browser, server);
    await openNewConversation(page);
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.getByRole("button", { name: "上传文件", exact: true }).click()]);
    await chooser.setFiles([{ name: "草稿.txt", mimeType: "text/plain", buffer: Buffer.from("还没发出") }]);
    const chip = page.getByTestId("attachment-chip");
    await until(async () => (await chip.count()) === 1, 30 * SECOND, "the chip");
    const uploads = join(server.home, "data", "uploads");
    const [upload] = filesBelow(uploads);
    assert.ok(upload, "the upload is on disk");

    // While the server is down the open page's reconnects are refused: those are the restart's, not faults.
    const downFrom = problems.length;
    await server.stop();
    const hourAgo = new Date(Date.now() - 3600 * SECOND);
    utimesSync(upload, hourAgo, hourAgo);
    await server.start();
    await until(async () => !existsSync(upload), 60 * SECOND, "the start's clean-up of the unsent upload");
    await until(async () => (await chip.count()) === 0, 60 * SECOND, "the chip gone from the page");
    await page.getByRole("alert").filter({ hasText: "「草稿.txt」已在程序重启时清理，请重新添加" }).waitFor({ timeout: 10 * SECOND });
    await page.screenshot({ path: join(ensureOutputDir(), "upload-removed-at-start.png") });
    const downTo = problems.length;
    problems.splice(downFrom, downTo - downFrom, ...problems.slice(downFrom, downTo).filter((p) => !/ERR_CONNECTION_REFUSED/.test(p)));
    assert.deepEqual(problems, []);
    await context.close();
  });
});
