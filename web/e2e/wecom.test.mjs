// The WeCom card against the real server, a loopback AI-bot WebSocket service and a loopback registration
// service: the scan registration (the authorisation page as a QR code, polled until the new bot arrives,
// then stored and subscribed with its id and secret), the connection state on the card, and the bot typed
// in by hand replacing it.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;

// The registration service: generate, then query results from a script.
const registration = { queries: [], results: [], server: null, url: "" };
// The AI-bot service: every frame with a req_id is acknowledged; the frames received are kept.
const aibot = { frames: [], server: null, url: "", sockets: new Set() };

function listen(httpServer) {
  return new Promise((resolve) => httpServer.listen(0, "127.0.0.1", () => resolve(`127.0.0.1:${httpServer.address().port}`)));
}

function startRegistration() {
  registration.server = createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    res.setHeader("content-type", "application/json");
    if (url.pathname === "/ai/qc/generate") {
      return res.end(JSON.stringify({ data: { scode: "sc 1", auth_url: "https://work.example/auth/sc1" } }));
    }
    if (url.pathname === "/ai/qc/query_result") {
      registration.queries.push(req.url);
      return res.end(JSON.stringify(registration.results.shift() ?? { data: { status: "scanning" } }));
    }
    res.statusCode = 404;
    res.end("{}");
  });
  return listen(registration.server).then((host) => (registration.url = `http://${host}`));
}

// A WebSocket server of its own (RFC 6455 text frames), enough for the AI-bot wire.
function wsSend(socket, text) {
  const payload = Buffer.from(text);
  const head = payload.length < 126 ? Buffer.from([0x81, payload.length]) : Buffer.from([0x81, 126, payload.length >> 8, payload.length & 255]);
  socket.write(Buffer.concat([head, payload]));
}
function startAibot() {
  aibot.server = createServer();
  aibot.server.on("upgrade", (req, socket) => {
    const accept = createHash("sha1").update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    aibot.sockets.add(socket);
    let buffer = Buffer.alloc(0);
    socket.on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (;;) {
        if (buffer.length < 2) return;
        const opcode = buffer[0] & 15;
        let length = buffer[1] & 127;
        let offset = 2;
        if (length === 126) {
          if (buffer.length < 4) return;
          length = buffer.readUInt16BE(2);
          offset = 4;
        } else if (length === 127) {
          if (buffer.length < 10) return;
          length = Number(buffer.readBigUInt64BE(2));
          offset = 10;
        }
        const masked = (buffer[1] & 128) !== 0;
        const mask = masked ? buffer.subarray(offset, offset + 4) : null;
        if (masked) offset += 4;
        if (buffer.length < offset + length) return;
        const data = Buffer.from(buffer.subarray(offset, offset + length));
        if (mask) for (let i = 0; i < data.length; i++) data[i] ^= mask[i % 4];
        buffer = buffer.subarray(offset + length);
        if (opcode === 8) return socket.end();
        if (opcode === 9) continue;
        if (opcode !== 1) continue;
        const frame = JSON.parse(data.toString());
        aibot.frames.push(frame);
        const reqId = frame.headers?.req_id;
        if (reqId) wsSend(socket, JSON.stringify({ headers: { req_id: reqId }, errcode: 0 }));
      }
    });
    socket.on("close", () => aibot.sockets.delete(socket));
    socket.on("error", () => aibot.sockets.delete(socket));
  });
  return listen(aibot.server).then((host) => (aibot.url = `ws://${host}`));
}

useStack(
  {
    prepare: async ({ server: s }) => {
      await startRegistration();
      await startAibot();
      s.env.TARVO_WECOM_REGISTRATION_BASE_URL = registration.url;
      s.env.TARVO_WECOM_AIBOT_BASE_URL = aibot.url;
    },
    cleanup: async () => {
      for (const socket of aibot.sockets) socket.destroy();
      await new Promise((resolve) => registration.server.close(resolve));
      await new Promise((resolve) => aibot.server.close(resolve));
    },
  },
  (s) => ({ server, browser } = s),
);

const subscribes = () => aibot.frames.filter((f) => f.cmd === "aibot_subscribe").map((f) => f.body);

describe("wecom card", () => {
  test("scan to create stores and subscribes the new bot; a bot typed in replaces it", async () => {
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    registration.results = [{ data: { status: "scanning" } }, { data: { status: "success", bot_info: { botid: "b9", secret: "s9" } } }];

    await page.getByRole("button", { name: "IM 频道", exact: true }).first().click();
    const card = page.getByTestId("channels-view").getByTestId("channel-wecom");
    await card.getByRole("button", { name: "扫码创建" }).click();
    const qr = card.getByRole("img", { name: "企业微信创建机器人二维码" });
    await qr.waitFor();
    assert.equal(await qr.getAttribute("data-qr-text"), "https://work.example/auth/sc1");
    await page.screenshot({ path: join(ensureOutputDir(), "wecom-scan.png"), fullPage: true });
    await card.getByText("已创建机器人 b9").waitFor({ timeout: 30 * SECOND });
    await until(async () => subscribes().some((b) => b.bot_id === "b9" && b.secret === "s9"), 20 * SECOND, "the new bot's subscribe");
    assert.ok(registration.queries.every((q) => q === "/ai/qc/query_result?scode=sc%201"), registration.queries.join(","));
    await page.locator('[data-testid="channel-wecom"][data-connection="connected"]').waitFor({ timeout: 20 * SECOND });
    await page.screenshot({ path: join(ensureOutputDir(), "wecom-connected.png"), fullPage: true });

    await card.getByLabel("机器人 ID").fill(" b1 ");
    await card.getByLabel("Secret").fill(" s3cret ");
    await card.getByRole("button", { name: "更新配置" }).click();
    await until(async () => subscribes().some((b) => b.bot_id === "b1" && b.secret === "s3cret"), 20 * SECOND, "the typed bot's subscribe");
    await until(async () => (await server.api("GET", "/api/v1/channels/wecom")).body?.config?.appKey === "b1", 20 * SECOND, "the view with b1");
    await card.getByLabel("机器人 ID").fill("  ");
    await card.getByRole("button", { name: "更新配置" }).click();
    await card.getByRole("alert").filter({ hasText: "bot_id is required" }).waitFor();

    assert.deepEqual(problems.filter((p) => !p.includes("422")), []);
    await context.close();
  });
});
