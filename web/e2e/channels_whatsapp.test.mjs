// WhatsApp pairing on the Channels screen against the real server and the loopback WhatsApp service program:
// the dialog shows the service's code as a QR code with its validity, the pairing is stored with nobody
// allowed (the card asks for numbers), and after the service drops the socket the channel comes back on its
// saved session without a second QR code.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { describe, test } from "node:test";
import { buildDir, ensureOutputDir, openPage, openSignedIn, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;
let service;

// The service program: its first line names its address and CA; each command line gets one JSON answer.
async function startWhatsappService() {
  const program = join(buildDir, "tarvo_test_wa_service");
  if (!existsSync(program)) throw new Error(`tarvo_test_wa_service not found at ${program}; build it first`);
  const child = spawn(program, ["--hold"], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const queued = [];
  lines.on("line", (line) => {
    const parsed = JSON.parse(line);
    const next = waiting.shift();
    if (next) next(parsed);
    else queued.push(parsed);
  });
  const nextLine = () =>
    new Promise((resolveLine, reject) => {
      if (queued.length) return resolveLine(queued.shift());
      const timer = setTimeout(() => reject(new Error("tarvo_test_wa_service did not answer within 30 s")), 30 * SECOND);
      waiting.push((value) => {
        clearTimeout(timer);
        resolveLine(value);
      });
    });
  const first = await nextLine();
  return {
    ...first,
    async command(name) {
      child.stdin.write(`${name}\n`);
      return nextLine();
    },
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await new Promise((done) => child.once("exit", done));
    },
  };
}

useStack(
  {
    prepare: async (s) => {
      service = await startWhatsappService();
      s.server.env.TARVO_WHATSAPP_BASE_URL = service.url;
      s.server.env.TARVO_WHATSAPP_CA_FILE = service.ca;
    },
    cleanup: async () => service?.stop(),
  },
  (s) => ({ server, browser } = s),
);

function whatsappConfig() {
  const users = join(server.home, "data", "users");
  const [scope] = readdirSync(users).filter((n) => existsSync(join(users, n, "config.json")));
  return join(users, scope, "channels", "whatsapp", "config.json");
}

describe("whatsapp pairing", () => {
  test("the QR code pairs the channel, which resumes after a dropped socket", async () => {
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    await until(async () => existsSync(join(server.home, "data", "users")) && readdirSync(join(server.home, "data", "users")).length > 0, 20 * SECOND, "the user folder");

    // Unpaired: no list, and none can be stored.
    assert.deepEqual(await server.api("GET", "/api/v1/channels/whatsapp/allow-from"), { status: 200, body: null });
    assert.deepEqual(await server.api("PUT", "/api/v1/channels/whatsapp/allow-from", { allowFrom: ["+1 555"] }), { status: 422, body: { error: "whatsapp not paired yet" } });
    assert.equal(existsSync(whatsappConfig()), false);

    await page.getByRole("button", { name: "IM 频道", exact: true }).first().click();
    const card = page.getByTestId("channels-view").getByTestId("channel-whatsapp");
    await card.getByRole("button", { name: "扫码注册" }).click();

    const dialog = page.getByTestId("channel-registration");
    const qr = dialog.locator('svg.qr-code[data-qr-text="2@fixture-code"]');
    await qr.waitFor({ timeout: 20 * SECOND });
    const left = await dialog.getByTestId("channel-qr-left").textContent();
    const seconds = Number(/^二维码 (\d+) 秒内有效$/.exec(left)?.[1]);
    assert.ok(seconds > 0 && seconds <= 20, left);
    assert.equal(existsSync(join(whatsappConfig(), "..", "session.db")), true);
    await page.screenshot({ path: join(ensureOutputDir(), "channels-whatsapp-qr.png"), fullPage: true });

    // The phone scans: the service pairs the client.
    assert.deepEqual(await service.command("release"), { released: true });
    await dialog.getByRole("status").filter({ hasText: "注册成功，频道已启动。" }).waitFor({ timeout: 20 * SECOND });
    await dialog.getByRole("button", { name: "关闭" }).click();
    const stored = JSON.parse(readFileSync(whatsappConfig(), "utf8"));
    assert.equal(stored.jid, "15550001111@s.whatsapp.net");
    assert.equal(stored.pushName, "Fixture");
    assert.equal(stored.enabled, true);
    assert.equal("allowFrom" in stored, false);
    await page.locator('[data-testid="channel-whatsapp"][data-connection="connected"]').waitFor({ timeout: 20 * SECOND });
    await card.getByTestId("whatsapp-account").filter({ hasText: "已配对：Fixture" }).waitFor();
    assert.match(await card.getByTestId("whatsapp-account").textContent(), /15550001111@s\.whatsapp\.net/);
    await card.getByTestId("whatsapp-allow-empty").waitFor();
    await page.screenshot({ path: join(ensureOutputDir(), "channels-whatsapp-paired.png"), fullPage: true });

    // The list is stored as sent, and an empty one removes the key.
    assert.deepEqual(await server.api("PUT", "/api/v1/channels/whatsapp/allow-from", { allowFrom: ["+1 555"] }), { status: 200, body: null });
    const text = readFileSync(whatsappConfig(), "utf8");
    assert.equal(text.endsWith("}"), true);
    assert.equal(JSON.parse(text).allowFrom[0], "+1 555");
    assert.deepEqual(await server.api("GET", "/api/v1/channels/whatsapp/allow-from"), { status: 200, body: ["+1 555"] });
    assert.deepEqual(await server.api("PUT", "/api/v1/channels/whatsapp/allow-from", { allowFrom: [] }), { status: 200, body: null });
    assert.equal("allowFrom" in JSON.parse(readFileSync(whatsappConfig(), "utf8")), false);

    // The service goes away: the client reconnects on its saved session, with no second code.
    assert.deepEqual(await service.command("drop"), { dropped: true });
    const hellos = async () => (await service.command("frames")).map((f) => JSON.parse(f)).filter((f) => f.type === "hello");
    await until(async () => (await hellos()).length === 2, 30 * SECOND, "the client's second hello");
    await page.locator('[data-testid="channel-whatsapp"][data-connection="connected"]').waitFor({ timeout: 20 * SECOND });
    assert.deepEqual(await service.command("status"), { connections: 2, qrCodes: 1 });
    assert.equal((await hellos())[1].jid, "15550001111@s.whatsapp.net");
    await card.getByTestId("whatsapp-account").filter({ hasText: "已配对：Fixture" }).waitFor();
    await page.screenshot({ path: join(ensureOutputDir(), "channels-whatsapp-resumed.png"), fullPage: true });
    assert.equal(JSON.parse(readFileSync(whatsappConfig(), "utf8")).pairedAt, stored.pairedAt);

    assert.deepEqual(problems.filter((p) => !p.includes("422")), []);
    await context.close();
  });
});
