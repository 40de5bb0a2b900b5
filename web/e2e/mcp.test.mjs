// The MCP servers screen against the real server and a small stdio MCP server (tests/fixtures/mcp): a
// server added from the page with its arguments and a masked environment value, connected, its tools
// listed; its process ended under it (the page follows the status the server reports and connects it
// again, the reason in Chinese); the console program restarted (the server comes back "configured" with
// nothing started, and is connected again from the page).
import AxeBuilder from "@axe-core/playwright";
import assert from "node:assert/strict";
import { existsSync, readFileSync, rmSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, test } from "node:test";
import { machineWords, openPage, openSignedIn, requireRoutes, until, useStack, webDir } from "./harness.mjs";

const SECOND = 1000;
const fixture = resolve(webDir, "../tests/fixtures/mcp/mcp_fixture.py");
let server;
let browser;

useStack({ runtimes: true }, (s) => ({ server, browser } = s));

async function openMcpScreen(page) {
  await openSignedIn(page, server);
  await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
  await page.getByRole("button", { name: "MCP 服务", exact: true }).click();
  return page.getByTestId("mcp-view");
}

// The server row once it shows `status`.
async function rowWithStatus(view, name, status) {
  const row = view.locator(`[data-testid="mcp-server"][data-name="${name}"][data-status="${status}"]`);
  await row.waitFor({ timeout: 30 * SECOND });
  return row;
}

