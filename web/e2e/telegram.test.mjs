// The Telegram card of the Channels screen against the real server and the loopback Bot API: the bot
// token is checked and saved, a pairing code is shown with its QR code, the user's "/start <code>" shows up
// as a request, and approving it puts the user on the allowed list (and greets them in Telegram).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { buildDir, ensureOutputDir, openPage, openSignedIn, until, useStack } from "./harness.mjs";

const SECOND = 1000;
const TOKEN = "123456:TEST-token";
let server;
let browser;
let telegram;
let cloud;

// The loopback Bot API as a program: its base URL is the first line it prints.
async function startTelegram() {
  const child = spawn(join(buildDir, "tarvo_test_telegram"), [TOKEN], { stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise((resolveUrl, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("tarvo_test_telegram printed no base URL within 30 s")), 30_000);
    child.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolveUrl(text.split("\n")[0].trim());
      }
    });
    child.once("exit", (code) => reject(new Error(`tarvo_test_telegram exited with ${code}`)));
  });
  return {
    url,
    async calls(method) {
      return (await fetch(`${url}/_control/calls?method=${method}`)).json();
    },
    async ignoreOffset(on) {
      await fetch(`${url}/_control/ignore_offset?on=${on ? 1 : 0}`);
    },
    async pushText(user, text) {
      await fetch(`${url}/_control/push_text?user=${user}&text=${encodeURIComponent(text)}&name=Ann`);
    },
    stop() {
      child.kill("SIGTERM");
    },
  };
}

// The signed-in account's channels folder (the only user folder of this data home with one).
function channelsDir() {
  const users = join(server.home, "data", "users");
  const [scope] = readdirSync(users).filter((n) => existsSync(join(users, n, "channels")));
  return join(users, scope, "channels");
}

useStack(
  {
    runtimes: true,
    prepare: async (s) => {
      telegram = await startTelegram();
      s.server.env.TARVO_TELEGRAM_API_BASE_URL = telegram.url;
    },
    cleanup: () => telegram?.stop(),
  },
  (s) => ({ cloud, server, browser } = s),
);

describe("telegram channel", () => {
  test("token, pair, approve: the user is allowed", async () => {
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByRole("button", { name: "IM 频道", exact: true }).first().click();
    const card = page.getByTestId("channels-view").getByTestId("channel-telegram");
    const panel = card.getByTestId("telegram-panel");
    await panel.waitFor();

    // A wrong token is refused with the server's text.
    await page.getByTestId("telegram-token").fill("999:wrong");
    await page.getByTestId("telegram-save").click();
    await page.getByTestId("telegram-error").filter({ hasText: "token 验证失败" }).waitFor();

    await page.getByTestId("telegram-token").fill(TOKEN);
    await page.getByTestId("telegram-save").click();
    await page.locator('[data-testid="channel-telegram"][data-connection="connected"]').waitFor({ timeout: 30 * SECOND });

    await page.getByTestId("telegram-pair").click();
    const code = (await page.getByTestId("telegram-code").textContent()).trim();
    assert.match(code, /^[A-Z2-9]{8}$/);
    const qr = await panel.locator("svg.qr-code").getAttribute("data-qr-text");
    assert.equal(qr, `https://t.me/tarvo_test_bot?start=${code}`);
    assert.ok(Number(await page.getByTestId("telegram-countdown").textContent()) > 290);

    await telegram.pushText(42, `/start ${code}`);
    const pending = page.getByTestId("telegram-pending");
    await pending.getByText("Ann (42)").waitFor({ timeout: 30 * SECOND });
    assert.ok((await telegram.calls("sendMessage")).some((m) => m.text === "✓ 等待 Tarvo 桌面端批准你的连接请求…"), "the pairing reply");
    ensureOutputDir();
    await page.screenshot({ path: join(import.meta.dirname, "../e2e-output/telegram-pending.png"), fullPage: true });
    await pending.getByRole("button", { name: "批准" }).click();
    await page.getByTestId("telegram-users").getByText("Ann (42)").waitFor();
    await page.screenshot({ path: join(import.meta.dirname, "../e2e-output/telegram-approved.png"), fullPage: true });

    await until(async () => (await telegram.calls("sendMessage")).some((m) => m.text === "👋 你已连接 Tarvo，可以开始对话。"), 10 * SECOND, "the greeting");
    // The refused token is the one failed request.
    // The paired user talks to the agent: the model's answer reaches the chat.
    await cloud.control("/__control/gateway", {
      events: [
        { event: "response.started", data: { response_id: "resp", route: { logical_model: "default-chat", provider: "fixture", api: "responses", model: "fixture-model", endpoint_id: "ep-1" } } },
        { event: "content.delta", data: { delta: "Hello from the agent" } },
        { event: "response.completed", data: { stop_reason: "end_turn", usage: { input: 10, output: 5 } } },
      ],
    });
    await telegram.pushText(42, "hi");
    const answered = async () =>
      [...(await telegram.calls("sendMessage")), ...(await telegram.calls("editMessageText"))].some((m) => String(m.text ?? "").includes("Hello from the agent"));
    await until(answered, 60 * SECOND, "the model's answer in the chat");
    const sessions = JSON.parse(readFileSync(join(channelsDir(), "telegram", "sessions.json"), "utf8"));
    assert.ok(Object.keys(sessions.sessions).includes("private:tg-42:42"), JSON.stringify(sessions));

    assert.deepEqual(problems, ["console: Failed to load resource: the server responded with a status of 422 (Unprocessable Entity)"]);
    await context.close();
  });

  test("a restarted server brings the channel back and answers nothing twice", async () => {
    const before = (await telegram.calls("sendMessage")).length;
    const polls = (await telegram.calls("getUpdates")).length;
    await server.stop();
    await telegram.ignoreOffset(true);  // the Bot API now serves the handled updates again
    await server.start();
    await until(async () => (await telegram.calls("getUpdates")).length > polls + 1, 60 * SECOND, "the restored long poll");
    const first = (await telegram.calls("getUpdates"))[polls];
    assert.ok(Number(first.offset) > 1, `the saved offset goes with the first poll: ${JSON.stringify(first)}`);
    // A few polls later nothing was answered again.
    await until(async () => (await telegram.calls("getUpdates")).length > polls + 3, 60 * SECOND, "more polls");
    assert.equal((await telegram.calls("sendMessage")).length, before);
    const { context, page } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByRole("button", { name: "IM 频道", exact: true }).first().click();
    // Back without a request: the card shows the restored connection, and the allowed user.
    await page.locator('[data-testid="channel-telegram"][data-connection="connected"]').waitFor({ timeout: 30 * SECOND });
    await page.getByTestId("telegram-users").getByText("Ann (42)").waitFor();
    await context.close();
  });
});

