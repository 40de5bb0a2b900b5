// The chat view in headless Chromium against the real console server, with the loopback cloud's gateway
// answering from scripts. Each test needs the conversation and run routes and fails, naming them, when
// one is not served; a test that waits for a subsystem still to come skips by that subsystem's name.
import assert from "node:assert/strict";
import { mkdirSync, realpathSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import AxeBuilder from "@axe-core/playwright";
import { assertServed, ensureOutputDir, openNewConversation, openPage, openSignedIn, requireRoutes, signedInPage, unservedRoutes, until, useStack } from "./harness.mjs";
import { text } from "./gateway_events.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;
// The conversation and run routes found not served, probed once before anyone signs in (so the POSTs
// create nothing).
let chatRoutesMissing = [];

useStack(
  {
    runtimes: true,
    ready: async () => {
      chatRoutesMissing = await unservedRoutes(server.base, [
        ["GET", "/api/v1/bootstrap"],
        ["POST", "/api/v1/account/session", { username: "", password: "" }],
        ["POST", "/api/v1/conversations"],
        ["GET", "/api/v1/conversations/probe/messages"],
        ["POST", "/api/v1/conversations/probe/runs", {}],
        ["GET", "/api/v1/runs/active"],
      ]);
    },
  },
  (s) => ({ cloud, server, browser } = s),
);

function requireChatRoutes() {
  assertServed(chatRoutesMissing);
}

const started = (extra = {}) => ({ event: "response.started", data: { response_id: "resp", route: { logical_model: "default-chat", provider: "fixture", api: "responses", model: "fixture-model", endpoint_id: "ep-1" } }, ...extra });
const completed = (stop = "end_turn") => ({ event: "response.completed", data: { stop_reason: stop, usage: { input: 10, output: 5 } } });
const toolCall = (id, name, args) => ({ event: "tool_call.completed", data: { tool_call: { id, name, arguments: args } } });

async function gateway(events, more = {}) {
  await cloud.control("/__control/gateway", { events, ...more });
}
async function gatewayBodies() {
  return (await fetch(`${cloud.url}/__control/gateway-bodies`)).json();
}
// A title request or a second attempt may take a script too: an answer that ends at once.
async function answer(words) {
  await gateway([started(), text(words), completed()]);
}

async function signedIn(options = {}) {
  return signedInPage(browser, server, options);
}

const newConversation = openNewConversation;

async function send(page, words) {
  const box = page.getByTestId("composer");
  await box.fill(words);
  const answered = page.waitForResponse((r) => r.request().method() === "POST" && /\/runs$/.test(new URL(r.url()).pathname), { timeout: 20 * SECOND });
  await box.press("Enter");
  return (await answered).json();
}

async function turnStatus(page, wanted, message) {
  await until(async () => (await page.getByTestId("turn-status").textContent()).includes(wanted), 60 * SECOND, message);
}

async function stored(id) {
  return (await server.api("GET", `/api/v1/conversations/${encodeURIComponent(id)}/messages`)).body;
}

function storedText(message) {
  return typeof message.content === "string" ? message.content : (message.content?.text ?? "");
}

async function seriousViolations(page) {
  const result = await new AxeBuilder({ page }).analyze();
  return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.help} (${v.nodes.length})`);
}

describe("the chat view", () => {
  // The stored answer replaces the live bubble; the thinking it shows then is the stored block's.
  test("a streamed reply keeps its thinking block, folded, once the answer is stored", async () => {
    requireChatRoutes();
    const block = { type: "thinking", thinking: "先想一想", signature: "sig-1" };
    await gateway([started(), { event: "thinking.delta", data: { delta: "先想一想" } }, { event: "thinking.block", data: { block } }, text("完毕"), completed()]);
    const { context, page } = await signedIn();
    const id = await newConversation(page);
    await send(page, "想一想");
    await turnStatus(page, "已完成", "the turn to complete");
    await until(async () => (await page.getByTestId("msg-live").count()) === 0, 20 * SECOND, "the stored answer to replace the live bubble");
    const answer = (await stored(id)).find((m) => m.role === "assistant");
    assert.deepEqual(answer?.content?.thinkingBlocks, [block], "the stored answer keeps the step's block");
    const shown = page.locator(`article[data-message-id="${answer.id}"]`);
    const thinking = shown.getByTestId("thinking");
    assert.equal(await thinking.count(), 1, "one thinking block, not the stored copy twice");
    assert.equal(await thinking.evaluate((d) => d.open), false, "thinking starts folded");
    assert.match(await thinking.textContent(), /先想一想/);
    assert.doesNotMatch(await thinking.textContent(), /sig-1|"type"/, "never the raw block");
    await page.screenshot({ path: join(ensureOutputDir(), "chat-thinking-light.png") });
    await page.reload();
    await shown.getByTestId("thinking").filter({ hasText: "先想一想" }).waitFor({ timeout: 20 * SECOND });
    await context.close();
  });

  test("Enter sends; the reply streams as Markdown and ends equal to the stored messages", async () => {
    requireChatRoutes();
    await gateway([started(), { event: "thinking.delta", data: { delta: "先想一想" } }, text("# 你好\n\n"), text("```js\nconst a = 1;\n```\n"), text("完毕"), completed()]);
    const { context, page } = await signedIn();
    const id = await newConversation(page);
    await send(page, "你好");
    await page.locator("article.msg-assistant h1", { hasText: "你好" }).waitFor({ timeout: 60 * SECOND });
    await page.locator("article.msg-assistant code .hljs-keyword", { hasText: "const" }).waitFor();
    await turnStatus(page, "已完成", "the turn to complete");
    await until(async () => {
      const messages = (await stored(id)).filter((m) => m.role === "user" || m.role === "assistant");
      const shown = await page.locator("article.msg-user, article.msg-assistant").count();
      const live = await page.getByTestId("msg-live").count();
      const ids = await page.locator("article[data-message-id]").evaluateAll((els) => els.map((e) => e.getAttribute("data-message-id")));
      return live === 0 && shown === messages.length && JSON.stringify(ids) === JSON.stringify(messages.map((m) => m.id)) && messages.some((m) => m.role === "user" && storedText(m) === "你好");
    }, 20 * SECOND, "the view to equal GET …/messages");
    const shots = ensureOutputDir();
    for (const colorScheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme });
      await page.screenshot({ path: join(shots, `chat-code-${colorScheme}.png`) });
      assert.deepEqual(await seriousViolations(page), [], `axe with a code answer (${colorScheme})`);
    }
    await page.emulateMedia({ colorScheme: "light" });

    // A draft survives a reload, and Shift+Enter makes a new line.
    const box = page.getByTestId("composer");
    await box.fill("第一行");
    await box.press("Shift+Enter");
    await box.type("第二行");
    assert.equal(await box.inputValue(), "第一行\n第二行");
    await page.reload();
    await page.getByTestId("composer").waitFor();
    assert.equal(await page.getByTestId("composer").inputValue(), "第一行\n第二行");
    await context.close();
  });

  test("the start screen offers the composer at once; two clicks on 新对话 make one conversation", async () => {
    requireChatRoutes();
    const { context, page } = await signedIn();
    const before = (await server.api("GET", "/api/v1/conversations")).body.length;
    await answer("从首页开始的回答");
    const start = page.getByTestId("start-view");
    await start.getByTestId("composer").fill("从首页发起");
    await start.getByTestId("composer").press("Enter");
    await until(async () => /\/c\//.test(page.url()), 20 * SECOND, "the new conversation to open");
    const id = decodeURIComponent(new URL(page.url()).pathname.slice(3));
    await page.locator("article.msg-assistant", { hasText: "从首页开始的回答" }).waitFor({ timeout: 60 * SECOND });
    // Once the turn is over the answer shows once, as the stored message, with no live bubble beside it.
    await turnStatus(page, "已完成", "the start screen's turn to complete");
    assert.equal(await page.locator("article.msg-assistant", { hasText: "从首页开始的回答" }).count(), 1, "the answer shows once");
    assert.equal(await page.getByTestId("msg-live").count(), 0, "no live bubble after the turn");
    await page.screenshot({ path: join(ensureOutputDir(), "chat-start-answer.png") });
    assert.ok((await stored(id)).some((m) => m.role === "user" && storedText(m) === "从首页发起"));
    assert.equal((await server.api("GET", "/api/v1/conversations")).body.length, before + 1, "one conversation from the start screen");

    const made = page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === "/api/v1/conversations", { timeout: 20 * SECOND });
    const create = page.getByRole("navigation").getByRole("button", { name: "新对话", exact: true }).first();
    await create.dblclick();
    await made;
    await until(async () => new URL(page.url()).pathname !== `/c/${encodeURIComponent(id)}`, 20 * SECOND, "the second conversation to open");
    await page.getByTestId("composer").waitFor();
    assert.equal((await server.api("GET", "/api/v1/conversations")).body.length, before + 2, "two clicks made one conversation");
    // One more click while that one is open and empty stays on it.
    // The click asks for the open conversation's messages to see that it is empty: the wait is for that
    // answer (the composer showed before the click).
    const second = page.url();
    const secondPath = `/api/v1/conversations/${new URL(second).pathname.slice(3)}/messages`;
    const looked = page.waitForResponse((r) => r.request().method() === "GET" && new URL(r.url()).pathname === secondPath, { timeout: 20 * SECOND });
    await create.click();
    await looked;
    await page.getByTestId("composer").waitFor();
    assert.equal(page.url(), second);
    assert.equal((await server.api("GET", "/api/v1/conversations")).body.length, before + 2, "an empty new conversation is reused");
    await context.close();
  });

  // Under full access nothing is asked: the looks and the accessibility of a tool card are the point here.
  test("a conversation with code and a tool card, light and dark, passes axe", async () => {
    requireChatRoutes();
    const dir = join(server.home, "ws-read");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "notes.txt"), "第一行\n第二行\n");
    await gateway([started(), text("先看文件：\n\n```python\nprint('hi')\n```\n"), toolCall("read-1", "Read", { file_path: join(dir, "notes.txt") }), completed("tool_use")]);
    await answer("文件有两行。");
    const { context, page } = await signedIn();
    await newConversation(page);
    await page.getByTestId("permission-mode").selectOption("fullAccess");
    await send(page, "读一下 notes.txt");
    const card = page.locator('[data-testid="tool-card"][data-tool-call-id="read-1"]');
    await card.getByTestId("tool-result").waitFor({ timeout: 60 * SECOND });
    await turnStatus(page, "已完成", "the tool turn to complete");
    assert.match(await card.getByTestId("tool-input").textContent(), /notes\.txt/);
    await page.locator("article.msg-assistant code .hljs-built_in, article.msg-assistant code .hljs-string").first().waitFor();
    const shots = ensureOutputDir();
    for (const colorScheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme });
      await page.screenshot({ path: join(shots, `chat-tool-${colorScheme}.png`) });
      assert.deepEqual(await seriousViolations(page), [], `axe with a tool card (${colorScheme})`);
    }
    await context.close();
  });

  test("a tool call asks under the default mode: allow once, allow always, deny", async () => {
    requireChatRoutes();
    const dir = join(server.home, "ws-tools");
    mkdirSync(dir, { recursive: true });
    const write = (n) => toolCall(`call-${n}`, "Write", { file_path: join(dir, `out-${n}.txt`), content: `内容 ${n}` });
    const { context, page } = await signedIn();
    const id = await newConversation(page);
    await page.getByTestId("permission-mode").selectOption("default");

    // Allow once: the card, then the tool card with input and result.
    await gateway([started(), write(1), completed("tool_use")]);
    await answer("写好了");
    await send(page, "写一个文件");
    const card = page.getByTestId("permission-card");
    await card.waitFor({ timeout: 60 * SECOND });
    assert.ok(await card.evaluate((el) => el === document.activeElement || el.contains(document.activeElement)), "focus lands on the card");
    // The card shows what it asks about: the path and the content of the write, not only a message.
    await card.getByTestId("permission-subject").filter({ hasText: "out-1.txt" }).waitFor({ timeout: 20 * SECOND });
    assert.match(await card.getByTestId("permission-subject").allTextContents().then((t) => t.join("\n")), /内容 1/);
    const shots = ensureOutputDir();
    for (const colorScheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme });
      await page.screenshot({ path: join(shots, `chat-permission-${colorScheme}.png`) });
      assert.deepEqual(await seriousViolations(page), [], `axe with a permission card (${colorScheme})`);
    }
    await page.emulateMedia({ colorScheme: "light" });
    await card.getByRole("button", { name: "仅本次允许" }).click();
    await card.waitFor({ state: "detached", timeout: 20 * SECOND });
    const toolCard = page.locator('[data-testid="tool-card"][data-tool-call-id="call-1"]');
    await toolCard.getByTestId("tool-result").waitFor({ timeout: 60 * SECOND });
    assert.match(await toolCard.getByTestId("tool-input").textContent(), /out-1\.txt/);
    await turnStatus(page, "已完成", "the first tool turn to complete");

    // A file asked for and written in the conversation's own folder asks nothing; it is listed under the generated files
    // and downloads, once those routes are served. (The one-time allow above authorises no folder, so the
    // file outside is not taken into the conversation.)
    await gateway([started(), toolCall("call-0", "Write", { file_path: "out-0.txt", content: "内容 0" }), completed("tool_use")]);
    await answer("工作区里写好了");
    await send(page, "在工作区生成文件");
    await page.locator('[data-testid="tool-card"][data-tool-call-id="call-0"] [data-testid="tool-result"]').waitFor({ timeout: 60 * SECOND });
    assert.equal(await card.count(), 0, "a write in the conversation's folder asks nothing");
    await turnStatus(page, "已完成", "the workspace write to complete");
    await requireRoutes(server.base, [["GET", `/api/v1/conversations/${encodeURIComponent(id)}/generated-files`]]);
    await page.getByRole("button", { name: "生成的文件" }).click();
    const file = page.getByTestId("generated-file").filter({ hasText: "out-0.txt" });
    await until(async () => {
      await page.getByRole("button", { name: "生成的文件" }).click();
      return (await file.count()) > 0;
    }, 20 * SECOND, "the written file among the generated files");
    const href = await file.first().getAttribute("href");
    const download = await fetch(`${server.base}${href}`);
    assert.equal(download.status, 200);
    assert.equal(await download.text(), "内容 0");

    // Allow always authorises the folder; a write in it then asks once more, for writing there, and once
    // that is allowed always too, the next write there asks nothing.
    await gateway([started(), write(2), completed("tool_use")]);
    await answer("又写好了");
    await send(page, "再写一个");
    await card.waitFor({ timeout: 60 * SECOND });
    // Beside the remembering choice the card says which folder it grants: the file's folder, not the file.
    assert.equal((await card.getByTestId("granted-directory").textContent()).replace(/^授权目录：/, ""), realpathSync(dir));
    await card.getByRole("button", { name: /^允许并记住/ }).click();
    await page.locator('[data-testid="tool-card"][data-tool-call-id="call-2"] [data-testid="tool-result"]').waitFor({ timeout: 60 * SECOND });
    await turnStatus(page, "已完成", "the second tool turn to complete");
    await gateway([started(), write(3), completed("tool_use")]);
    await answer("第三个");
    await send(page, "第三个");
    await card.waitFor({ timeout: 60 * SECOND });
    assert.match(await card.textContent(), /已授权目录内写入/);
    await card.getByRole("button", { name: /^允许并记住/ }).click();
    await page.locator('[data-testid="tool-card"][data-tool-call-id="call-3"] [data-testid="tool-result"]').waitFor({ timeout: 60 * SECOND });
    await turnStatus(page, "已完成", "the third tool turn to complete");
    await gateway([started(), write(5), completed("tool_use")]);
    await answer("第四个");
    await send(page, "第四个");
    await page.locator('[data-testid="tool-card"][data-tool-call-id="call-5"] [data-testid="tool-result"]').waitFor({ timeout: 60 * SECOND });
    assert.equal(await card.count(), 0, "a remembered allow asks nothing");
    await turnStatus(page, "已完成", "the fourth tool turn to complete");

    // Deny with a reason: the denial shows in the tool card. (The shell tool is named PowerShell; its
    // commands run in bash here, and one that deletes outside the workspace asks.)
    await gateway([started(), toolCall("call-4", "PowerShell", { command: `rm -f ${join(server.home, "elsewhere", "nothing-here.txt")}` }), completed("tool_use")]);
    await answer("好的，不执行");
    await send(page, "删点东西");
    await card.waitFor({ timeout: 60 * SECOND });
    // A shell command is shown whole, open, on the card itself.
    const command = card.getByTestId("permission-subject").filter({ hasText: "命令" });
    await command.waitFor({ timeout: 20 * SECOND });
    assert.equal((await command.locator("pre").textContent()).trim(), `rm -f ${join(server.home, "elsewhere", "nothing-here.txt")}`);
    assert.ok(await command.locator("pre").isVisible(), "the command is not folded away");
    await page.screenshot({ path: join(ensureOutputDir(), "chat-permission-command.png") });
    await card.getByRole("button", { name: "拒绝" }).click();
    await card.getByLabel("理由（可选）").fill("太危险");
    await card.getByRole("button", { name: "确认拒绝" }).click();
    const denied = page.locator('[data-testid="tool-card"][data-tool-call-id="call-4"]');
    await denied.getByTestId("tool-result").waitFor({ timeout: 60 * SECOND });
    assert.match(await denied.getAttribute("class"), /tool-error/);
    assert.match(await denied.getByTestId("tool-result").textContent(), /太危险/);
    await turnStatus(page, "已完成", "the denied turn to complete");
    assert.ok((await stored(id)).some((m) => m.role === "tool"), "tool results are stored");
    await context.close();
  });

  test("a question card: choosing an option answers the tool", async () => {
    requireChatRoutes();
    const questions = [{ question: "用哪种语言？", header: "语言", options: [{ label: "Python", description: "脚本" }, { label: "Go", description: "编译" }], multiSelect: false }];
    await gateway([started(), toolCall("ask-1", "AskUserQuestion", { questions }), completed("tool_use")]);
    await answer("好的，用 Python");
    const { context, page } = await signedIn();
    const id = await newConversation(page);
    await send(page, "帮我选");
    const card = page.getByTestId("question-card");
    await card.waitFor({ timeout: 60 * SECOND });
    await card.getByRole("radio", { name: /Python/ }).check();
    await card.getByRole("button", { name: "提交回答" }).click();
    await card.waitFor({ state: "detached", timeout: 20 * SECOND });
    await turnStatus(page, "已完成", "the answered turn to complete");
    const result = (await stored(id)).find((m) => m.role === "tool" && m.toolResult?.toolCallId === "ask-1");
    assert.ok(result, "the tool's result is stored");
    assert.match(String(result.toolResult.content), /^User has answered your questions: /);
    await context.close();
  });

  test("Esc stops a long stream; a message sent during a run is queued and runs afterwards", async () => {
    requireChatRoutes();
    await gateway([started(), text("很长的回答……")], { stall: true });
    const { context, page } = await signedIn();
    const id = await newConversation(page);
    const first = await send(page, "讲个长故事");
    await page.locator(`[data-testid="msg-live"][data-run-id="${first.runId}"]`).waitFor({ timeout: 60 * SECOND });
    await page.getByTestId("composer").blur();
    await page.keyboard.press("Escape");
    await turnStatus(page, "已停止", "the stop");
    await until(async () => (await server.api("GET", `/api/v1/runs/${first.runId}`)).body?.status === "cancelled", 30 * SECOND, "the run record to say cancelled");

    // A second long run; a message sent meanwhile waits in the queue and runs once the first is stopped.
    await gateway([started(), text("又一个很长的回答……")], { stall: true });
    const second = await send(page, "再讲一个");
    assert.equal(second.status, "running");
    await page.locator(`[data-testid="msg-live"][data-run-id="${second.runId}"]`).waitFor({ timeout: 60 * SECOND });
    await answer("排队的回答");
    const queued = await send(page, "排队的消息");
    assert.equal(queued.status, "queued");
    await page.getByTestId("pending-item").filter({ hasText: "排队的消息" }).waitFor({ timeout: 20 * SECOND });
    await page.getByTestId("stop").click();
    await until(async () => (await stored(id)).some((m) => m.role === "assistant" && storedText(m).includes("排队的回答")), 60 * SECOND, "the queued message to run");
    await page.getByTestId("pending-item").waitFor({ state: "detached", timeout: 30 * SECOND });
    await context.close();
  });

  test("a refused turn shows the error in a banner, and 重试 then succeeds", async () => {
    requireChatRoutes();
    await gateway([], { status: 400, body: { error: { code: "model_unavailable", message: "模型暂不可用" } } });
    const { context, page } = await signedIn();
    const id = await newConversation(page);
    await send(page, "试试看");
    const banner = page.getByTestId("stream-error");
    await banner.waitFor({ timeout: 60 * SECOND });
    assert.ok((await banner.textContent()).trim().length > 0);
    await answer("这次成功了");
    // One failure per turn: the banner's text is not repeated in the history.
    const failure = (await banner.locator("span").first().textContent()).trim();
    assert.equal(await page.getByTestId("chat-scroll").getByText(failure, { exact: true }).count(), 0, "the failure shows once, in the banner");
    await banner.getByTestId("retry").click();
    await until(async () => (await stored(id)).some((m) => m.role === "assistant" && storedText(m).includes("这次成功了")), 60 * SECOND, "the retried run to answer");
    await page.locator("article.msg-assistant", { hasText: "这次成功了" }).waitFor({ timeout: 20 * SECOND });
    await until(async () => (await page.getByTestId("msg-live").count()) === 0, 20 * SECOND, "the stored answer in place of the stream");
    assert.equal(await page.locator("article.msg-user", { hasText: "试试看" }).count(), 1, "the retried message shows once");
    await context.close();
  });

  test("a socket cut mid-stream reconnects and shows the stored answer once", async () => {
    requireChatRoutes();
    const deltas = Array.from({ length: 300 }, (_, i) => text(`段${i} `));
    await gateway([started(), ...deltas, completed()]);
    const { context, page } = await openPage(browser);
    let cut = false;
    await page.routeWebSocket(/\/api\/events(\?|$)/, (ws) => {
      const upstream = ws.connectToServer();
      ws.onMessage((m) => upstream.send(m));
      upstream.onMessage((m) => {
        if (!cut && typeof m === "string" && m.includes('"streaming:delta"')) {
          cut = true;
          ws.close();
          upstream.close();
          return;
        }
        ws.send(m);
      });
    });
    await openSignedIn(page, server);
    const id = await newConversation(page);
    await send(page, "长一点");
    await until(async () => cut, 60 * SECOND, "the socket to be cut mid-stream");
    await until(async () => (await page.getByTestId("connection-status").getAttribute("data-state")) === "connected", 30 * SECOND, "the reconnect");
    const expected = deltas.map((d) => d.data.delta).join("").trim();
    await until(async () => {
      const answers = (await stored(id)).filter((m) => m.role === "assistant");
      if (answers.length !== 1 || storedText(answers[0]).trim() !== expected) return false;
      const shown = page.locator("article.msg-assistant");
      return (await shown.count()) === 1 && (await page.getByTestId("msg-live").count()) === 0 && (await shown.first().textContent()).trim() === expected;
    }, 60 * SECOND, "the stored answer shown once, nothing doubled or missing");
    await context.close();
  });

  test("the title field follows a title set elsewhere, unless the user is editing it", async () => {
    requireChatRoutes();
    const { context, page } = await openPage(browser);
    // Every socket the page opens passes through here, so the test can end one and let the page reconnect.
    const sockets = [];
    await page.routeWebSocket(/\/api\/events(\?|$)/, (ws) => {
      const upstream = ws.connectToServer();
      sockets.push({ ws, upstream });
      ws.onMessage((m) => upstream.send(m));
      upstream.onMessage((m) => ws.send(m));
    });
    await openSignedIn(page, server);
    const id = await newConversation(page);
    const title = page.getByTestId("open-title");
    assert.equal((await title.textContent()).trim(), "新对话");
    const connection = page.getByTestId("connection-status");
    // The server stores a new title (as the automatic title does); the page learns it on its re-read after
    // a reconnect.
    async function retitledElsewhere(text) {
      assert.equal((await server.api("PATCH", `/api/v1/conversations/${encodeURIComponent(id)}`, { title: text })).status, 200);
      const opened = sockets.length;
      const { ws, upstream } = sockets[opened - 1];
      ws.close();
      upstream.close();
      await until(async () => sockets.length > opened && (await connection.getAttribute("data-state")) === "connected", 30 * SECOND, "the reconnect");
      await page.getByRole("navigation").getByText(text, { exact: true }).first().waitFor({ timeout: 20 * SECOND });
    }
    await retitledElsewhere("自动标题");
    await title.filter({ hasText: "自动标题" }).waitFor({ timeout: 20 * SECOND });

    // A title typed but not yet saved is the user's: a later title from elsewhere leaves it alone. F2 edits.
    await page.getByTestId("composer").press("F2");
    const field = page.getByLabel("标题", { exact: true });
    assert.equal(await field.inputValue(), "自动标题");
    await field.fill("我的草稿");
    await retitledElsewhere("另一个标题");
    assert.equal(await field.inputValue(), "我的草稿");
    await context.close();
  });

  test("a file attached from the workspace tree reaches the run", async () => {
    requireChatRoutes();
    await requireRoutes(server.base, [["GET", "/api/v1/conversations/probe/workspace/directory?path="]]);
    const dir = join(server.home, "ws-attach");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "note.txt"), "附件内容");
    await answer("看到了");
    const { context, page } = await signedIn();
    const id = await newConversation(page);
    await page.getByRole("button", { name: "选择目录" }).click();
    await page.getByLabel("文件夹路径").fill(dir);
    await page.getByRole("dialog").getByRole("button", { name: "保存" }).click();
    await page.getByTestId("workspace-head").filter({ hasText: "ws-attach" }).waitFor({ timeout: 20 * SECOND });
    await page.getByRole("button", { name: "工作目录", exact: true }).click();
    const entry = page.locator('[data-testid="tree-entry"][data-name="note.txt"]');
    await entry.getByTestId("tree-attach").click();
    await page.getByTestId("attachment-chips").filter({ hasText: "note.txt" }).waitFor();
    await send(page, "看看这个文件");
    await until(async () => {
      const user = (await stored(id)).find((m) => m.role === "user");
      return user && JSON.stringify(user.content).includes("note.txt");
    }, 60 * SECOND, "the stored user message to list the attachment");
    await context.close();
  });

  // The gateway is told the model's kind, not its id: a reasoning model makes the run ask for the
  // reasoner profile.
  test("choosing a model stores it in the settings and the next gateway request carries its kind", async () => {
    requireChatRoutes();
    await requireRoutes(server.base, [["GET", "/api/v1/account/models"], ["GET", "/api/v1/settings"]]);
    // The account API names a model's kind by its intent.
    const models = [
      { id: "tarvo-chat", intent: "chat" },
      { id: "tarvo-reasoner", intent: "reasoning" },
    ];
    await cloud.control("/__control/answer", { path: "/tarvo/v2/ai/models", status: 200, body: { data: models }, times: 5 });
    const { context, page } = await signedIn();
    await newConversation(page);
    const picker = page.getByTestId("model-picker");
    await until(async () => (await picker.locator("option").allTextContents()).join().includes("tarvo-reasoner"), 20 * SECOND, "the account's models in the picker");
    await picker.selectOption("tarvo-reasoner");
    await until(async () => {
      const settings = (await server.api("GET", "/api/v1/settings")).body;
      return settings?.cloudModel === "tarvo-reasoner" && settings?.cloudModelType === "reasoner";
    }, 20 * SECOND, "GET /settings to answer the model");
    const before = (await gatewayBodies()).length;
    await answer("模型已切换");
    await send(page, "用新模型");
    await until(async () => (await gatewayBodies()).slice(before).some((b) => b.model_policy?.logical_model === "default-reasoner"), 60 * SECOND, "a gateway request with the reasoner profile");
    await context.close();
  });
});
