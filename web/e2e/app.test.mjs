// The built front end in headless Chromium against the real console server and the loopback cloud.
// A test fails, naming the route, when a route it needs is not served.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { get as httpGet } from "node:http";
import { join } from "node:path";
import { gunzipSync } from "node:zlib";
import { describe, test } from "node:test";
import AxeBuilder from "@axe-core/playwright";
import { distDir, ensureOutputDir, openPage, openSignedIn, pendingSubsystems, requireRoutes, unservedRoutes, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({}, (s) => ({ cloud, server, browser } = s));

async function status(page) {
  return page.getByTestId("connection-status").getAttribute("data-state");
}

async function seriousViolations(page) {
  const result = await new AxeBuilder({ page }).analyze();
  return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.help} (${v.nodes.length})`);
}

describe("the bundle and its serving", () => {
  test("holds no inline script, eval or remote asset", () => {
    const html = readFileSync(join(distDir, "index.html"), "utf8");
    for (const tag of html.match(/<script\b[^>]*>/g) ?? []) assert.match(tag, /\bsrc="\/assets\//, `script without a bundled src: ${tag}`);
    assert.doesNotMatch(html, /<script\b[^>]*>[^<\s]/, "inline script text");
    assert.doesNotMatch(html, /(href|src)="(https?:)?\/\//, "remote asset in index.html");
    for (const name of readdirSync(join(distDir, "assets"))) {
      const text = readFileSync(join(distDir, "assets", name), "utf8");
      if (name.endsWith(".js")) {
        assert.doesNotMatch(text, /\beval\s*\(/, `${name} calls eval`);
        assert.doesNotMatch(text, /\bnew Function\s*\(/, `${name} builds a Function`);
      }
      if (name.endsWith(".css")) assert.doesNotMatch(text, /url\(\s*["']?(https?:)?\/\//, `${name} loads a remote resource`);
    }
  });

  test("/, a conversation path and the assets are served with the CSP", async () => {
    for (const path of ["/", "/c/abc", "/c/a%2Fb"]) {
      const response = await fetch(`${server.base}${path}`);
      assert.equal(response.status, 200, path);
      assert.match(response.headers.get("content-type") ?? "", /^text\/html/, path);
      assert.match(response.headers.get("content-security-policy") ?? "", /script-src 'self'/, path);
      assert.match(await response.text(), /<div id="root">/, path);
    }
  });

  // The build leaves a .gz beside each text asset; the server sends it, byte for byte, only where gzip is accepted.
  test("each asset is sent gzip-compressed where the browser accepts gzip, plain otherwise", async () => {
    const raw = (path, headers) =>
      new Promise((done, fail) => {
        const request = httpGet(`${server.base}${path}`, { headers }, (response) => {
          const chunks = [];
          response.on("data", (c) => chunks.push(c));
          response.on("end", () => done({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
        });
        request.on("error", fail);
      });
    const assets = readdirSync(join(distDir, "assets")).filter((n) => /\.(js|css)$/.test(n));
    assert.ok(assets.length >= 3, `the bundle is split into chunks: ${assets.join(", ")}`);
    for (const name of [...assets.map((n) => `assets/${n}`), "index.html"]) {
      const file = readFileSync(join(distDir, name));
      assert.ok(existsSync(join(distDir, `${name}.gz`)), `${name}.gz beside ${name}`);
      const packed = await raw(`/${name}`, { "accept-encoding": "gzip, deflate, br" });
      assert.equal(packed.status, 200, name);
      assert.equal(packed.headers["content-encoding"], "gzip", name);
      assert.match(packed.headers.vary ?? "", /accept-encoding/i, name);
      assert.ok(gunzipSync(packed.body).equals(file), `${name} decompresses to the file`);
      const plain = await raw(`/${name}`, {});
      assert.equal(plain.headers["content-encoding"], undefined, name);
      assert.ok(plain.body.equals(file), `${name} plain`);
    }
  });

  test("loads in Chromium without console errors or CSP refusals, light and dark", async () => {
    await requireRoutes(server.base, [["GET", "/api/v1/bootstrap"]]);
    for (const colorScheme of ["light", "dark"]) {
      const { context, page, problems } = await openPage(browser, { colorScheme });
      await page.goto(`${server.base}/`);
      await until(async () => (await status(page)) === "connected", 30 * SECOND, "the event socket to connect");
      const lang = await page.evaluate(() => document.documentElement.lang);
      assert.equal(lang, "zh-CN");
      assert.deepEqual(problems.filter((p) => /Content Security Policy|Refused to/.test(p)), [], `CSP refusals (${colorScheme})`);
      assert.deepEqual(problems, [], `console errors (${colorScheme})`);
      await context.close();
    }
  });
});

describe("the API client on the wire", () => {
  test("sends a fresh request id that the server echoes, and shows a refusal's text as sent", async () => {
    const { context, page } = await openPage(browser);
    const seen = [];
    page.on("response", async (response) => {
      if (!response.url().includes("/api/v1/")) return;
      seen.push({ sent: response.request().headers()["x-tarvo-api-request-id"], echoed: response.headers()["x-tarvo-api-request-id"], status: response.status(), body: await response.text() });
    });
    await page.goto(`${server.base}/`);
    await until(async () => seen.length > 0, 30 * SECOND, "the bootstrap request");
    await page.reload();
    await until(async () => seen.length > 1, 30 * SECOND, "the bootstrap request after the reload");
    for (const exchange of seen) {
      assert.match(exchange.sent, /^[A-Za-z0-9_-]{1,96}$/);
      assert.equal(exchange.echoed, exchange.sent);
    }
    assert.notEqual(seen[0].sent, seen[1].sent, "request ids repeat");
    const first = seen[0];
    if (first.status !== 200) {
      const banner = page.getByRole("alert").filter({ hasText: JSON.parse(first.body).error });
      await banner.first().waitFor();
      assert.match(await banner.first().textContent(), new RegExp(seen[seen.length - 1].sent));
    }
    await context.close();
  });
});

describe("the event socket", () => {
  test("a server restart shows 正在重连 and then 已连接 without a reload", async () => {
    const { context, page } = await openPage(browser);
    await page.goto(`${server.base}/`);
    const live = page.getByTestId("connection-status");
    await until(async () => (await status(page)) === "connected", 30 * SECOND, "the first connection");
    assert.match(await live.textContent(), /已连接/);
    assert.equal(await live.getAttribute("aria-live"), "polite");
    const navigations = [];
    page.on("framenavigated", (frame) => frame === page.mainFrame() && navigations.push(frame.url()));
    await server.stop();
    await until(async () => (await status(page)) === "reconnecting", 30 * SECOND, "the page to notice the loss");
    assert.match(await live.textContent(), /正在重连/);
    await server.start();
    await until(async () => (await status(page)) === "connected", 60 * SECOND, "the reconnect after the restart");
    assert.match(await live.textContent(), /已连接/);
    assert.deepEqual(navigations, [], "the page reloaded");
    await context.close();
  });
});

describe("the event socket's return", () => {
  // After an outage long enough for a growing back-off to wait many seconds, the page in view connects
  // again within two seconds of the server answering; while it waits, 重新连接 tries at once.
  test("after a restart the page connects within two seconds of the server answering again, and 重新连接 tries now", async () => {
    const { context, page } = await openPage(browser);
    await context.addInitScript(() => {
      const Original = window.WebSocket;
      window.__socketAttempts = [];
      window.__socketOpens = [];
      window.WebSocket = class extends Original {
        constructor(...args) {
          super(...args);
          window.__socketAttempts.push(Date.now());
          this.addEventListener("open", () => window.__socketOpens.push(Date.now()));
        }
      };
    });
    await page.goto(`${server.base}/`);
    await until(async () => (await status(page)) === "connected", 30 * SECOND, "the first connection");
    // The page is whole before the server goes: what a load cut off by the stop does is the next test's.
    await page.getByLabel("用户名").waitFor({ timeout: 30 * SECOND });
    const attempts = () => page.evaluate(() => window.__socketAttempts.slice());
    const stoppedAt = Date.now();
    await server.stop();
    await until(async () => (await status(page)) === "reconnecting", 30 * SECOND, "the page to notice the loss");
    const button = page.getByTestId("reconnect-now");
    await button.waitFor({ timeout: 10 * SECOND });
    assert.equal((await button.textContent()).trim(), "重新连接");
    // Twelve seconds away: a back-off doubling to 15 s would be waiting 8 s or more by now.
    const downUntil = Date.now() + 12 * SECOND;
    await until(async () => Date.now() >= downUntil, 20 * SECOND, "the outage to last twelve seconds");
    const before = (await attempts()).length;
    await button.click();
    await until(async () => (await attempts()).length > before, 10 * SECOND, "重新连接 to try at once");
    await server.start();
    const answering = Date.now();
    await until(async () => (await status(page)) === "connected", 60 * SECOND, "the reconnect after the restart");
    // The page is not left waiting out a long wait: it is connected again within two seconds of the first
    // health answer. The server opens its port before it has prepared everything, so an attempt made
    // while it starts may wait there and be the one that connects, just as it answers.
    const opened = (await page.evaluate(() => window.__socketOpens.slice())).filter((at) => at >= stoppedAt);
    assert.ok(opened.length > 0, "a socket opened after the restart");
    assert.ok(opened[0] - answering <= 2 * SECOND, `the page connected again ${opened[0] - answering} ms after the server answered`);
    assert.equal(await button.count(), 0, "重新连接 goes once connected");
    await context.close();
  });
});

describe("a part of the page that cannot be loaded", () => {
  // The sign-in form's code is loaded on first use; a server away at that moment leaves the browser with a
  // failed load. The page says so instead of going blank, and is whole again once the server answers.
  test("is said in place of a blank page, and the page reloads whole once the server answers", async () => {
    const { context, page } = await openPage(browser);
    let refused = 0;
    await page.route(/\/assets\/SignIn-[^/]*\.js$/, (route) => {
      refused += 1;
      return route.abort("connectionrefused");
    });
    await page.goto(`${server.base}/`);
    const notice = page.getByTestId("load-failure");
    await notice.waitFor({ timeout: 30 * SECOND });
    assert.match(await notice.textContent(), /没能从服务器载入/);
    assert.ok(refused > 0, "the sign-in code was asked for");
    await page.screenshot({ path: join(ensureOutputDir(), "load-failure.png") });
    await page.unroute(/\/assets\/SignIn-[^/]*\.js$/);
    await page.getByLabel("用户名").waitFor({ timeout: 30 * SECOND });
    assert.equal(await notice.count(), 0, "the notice goes with the reload");
    await context.close();
  });
});

describe("sign-in", () => {
  test("a fresh data home shows the sign-in form, differs between themes and passes axe", async () => {
    await requireRoutes(server.base, [["GET", "/api/v1/bootstrap"]]);
    const out = ensureOutputDir();
    const shots = [];
    for (const colorScheme of ["light", "dark"]) {
      const { context, page, problems } = await openPage(browser, { colorScheme });
      await page.goto(`${server.base}/`);
      await page.getByLabel("用户名").waitFor();
      await page.getByLabel("密码").waitFor();
      assert.deepEqual(await seriousViolations(page), [], `axe on sign-in (${colorScheme})`);
      shots.push(await page.screenshot({ path: join(out, `signin-${colorScheme}.png`) }));
      assert.deepEqual(problems, [], `console errors (${colorScheme})`);
      await context.close();
    }
    assert.notDeepEqual(shots[0], shots[1], "light and dark screenshots are equal");
  });

  test("a blank user name gets the server's text, and Enter submits", async () => {
    await requireRoutes(server.base, [["POST", "/api/v1/account/session", { username: "", password: "" }]]);
    const { context, page } = await openPage(browser);
    await page.goto(`${server.base}/`);
    await page.getByLabel("用户名").fill("   ");
    await page.getByLabel("密码").fill("pw");
    await page.getByLabel("密码").press("Enter");
    await page.getByText("请输入用户名和密码").waitFor();
    await context.close();
  });
});

describe("the conversation list", () => {
  // The conversations' rows; the day headings between them are rows without an id.
  async function listIds(page, testId) {
    return page.getByTestId(testId).locator("li[data-id]").evaluateAll((rows) => rows.map((r) => r.dataset.id));
  }
  async function serverIds(path) {
    const { body } = await server.api("GET", path);
    return body.map((c) => c.id);
  }
  async function listMatchesServer(page) {
    await until(async () => JSON.stringify(await listIds(page, "conversation-list").catch(() => [])) === JSON.stringify(await serverIds("/api/v1/conversations")), 20 * SECOND, "the list to equal GET /api/v1/conversations");
  }

  test("sign in, create, rename, pin, archive, find in the archive, restore, delete, reload", async () => {
    await requireRoutes(server.base, [["GET", "/api/v1/bootstrap"], ["POST", "/api/v1/account/session", { username: "", password: "" }], ["GET", "/api/v1/conversations"], ["PATCH", "/api/v1/conversations/x", {}]]);
    const { context, page } = await openPage(browser);
    await page.goto(`${server.base}/`);
    await page.getByLabel("用户名").fill("alice");
    await page.getByLabel("密码").fill("pw");
    await page.getByRole("button", { name: "登录" }).click();
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    for (const colorScheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme });
      assert.deepEqual(await seriousViolations(page), [], `axe on the shell (${colorScheme})`);
    }
    await page.emulateMedia({ colorScheme: "light" });

    await page.getByRole("navigation").getByRole("button", { name: "新对话", exact: true }).first().click();
    await until(async () => /\/c\//.test(page.url()), 20 * SECOND, "the new conversation to open");
    const id = decodeURIComponent(new URL(page.url()).pathname.slice(3));
    await listMatchesServer(page);

    // The title is edited in place; the actions are in the conversation's menu.
    await page.getByTestId("open-title").click();
    await page.getByLabel("标题", { exact: true }).fill("季度报告");
    await page.getByRole("button", { name: "重命名" }).click();
    await page.getByTestId("open-title").filter({ hasText: "季度报告" }).waitFor();
    await until(async () => (await server.api("GET", "/api/v1/conversations")).body.find((c) => c.id === id)?.title === "季度报告", 20 * SECOND, "the rename to reach the server");
    await listMatchesServer(page);

    await page.getByRole("main").getByRole("button", { name: "对话操作" }).click();
    await page.getByRole("main").getByRole("menuitem", { name: "置顶", exact: true }).click();
    await until(async () => (await server.api("GET", "/api/v1/conversations")).body.find((c) => c.id === id)?.isPinned === true, 20 * SECOND, "the pin");
    await listMatchesServer(page);

    await page.getByRole("main").getByRole("button", { name: "对话操作" }).click();
    await page.getByRole("main").getByRole("menuitem", { name: "归档", exact: true }).click();
    await until(async () => (await serverIds("/api/v1/conversations/archived")).includes(id), 20 * SECOND, "the archive");
    await listMatchesServer(page);

    await page.getByRole("group", { name: "列表视图" }).getByRole("button", { name: "归档" }).click();
    await page.getByLabel("搜索对话标题").fill("季度");
    await until(async () => JSON.stringify(await listIds(page, "archived-list").catch(() => [])) === JSON.stringify([id]), 20 * SECOND, "the search to find it in the archive");
    await page.getByRole("button", { name: "恢复 季度报告" }).click();
    await until(async () => (await serverIds("/api/v1/conversations")).includes(id), 20 * SECOND, "the restore");
    await page.getByLabel("搜索对话标题").fill("");
    await page.getByRole("group", { name: "列表视图" }).getByRole("button", { name: "对话" }).click();
    await listMatchesServer(page);

    await page.reload();
    await page.getByTestId("open-title").filter({ hasText: "季度报告" }).waitFor();

    await page.getByRole("main").getByRole("button", { name: "对话操作" }).click();
    await page.getByRole("main").getByRole("menuitem", { name: "删除", exact: true }).click();
    await page.getByRole("dialog").getByRole("button", { name: "删除" }).click();
    await until(async () => !(await serverIds("/api/v1/conversations")).includes(id), 20 * SECOND, "the delete");
    await listMatchesServer(page);
    await context.close();
  });

  test("a conversation created while the event socket is held down is listed once it is let through", async () => {
    await requireRoutes(server.base, [["GET", "/api/v1/bootstrap"], ["POST", "/api/v1/account/session", { username: "", password: "" }], ["GET", "/api/v1/conversations"]]);
    const { context, page } = await openPage(browser);
    let hold = false;
    let current = null;
    await page.routeWebSocket(/\/api\/events(\?|$)/, (ws) => {
      if (hold) return ws.close();
      current = ws;
      ws.connectToServer();
    });
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    await until(async () => (await status(page)) === "connected", 30 * SECOND, "the first connection");
    hold = true;
    await current.close();
    await until(async () => (await status(page)) === "reconnecting", 30 * SECOND, "the loss");
    const { body } = await server.api("POST", "/api/v1/conversations");
    assert.ok(!(await listIds(page, "conversation-list").catch(() => [])).includes(body.id), "listed before the socket came back");
    hold = false;
    await until(async () => (await listIds(page, "conversation-list").catch(() => [])).includes(body.id), 60 * SECOND, "the new conversation after the socket was let through");
    await context.close();
  });
});

describe("subsystems still to come", () => {
  // A pending entry whose routes answer now would keep its tests skipped for nothing.
  test("each pending subsystem's routes still answer as unserved", async () => {
    for (const [name, routes] of Object.entries(pendingSubsystems)) {
      const missing = await unservedRoutes(server.base, routes);
      assert.equal(missing.length, routes.length, `some routes of the ${name} are served now: take it off pendingSubsystems in e2e/harness.mjs so the tests waiting for it run (still unserved: ${missing.join("; ") || "none"})`);
    }
  });
});
