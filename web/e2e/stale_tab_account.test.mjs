// Two pages of one browser on the first account; the first signs out while its answer streams and the
// second account signs in there. The second page, left on the first account, learns it at once: it gets
// none of the second account's frames, reloads to the account signed in now, and nothing it sends (a
// message, a sign-out) is done for the second account or stored in its folder.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openNewConversation, openSignedIn, until, useStack } from "./harness.mjs";
import { completed, started, text } from "./gateway_events.mjs";

const SECOND = 1000;
const ALICE = "t_2001__u_1001";
const BOB = "t_2002__u_1002";
let cloud;
let server;
let browser;

useStack(
  {
    runtimes: true,
    ready: async ({ cloud }) => {
      await cloud.control("/__control/user", {
        username: "bob",
        password: "pw2",
        user: { id: 1002, name: "Bob", username: "bob", role: "member" },
        tenant: { id: 2002, name: "Bob 的空间", balance: "5.00", type: "personal", product_name: null },
      });
    },
  },
  (s) => ({ cloud, server, browser } = s),
);

async function storedTexts(page) {
  return page.evaluate(() =>
    [localStorage, sessionStorage].flatMap((store) => Object.keys(store).map((k) => `${k}=${store.getItem(k) ?? ""}`)),
  );
}

// A request as the stale page would send it, naming the account it shows.
async function sendAs(page, account, method, path, body) {
  return page.evaluate(
    async ({ account, method, path, body }) => {
      const init = { method, headers: { "x-tarvo-account": account, accept: "application/json" } };
      if (body !== undefined) {
        init.headers["content-type"] = "application/json";
        init.body = JSON.stringify(body);
      }
      const response = await fetch(path, init);
      return { status: response.status, body: await response.json().catch(() => null) };
    },
    { account, method, path, body },
  );
}

describe("a second tab left on the first account", () => {
  test("reloads to the next account, gets none of its frames and acts for nobody else", async () => {
    const alicePieces = Array.from({ length: 60 }, (_, i) => `alice-secret-${i} `);
    await cloud.control("/__control/gateway", { events: [started(), ...alicePieces.map(text), completed()], eventIntervalMs: 100 });
    const context = await browser.newContext({ reducedMotion: "reduce", viewport: { width: 1200, height: 800 }, locale: "zh-CN" });
    const first = await context.newPage();
    const second = await context.newPage();
    const problems = [];
    for (const page of [first, second]) page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
    // Every frame the second page's sockets get, with when.
    const frames = [];
    second.on("websocket", (ws) => ws.on("framereceived", ({ payload }) => frames.push({ at: Date.now(), text: String(payload) })));
    try {
      await openSignedIn(first, server);
      await first.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
      await second.goto(`${server.base}/`);
      await second.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();

      const conversation = await openNewConversation(first);
      await first.getByTestId("composer").fill("告诉我一个秘密");
      await first.getByTestId("composer").press("Enter");
      await first.getByTestId("msg-live").filter({ hasText: "alice-secret-3" }).waitFor({ timeout: 30 * SECOND });

      // Bob's answer will stream as soon as he asks.
      const bobPieces = Array.from({ length: 60 }, (_, i) => `bob-secret-${i} `);
      await cloud.control("/__control/gateway", { events: [started(), ...bobPieces.map(text), completed()], eventIntervalMs: 50 });
      await first.locator("header.topbar").getByRole("button", { name: "退出登录" }).click();
      await first.getByLabel("用户名").waitFor({ timeout: 10 * SECOND });
      const signedOut = Date.now();
      await first.getByLabel("用户名").fill("bob");
      await first.getByLabel("密码").fill("pw2");
      await first.getByLabel("密码").press("Enter");
      await first.getByTestId("account-name").filter({ hasText: "Bob" }).waitFor({ timeout: 20 * SECOND });

      // The second page reloads to the account signed in now.
      await second.getByTestId("account-name").filter({ hasText: "Bob" }).waitFor({ timeout: 60 * SECOND });
      const bobsConversation = await openNewConversation(first);
      await first.getByTestId("composer").fill("Bob 的问题");
      await first.getByTestId("composer").press("Enter");
      // Live or already stored: on a loaded machine the answer may end before the page looks.
      await first.locator('[data-testid="msg-live"], [data-testid="msg-assistant"]').filter({ hasText: "bob-secret-3" }).first().waitFor({ timeout: 30 * SECOND });

      // What the page left on Alice would send: refused, and nothing lands in Bob's folder.
      const sent = await sendAs(second, ALICE, "POST", `/api/v1/conversations/${encodeURIComponent(conversation)}/runs`, { content: "从旧标签页发送" });
      assert.equal(sent.status, 409, JSON.stringify(sent.body));
      assert.equal(sent.body.code, "account_changed");
      assert.match(sent.body.error, /刷新页面/);
      const signOut = await sendAs(second, ALICE, "DELETE", "/api/v1/account/session");
      assert.equal(signOut.status, 409);
      const account = await server.api("GET", "/api/v1/account");
      assert.equal(account.body.loggedIn, true, "the stale page's sign-out signed bob out");
      assert.equal(account.body.user.username, "bob");
      const bobsFolder = join(server.home, "data", "users", BOB, "conversations");
      assert.ok(!existsSync(join(bobsFolder, conversation)), "the stale page's send was stored in bob's folder");
      // Bob's own page is served, naming him.
      assert.equal((await sendAs(second, BOB, "GET", "/api/v1/runs/active")).status, 200);

      // The first account's run is not bob's to see.
      const active = await sendAs(second, BOB, "GET", "/api/v1/runs/active");
      assert.ok(!active.body.includes(conversation), "bob's run list names alice's conversation");

      // No frame of bob's conversation reached the page while it still showed alice; none of alice's after.
      await until(async () => frames.some((f) => f.text.includes(bobsConversation)), 20 * SECOND, "bob's frames on his reloaded page");
      const reloadedAt = Math.min(...frames.filter((f) => f.text.includes(bobsConversation)).map((f) => f.at));
      assert.ok(reloadedAt >= signedOut);
      assert.deepEqual(frames.filter((f) => f.at >= signedOut && f.text.includes(conversation)).map((f) => f.text.slice(0, 200)), []);
      for (const entry of await storedTexts(second)) {
        assert.ok(!entry.includes("alice-secret"), `the first account's text is left in storage: ${entry.slice(0, 120)}`);
      }
      const shown = await second.locator("body").textContent();
      assert.ok(!shown.includes("alice-secret"));
      await second.screenshot({ path: join(ensureOutputDir(), "stale-tab-account-second-page.png") });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
