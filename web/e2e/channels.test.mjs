// The Channels screen against the real server: the six cards in their order, a Telegram record written on
// disk shown with its masked secret, and the enable switch turning it off and on again (the stored flag and
// the card's state follow, the off switch announced as "disconnected").
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, freePort, openPage, openSignedIn, requireRoutes, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;
let feishu;

// The Feishu app-registration service: a device code to begin with, then "authorization_pending" polls.
function startFeishuRegistration() {
  const forms = [];
  const http = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      forms.push(body);
      const form = new URLSearchParams(body);
      response.setHeader("content-type", "application/json");
      if (request.url !== "/oauth/v1/app/registration") {
        response.statusCode = 404;
        response.end("{}");
      } else if (form.get("action") === "begin") {
        response.end(JSON.stringify({ device_code: "dev-1", user_code: "ABCD-1234", verification_uri: "https://open.feishu.test/verify", interval: 1, expires_in: 120 }));
      } else {
        response.statusCode = 400;
        response.end(JSON.stringify({ error: "authorization_pending" }));
      }
    });
  });
  return new Promise((resolveStarted) =>
    http.listen(0, "127.0.0.1", () => resolveStarted({ url: `http://127.0.0.1:${http.address().port}`, forms, close: () => new Promise((done) => http.close(done)) })),
  );
}

useStack(
  {
    prepare: async (s) => {
      feishu = await startFeishuRegistration();
      s.server.env.TARVO_FEISHU_REGISTRATION_BASE_URL = feishu.url;
      // A switched-on Telegram record starts its connector: it meets a closed loopback port, never the public API.
      s.server.env.TARVO_TELEGRAM_API_BASE_URL = `http://127.0.0.1:${await freePort()}`;
    },
    cleanup: async () => feishu?.close(),
  },
  (s) => ({ server, browser } = s),
);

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

  test("a paired WhatsApp record asks for its allow list, which the editor stores", async () => {
    await requireRoutes(server.base, [["GET", "/api/v1/channels/whatsapp/allow-from"]]);
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    const config = join(channelsDir(), "whatsapp", "config.json");
    mkdirSync(join(channelsDir(), "whatsapp"), { recursive: true });
    writeFileSync(config, JSON.stringify({ schemaVersion: 1, jid: "15550001111@s.whatsapp.net", pushName: "Fixture", pairedAt: "2024-01-02T03:04:05+00:00", enabled: false }, null, 2));

    await page.getByRole("button", { name: "IM 频道", exact: true }).first().click();
    const card = page.getByTestId("channels-view").getByTestId("channel-whatsapp");
    await card.getByTestId("whatsapp-allow-empty").waitFor();
    await card.getByLabel("允许对话的号码（每行一个）").fill("+1 555\n\n+44 20 7946");
    await card.getByRole("button", { name: "保存号码" }).click();
    await until(async () => JSON.parse(readFileSync(config, "utf8")).allowFrom?.length === 2, 20 * SECOND, "the stored list");
    assert.deepEqual(JSON.parse(readFileSync(config, "utf8")).allowFrom, ["+1 555", "+44 20 7946"]);
    await card.getByTestId("whatsapp-allow-empty").waitFor({ state: "detached" });
    await page.screenshot({ path: join(ensureOutputDir(), "channels-whatsapp-allow.png"), fullPage: true });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the Feishu registration shows its code as a QR code and keeps polling", async () => {
    const { context, page } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    await page.getByRole("button", { name: "IM 频道", exact: true }).first().click();
    await page.getByTestId("channel-feishu").getByRole("button", { name: "扫码注册" }).click();
    const dialog = page.getByTestId("channel-registration");
    await dialog.getByTestId("channel-user-code").filter({ hasText: "ABCD-1234" }).waitFor();
    const link = await dialog.locator("svg.qr-code").getAttribute("data-qr-text");
    assert.ok(link.startsWith("https://open.feishu.test/verify?user_code=ABCD-1234&from=sdk&source=node-sdk%2Ftarvo&tp=sdk&addons="), link);
    assert.ok(link.endsWith("&createOnly=true"), link);
    await until(async () => feishu.forms.filter((f) => f.startsWith("action=poll&device_code=dev-1")).length >= 2, 20 * SECOND, "two polls");
    assert.match(await dialog.getByTestId("channel-registration-left").textContent(), /^剩余 \d+ 秒$/);
    await page.screenshot({ path: join(ensureOutputDir(), "channels-feishu-registration.png"), fullPage: true });
    await dialog.getByRole("button", { name: "关闭" }).click();
    await context.close();
  });
});
