// The WeChat card against the real server and a loopback iLink service: the QR login (the code's image,
// "scanned", a replaced code, the confirmation with the bound bot), the channel connecting through the long
// poll, and an expired bot session shown with its text and a "scan again" action.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, requireRoutes, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;

// A loopback iLink bot service speaking its routes' wire: each route answers from its script.
const ilink = {
  statuses: [],
  expired: false,
  polls: 0,
  pollHeaders: [],
  pollBodies: [],
  codes: 0,
  server: null,
  url: "",
};

function startIlink() {
  return new Promise((resolve) => {
    ilink.server = createServer((req, res) => {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        const path = req.url.split("?")[0];
        const json = (value) => {
          res.writeHead(200, { "content-type": "application/json" });
          res.end(JSON.stringify(value));
        };
        if (path === "/ilink/bot/get_bot_qrcode") {
          ilink.codes += 1;
          return json({ qrcode: `qr-${ilink.codes}`, qrcode_img_content: `https://liteapp.example/q/qr-${ilink.codes}` });
        }
        if (path === "/ilink/bot/get_qrcode_status") return json(ilink.statuses.shift() ?? { status: "wait" });
        if (path === "/ilink/bot/getupdates") {
          ilink.polls += 1;
          ilink.pollHeaders.push(req.headers);
          ilink.pollBodies.push(body);
          // A long poll that answers after a moment, like the service's own.
          return setTimeout(() => json(ilink.expired ? { ret: 0, errcode: -14 } : { ret: 0, msgs: [], get_updates_buf: "c" }), 300);
        }
        if (path === "/ilink/bot/sendmessage") return json({ ret: 0 });
        res.writeHead(404);
        res.end();
      });
    });
    ilink.server.listen(0, "127.0.0.1", () => {
      ilink.url = `http://127.0.0.1:${ilink.server.address().port}`;
      resolve();
    });
  });
}

useStack(
  {
    prepare: async ({ server: s }) => {
      await startIlink();
      s.env.TARVO_WECHAT_ILINK_BASE_URL = ilink.url;
    },
    cleanup: () => new Promise((resolve) => (ilink.server ? ilink.server.close(resolve) : resolve())),
  },
  (s) => ({ server, browser } = s),
);

describe("wechat card", () => {
  test("QR login with a replaced code, then connected; an expired session asks for a new scan", async () => {
    await requireRoutes(server.base, [["POST", "/api/v1/channels/wechat/registration/zzz/poll"]]);
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();

    const unknown = await server.api("POST", "/api/v1/channels/wechat/registration/zzz/poll");
    assert.equal(unknown.status, 422);
    assert.deepEqual(unknown.body, { error: "no active wechat scan session for device_code=zzz" });

    ilink.statuses = [
      { status: "scaned" },
      { status: "expired" },
      { status: "wait" },
      { status: "confirmed", bot_token: "tok", ilink_bot_id: "bot9", ilink_user_id: "owner", baseurl: ilink.url },
    ];
    await page.getByRole("button", { name: "IM 频道", exact: true }).first().click();
    const card = page.getByTestId("channels-view").getByTestId("channel-wechat");
    await card.getByRole("button", { name: "扫码登录" }).click();
    const qr = card.getByRole("img", { name: "微信登录二维码" });
    await qr.waitFor();
    assert.equal(await qr.getAttribute("data-qr-text"), "https://liteapp.example/q/qr-1");
    await card.getByTestId("wechat-login-hint").filter({ hasText: "已扫码，请在手机上确认登录" }).waitFor({ timeout: 20 * SECOND });
    await page.screenshot({ path: join(ensureOutputDir(), "wechat-scanned.png"), fullPage: true });
    await until(async () => (await qr.getAttribute("data-qr-text")) === "https://liteapp.example/q/qr-2", 20 * SECOND, "the replaced code");
    await card.getByText("已绑定 bot9").waitFor({ timeout: 20 * SECOND });
    await page.locator('[data-testid="channel-wechat"][data-connection="connected"]').waitFor({ timeout: 20 * SECOND });
    await page.screenshot({ path: join(ensureOutputDir(), "wechat-connected.png"), fullPage: true });

    // A second poll means the first one's cursor is kept: the restart below polls on from it.
    await until(async () => ilink.polls >= 2, 20 * SECOND, "a second long poll");
    ilink.expired = true;
    await page.locator('[data-testid="channel-wechat"][data-connection="needsReauth"]').waitFor({ timeout: 20 * SECOND });
    assert.equal(await card.getByTestId("channel-last-error").textContent(), "微信会话已过期，请重新扫码登录");
    await card.getByRole("button", { name: "重新扫码" }).waitFor();
    await page.screenshot({ path: join(ensureOutputDir(), "wechat-needs-reauth.png"), fullPage: true });

    assert.deepEqual(problems.filter((p) => !p.includes("422")), []);
    await context.close();
  });

  test("a restart restores the stored bot: the long poll carries its token and the cursor it kept", async () => {
    const users = join(server.home, "data", "users");
    const [scope] = readdirSync(users).filter((n) => existsSync(join(users, n, "config.json")));
    const file = join(users, scope, "channels", "wechat", "config.json");
    const record = JSON.parse(readFileSync(file, "utf8"));
    assert.equal(record.credentials.botTokenStorage, "secureStorage");
    assert.ok(!readFileSync(file, "utf8").includes('"tok"'));
    record.credentials = { botTokenEncrypted: "tok", botTokenStorage: "plaintextFallback" };
    record.bot.effectiveBaseUrl = ilink.url;
    writeFileSync(file, JSON.stringify(record, null, 2));
    ilink.expired = false;
    await server.stop();
    const before = ilink.polls;
    await server.start();
    await until(async () => ilink.polls > before, 30 * SECOND, "a long poll after the restart");
    const headers = ilink.pollHeaders[before];
    assert.equal(headers.authorization, "Bearer tok");
    assert.equal(headers["ilink-app-clientversion"], "65542");
    // The same bot polls on from the cursor its last life had confirmed, not from the start.
    assert.equal(ilink.pollBodies[before], '{"get_updates_buf":"c","base_info":{"channel_version":"1.0.6"}}');
  });
});
