// The Schedules screen in headless Chromium against the real console server and the loopback cloud: the
// list and its filters, a run started by hand and its history line, cancel and restore, skipping a coming
// instant, deleting, and the form that creates and edits a schedule with the server's refusals shown.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import AxeBuilder from "@axe-core/playwright";
import { ensureOutputDir, openPage, openSignedIn, requireRoutes, until, useStack } from "./harness.mjs";

const SECOND = 1000;
const DAY = 86_400_000;
let cloud;
let server;
let browser;

// A run started by hand is a chat run, which needs the managed runtimes.
useStack({ runtimes: true }, (s) => ({ cloud, server, browser } = s));

const utc = (ms) => new Date(ms).toISOString().replace(".000Z", "Z");

// A schedule made through the create route, then changed through the update route when asked.
async function make(body, change) {
  const created = await server.api("POST", "/api/v1/schedules", { timezone: "Asia/Shanghai", ...body });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  if (!change) return created.body;
  const changed = await server.api("PATCH", `/api/v1/schedules/${encodeURIComponent(created.body.id)}`, change);
  assert.equal(changed.status, 200, JSON.stringify(changed.body));
  return changed.body;
}

// An employee of the signed-in account, as a schedule's organizer must be one; its id.
async function employee(name) {
  const created = await server.api("POST", "/api/v1/employees", { name, role: "助理", description: "整理", avatar: "a.png" });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  return created.body.id;
}

async function signedIn() {
  const { context, page, problems } = await openPage(browser);
  await openSignedIn(page, server);
  await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor({ timeout: 20 * SECOND });
  return { context, page, problems };
}

async function openScreen(page) {
  await page.getByRole("button", { name: "定时任务", exact: true }).click();
  await page.getByTestId("schedules-screen").waitFor({ timeout: 10 * SECOND });
}

async function listedTitles(page) {
  return page.getByTestId("schedule-row").locator("td:first-child").allTextContents();
}

async function titlesAre(page, titles, message) {
  await until(async () => JSON.stringify(await listedTitles(page)) === JSON.stringify(titles), 10 * SECOND, message);
}

async function stored(id) {
  const answer = await server.api("GET", `/api/v1/schedules/${encodeURIComponent(id)}`);
  return answer.body;
}

