// The workplace directory browser in headless Chromium against the real console server, whose tenant
// service is the loopback cloud through ZUVON_TENANT_BASE_URL: categories, featured items, the language,
// the forced refresh, and creating from a picked template.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import AxeBuilder from "@axe-core/playwright";
import { ensureOutputDir, openPage, openSignedIn, requireRoutes, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({ prepare: () => (server.env.ZUVON_TENANT_BASE_URL = cloud.url) }, (s) => ({ cloud, server, browser } = s));

async function directoryRequests() {
  const response = await fetch(`${cloud.url}/__control/workplace-directory/requests`);
  return response.json();
}

async function seriousViolations(page) {
  const result = await new AxeBuilder({ page }).analyze();
  return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.help} (${v.nodes.length})`);
}

async function openDirectory(page) {
  await openSignedIn(page, server);
  await page.getByRole("button", { name: "工作台目录" }).click();
  await page.getByTestId("directory-screen").waitFor({ timeout: 10 * SECOND });
}

describe("the workplace directory browser", () => {
  test("browses the catalog by category, shows the featured template and fills the snapshot caches", async () => {
    await requireRoutes(server.base, [["GET", "/api/v1/workplace-directory"]]);
    const { context, page, problems } = await openPage(browser);
    try {
      await openDirectory(page);
      const featured = page.getByTestId("featured-items");
      await featured.getByRole("button", { name: /文案写手/ }).waitFor({ timeout: 15 * SECOND });
      assert.equal(await featured.getByRole("button").count(), 1, "one featured template");
      const all = page.getByTestId("directory-items");
      assert.equal(await all.getByRole("button").count(), 3, "every kind is listed, also the unknown one");
      assert.ok(await all.getByRole("button", { name: /方案评审团/ }).isVisible());

      await page.getByRole("button", { name: /专家评审/ }).click();
      await until(async () => (await all.getByRole("button").count()) === 1, 5 * SECOND, "the review category alone");
      assert.ok(await all.getByRole("button", { name: /方案评审团/ }).isVisible());
      assert.equal(await page.getByTestId("featured-items").count(), 0, "no featured item in this category");
      await page.getByRole("button", { name: /全部/ }).click();

      // The load stored both listed snapshots in the data home before it answered.
      const data = join(server.home, "data");
      assert.ok(existsSync(join(data, "workplace-directory-cache", "zh-CN.json")));
      assert.ok(existsSync(join(data, "employee-templates-cache", "emp-writer", "1.2.0.json")));
      assert.ok(existsSync(join(data, "expert-team-templates-cache", "team-review", "2.0.json")));
      const first = await directoryRequests();
      assert.deepEqual(first.queries, ["types=employee_template,expert_team_template&lang=zh-CN"]);
      await page.screenshot({ path: join(ensureOutputDir(), "directory-browse.png"), fullPage: true });

      // Opening it again answers from the fresh cache: no new request.
      await page.getByRole("button", { name: "返回对话" }).click();
      await page.getByRole("button", { name: "工作台目录" }).click();
      await page.getByTestId("featured-items").waitFor({ timeout: 10 * SECOND });
      assert.equal((await directoryRequests()).catalog, 1);

      // The refresh button asks the cloud now; the language choice asks for that language.
      await page.getByRole("button", { name: "从云端刷新" }).click();
      await until(async () => (await directoryRequests()).catalog === 2, 10 * SECOND, "the forced refresh");
      await page.getByLabel("目录语言").selectOption("en-US");
      await until(
        async () => (await directoryRequests()).queries.includes("types=employee_template,expert_team_template&lang=en-US"),
        10 * SECOND,
        "the English catalog request",
      );
      await page.getByTestId("featured-items").waitFor({ timeout: 10 * SECOND });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("picking a template shows it and creates from it", async () => {
    const { context, page, problems } = await openPage(browser);
    try {
      await openDirectory(page);
      await page.getByTestId("directory-items").getByRole("button", { name: /文案写手/ }).click();
      const details = page.getByTestId("directory-details");
      await details.waitFor({ timeout: 10 * SECOND });
      assert.ok((await details.textContent()).includes("撰写与润色各类文案"));
      assert.ok((await details.textContent()).includes("写一封产品发布邮件"), "the examples");
      assert.ok((await details.textContent()).includes("Word 文档"), "the required skill");
      const employeesResponse = page.waitForResponse((r) => r.url().endsWith("/api/v1/employees") && r.request().method() === "POST");
      await details.getByRole("button", { name: "用此模板创建员工" }).click();
      const answer = await employeesResponse;
      const body = JSON.parse(answer.request().postData());
      assert.equal(body.templateId, "emp-writer");
      assert.equal(body.name, "文案写手");
      // Whatever the server answers is shown: the new employee, or the server's refusal.
      const outcome = page.getByTestId("create-outcome");
      await until(async () => ((await outcome.textContent()) ?? "").trim() !== "" && !(await outcome.textContent()).includes("正在创建"), 10 * SECOND, "the create call's answer");
      const shown = await outcome.textContent();
      if (answer.ok()) assert.ok(shown.includes("已创建员工"), shown);
      else assert.ok(shown.includes("创建失败"), shown);
      await page.screenshot({ path: join(ensureOutputDir(), "directory-employee.png"), fullPage: true });
      problems.splice(0, problems.length, ...problems.filter((p) => !p.includes("status of 501") && !p.includes("status of 422")));

      await page.getByTestId("directory-items").getByRole("button", { name: /方案评审团/ }).click();
      await details.getByRole("button", { name: "用此专家团开始对话" }).click();
      await until(async () => (await outcome.textContent()).includes("已创建专家团对话"), 10 * SECOND, "the team conversation");
      await until(async () => {
        const list = await server.api("GET", "/api/v1/conversations");
        return list.body.some((c) => c.title === "专家团：方案评审团");
      }, 10 * SECOND, "the conversation named after the team");
      await page.getByRole("button", { name: "返回对话" }).click();
      await page.getByTestId("sidebar").getByText("专家团：方案评审团").waitFor({ timeout: 10 * SECOND });
      await page.getByTestId("sidebar").getByText("专家团：方案评审团").click();
      await page.screenshot({ path: join(ensureOutputDir(), "directory-team.png"), fullPage: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("the browser with a picked template passes axe, light and dark", async () => {
    for (const colorScheme of ["light", "dark"]) {
      const { context, page } = await openPage(browser, { colorScheme });
      try {
        await openDirectory(page);
        await page.getByTestId("directory-items").getByRole("button", { name: /方案评审团/ }).click();
        await page.getByTestId("directory-details").waitFor({ timeout: 10 * SECOND });
        assert.deepEqual(await seriousViolations(page), [], `axe on the directory (${colorScheme})`);
        await page.screenshot({ path: join(ensureOutputDir(), `directory-${colorScheme}.png`), fullPage: true });
      } finally {
        await context.close();
      }
    }
  });

  test("a forced refresh the cloud refuses shows the server's text over the last catalog", async () => {
    const { context, page, problems } = await openPage(browser);
    try {
      await cloud.control("/__control/workplace-directory", { mode: "busy" });
      await openDirectory(page);
      // zh-CN is cached by now; the forced refresh never falls back to it.
      await page.getByTestId("featured-items").waitFor({ timeout: 10 * SECOND });
      await page.getByRole("button", { name: "从云端刷新" }).click();
      await page.getByRole("alert").filter({ hasText: "API error (503 Service Unavailable): busy" }).waitFor({ timeout: 10 * SECOND });
      await page.screenshot({ path: join(ensureOutputDir(), "directory-failure.png"), fullPage: true });
      assert.ok(problems.every((p) => p.includes("422")), problems.join("\n"));
    } finally {
      await cloud.control("/__control/workplace-directory", { mode: "catalog" });
      await context.close();
    }
  });
});
