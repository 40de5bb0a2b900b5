// The digital employees screen against the real server: the employee template gallery synced from an
// operations service on loopback (its progress from "job:updated"), an employee created from a template,
// edited and deleted with its folder; and the expert team gallery's sync.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readdirSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, openSignedIn, requireRoutes, serverHome, startCloud, until } from "./harness.mjs";

const SECOND = 1000;
let cloud;
let ops;
let opsUrl;
let server;
let browser;

const pkg = JSON.stringify({ templateId: "writer", version: "1.10.0", name: "写手", role: "撰稿", description: "每周写周报", avatar: "w.png" });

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

before(async () => {
  cloud = await startCloud();
  ops = await startOps();
  server = await serverHome(cloud.url);
  server.env.TARVO_CLOUD_OPS_URL = opsUrl;
  await server.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  server?.remove();
  await cloud?.stop();
  await new Promise((done) => (ops ? ops.close(done) : done()));
});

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
    page.on("dialog", (dialog) => void dialog.accept());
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
    await form.getByRole("button", { name: "保存员工" }).click();
    const row = view.getByTestId("employee-row").filter({ hasText: "写手" });
    await row.waitFor();
    const folders = employeeFolders();
    assert.equal(folders.length, 1);
    assert.ok(existsSync(join(folders[0], "employee.json")));
    assert.match(folders[0], /emp-[0-9a-f-]{36}$/);

    await row.getByRole("button", { name: "编辑 写手" }).click();
    const editForm = page.getByRole("form", { name: "编辑员工" });
    await editForm.getByLabel("职位").fill("主编");
    await editForm.getByRole("button", { name: "保存员工" }).click();
    await view.getByTestId("employee-row").filter({ hasText: "主编" }).waitFor();
    const listed = await server.api("GET", "/api/v1/employees");
    assert.equal(listed.body.length, 1);
    assert.equal(listed.body[0].role, "主编");
    assert.equal(listed.body[0].templateId, "writer");

    await view.getByTestId("employee-row").getByRole("button", { name: "删除 写手" }).click();
    await view.getByText("还没有员工。").waitFor();
    await until(async () => employeeFolders().length === 0, 10 * SECOND, "the employee's folder to go");
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the expert team gallery's sync shows the job's end", async () => {
    await requireRoutes(server.base, [["GET", "/api/v1/expert-team-templates"]]);
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByRole("button", { name: "数字员工", exact: true }).click();
    const gallery = page.getByTestId("expert-team-template-gallery");
    await gallery.getByRole("button", { name: "同步专家团模板" }).click();
    await gallery.locator('[data-testid="job-status"][data-status="succeeded"]').waitFor({ timeout: 30 * SECOND });
    assert.match(await gallery.getByTestId("job-status").textContent(), /^已完成：新下载 \d+ 个$/);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
