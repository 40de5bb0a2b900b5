// The digital employees screen against the real server: the employee template gallery synced from an
// operations service on loopback (its progress from "job:updated"), an employee created from a template
// with its configuration form, edited and deleted with its folder; an employee given work (busy badge,
// stop, the report in its inbox, read); and the expert team gallery's sync.
import AxeBuilder from "@axe-core/playwright";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, requireRoutes, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let cloud;
let ops;
let opsUrl;
let server;
let browser;

const pkg = JSON.stringify({
  templateId: "writer",
  version: "1.10.0",
  name: "写手",
  role: "撰稿",
  description: "每周写周报",
  avatar: "w.png",
  resourceConfigSchema: {
    type: "object",
    required: ["topic"],
    properties: { topic: { type: "string", title: "主题" }, wordCount: { type: "integer", title: "字数", default: 800 }, weekly: { type: "boolean", title: "每周" } },
  },
  resourceConfigUi: { order: ["topic", "wordCount", "weekly"] },
});

// The operations service's public catalog: one template, its manifest and its package.
function startOps() {
  return new Promise((resolveStarted) => {
    const http = createServer((request, response) => {
      const send = (status, body) => {
        response.writeHead(status, { "content-type": "application/json" });
        response.end(typeof body === "string" ? body : JSON.stringify(body));
      };
      if (request.url === "/api/public/employee-templates") return send(200, { code: 0, message: "", data: [{ template_id: "writer", version: "1.10.0" }] });
      if (request.url === "/api/public/employee-templates/writer/manifest")
        return send(200, {
          code: 0,
          data: { template_id: "writer", latest_version: "1.10.0", package_url: `${opsUrl}/packages/writer.json`, package_sha256: createHash("sha256").update(pkg).digest("hex") },
        });
      if (request.url === "/packages/writer.json") return send(200, pkg);
      return send(404, {});
    });
    http.listen(0, "127.0.0.1", () => {
      opsUrl = `http://127.0.0.1:${http.address().port}`;
      resolveStarted(http);
    });
  });
}

useStack(
  {
    runtimes: true,
    prepare: async () => {
      ops = await startOps();
      server.env.TARVO_CLOUD_OPS_URL = opsUrl;
    },
    cleanup: () => new Promise((done) => (ops ? ops.close(done) : done())),
  },
  (s) => ({ cloud, server, browser } = s),
);

// The employee folders of the signed-in account (the only user folder of this data home).
function employeeFolders() {
  const users = join(server.home, "data", "users");
  if (!existsSync(users)) return [];
  return readdirSync(users).flatMap((scope) => {
    const dir = join(users, scope, "employees");
    return existsSync(dir) ? readdirSync(dir).map((id) => join(dir, id)) : [];
  });
}

