// The page as a phone reaches it through remote access, and the things a user must never see stale or
// lost: a deleted conversation, a reload in the middle of a reply or of a permission prompt, a very long
// message. Headless Chromium against the real console server and the loopback cloud.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import AxeBuilder from "@axe-core/playwright";
import { ensureOutputDir, openSignedIn, requireRoutes, until, useStack } from "./harness.mjs";
import { started, text } from "./gateway_events.mjs";

const SECOND = 1000;
const PHONE = { width: 390, height: 844 };
let cloud;
let server;
let browser;

useStack(
  {
    runtimes: true,
    ready: async () => {
      await requireRoutes(server.base, [
        ["GET", "/api/v1/bootstrap"],
        ["GET", "/api/v1/conversations"],
        ["GET", "/api/v1/conversations/probe/messages"],
        ["GET", "/api/v1/runs/active"],
      ]);
      // The phone's account asks before a tool runs (a new account's default is full access): the prompts
      // below need the asking mode, chosen as a user would, in the settings.
      assert.equal((await server.api("POST", "/api/v1/account/session", { username: "alice", password: "pw" })).status, 200);
      const settings = await server.api("GET", "/api/v1/settings");
      assert.equal((await server.api("PUT", "/api/v1/settings", { ...settings.body, defaultPermissionMode: "default" })).status, 200);
    },
  },
  (s) => ({ cloud, server, browser } = s),
);

const completed = (stop = "end_turn") => ({ event: "response.completed", data: { stop_reason: stop, usage: { input: 10, output: 5 } } });
const toolCall = (id, name, args) => ({ event: "tool_call.completed", data: { tool_call: { id, name, arguments: args } } });
const gateway = (events, more = {}) => cloud.control("/__control/gateway", { events, ...more });

// A page whose every console error, page error and failed request is kept, to be asserted empty.
async function session(options = {}) {
  const context = await browser.newContext({
    colorScheme: options.colorScheme ?? "light",
    reducedMotion: "reduce",
    viewport: options.viewport ?? { width: 1200, height: 800 },
    hasTouch: options.viewport === PHONE,
    isMobile: options.viewport === PHONE,
    locale: "zh-CN",
  });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  page.on("response", (r) => {
    if (r.status() >= 500) problems.push(`${r.status()} ${r.request().method()} ${new URL(r.url()).pathname}`);
  });
  await openSignedIn(page, server);
  // On a phone the top bar with the account's name gives way to the conversation's bar.
  await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor({ state: "attached" });
  return { context, page, problems };
}

async function createConversation(title) {
  const made = await server.api("POST", "/api/v1/conversations");
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const id = made.body.id;
  assert.equal((await server.api("PATCH", `/api/v1/conversations/${encodeURIComponent(id)}`, { title })).status, 200);
  return id;
}

async function messages(id) {
  return (await server.api("GET", `/api/v1/conversations/${encodeURIComponent(id)}/messages`)).body;
}
const storedText = (m) => (typeof m.content === "string" ? m.content : (m.content?.text ?? ""));

async function listIds(page) {
  const list = page.getByTestId("conversation-list");
  if ((await list.count()) === 0) return [];
  return list.locator("li[data-id]").evaluateAll((els) => els.map((e) => e.getAttribute("data-id")));
}

// Enter sends at a desk; on a touch screen Enter makes a new line and 发送 sends.
async function send(page, words) {
  const box = page.getByTestId("composer");
  await box.fill(words);
  const answered = page.waitForResponse((r) => r.request().method() === "POST" && /\/runs$/.test(new URL(r.url()).pathname), { timeout: 20 * SECOND });
  if (await page.evaluate(() => matchMedia("(pointer: coarse)").matches)) {
    await box.press("Enter");
    assert.equal(await box.inputValue(), `${words}\n`, "on a phone Enter makes a new line");
    await page.getByRole("button", { name: "发送", exact: true }).tap();
  } else {
    await box.press("Enter");
  }
  return (await answered).json();
}