describe("MCP screen", () => {
  test("a server added, connected, stopped under it, connected again, and again after a restart", async () => {
    await requireRoutes(server.base, [["GET", "/api/v1/mcp-servers"]]);
    const pidFile = join(server.home, "mcp.pid");
    const { context, page, problems } = await openPage(browser);
    let view = await openMcpScreen(page);
    await view.getByText("还没有配置 MCP 服务。").waitFor();

    await view.getByRole("button", { name: "添加服务" }).click();
    const form = page.getByRole("form", { name: "添加 MCP 服务" });
    await form.getByLabel("名称").fill("fx");
    await form.getByLabel("启动命令").fill("python3");
    await form.getByLabel("参数（每行一个）").fill(`${fixture}\n--pid\n${pidFile}`);
    await form.getByRole("button", { name: "添加环境变量" }).click();
    await form.getByLabel("环境变量 1 名称").fill("FIXTURE_TOKEN");
    const secret = form.getByLabel("环境变量 1 的值");
    await secret.fill("s3cret");
    assert.equal(await secret.getAttribute("type"), "password", "the value is typed masked");
    await form.getByRole("button", { name: "保存服务" }).click();
    await form.waitFor({ state: "hidden" });

    let row = await rowWithStatus(view, "fx", "configured");
    assert.equal(await row.getByTestId("mcp-status").textContent(), "未连接");
    assert.ok(!(await row.textContent()).includes("s3cret"), "no environment value is shown");
    const [listed] = (await server.api("GET", "/api/v1/mcp-servers")).body;
    assert.equal(listed.endpoint, `python3 ${fixture} --pid ${pidFile}`);

    await row.getByRole("button", { name: "连接" }).click();
    row = await rowWithStatus(view, "fx", "ready");
    assert.equal(await row.getByTestId("mcp-status").textContent(), "已连接");
    await row.getByTestId("mcp-tool").filter({ hasText: /^echo$/ }).waitFor();
    assert.ok((await row.getByTestId("mcp-tool").count()) >= 2, "every tool the server offers is listed");
    assert.deepEqual((await new AxeBuilder({ page }).include('[data-testid="mcp-view"]').analyze()).violations, []);

    // The server's process ends: it is started again by itself, with its tools. One that keeps ending is
    // given up after a few restarts: the page shows it failed, with why, and offers to connect again.
    const killServer = async () => {
      await until(async () => existsSync(pidFile), 10 * SECOND, "the MCP server's pid file");
      const killed = Number(readFileSync(pidFile, "utf8"));
      rmSync(pidFile);
      process.kill(killed, "SIGKILL");
      return killed;
    };
    let pid = await killServer();
    await until(async () => existsSync(pidFile) && Number(readFileSync(pidFile, "utf8")) !== pid, 20 * SECOND, "the server started again by itself");
    row = await rowWithStatus(view, "fx", "ready");
    await row.getByTestId("mcp-tool").filter({ hasText: /^echo$/ }).waitFor();
    for (let i = 0; i < 10 && (await view.locator('[data-testid="mcp-server"][data-name="fx"][data-status="failed"]').count()) === 0; i++) {
      pid = await killServer();
      await until(
        async () => (existsSync(pidFile) && Number(readFileSync(pidFile, "utf8")) !== pid) || (await view.locator('[data-testid="mcp-server"][data-name="fx"][data-status="failed"]').count()) > 0,
        20 * SECOND,
        "the server started again or given up",
      );
    }
    row = await rowWithStatus(view, "fx", "failed");
    assert.equal(await row.getByTestId("mcp-tool").count(), 0, "its tools are taken back");
    // Why, in Chinese and saying what to do; the server's own text waits behind 详细信息.
    const lastError = row.getByTestId("mcp-last-error");
    assert.match(await lastError.locator(":scope > span").textContent(), /^连接失败：MCP 服务没有启动成功/);
    assert.deepEqual(await machineWords(lastError), [], "no English words outside the details");
    assert.match(await lastError.locator("details pre").textContent(), /^MCP connection failed: /);
    await row.getByRole("button", { name: "重新连接" }).click();
    row = await rowWithStatus(view, "fx", "ready");
    await until(async () => existsSync(pidFile), 10 * SECOND, "the started-again server's pid file");
    assert.notEqual(Number(readFileSync(pidFile, "utf8")), pid, "a new process");

    // The console program restarts: the server comes back "configured", nothing started, and the Channels
    // screen shows no restore error; the user connects it again.
    assert.deepEqual(problems, []);
    rmSync(pidFile, { force: true });
    await server.stop();
    await server.start();
    await page.reload();
    view = await openMcpScreen(page);
    row = await rowWithStatus(view, "fx", "configured");
    assert.equal(await row.getByTestId("mcp-tool").count(), 0);
    assert.ok(!existsSync(pidFile), "no MCP process was started by the restart");
    const channels = (await server.api("GET", "/api/v1/channels")).body;
    assert.ok(!JSON.stringify(channels).includes("MCP server already connected"), JSON.stringify(channels));
    await row.getByRole("button", { name: "连接" }).click();
    row = await rowWithStatus(view, "fx", "ready");
    await row.getByTestId("mcp-tool").filter({ hasText: /^echo$/ }).waitFor();

    // One the user disconnected stays "configured" through the next restart as well.
    await row.getByRole("button", { name: "断开" }).click();
    row = await rowWithStatus(view, "fx", "disconnected");
    await server.stop();
    await server.start();
    await page.reload();
    view = await openMcpScreen(page);
    row = await rowWithStatus(view, "fx", "configured");
    assert.equal(await row.getByTestId("mcp-tool").count(), 0);
    await row.getByRole("button", { name: "连接" }).click();
    row = await rowWithStatus(view, "fx", "ready");
    await row.getByTestId("mcp-tool").filter({ hasText: /^echo$/ }).waitFor();

    // Disconnected on request, then removed.
    await row.getByRole("button", { name: "断开" }).click();
    row = await rowWithStatus(view, "fx", "disconnected");
    await row.getByRole("button", { name: "删除" }).click();
    await page.getByRole("dialog", { name: "删除 MCP 服务" }).getByRole("button", { name: "删除", exact: true }).click();
    await view.getByText("还没有配置 MCP 服务。").waitFor();
    assert.deepEqual((await server.api("GET", "/api/v1/mcp-servers")).body, []);
    await context.close();
  });

  // A name in use is refused with what to do, in the page (no request the server can only refuse), and
  // in the server's words when another page added it meanwhile; nothing of the first server is lost.
  test("a second server under a name in use is refused in Chinese, saying to choose another name", async () => {
    const { context, page, problems } = await openPage(browser);
    const view = await openMcpScreen(page);
    const add = async (name) => {
      await view.getByRole("button", { name: "添加服务" }).click();
      const form = page.getByRole("form", { name: "添加 MCP 服务" });
      await form.getByLabel("名称").fill(name);
      await form.getByLabel("启动命令").fill("python3");
      await form.getByRole("button", { name: "保存服务" }).click();
      return form;
    };
    await add("dup");
    await view.locator('[data-testid="mcp-server"][data-name="dup"]').waitFor({ timeout: 20 * SECOND });
    let form = await add("dup");
    const refusal = form.getByTestId("failure-line");
    await refusal.filter({ hasText: "已有名为“dup”的 MCP 服务：请换一个名称，或编辑已有的那一个。" }).waitFor({ timeout: 20 * SECOND });
    assert.doesNotMatch(await refusal.locator("> span").textContent(), /already|exists|稍后重试/);
    await form.getByRole("button", { name: "取消" }).click();
    // Another page adds "other" while this one's list does not show it yet: the server's refusal reads the same.
    assert.equal((await server.api("POST", "/api/v1/mcp-servers", { name: "other", transport_type: "stdio", endpoint: "python3", env_vars: null })).status, 200);
    form = await add("other");
    await form.getByTestId("failure-line").filter({ hasText: "已有名为“other”的 MCP 服务：请换一个名称" }).waitFor({ timeout: 20 * SECOND });
    await form.getByTestId("failure-line").getByText("详细信息").click();
    assert.match(await form.getByTestId("failure-line").locator("pre").textContent(), /MCP server 'other' already exists/);
    const names = (await server.api("GET", "/api/v1/mcp-servers")).body.map((s) => s.name).sort();
    assert.deepEqual(names, ["dup", "other"]);
    assert.deepEqual(problems.filter((p) => !/status of 422/.test(p)), [], "only the browser's note of the refusal the server gave");
    await context.close();
  });
});
