// The schedule form in headless Chromium against the real console server: a start or an end that names no
// real date or time (30 February, month 13, 99:99), typed after a good one, is marked and worded at its field
// and refused on saving, and nothing is sent or stored until it is mended; a creation and an edit alike. The
// list, the detail and the form then name the one-shot kind with one word and write dates in one form.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openPage, openSignedIn, useStack } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

const nextYear = new Date().getUTCFullYear() + 1;
const IMPOSSIBLE = [
  { text: `${nextYear}/02/30 10:00`, word: `${nextYear} 年 2 月没有 30 日` },
  { text: `${nextYear}/13/45 99:99`, word: "没有 13 月：月份为 1 到 12" },
  { text: `${nextYear}/02/10 25:00`, word: "没有这个时间" },
];

async function schedules() {
  return (await server.api("GET", "/api/v1/schedules")).body ?? [];
}

// Types as a user does, key by key over what the field held: the texts on the way ("…/02/3") are good dates.
async function typeOver(field, text) {
  await field.click();
  await field.press("ControlOrMeta+a");
  await field.press("Backspace");
  await field.pressSequentially(text);
}

async function refused(page, form, field, { text, word }, saved, shot) {
  await typeOver(field, text);
  assert.equal(await field.getAttribute("aria-invalid"), "true", `${text} marked`);
  const problem = form.getByTestId(`${await field.getAttribute("id")}-problem`);
  assert.match(await problem.textContent(), new RegExp(word), `${text} worded`);
  const sent = [];
  const onRequest = (r) => r.url().includes("/api/v1/schedules") && r.method() !== "GET" && sent.push(`${r.method()} ${r.url()}`);
  page.on("request", onRequest);
  await form.getByRole("button", { name: "保存" }).click();
  await form.getByRole("alert").filter({ hasText: saved }).waitFor({ timeout: 10 * SECOND });
  page.off("request", onRequest);
  assert.deepEqual(sent, [], `${text}: nothing sent`);
  assert.equal(await page.evaluate(() => document.activeElement?.id), await field.getAttribute("id"), "the field to mend has the focus");
  if (shot) await form.screenshot({ path: join(ensureOutputDir(), shot) });
}

describe("the schedule form's impossible dates", () => {
  test("are marked, worded and refused until mended, on creating and on editing", async () => {
    const { context, page } = await openPage(browser);
    try {
      await openSignedIn(page, server);
      await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor({ timeout: 20 * SECOND });
      // A schedule's organizer is an employee of the signed-in account.
      const employee = await server.api("POST", "/api/v1/employees", { name: "日程助理", role: "助理", description: "提醒", avatar: "a.png" });
      assert.equal(employee.status, 200, JSON.stringify(employee.body));
      await page.getByRole("button", { name: "定时任务", exact: true }).click();
      await page.getByTestId("schedules-screen").waitFor({ timeout: 10 * SECOND });
      await page.getByRole("button", { name: "新建定时任务" }).click();
      const form = page.getByTestId("schedule-form");
      await form.waitFor();
      await form.getByLabel("标题").fill("月底对账");
      await form.getByLabel("任务内容").fill("核对本月账目");
      await form.getByLabel("负责员工").selectOption({ label: "日程助理" });
      await form.getByLabel("时区").selectOption("Asia/Shanghai");
      const start = form.getByLabel("开始时间");
      await typeOver(start, `${nextYear}/02/10 08:00`);
      assert.equal(await start.getAttribute("aria-invalid"), null, "a good start is not marked");

      for (const [i, bad] of IMPOSSIBLE.entries()) await refused(page, form, start, bad, "请填写有效的开始时间", `schedule-impossible-start-${i}.png`);
      assert.deepEqual(await schedules(), [], "nothing stored while the start names no time");

      // The end of a rule is held the same way.
      await typeOver(start, `${nextYear}/02/28 10:00`);
      assert.equal(await start.getAttribute("aria-invalid"), null, "the mended start is not marked");
      assert.equal(await form.getByTestId("schedule-start-problem").count(), 0, "nor worded");
      await form.getByLabel("频率").selectOption("daily");
      await form.getByLabel("结束").selectOption("until");
      const end = form.getByLabel("结束时间");
      await refused(page, form, end, IMPOSSIBLE[0], "请填写有效的结束时间", "schedule-impossible-until.png");
      assert.deepEqual(await schedules(), [], "nothing stored while the end names no time");
      await form.getByLabel("频率").selectOption("none");
      assert.equal(await form.getByLabel("频率").locator("option:checked").textContent(), "一次性");

      await form.getByRole("button", { name: "保存" }).click();
      await form.waitFor({ state: "detached", timeout: 10 * SECOND });
      const [created] = await schedules();
      assert.equal(created?.startAt, `${nextYear}-02-28T02:00:00Z`, "the mended start, in its zone");
      assert.equal(created.rule, null);

      // The list and the detail: the form's word for the kind and the field's form of a date.
      const row = page.getByTestId("schedule-row");
      await row.waitFor({ timeout: 10 * SECOND });
      assert.match(await row.textContent(), new RegExp(`一次性.*${nextYear}/02/28 10:00`));
      const detail = page.getByTestId("schedule-detail");
      assert.equal(await detail.getByTestId("schedule-detail-rule").textContent(), "一次性");
      assert.equal(await detail.getByTestId("schedule-detail-next").textContent(), `${nextYear}/02/28 10:00`);
      await page.screenshot({ path: join(ensureOutputDir(), "schedule-impossible-listed.png") });

      // Editing: the stored start stays as it was while the typed one names no time.
      await detail.getByRole("button", { name: "编辑" }).click();
      await form.waitFor();
      assert.equal(await start.inputValue(), `${nextYear}/02/28 10:00`, "the field writes the date as the list does");
      await refused(page, form, start, IMPOSSIBLE[1], "请填写有效的开始时间", "schedule-impossible-edit.png");
      const [kept] = await schedules();
      assert.equal(kept.startAt, created.startAt, "the stored start unchanged");
      assert.equal(kept.updatedAt, created.updatedAt, "nothing written");
    } finally {
      await context.close();
    }
  });
});
