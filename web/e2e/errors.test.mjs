// Failures as a user meets them, in headless Chromium against the real console server and the loopback
// cloud: in plain Chinese with what to do, and never pushing the composer out of reach on a phone.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openSignedIn, requireRoutes, until, useStack } from "./harness.mjs";
import { started, text } from "./gateway_events.mjs";

const SECOND = 1000;
const PHONE = { width: 390, height: 844 };
const UNREACHABLE = "无法连接到云端服务，请检查网络后重试。";
let cloud;
let server;
let browser;

useStack({ runtimes: true }, (s) => ({ cloud, server, browser } = s));
const CHAT_ROUTES = [["GET", "/api/v1/conversations/probe/messages"], ["GET", "/api/v1/runs/active"]];

const gateway = (events, more = {}) => cloud.control("/__control/gateway", { events, ...more });

async function session(viewport) {
  await requireRoutes(server.base, CHAT_ROUTES);
  const phone = viewport === PHONE;
  const context = await browser.newContext({ reducedMotion: "reduce", viewport, hasTouch: phone, isMobile: phone, locale: "zh-CN" });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  await openSignedIn(page, server);
  await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor({ state: "attached" });
  return { context, page, problems };
}

async function openConversation(page, title) {
  const made = await server.api("POST", "/api/v1/conversations");
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const id = made.body.id;
  await server.api("PATCH", `/api/v1/conversations/${encodeURIComponent(id)}`, { title });
  await page.goto(`${server.base}/c/${encodeURIComponent(id)}`);
  await page.getByTestId("composer").waitFor();
  return id;
}

async function sendByButton(page, words) {
  await page.getByTestId("composer").fill(words);
  const answered = page.waitForResponse((r) => r.request().method() === "POST" && /\/runs$/.test(new URL(r.url()).pathname), { timeout: 20 * SECOND });
  await page.getByRole("button", { name: "发送", exact: true }).click();
  return (await answered).json();
}

// The element a tap at the centre of `locator` lands on is the locator's own.
async function hitAtCentre(page, locator) {
  const box = await locator.boundingBox();
  assert.ok(box, "the element is laid out");
  return page.evaluate(
    ([x, y, el]) => {
      const hit = document.elementFromPoint(x, y);
      return { own: !!hit && (hit === el || el.contains(hit)), hit: hit ? `${hit.tagName} ${hit.textContent?.slice(0, 40)}` : "nothing", bottom: el.getBoundingClientRect().bottom, height: innerHeight };
    },
    [box.x + box.width / 2, box.y + box.height / 2, await locator.elementHandle()],
  );
}

describe("failures as a user meets them", () => {
  test("at 390 × 844 with an error banner, 发送 stays visible and is what a tap at its centre hits", async () => {
    const { context, page, problems } = await session(PHONE);
    await openConversation(page, "手机上的错误");
    await gateway([], { status: 400, body: { error: { code: "model_unavailable", message: "模型暂不可用" } } });
    await sendByButton(page, "试试看");
    await page.getByTestId("stream-error").waitFor({ timeout: 60 * SECOND });
    await page.getByTestId("composer").fill("下一条");
    const sendButton = page.getByRole("button", { name: "发送", exact: true });
    const hit = await hitAtCentre(page, sendButton);
    assert.ok(hit.own, `a tap at 发送's centre lands on ${hit.hit}`);
    assert.ok(hit.bottom <= hit.height, `发送 ends inside the window (${hit.bottom} > ${hit.height})`);
    // One compact bar: the screens' buttons live in the drawer.
    const bar = await page.locator("header.topbar").boundingBox();
    assert.ok(!bar || bar.height <= 60, `the top bar is one compact row (${bar?.height} px)`);
    await page.screenshot({ path: join(ensureOutputDir(), "phone-error-banner.png") });
    await page.getByTestId("open-drawer").click();
    await page.getByRole("navigation").getByRole("button", { name: "设置" }).waitFor();
    await page.screenshot({ path: join(ensureOutputDir(), "phone-drawer-screens.png") });
    assert.deepEqual(problems, []);
    await context.close();
  });

  // Last in the file: the cloud goes away in the middle of an answer.
  test("the cloud's stream cut mid-answer reads as the cloud unreachable, in Chinese", async () => {
    const { context, page } = await session({ width: 1280, height: 800 });
    const id = await openConversation(page, "云端断开");
    await gateway([started(), text("说到一半")], { stall: true });
    await sendByButton(page, "讲一讲");
    await page.getByTestId("msg-live").filter({ hasText: "说到一半" }).waitFor({ timeout: 60 * SECOND });
    await cloud.stop();
    // What streamed stays, as the unsaved partial answer that says why it broke off.
    const partial = page.getByTestId("msg-partial");
    await partial.waitFor({ timeout: 120 * SECOND });
    assert.match(await partial.textContent(), /说到一半/);
    const reason = partial.getByTestId("partial-reason");
    assert.equal((await reason.textContent()).trim(), UNREACHABLE);
    assert.doesNotMatch(await reason.textContent(), /[A-Za-z]{4,}/, "no transport English in what the user reads");
    await until(async () => (await page.getByTestId("msg-live").count()) === 0, 30 * SECOND, "the live stream to become the partial answer");
    const stored = (await server.api("GET", `/api/v1/conversations/${encodeURIComponent(id)}/messages`)).body;
    assert.ok(stored.some((m) => m.role === "assistant" && m.error), "the failure is stored in place of the answer");
    await page.screenshot({ path: join(ensureOutputDir(), "cloud-cut.png") });
    // After a reload the partial answer reads as before; dismissed, the stored failure reads the same.
    await page.reload();
    await page.getByTestId("msg-partial").getByTestId("partial-reason").filter({ hasText: UNREACHABLE }).waitFor({ timeout: 30 * SECOND });
    await page.getByTestId("dismiss-partial").click();
    const note = page.locator("article.msg-assistant .msg-error > span").first();
    await note.waitFor({ timeout: 30 * SECOND });
    assert.equal((await note.textContent()).trim(), UNREACHABLE, "one failure, one text, live and after a reload");
    await context.close();
  });
});