// The shown history equals GET …/messages: every user and assistant message once, in order, nothing live.
async function viewEqualsStored(page, id, message) {
  await until(async () => {
    const stored = (await messages(id)).filter((m) => m.role === "user" || m.role === "assistant");
    const shown = await page.locator("article[data-message-id]").evaluateAll((els) => els.map((e) => e.getAttribute("data-message-id")));
    const live = (await page.getByTestId("msg-live").count()) + (await page.getByTestId("msg-outgoing").count());
    return stored.length > 0 && live === 0 && JSON.stringify(shown) === JSON.stringify(stored.map((m) => m.id));
  }, 60 * SECOND, message);
}

// A conversation whose turn was streaming `partial` when the server was stopped and started again.
async function serverDiesMidStream(title, words, partial) {
  const id = await createConversation(title);
  await gateway([started(), text(partial)], { stall: true });
  const { context, page } = await session();
  await page.goto(`${server.base}/c/${encodeURIComponent(id)}`);
  await page.getByTestId("composer").waitFor();
  await send(page, words);
  await page.getByTestId("msg-live").filter({ hasText: partial }).waitFor({ timeout: 60 * SECOND });
  await server.stop();
  await server.start();
  return { id, context, page };
}

async function noSidewaysScroll(page, where) {
  const widths = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth }));
  assert.ok(widths.scroll <= widths.client, `nothing scrolls sideways ${where}: ${widths.scroll} > ${widths.client}`);
}

