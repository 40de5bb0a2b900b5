// The Channels screen against the real server: the six cards in their order, a Telegram record written on
// disk shown with its masked secret, and the enable switch turning it off and on again (the stored flag and
// the card's state follow, the off switch announced as "disconnected").
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, requireRoutes, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

// The signed-in account's channels folder (its user folder is the only one of this data home).
function channelsDir() {
  const users = join(server.home, "data", "users");
  const [scope] = readdirSync(users).filter((n) => existsSync(join(users, n, "config.json")));
  return join(users, scope, "channels");
}

const telegramConfig = () => join(channelsDir(), "telegram", "config.json");

function writeTelegramRecord() {
  mkdirSync(join(channelsDir(), "telegram"), { recursive: true });
  const record = {
    schemaVersion: 1,
    platform: "telegram",
    configured: true,
    enabled: true,
    credentials: { botTokenEncrypted: "123456:ABCDEFwxyz", botTokenStorage: "plaintextFallback" },
    bot: { botId: "777", botUsername: "tarvo_bot", botFirstName: "Tarvo" },
    allowlist: [],
    metadata: { createdAt: "2024-01-02T03:04:05+00:00", updatedAt: "2024-01-02T03:04:05+00:00" },
  };
  writeFileSync(telegramConfig(), JSON.stringify(record, null, 2));
}

describe("channels screen", () => {
  test("six cards in order; a stored Telegram record is switched off and on", async () => {
    await requireRoutes(server.base, [["GET", "/api/v1/channels"], ["PATCH", "/api/v1/channels/telegram/enabled", { enabled: false }]]);
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    await until(async () => existsSync(join(server.home, "data", "users")) && readdirSync(join(server.home, "data", "users")).length > 0, 20 * SECOND, "the user folder");
    writeTelegramRecord();

    await page.getByRole("button", { name: "IM 频道", exact: true }).first().click();
    const view = page.getByTestId("channels-view");
    const telegram = view.getByTestId("channel-telegram");
    await telegram.getByTestId("channel-secret").waitFor();
    const order = await view.locator("li.channel-card").evaluateAll((cards) => cards.map((c) => c.dataset.testid));
    assert.deepEqual(order, ["dingtalk", "feishu", "wechat", "wecom", "telegram", "whatsapp"].map((p) => `channel-${p}`));
    assert.equal(await telegram.getByTestId("channel-secret").textContent(), "••••••••••••wxyz");
    assert.equal(await view.getByTestId("channel-feishu").getByTestId("channel-connection").textContent(), "未配置");

    const toggle = telegram.getByRole("switch", { name: "启用Telegram" });
    assert.equal(await toggle.isChecked(), true);
    await toggle.uncheck();
    await view.locator('[data-testid="channel-telegram"][data-connection="disconnected"]').waitFor({ timeout: 20 * SECOND });
    assert.equal(await telegram.getByTestId("channel-connection").textContent(), "未连接");
    assert.equal(await toggle.isChecked(), false);
    assert.equal(JSON.parse(readFileSync(telegramConfig(), "utf8")).enabled, false);
    await page.screenshot({ path: join(ensureOutputDir(), "channels-telegram-off.png"), fullPage: true });

    // On again: the flag is stored whatever the connector's start then reports.
    await toggle.check();
    await until(async () => JSON.parse(readFileSync(telegramConfig(), "utf8")).enabled === true, 20 * SECOND, "the stored flag back on");
    await until(async () => (await toggle.isChecked()) && !(await toggle.isDisabled()), 20 * SECOND, "the switch on");
    const listed = (await server.api("GET", "/api/v1/channels/telegram")).body;
    assert.equal(listed.enabled, true);
    await page.screenshot({ path: join(ensureOutputDir(), "channels-telegram-on.png"), fullPage: true });

    assert.deepEqual(problems.filter((p) => !p.includes("422")), []);
    await context.close();
  });
});
