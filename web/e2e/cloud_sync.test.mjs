// The 云同步 screen in headless Chromium against the real console server and the loopback cloud: the user
// switches the mode to ask and adds skills; the stored preferences follow, and the status line shows the
// mode the server pushed over the event socket.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, requireRoutes, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({}, (s) => ({ cloud, server, browser } = s));

function storedPreferences() {
  const users = join(server.home, "data", "users");
  if (!existsSync(users)) return null;
  for (const scope of readdirSync(users)) {
    const file = join(users, scope, "cloud-storage", "preferences.json");
    if (existsSync(file)) return JSON.parse(readFileSync(file, "utf8"));
  }
  return null;
}

describe("the 云同步 screen", () => {
  test("the mode and categories are saved and the pushed status shows", async () => {
    await requireRoutes(server.base, [["PUT", "/api/v1/cloud-storage/preferences", { mode: "off", selectedTypes: [] }]]);
    // The cloud's copy of the account's preferences, as another device left it.
    const seeded = await fetch(`${cloud.url}/v1/cloud-storage/preferences`, {
      method: "PUT",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ mode: "automatic", selectedTypes: ["memory"] }),
    });
    assert.equal(seeded.status, 200);
    const { context, page, problems } = await openPage(browser);
    try {
      await openSignedIn(page, server);
      await page.getByRole("button", { name: "云同步" }).click();
      await page.getByTestId("cloud-sync-screen").waitFor({ timeout: 20 * SECOND });
      const form = page.getByTestId("sync-preferences");
      await form.waitFor({ timeout: 20 * SECOND });
      assert.equal(await form.getByRole("radio", { name: "自动同步" }).isChecked(), true);
      await form.getByRole("radio", { name: "询问后应用" }).check();
      await form.getByRole("checkbox", { name: "技能" }).check();
      await form.getByRole("button", { name: "保存" }).click();
      await until(() => storedPreferences()?.mode === "ask", 20 * SECOND, "preferences.json in ask mode");
      assert.deepEqual(storedPreferences(), { mode: "ask", selectedTypes: ["memory", "skill"] });
      const status = page.getByTestId("cloud-sync-status");
      await until(async () => (await status.getAttribute("data-mode")) === "ask", 20 * SECOND, "the status line's pushed mode");
      assert.match(await status.innerText(), /询问后应用/);
      await page.screenshot({ path: join(ensureOutputDir(), "cloud-sync.png"), fullPage: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
