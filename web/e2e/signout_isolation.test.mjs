// One account's running answer stays with that account: it signs out while the answer streams, a second
// account signs in in the same browser, and neither the sign-in page nor the second account's page gets a
// frame of the first one's conversation over the event socket, nor finds its text in the browser's storage,
// before or after a reload.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openNewConversation, openPage, openSignedIn, until, useStack } from "./harness.mjs";
import { completed, started, text } from "./gateway_events.mjs";

const SECOND = 1000;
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

// Every key of the page's local and session storage with its value.
async function storedKeys(page) {
  return page.evaluate(() => [localStorage, sessionStorage].flatMap((store) => Object.keys(store).map((k) => [k, store.getItem(k) ?? ""])));
}

describe("signing out while an answer streams", () => {
  test("the next account's page gets no frame and no stored copy of the first account's answer", async () => {
    // Sixty pieces, one every 100 ms: the answer is still streaming well after the second sign-in.
    const pieces = Array.from({ length: 60 }, (_, i) => `alice-secret-${i} `);
    // The answer breaks off part-way (the cloud cuts the stream): its text is kept for the page as a broken
    // answer, which must go with the sign-out too.
    await cloud.control("/__control/gateway", { events: [started(), ...pieces.map(text)], eventIntervalMs: 100, cut: true });
    const { context, page, problems } = await openPage(browser);
    // Every frame this page's event sockets receive, the reloads' sockets too, with when it came.
    const frames = [];
    page.on("websocket", (ws) => ws.on("framereceived", ({ payload }) => frames.push({ at: Date.now(), text: String(payload) })));
    try {
      await openSignedIn(page, server);
      await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
      const conversation = await openNewConversation(page);
      await page.getByTestId("composer").fill("告诉我一个秘密");
      await page.getByTestId("composer").press("Enter");
      await page.getByTestId("msg-live").filter({ hasText: "alice-secret-3" }).waitFor({ timeout: 30 * SECOND });
      // The keeper has written what streamed so far (it writes a moment after the deltas).
      await until(async () => (await storedKeys(page)).some(([k]) => k.startsWith(`tarvo.liveStreams:${conversation}`)), 10 * SECOND, "the running answer kept in storage");

      await page.locator("header.topbar").getByRole("button", { name: "退出登录" }).click();
      await page.getByLabel("用户名").waitFor({ timeout: 10 * SECOND });
      const signedOut = Date.now();
      const leaked = () => frames.filter((f) => f.at >= signedOut && f.text.includes(conversation));
      // The sign-in page, while the answer goes on.
      await new Promise((r) => setTimeout(r, 1500));
      assert.deepEqual(leaked(), [], "frames of the first account's conversation reached the sign-in page");
      for (const [key, value] of await storedKeys(page)) {
        assert.ok(!key.includes(conversation), `a storage key of the first account's conversation is left: ${key}`);
        assert.ok(!value.includes("alice-secret"), `the first account's text is left under ${key}`);
      }

      await page.getByLabel("用户名").fill("bob");
      await page.getByLabel("密码").fill("pw2");
      await page.getByLabel("密码").press("Enter");
      await page.getByTestId("account-name").filter({ hasText: "Bob" }).waitFor({ timeout: 20 * SECOND });
      await new Promise((r) => setTimeout(r, 1500));
      await page.reload();
      await page.getByTestId("account-name").filter({ hasText: "Bob" }).waitFor({ timeout: 20 * SECOND });
      await new Promise((r) => setTimeout(r, 1500));
      assert.ok(frames.some((f) => f.at < signedOut && f.text.includes(conversation)), "the first account's own page got its frames");
      assert.deepEqual(leaked().map((f) => f.text.slice(0, 200)), [], "frames of the first account's conversation reached the second account's page");
      for (const [key, value] of await storedKeys(page)) {
        assert.ok(!key.includes(conversation), `a storage key of the first account's conversation is left: ${key}`);
        assert.ok(!value.includes("alice-secret"), `the first account's text is left under ${key}`);
      }
      const shown = await page.locator("body").textContent();
      assert.ok(!shown.includes("alice-secret"), "the second account's page shows the first account's answer");
      await page.screenshot({ path: join(ensureOutputDir(), "signout-isolation-second-account.png") });
      // A read the first account's page sent as it signed out (its panel's reload at the answer's end) is
      // refused by the server as that account's: the refusal is the isolation this test is about, and the
      // browser logs it. Nothing else may be logged.
      assert.deepEqual(problems.filter((p) => !/Failed to load resource: the server responded with a status of 409 \(Conflict\)/.test(p)), []);
    } finally {
      await context.close();
    }
  });
});