async function seriousViolations(page) {
  const result = await new AxeBuilder({ page }).analyze();
  return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.help} (${v.nodes.length})`);
}

describe("remote access from a phone and what must not go stale", () => {
  for (const colorScheme of ["light", "dark"]) {
    test(`at 390 × 844 (${colorScheme}): drawer, send, streamed reply, permission prompt, nothing sideways`, async () => {
      const title = `手机对话 ${colorScheme}`;
      const id = await createConversation(title);
      const dir = join(server.home, `phone-${colorScheme}`);
      mkdirSync(dir, { recursive: true });
      const { context, page, problems } = await session({ viewport: PHONE, colorScheme });
      const shots = ensureOutputDir();
      await page.getByTestId("open-drawer").waitFor();
      await noSidewaysScroll(page, "with nothing open");
      assert.equal(await page.getByTestId("sidebar").isVisible(), false, "the list is a closed drawer");

      await page.getByTestId("open-drawer").click();
      const row = page.getByRole("navigation").getByRole("button", { name: title, exact: true });
      await row.waitFor();
      const box = await row.boundingBox();
      assert.ok(box && box.height >= 44, `a list row is a 44 px touch target (${box?.height})`);
      await page.screenshot({ path: join(shots, `phone-drawer-${colorScheme}.png`) });
      assert.deepEqual(await seriousViolations(page), [], `axe with the drawer open (${colorScheme})`);
      await row.click();
      await until(async () => new URL(page.url()).pathname === `/c/${encodeURIComponent(id)}`, 20 * SECOND, "the conversation to open");
      await page.getByTestId("sidebar").waitFor({ state: "hidden", timeout: 20 * SECOND });

      // The composer spans the screen; the reply streams; the Write asks under the default mode.
      await page.getByTestId("composer").waitFor();
      const composer = await page.getByTestId("composer").boundingBox();
      assert.ok(composer && composer.width >= PHONE.width - 60, `the composer spans the width (${composer?.width})`);
      assert.equal(await page.getByTestId("permission-mode").inputValue(), "default", "a fresh conversation starts at the asking mode");
      await gateway([started(), text("好的，"), text("我来写文件。"), toolCall("w-1", "Write", { file_path: join(dir, "a.txt"), content: "内容" }), completed("tool_use")]);
      await gateway([started(), text("已经写好了。"), completed()]);
      await send(page, "写一个文件");
      const card = page.getByTestId("permission-card");
      await card.waitFor({ timeout: 60 * SECOND });
      await page.locator("article.msg-assistant", { hasText: "我来写文件" }).first().waitFor({ timeout: 20 * SECOND });
      await noSidewaysScroll(page, "with the permission card");
      await page.screenshot({ path: join(shots, `phone-permission-${colorScheme}.png`) });
      assert.deepEqual(await seriousViolations(page), [], `axe with the permission card (${colorScheme})`);
      await card.getByRole("button", { name: "仅本次允许" }).click();
      await card.waitFor({ state: "detached", timeout: 20 * SECOND });
      await page.locator("article.msg-assistant", { hasText: "已经写好了" }).first().waitFor({ timeout: 60 * SECOND });
      await viewEqualsStored(page, id, "the view to equal the stored messages");

      // The side panel is a sheet over the chat.
      await page.getByTestId("open-sheet").click();
      await page.getByTestId("side-panel").waitFor({ state: "visible" });
      await noSidewaysScroll(page, "with the sheet open");
      await page.screenshot({ path: join(shots, `phone-sheet-${colorScheme}.png`) });
      await page.getByRole("button", { name: "关闭面板" }).click();
      await page.getByTestId("side-panel").waitFor({ state: "hidden" });
      await noSidewaysScroll(page, "after the turn");
      await page.screenshot({ path: join(shots, `phone-chat-${colorScheme}.png`) });
      assert.deepEqual(problems, [], "no console error in the session");
      await context.close();
    });
  }

  test("a deleted conversation leaves the list at once and stays gone after a reload; one deleted elsewhere goes too", async () => {
    const gone = await createConversation("要删除的对话");
    const elsewhere = await createConversation("别处删除的对话");
    const { context, page, problems } = await session();
    await page.goto(`${server.base}/c/${encodeURIComponent(gone)}`);
    await page.getByTestId("open-title").filter({ hasText: "要删除的对话" }).waitFor();
    await page.getByRole("main").getByRole("button", { name: "对话操作" }).click();
    await page.getByRole("menuitem", { name: "删除" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "删除" }).click();
    await until(async () => !(await listIds(page)).includes(gone), 5 * SECOND, "the deleted conversation to leave the list");
    assert.equal(new URL(page.url()).pathname, "/");
    await until(async () => !(await server.api("GET", "/api/v1/conversations")).body.some((c) => c.id === gone), 20 * SECOND, "the delete to reach the server");
    await page.reload();
    await page.getByTestId("conversation-list").waitFor();
    await until(async () => (await listIds(page)).includes(elsewhere), 20 * SECOND, "the list after the reload");
    assert.ok(!(await listIds(page)).includes(gone), "still gone after the reload");

    // Another tab deletes one: this tab's list follows once it is looked at again.
    const other = await context.newPage();
    await other.goto(`${server.base}/c/${encodeURIComponent(elsewhere)}`);
    await other.getByTestId("open-title").filter({ hasText: "别处删除的对话" }).waitFor();
    await other.getByRole("main").getByRole("button", { name: "对话操作" }).click();
    await other.getByRole("menuitem", { name: "删除" }).click();
    await other.getByRole("dialog").getByRole("button", { name: "删除" }).click();
    await until(async () => !(await listIds(other)).includes(elsewhere), 5 * SECOND, "the other tab's list");
    await page.bringToFront();
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(async () => !(await listIds(page)).includes(elsewhere), 20 * SECOND, "this tab's list to drop the conversation deleted elsewhere");
    assert.deepEqual(problems, [], "no console error in the session");
    await context.close();
  });

  test("a reload mid-stream takes the run up where the server is and ends equal to the stored messages", async () => {
    const id = await createConversation("流式中刷新");
    const deltas = Array.from({ length: 400 }, (_, i) => text(`第${i}段。`));
    await gateway([started(), ...deltas, completed()]);
    const { context, page, problems } = await session();
    await page.goto(`${server.base}/c/${encodeURIComponent(id)}`);
    await page.getByTestId("composer").waitFor();
    await send(page, "讲一个很长的故事");
    await page.getByTestId("msg-live").waitFor({ timeout: 60 * SECOND });
    await page.reload();
    await page.getByTestId("composer").waitFor();
    const expected = deltas.map((d) => d.data.delta).join("");
    await viewEqualsStored(page, id, "the reply to end and the view to equal the stored messages");
    // The view followed the stream it took up: at the bottom, with no 跳到最新 left behind.
    const scroll = page.getByTestId("chat-scroll");
    assert.ok(await scroll.evaluate((el) => el.scrollHeight > el.clientHeight), "the reply is taller than the view");
    await until(async () => (await scroll.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)) < 48, 10 * SECOND, "the view at the bottom");
    assert.equal(await page.getByTestId("jump-latest").count(), 0, "no 跳到最新 after following the stream");
    const answers = (await messages(id)).filter((m) => m.role === "assistant");
    assert.equal(answers.length, 1);
    assert.equal(storedText(answers[0]).trim(), expected, "the stored reply is what the model sent");
    assert.equal((await page.locator("article.msg-assistant").first().textContent()).trim(), expected, "the shown reply is the stored one, once");
    assert.deepEqual(problems, [], "no console error in the session");
    await context.close();
  });

  test("a reload during a permission prompt shows the prompt again, and the turn then ends", async () => {
    const id = await createConversation("提示中刷新");
    const dir = join(server.home, "reload-ask");
    mkdirSync(dir, { recursive: true });
    await gateway([started(), text("先写文件。"), toolCall("r-1", "Write", { file_path: join(dir, "b.txt"), content: "乙" }), completed("tool_use")]);
    await gateway([started(), text("写完了，"), text("收工。"), completed()]);
    const { context, page, problems } = await session();
    await page.goto(`${server.base}/c/${encodeURIComponent(id)}`);
    await page.getByTestId("composer").waitFor();
    await send(page, "写 b.txt");
    await page.getByTestId("permission-card").waitFor({ timeout: 60 * SECOND });
    await page.reload();
    const card = page.getByTestId("permission-card");
    await card.waitFor({ timeout: 20 * SECOND });
    await card.getByRole("button", { name: "仅本次允许" }).click();
    await page.locator("article.msg-assistant", { hasText: "收工" }).first().waitFor({ timeout: 60 * SECOND });
    await viewEqualsStored(page, id, "the view to equal the stored messages after the prompt");
    assert.deepEqual(problems, [], "no console error in the session");
    await context.close();
  });

  // The run dies with the server and nothing of its answer is stored: the page says so, from the stored
  // history, and that stays through the next send and a reload; 重试 sends the message again.
  test("when the server dies mid-stream and comes back, the streamed text stays marked unsaved until the next send, then the turn is marked 已中断，回答未保存 with 重试, and that stays", async () => {
    const { id, context, page } = await serverDiesMidStream("服务中断", "说下去", "已经说了一半，");
    // What the user saw stays, said to be unsaved, in place of the mark.
    const partial = page.getByTestId("msg-partial");
    await partial.filter({ hasText: "已经说了一半" }).waitFor({ timeout: 60 * SECOND });
    assert.match(await partial.getByTestId("partial-notice").textContent(), /未保存的部分回答/);
    await until(async () => (await page.getByTestId("msg-live").count()) === 0, 20 * SECOND, "the live bubble to become the partial answer");
    const cut = page.locator("article.msg-user", { hasText: "说下去" }).getByTestId("msg-interrupted");
    assert.equal(await cut.count(), 0, "one mark for the turn: the partial answer's");
    await page.screenshot({ path: join(ensureOutputDir(), "server-died-marked.png") });

    // Another message: the unsaved text goes, the stored history marks the turn, and the mark stays after a
    // reload too.
    await gateway([started(), text("另一个回答。"), completed()]);
    await send(page, "换个话题");
    await page.locator("article.msg-assistant", { hasText: "另一个回答" }).first().waitFor({ timeout: 60 * SECOND });
    await viewEqualsStored(page, id, "the second turn stored and shown");
    assert.equal(await page.getByTestId("msg-partial").count(), 0, "the unsaved text went with the next send");
    assert.equal(await page.getByText("已经说了一半").count(), 0, "no text the server never stored");
    assert.equal(await cut.count(), 1, "the mark stays after the next send");
    await page.reload();
    await cut.waitFor({ timeout: 20 * SECOND });

    // 重试 sends the same message again through the run route.
    await gateway([started(), text("这次说完了。"), completed()]);
    const again = page.waitForRequest((r) => r.method() === "POST" && /\/runs$/.test(new URL(r.url()).pathname), { timeout: 20 * SECOND });
    await cut.getByRole("button", { name: "重试" }).click();
    assert.match((await again).postData() ?? "", /说下去/);
    await page.locator("article.msg-assistant", { hasText: "这次说完了" }).first().waitFor({ timeout: 60 * SECOND });
    await viewEqualsStored(page, id, "the retried turn stored and shown");
    const users = (await messages(id)).filter((m) => m.role === "user").map(storedText);
    assert.deepEqual(users, ["说下去", "换个话题", "说下去"], "the message was sent again");
    await page.screenshot({ path: join(ensureOutputDir(), "server-died-retried.png") });
    await context.close();
  });

  test("a turn retried at once after the server died shows its message once", async () => {
    const { id, context, page } = await serverDiesMidStream("服务中断后立即重试", "接着说", "半句");
    const partial = page.getByTestId("msg-partial");
    await partial.waitFor({ timeout: 60 * SECOND });
    await gateway([started(), text("这次说完了。"), completed()]);
    await partial.getByRole("button", { name: "重试" }).click();
    await page.locator("article.msg-assistant", { hasText: "这次说完了" }).first().waitFor({ timeout: 60 * SECOND });
    // The stored history holds the cut-off turn's message and the retried one; the view shows it once.
    await until(async () => {
      const stored = (await messages(id)).filter((m) => m.role === "user" || m.role === "assistant");
      const shown = await page.locator("article[data-message-id]").evaluateAll((els) => els.map((e) => e.getAttribute("data-message-id")));
      const last = stored[stored.length - 1];
      return last?.role === "assistant" && shown.includes(last.id) && shown.every((s) => stored.some((m) => m.id === s)) && (await page.getByTestId("msg-live").count()) === 0;
    }, 60 * SECOND, "the retried turn stored and shown");
    assert.equal(await page.locator("article.msg-user", { hasText: "接着说" }).count(), 1, "the retried message shows once");
    assert.equal(await page.getByTestId("msg-interrupted").count(), 0, "the mark gives way to the answer");
    await context.close();
  });

  test("a 200 KB message shows folded, unfolds, and the session logs no console error", async () => {
    const id = await createConversation("很长的消息");
    const long = Array.from({ length: 4000 }, (_, i) => `第 ${i} 行：${"长".repeat(20)}`).join("\n");
    assert.ok(long.length >= 100_000);
    await gateway([started(), text("收到长消息。"), completed()]);
    const { context, page, problems } = await session();
    await page.goto(`${server.base}/c/${encodeURIComponent(id)}`);
    await page.getByTestId("composer").waitFor();
    // Pasted, as such a text arrives: the value set at once and one input event.
    await page.getByTestId("composer").evaluate((box, value) => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, value);
      box.dispatchEvent(new Event("input", { bubbles: true }));
    }, long);
    const answered = page.waitForResponse((r) => r.request().method() === "POST" && /\/runs$/.test(new URL(r.url()).pathname), { timeout: 20 * SECOND });
    await page.getByTestId("composer").press("Enter");
    assert.equal((await answered).status(), 200);
    await viewEqualsStored(page, id, "the long message and its answer stored and shown");
    const user = page.locator("article.msg-user").first();
    const fold = user.getByTestId("user-fold");
    await fold.waitFor();
    const height = (await user.boundingBox())?.height ?? 0;
    assert.ok(height < 900, `the folded message is short (${height} px)`);
    assert.equal((await messages(id)).find((m) => m.role === "user") && storedText((await messages(id)).find((m) => m.role === "user")), long, "the whole message was sent");
    await fold.getByRole("button", { name: "展开" }).click();
    await fold.getByRole("button", { name: "收起" }).waitFor();
    await page.screenshot({ path: join(ensureOutputDir(), "long-message.png") });
    assert.deepEqual(problems, [], "no console error in the session");
    await context.close();
  });
});
