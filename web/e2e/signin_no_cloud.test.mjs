// A server started without a cloud address: the sign-in page says so in Chinese before anyone types, and
// asks the server nothing it must refuse, so the browser logs no failed request.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, useStack } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;

useStack(
  {
    prepare: ({ server: s }) => {
      s.env.TARVO_CLOUD_TENANT_URL = "";
      s.env.TARVO_CLOUD_OPS_URL = "";
    },
  },
  (s) => ({ server, browser } = s),
);

describe("sign-in without a cloud", () => {
  test("the page explains, does not ask, and logs no error", async () => {
    const { context, page, problems } = await openPage(browser);
    const asked = [];
    page.on("request", (r) => {
      if (new URL(r.url()).pathname === "/api/v1/account/session") asked.push(r.method());
    });
    await page.goto(`${server.base}/`);
    const notice = page.getByTestId("signin-no-cloud");
    await notice.waitFor({ timeout: 20 * SECOND });
    assert.match(await notice.textContent(), /^未配置云端地址，暂时无法登录/);
    await page.getByLabel("用户名").fill("alice");
    await page.getByLabel("密码").fill("pw");
    await page.getByLabel("密码").press("Enter");
    assert.ok(await page.locator("form button[type=submit]").isDisabled(), "the sign-in button waits for a cloud");
    assert.ok(await page.getByRole("button", { name: "注册" }).isDisabled());
    await page.screenshot({ path: join(ensureOutputDir(), "signin-no-cloud.png") });
    // The server would have refused it: the route still answers 422 for a caller that asks anyway.
    const refused = await server.api("POST", "/api/v1/account/session", { username: "alice", password: "pw" });
    assert.equal(refused.status, 422);
    assert.deepEqual(asked, []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
