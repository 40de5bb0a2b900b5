// The DingTalk card of the Channels screen against the real server and a loopback DingTalk registration
// API: the registration dialog shows the user code and the QR of the verification address, polls at the
// interval the registration gave, and ends with DingTalk's refusal reason.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, requireRoutes, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;

// The registration API: init, begin, then WAITING once and FAIL after.
const calls = [];
const registration = createServer((req, res) => {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    calls.push({ path: req.url, body });
    const polls = calls.filter((c) => c.path === "/app/registration/poll").length;
    const answers = {
      "/app/registration/init": { errcode: 0, nonce: "n1" },
      "/app/registration/begin": { errcode: 0, device_code: "dc-e2e", user_code: "UC-42", interval: 1, expires_in: 120 },
      "/app/registration/poll": polls <= 1 ? { errcode: 0, status: "WAITING" } : { errcode: 0, status: "FAIL", fail_reason: "用户拒绝授权" },
    };
    res.writeHead(answers[req.url] ? 200 : 404, { "content-type": "application/json" });
    res.end(JSON.stringify(answers[req.url] ?? {}));
  });
});

useStack(
  {
    prepare: async (s) => {
      await new Promise((done) => registration.listen(0, "127.0.0.1", done));
      s.server.env.DINGTALK_REGISTRATION_BASE_URL = ` http://127.0.0.1:${registration.address().port}// `;
    },
    cleanup: async () => new Promise((done) => registration.close(done)),
  },
  (s) => ({ server, browser } = s),
);

describe("dingtalk channel", () => {
  test("registration shows its code, polls and ends with the refusal", async () => {
    await requireRoutes(server.base, [["POST", "/api/v1/channels/dingtalk/registration"]]);
    calls.length = 0;
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByRole("button", { name: "IM 频道", exact: true }).first().click();
    const card = page.getByTestId("channels-view").getByTestId("channel-dingtalk");
    await card.getByRole("button", { name: "扫码注册" }).click();

    const dialog = page.getByTestId("channel-registration");
    await dialog.getByTestId("channel-user-code").filter({ hasText: "UC-42" }).waitFor({ timeout: 20 * SECOND });
    await dialog.getByRole("img", { name: "注册二维码" }).waitFor();
    assert.deepEqual(calls.slice(0, 2), [
      { path: "/app/registration/init", body: '{"source":"RERI_ROVE"}' },
      { path: "/app/registration/begin", body: '{"nonce":"n1","source":"RERI_ROVE"}' },
    ]);
    const link = await dialog.getByRole("link", { name: "在浏览器中打开" }).getAttribute("href");
    assert.match(link, /\?user_code=UC-42&source=RERI_ROVE$/);
    assert.equal(await dialog.getByRole("img", { name: "注册二维码" }).getAttribute("data-qr-text"), link);
    await page.screenshot({ path: join(ensureOutputDir(), "channels-dingtalk-registration.png"), fullPage: true });

    await dialog.getByText("注册未完成：用户拒绝授权").waitFor({ timeout: 20 * SECOND });
    const polls = calls.filter((c) => c.path === "/app/registration/poll");
    assert.equal(polls.length, 2);
    assert.equal(polls[0].body, '{"device_code":"dc-e2e","source":"RERI_ROVE"}');
    await until(async () => (await page.getByTestId("channel-registration").count()) === 1, 5 * SECOND, "the dialog stays open");
    await page.screenshot({ path: join(ensureOutputDir(), "channels-dingtalk-refused.png"), fullPage: true });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the greeting of a binding without the user's identity offers a new registration", async () => {
    await requireRoutes(server.base, [["POST", "/api/v1/channels/dingtalk/greeting"]]);
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    const users = join(server.home, "data", "users");
    await until(async () => existsSync(users) && readdirSync(users).some((n) => existsSync(join(users, n, "config.json"))), 20 * SECOND, "the user folder");
    const [scope] = readdirSync(users).filter((n) => existsSync(join(users, n, "config.json")));
    const dir = join(users, scope, "channels", "dingtalk");
    mkdirSync(dir, { recursive: true });
    writeFileSync(
      join(dir, "config.json"),
      JSON.stringify({
        schemaVersion: 1,
        platform: "dingtalk",
        configured: true,
        enabled: false,
        credentials: { appKey: "ding-e2e", appSecretEncrypted: "sec", appSecretStorage: "plaintextFallback" },
        bot: { robotCode: "ding-e2e", robotCodeSource: "appKeyFallback" },
        registration: { source: "RERI_ROVE", agentId: null, corpId: null, mode: null, unifiedAppId: null, userId: null },
        metadata: { createdAt: "2024-01-02T03:04:05+00:00", updatedAt: "2024-01-02T03:04:05+00:00" },
      }),
    );
    await page.getByRole("button", { name: "IM 频道", exact: true }).first().click();
    const card = page.getByTestId("channels-view").getByTestId("channel-dingtalk");
    await card.getByRole("button", { name: "发送问候" }).click();
    const notice = card.getByTestId("dingtalk-greeting").getByRole("alert");
    await notice.filter({ hasText: "请重新注册钉钉机器人" }).waitFor({ timeout: 20 * SECOND });
    await page.screenshot({ path: join(ensureOutputDir(), "channels-dingtalk-rebind.png"), fullPage: true });
    calls.length = 0;
    await notice.getByRole("button", { name: "重新注册" }).click();
    await page.getByTestId("channel-registration").getByTestId("channel-user-code").filter({ hasText: "UC-42" }).waitFor({ timeout: 20 * SECOND });
    assert.deepEqual(problems, []);
    await context.close();
  });
});