async function seriousViolations(page) {
  const result = await new AxeBuilder({ page }).include("[data-testid=schedules-screen]").analyze();
  return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.help} (${v.nodes.length})`);
}

async function removeAll() {
  for (const item of (await server.api("GET", "/api/v1/schedules")).body ?? []) await server.api("DELETE", `/api/v1/schedules/${encodeURIComponent(item.id)}`);
  for (const e of (await server.api("GET", "/api/v1/employees")).body ?? []) await server.api("DELETE", `/api/v1/employees/${encodeURIComponent(e.id)}`);
}

describe("the Schedules screen", () => {
  test("filters the list, runs a schedule now and shows its history lines, cancels, restores, pauses, skips an instant and deletes", async () => {
    await requireRoutes(server.base, [
      ["GET", "/api/v1/schedules"],
      ["POST", "/api/v1/schedules", {}],
      ["GET", "/api/v1/schedules/probe"],
      ["PATCH", "/api/v1/schedules/probe", {}],
      ["POST", "/api/v1/schedules/probe/cancel"],
      ["POST", "/api/v1/schedules/probe/restore"],
      ["POST", "/api/v1/schedules/probe/runs"],
      ["GET", "/api/v1/schedules/probe/occurrences"],
      ["POST", "/api/v1/schedules/probe/occurrences/skip", { at: "2026-01-01T00:00:00Z" }],
      ["POST", "/api/v1/schedules/probe/occurrences/unskip", { at: "2026-01-01T00:00:00Z" }],
    ]);
    const { context, page, problems } = await signedIn();
    try {
      const start = Math.ceil(Date.now() / DAY) * DAY + DAY + 3_600_000; // 09:00 in Shanghai, the day after tomorrow
      const empA = await employee("日报员");
      const empB = await employee("周报员");
      const daily = await make({
        title: "Daily 日报",
        prompt: "整理今天的进展",
        organizerEmployeeId: empA,
        startAt: utc(start),
        rule: { freq: "daily", interval: 1, endCondition: { kind: "never" }, byDay: [], byMonthDay: [] },
      });
      await make({ title: "周报汇总", prompt: "汇总本周", organizerEmployeeId: empB, startAt: utc(start) }, { status: "paused" });
      await openScreen(page);
      await titlesAre(page, ["周报汇总", "Daily 日报"], "both schedules, the newer first");
      // Names, never ids, on the screen.
      const rows = page.getByTestId("schedule-list");
      await rows.getByText("日报员").waitFor();
      assert.doesNotMatch(await page.getByRole("main").textContent(), new RegExp(`${empA}|${empB}`), "no employee id shown");

      await page.getByLabel("状态").selectOption("paused");
      await titlesAre(page, ["周报汇总"], "only the paused one");
      await page.getByLabel("状态").selectOption("");
      await page.getByLabel("员工", { exact: true }).selectOption({ label: "日报员" });
      await titlesAre(page, ["Daily 日报"], "only 日报员's");
      await page.getByLabel("员工", { exact: true }).selectOption("");
      await page.getByLabel("搜索标题或内容").fill("DAILY");
      await titlesAre(page, ["Daily 日报"], "the search, whatever the case");
      await page.getByLabel("搜索标题或内容").fill("");
      await titlesAre(page, ["周报汇总", "Daily 日报"], "both again");

      await page.getByTestId("schedule-row").getByRole("button", { name: "Daily 日报" }).click();
      const detail = page.getByTestId("schedule-detail");
      await detail.waitFor();
      assert.equal(await detail.getByTestId("schedule-detail-rule").textContent(), "每天");

      // Run now: the firing is a chat turn that the gateway answers; its history line goes running, then succeeded.
      await cloud.control("/__control/gateway", {
        events: [
          { event: "response.started", data: { response_id: "resp", route: { logical_model: "default-chat", provider: "fixture", api: "responses", model: "fixture-model", endpoint_id: "ep-1" } } },
          { event: "content.delta", data: { delta: "今天的进展已整理" } },
          { event: "response.completed", data: { stop_reason: "end_turn", usage: { input: 10, output: 5 } } },
        ],
      });
      await detail.getByRole("button", { name: "立即运行" }).click();
      const line = detail.getByTestId("schedule-history-row");
      await line.first().waitFor({ timeout: 20 * SECOND });
      assert.match(await line.first().textContent(), /手动触发/);
      await until(async () => (await line.first().getAttribute("data-status")) === "succeeded", 60 * SECOND, "the run's line to read succeeded");
      assert.equal(await line.first().getByTestId("schedule-history-status").textContent(), "成功");
      assert.equal((await stored(daily.id)).occurrenceCount, 0, "a run by hand does not count as a firing");

      // A run whose model call is refused: its line reads failed, with the reason as the server recorded it.
      await cloud.control("/__control/gateway", { events: [], status: 400, body: { error: { code: "model_unavailable", message: "模型暂不可用" } } });
      await detail.getByRole("button", { name: "立即运行" }).click();
      await until(async () => (await line.count()) === 2 && (await line.first().getAttribute("data-status")) === "failed", 60 * SECOND, "the second run's line to read failed");
      const [failed] = (await server.api("GET", `/api/v1/schedules/${encodeURIComponent(daily.id)}/occurrences`)).body;
      assert.equal(failed.status, "failed");
      assert.ok(failed.errorSummary, "the failed firing has a reason");
      assert.equal(await line.first().getByTestId("schedule-history-error").textContent(), failed.errorSummary);
      await detail.getByTestId("schedule-history").screenshot({ path: join(ensureOutputDir(), "schedules-history.png") });
      assert.deepEqual(await seriousViolations(page), []);

      // The history line opens the firing's conversation; the screen is one click away again.
      const conversationId = (await server.api("GET", `/api/v1/schedules/${encodeURIComponent(daily.id)}/occurrences`)).body[0].conversationId;
      await line.first().getByRole("button", { name: "打开对话" }).click();
      await until(async () => decodeURIComponent(new URL(page.url()).pathname) === `/c/${conversationId}`, 10 * SECOND, "the firing's conversation to open");
      await openScreen(page);
      await page.getByTestId("schedule-row").getByRole("button", { name: "Daily 日报" }).click();
      await detail.waitFor();

      await detail.getByRole("button", { name: "取消任务" }).click();
      await detail.getByTestId("schedule-detail-status").filter({ hasText: "已取消" }).waitFor({ timeout: 10 * SECOND });
      assert.equal((await stored(daily.id)).status, "cancelled");
      assert.equal(await detail.getByTestId("schedule-detail-next").textContent(), "—");
      await detail.getByRole("button", { name: "恢复任务" }).click();
      await detail.getByTestId("schedule-detail-status").filter({ hasText: "进行中" }).waitFor({ timeout: 10 * SECOND });
      assert.equal((await stored(daily.id)).nextFireAt, utc(start));
      await detail.getByRole("button", { name: "暂停" }).click();
      await detail.getByTestId("schedule-detail-status").filter({ hasText: "已暂停" }).waitFor({ timeout: 10 * SECOND });
      assert.equal((await stored(daily.id)).status, "paused");
      await detail.getByRole("button", { name: "继续" }).click();
      await detail.getByTestId("schedule-detail-status").filter({ hasText: "进行中" }).waitFor({ timeout: 10 * SECOND });
      assert.equal((await stored(daily.id)).nextFireAt, utc(start));

      // Skip the first coming instant: the next firing moves a day on; bringing it back restores it.
      const first = detail.getByTestId("schedule-upcoming").locator("li").first();
      assert.equal(await first.getAttribute("data-at"), utc(start));
      await first.getByRole("button", { name: "跳过" }).click();
      await until(async () => (await first.getAttribute("data-skipped")) === "true", 10 * SECOND, "the instant to show as skipped");
      let now = await stored(daily.id);
      assert.deepEqual(now.skipDates, [utc(start)]);
      assert.equal(now.nextFireAt, utc(start + DAY));
      await detail.getByTestId("schedule-upcoming").scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(ensureOutputDir(), "schedules-skipped.png") });
      await first.getByRole("button", { name: "取消跳过" }).click();
      await until(async () => (await first.getAttribute("data-skipped")) === "false", 10 * SECOND, "the instant to come back");
      now = await stored(daily.id);
      assert.deepEqual(now.skipDates, []);
      assert.equal(now.nextFireAt, utc(start));

      await detail.getByRole("button", { name: "删除" }).click();
      await page.getByRole("dialog").getByRole("button", { name: "确认删除" }).click();
      await page.getByTestId("schedules-notice").filter({ hasText: "已删除定时任务" }).waitFor({ timeout: 10 * SECOND });
      await titlesAre(page, ["周报汇总"], "the deleted schedule gone");
      assert.deepEqual((await server.api("GET", "/api/v1/schedules")).body.map((i) => i.title), ["周报汇总"]);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await removeAll();
    }
  });

  test("creates through the form with a zone and a rule, shows the server's refusals as worded, and edits", async () => {
    await requireRoutes(server.base, [["POST", "/api/v1/schedules", {}], ["PATCH", "/api/v1/schedules/probe", {}]]);
    const { context, page } = await signedIn();
    try {
      await openScreen(page);
      await page.getByRole("button", { name: "新建定时任务" }).click();
      const form = page.getByTestId("schedule-form");
      await form.waitFor();
      const save = form.getByRole("button", { name: "保存" });

      // No employee yet: the form makes one by its name, and it is picked. Without one the form sends nothing.
      await form.getByLabel("任务内容").fill("整理邮件");
      const posts = [];
      page.on("request", (r) => r.method() === "POST" && new URL(r.url()).pathname === "/api/v1/schedules" && posts.push(r));
      await save.click();
      await form.getByRole("alert").filter({ hasText: "请选择负责员工" }).waitFor({ timeout: 10 * SECOND });
      assert.equal(posts.length, 0, "a form without an employee is not sent");
      await form.getByLabel("新员工名称").fill("邮件助理");
      await form.getByRole("button", { name: "创建员工" }).click();
      const picker = form.getByLabel("负责员工");
      await until(async () => (await picker.count()) > 0 && (await picker.locator("option:checked").textContent()) === "邮件助理", 10 * SECOND, "the new employee picked");
      const [mailer] = (await server.api("GET", "/api/v1/employees")).body;
      assert.equal(mailer.name, "邮件助理");

      // A blank title is the server's to refuse, in its words.
      await save.click();
      await form.getByRole("alert").filter({ hasText: "title is required" }).waitFor({ timeout: 10 * SECOND });

      // A one-shot start in the past never leaves the page.
      await form.getByLabel("标题").fill("邮件整理");
      await form.getByLabel("时区").selectOption("Asia/Tokyo");
      await form.getByLabel("开始时间").fill("2020-01-01T09:00");
      await save.click();
      await form.getByRole("alert").filter({ hasText: "一次性任务的开始时间不能早于当前时间" }).waitFor();

      // DingTalk delivery without a bound channel: the server's refusal as it comes.
      const nextYear = new Date().getUTCFullYear() + 1;
      await form.getByLabel("开始时间").fill(`${nextYear}-03-01T09:00`);
      await form.getByLabel("频率").selectOption("weekly");
      await form.getByLabel("间隔").fill("2");
      await form.getByLabel("结束").selectOption("count");
      await form.getByLabel("次数").fill("3");
      await form.getByLabel("工作区路径").fill(server.home);
      await form.getByLabel("推送结果到钉钉").check();
      const refusal = await server.api("POST", "/api/v1/schedules", { title: "x", prompt: "x", organizerEmployeeId: "x", startAt: `${nextYear}-03-01T00:00:00Z`, dingtalkDeliveryEnabled: true });
      assert.equal(refusal.status, 422);
      await save.click();
      await form.getByRole("alert").filter({ hasText: refusal.body.error }).waitFor({ timeout: 10 * SECOND });
      await form.screenshot({ path: join(ensureOutputDir(), "schedules-form-refusal.png") });
      assert.deepEqual(await seriousViolations(page), []);

      await form.getByLabel("推送结果到钉钉").uncheck();
      await save.click();
      await titlesAre(page, ["邮件整理"], "the created schedule listed");
      const [created] = (await server.api("GET", "/api/v1/schedules")).body;
      assert.equal(created.timezone, "Asia/Tokyo");
      assert.equal(created.startAt, `${nextYear}-03-01T00:00:00Z`);
      assert.deepEqual(created.rule, { freq: "weekly", interval: 2, endCondition: { kind: "count", n: 3 }, byDay: [], byMonthDay: [] });
      assert.equal(created.workspacePath, server.home);
      assert.equal(created.organizerEmployeeId, mailer.id, "the employee picked by name");
      assert.equal(created.nextFireAt, created.startAt);
      const detail = page.getByTestId("schedule-detail");
      assert.equal(await detail.getByTestId("schedule-detail-rule").textContent(), "每 2 周，共 3 次");

      await detail.getByRole("button", { name: "编辑" }).click();
      await form.getByLabel("标题").fill("邮件整理（新）");
      await form.getByLabel("频率").selectOption("none");
      await form.getByLabel("工作区路径").fill("");
      await save.click();
      await titlesAre(page, ["邮件整理（新）"], "the edited title listed");
      await form.waitFor({ state: "detached", timeout: 10 * SECOND });
      const edited = await stored(created.id);
      assert.equal(edited.title, "邮件整理（新）");
      assert.equal(edited.rule, null);
      assert.equal(edited.workspacePath, null);
      assert.equal(edited.startAt, created.startAt);
      assert.equal(await detail.getByTestId("schedule-detail-rule").textContent(), "一次性");
      await page.screenshot({ path: join(ensureOutputDir(), "schedules-edited.png") });
    } finally {
      await context.close();
      await removeAll();
    }
  });
});