describe("employees screen", () => {
  test("a template synced in the background, an employee created from it, edited and deleted", async () => {
    await requireRoutes(server.base, [["GET", "/api/v1/employee-templates"], ["GET", "/api/v1/jobs/job-0"], ["GET", "/api/v1/employees"]]);
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    await page.getByRole("button", { name: "数字员工", exact: true }).click();
    const view = page.getByTestId("employees-view");
    await view.getByText("还没有员工。").waitFor();

    const gallery = page.getByTestId("employee-template-gallery");
    await gallery.getByRole("button", { name: "同步员工模板" }).click();
    await gallery.locator('[data-testid="job-status"][data-status="succeeded"]').waitFor({ timeout: 30 * SECOND });
    assert.equal(await gallery.getByTestId("job-status").textContent(), "已完成：新下载 1 个");
    await gallery.getByTestId("gallery-item").filter({ hasText: "写手" }).waitFor();

    await view.getByRole("button", { name: "新建员工" }).click();
    const form = page.getByRole("form", { name: "新建员工" });
    await form.getByLabel("模板").selectOption("writer");
    assert.equal(await form.getByLabel("名称").inputValue(), "写手");
    assert.equal(await form.getByLabel("职位").inputValue(), "撰稿");
    // The template's configuration form: a required field refused while blank, then typed answers.
    const config = form.getByTestId("resource-config");
    assert.deepEqual(await config.locator("label > span").allTextContents(), ["主题 *", "字数", "每周"]);
    assert.equal(await config.getByLabel("字数").inputValue(), "800");
    await form.getByRole("button", { name: "保存员工" }).click();
    await form.getByRole("alert").filter({ hasText: "请填写「主题」" }).waitFor();
    await config.getByLabel("主题").fill("行业动态");
    await config.getByLabel("字数").fill("1200");
    await config.getByLabel("每周").check();
    await page.screenshot({ path: join(ensureOutputDir(), "employees-create.png"), fullPage: true });
    await form.getByRole("button", { name: "保存员工" }).click();
    const row = view.getByTestId("employee-row").filter({ hasText: "写手" });
    await row.waitFor();
    const folders = employeeFolders();
    assert.equal(folders.length, 1);
    assert.ok(existsSync(join(folders[0], "employee.json")));
    assert.match(folders[0], /emp-[0-9a-f-]{36}$/);
    const record = JSON.parse(readFileSync(join(folders[0], "employee.json"), "utf8"));
    assert.deepEqual(record.resourceConfig, { topic: "行业动态", wordCount: 1200, weekly: true });

    await row.getByRole("button", { name: "编辑 写手" }).click();
    const editForm = page.getByRole("form", { name: "编辑员工" });
    await editForm.getByLabel("职位").fill("主编");
    assert.equal(await editForm.getByTestId("resource-config").getByLabel("主题").inputValue(), "行业动态");
    await editForm.getByTestId("resource-config").getByLabel("字数").fill("1500");
    await editForm.getByRole("button", { name: "保存员工" }).click();
    await view.getByTestId("employee-row").filter({ hasText: "主编" }).waitFor();
    const listed = await server.api("GET", "/api/v1/employees");
    assert.equal(listed.body.length, 1);
    assert.equal(listed.body[0].role, "主编");
    assert.equal(listed.body[0].templateId, "writer");
    assert.deepEqual(listed.body[0].resourceConfig, { topic: "行业动态", wordCount: 1500, weekly: true });

    // Cancelling the confirmation keeps the employee.
    await view.getByTestId("employee-row").getByRole("button", { name: "删除 写手" }).click();
    const confirmDelete = page.getByRole("dialog", { name: "删除员工" });
    await confirmDelete.getByRole("button", { name: "取消" }).click();
    await confirmDelete.waitFor({ state: "hidden" });
    assert.equal(employeeFolders().length, 1);
    await view.getByTestId("employee-row").getByRole("button", { name: "删除 写手" }).click();
    await confirmDelete.getByRole("button", { name: "删除", exact: true }).click();
    await view.getByText("还没有员工。").waitFor();
    await until(async () => employeeFolders().length === 0, 10 * SECOND, "the employee's folder to go");
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("an employee given work: busy, stopped, its report in the inbox with the unread count, read", async () => {
    await requireRoutes(server.base, [["GET", "/api/v1/employees/emp-x/active-run"], ["GET", "/api/v1/inbox"], ["GET", "/api/v1/inbox/unread-count"]]);
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    await page.getByRole("button", { name: "数字员工", exact: true }).click();
    const view = page.getByTestId("employees-view");
    await view.getByRole("button", { name: "新建员工" }).click();
    const form = page.getByRole("form", { name: "新建员工" });
    await form.getByLabel("名称").fill("助理");
    await form.getByLabel("职位").fill("秘书");
    await form.getByLabel("职责描述").fill("整理资料");
    await form.getByLabel("定时（cron，服务器本地时间）").fill("0 9 * * *");
    await form.getByRole("button", { name: "保存员工" }).click();
    const row = view.getByTestId("employee-row").filter({ hasText: "助理" });
    await row.waitFor();
    const [employee] = (await server.api("GET", "/api/v1/employees")).body;
    assert.ok(employee.nextRunAt, "a valid cron gives a next run");
    // The next run in the browser's own zone, the cron marked as the server's local time.
    const zone = await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
    assert.match(await row.getByTestId("next-run").textContent(), new RegExp(`^\\d{4}/\\d{2}/\\d{2} 09:00（${zone}）$`));
    assert.match(await row.textContent(), /0 9 \* \* \*（服务器本地时间）/);
    assert.equal(await row.getByTestId("busy-badge").getAttribute("data-busy"), "false");

    // A relative attachment path is refused with the server's own text.
    await row.getByRole("button", { name: "立即运行 助理" }).click();
    const runForm = page.getByRole("form", { name: "派活给 助理" });
    await runForm.getByLabel("附件（每行一个本机绝对路径）").fill("notes.txt");
    await runForm.getByRole("button", { name: "开始运行" }).click();
    await runForm.getByRole("alert").filter({ hasText: "附件必须使用本机绝对路径" }).waitFor();

    // A slow answer keeps the employee busy long enough to see the badge.
    await cloud.control("/__control/gateway", {
      events: [
        { event: "response.started", data: { response_id: "resp", route: { logical_model: "default-chat", provider: "fixture", api: "responses", model: "fixture-model", endpoint_id: "ep-1" } } },
        { event: "content.delta", data: { delta: "本周资料已整理完毕，共三份。" } },
        { event: "response.completed", data: { stop_reason: "end_turn", usage: { input: 10, output: 5 } } },
      ],
      firstEventDelayMs: 4000,
    });
    await runForm.getByLabel("附件（每行一个本机绝对路径）").fill(server.home);
    await runForm.getByLabel("任务说明（留空则按职责执行）").fill("整理本周资料");
    await runForm.getByRole("button", { name: "开始运行" }).click();
    await row.locator('[data-testid="busy-badge"][data-busy="true"]').waitFor({ timeout: 20 * SECOND });
    assert.equal(await row.getByTestId("busy-badge").textContent(), "处理中");
    const active = await server.api("GET", `/api/v1/employees/${employee.id}/active-run`);
    assert.equal(active.body.triggerKind, "on_demand");
    await page.screenshot({ path: join(ensureOutputDir(), "employees-busy.png"), fullPage: true });
    await row.locator('[data-testid="busy-badge"][data-busy="false"]').waitFor({ timeout: 60 * SECOND });
    await row.getByTestId("unread-count").filter({ hasText: "1" }).waitFor({ timeout: 10 * SECOND });

    await row.getByRole("button", { name: "收件箱 助理" }).click();
    const inbox = page.getByTestId("employee-inbox");
    const entry = inbox.getByTestId("inbox-entry");
    await entry.waitFor();
    assert.equal(await entry.getAttribute("data-kind"), "report");
    assert.equal(await entry.getAttribute("data-read"), "false");
    assert.match(await entry.textContent(), /本周资料已整理完毕/);
    await inbox.getByText("1 条未读").waitFor();
    await page.screenshot({ path: join(ensureOutputDir(), "employees-inbox.png"), fullPage: true });
    const violations = (await new AxeBuilder({ page }).include('[data-testid="employees-view"]').analyze()).violations.filter((v) => v.impact === "serious" || v.impact === "critical");
    assert.deepEqual(violations.map((v) => `${v.id}: ${v.help}`), []);
    // On a phone the table scrolls inside its section; the page itself never scrolls sideways.
    await page.setViewportSize({ width: 390, height: 844 });
    const widths = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth }));
    assert.ok(widths.scroll <= widths.client, `nothing scrolls sideways: ${widths.scroll} > ${widths.client}`);
    await page.screenshot({ path: join(ensureOutputDir(), "employees-phone.png"), fullPage: true });
    await page.setViewportSize({ width: 1200, height: 800 });
    await entry.getByRole("button", { name: "标为已读" }).click();
    await inbox.locator('[data-testid="inbox-entry"][data-read="true"]').waitFor();
    await inbox.getByText("全部已读").waitFor();
    await until(async () => (await row.getByTestId("unread-count").count()) === 0, 10 * SECOND, "the unread count to go");
    assert.equal((await server.api("GET", `/api/v1/inbox/unread-count?employeeId=${employee.id}`)).body, 0);

    // The report's conversation opens in the chat view; the screen comes back from the top bar.
    const conversationId = (await server.api("GET", `/api/v1/inbox?employeeId=${employee.id}`)).body[0].conversationId;
    await entry.getByRole("button", { name: "打开对话" }).click();
    await until(async () => decodeURIComponent(new URL(page.url()).pathname) === `/c/${conversationId}`, 10 * SECOND, "the report's conversation to open");
    // It reads as the employee's: marked with its name in the list, its brief folded as the task.
    await page.getByRole("navigation").locator(`li[data-id="${conversationId}"] .source-mark`).filter({ hasText: "助理" }).waitFor({ timeout: 10 * SECOND });
    const brief = page.getByTestId("employee-brief");
    await brief.waitFor({ timeout: 20 * SECOND });
    assert.match(await brief.locator("summary").textContent(), /任务 · 助理/);
    assert.equal(await brief.locator("details").evaluate((d) => d.open), false, "the brief starts folded");
    assert.equal(await page.locator(".bubble-user", { hasText: "你现在是「助理」" }).count(), 0, "the brief is no bubble of the user's");
    await page.screenshot({ path: join(ensureOutputDir(), "employee-conversation.png") });
    await page.getByRole("button", { name: "数字员工", exact: true }).click();
    await row.waitFor();

    // A run that hangs is stopped from the row.
    await cloud.control("/__control/gateway", {
      events: [{ event: "response.started", data: { response_id: "resp2", route: { logical_model: "default-chat", provider: "fixture", api: "responses", model: "fixture-model", endpoint_id: "ep-1" } } }],
      stall: true,
    });
    await row.getByRole("button", { name: "立即运行 助理" }).click();
    await page.getByRole("form", { name: "派活给 助理" }).getByRole("button", { name: "开始运行" }).click();
    await row.locator('[data-testid="busy-badge"][data-busy="true"]').waitFor({ timeout: 20 * SECOND });
    await row.getByRole("button", { name: "停止 助理" }).click();
    await row.locator('[data-testid="busy-badge"][data-busy="false"]').waitFor({ timeout: 60 * SECOND });

    // A dismissed employee takes no work until it is taken back.
    await row.getByRole("button", { name: "解雇 助理" }).click();
    await row.getByText("已解雇", { exact: true }).waitFor();
    assert.equal(await row.getByRole("button", { name: "立即运行 助理" }).isDisabled(), true);
    const refused = await server.api("POST", `/api/v1/employees/${employee.id}/runs`, {});
    assert.deepEqual(refused, { status: 422, body: { error: "员工已解雇，恢复后才能派活" } });
    await row.getByRole("button", { name: "恢复 助理" }).click();
    await row.getByText("在岗", { exact: true }).waitFor();

    await row.getByRole("button", { name: "删除 助理" }).click();
    await page.getByRole("dialog", { name: "删除员工" }).getByRole("button", { name: "删除", exact: true }).click();
    await view.getByText("还没有员工。").waitFor();
    await until(async () => employeeFolders().length === 0, 10 * SECOND, "the employee's folder to go");
    // The one failed request is the refused relative attachment.
    assert.deepEqual(problems, ["console: Failed to load resource: the server responded with a status of 422 (Unprocessable Entity)"]);
    await context.close();
  });

  test("the expert team gallery's sync shows the job's end: failed, then one team downloaded", async () => {
    await requireRoutes(server.base, [["GET", "/api/v1/expert-team-templates"]]);
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    await page.getByRole("button", { name: "数字员工", exact: true }).click();
    const gallery = page.getByTestId("expert-team-template-gallery");
    await gallery.getByText("还没有缓存的专家团模板。").waitFor();

    await cloud.control("/__control/desktop-resources", { status: 503, body: { error: "down" } });
    await gallery.getByRole("button", { name: "同步专家团模板" }).click();
    await gallery.locator('[data-testid="job-status"][data-status="failed"]').waitFor({ timeout: 30 * SECOND });
    assert.match(await gallery.getByTestId("job-status").textContent(), /^失败：API error \(503/);

    const team = { teamId: "expert-team-42", version: "1.0.0", displayI18n: { zh: { name: "市场分析", description: "三位分析师一起研判" } }, experts: [{ id: "a" }, { id: "b" }, { id: "c" }] };
    await cloud.control("/__control/desktop-resources", {
      body: { data: [{ resourceId: "expert-team-42", version: "1.0.0", manifestUrl: `${cloud.url}/documents/team-42.json` }] },
      documents: { "team-42.json": JSON.stringify(team) },
    });
    await gallery.getByRole("button", { name: "同步专家团模板" }).click();
    await gallery.locator('[data-testid="job-status"][data-status="succeeded"]').waitFor({ timeout: 30 * SECOND });
    assert.equal(await gallery.getByTestId("job-status").textContent(), "已完成：新下载 1 个");
    const card = gallery.getByTestId("gallery-item").filter({ hasText: "市场分析" });
    await card.waitFor();
    assert.match(await card.textContent(), /expert-team-42 · 1\.0\.0 · 3 位专家/);
    await page.screenshot({ path: join(ensureOutputDir(), "employees-galleries.png"), fullPage: true });
    assert.deepEqual(problems, []);
    await context.close();
  });
});
