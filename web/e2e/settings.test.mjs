// The settings screen against the real server: read, change, save, reload; the API key shown only as its
// mask and kept when saved untouched; the keep-awake switch driving the inhibitor; the log level, the logs
// folder and the network retry.
import assert from "node:assert/strict";
import { chmodSync, existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import AxeBuilder from "@axe-core/playwright";
import { ensureOutputDir, openPage, openSignedIn, requireRoutes, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

// A stand-in program that appends "<pid> <arguments>" to its log; `stays` keeps it running until killed.
function recorder(name, stays) {
  const script = join(server.home, name);
  const log = join(server.home, `${name}.log`);
  writeFileSync(script, `#!/bin/sh\necho "$$ $*" >> '${log}'\n${stays ? "exec sleep 100000\n" : ""}`);
  chmodSync(script, 0o755);
  return {
    script,
    starts: () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean).map((l) => ({ pid: Number(l.split(" ")[0]), args: l.slice(l.indexOf(" ") + 1) })) : []),
  };
}
function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

let inhibitor;
let opener;

// The runtime panel sits on this screen: a ready runtime tree, as on a set-up machine, keeps its reads at 200.
useStack(
  {
    runtimes: true,
    prepare: () => {
      inhibitor = recorder("inhibit", true);
      opener = recorder("opener", false);
      server.env.TARVO_INHIBIT_PROGRAM = inhibitor.script;
      server.env.TARVO_OPENER_PROGRAM = opener.script;
    },
  },
  (s) => ({ cloud, server, browser } = s),
);

async function openSettings(page) {
  await page.getByRole("button", { name: "设置", exact: true }).click();
  await page.getByTestId("font-scale").waitFor();
}

// The signed-in account's own settings file (the only user folder of this data home).
function userConfigPath() {
  const users = join(server.home, "data", "users");
  const [scope] = readdirSync(users).filter((n) => existsSync(join(users, n, "config.json")));
  return join(users, scope, "config.json");
}
function userConfig() {
  return JSON.parse(readFileSync(userConfigPath(), "utf8"));
}

describe("settings screen", () => {
  test("changes survive a reload, the key is only ever shown masked and kept when saved untouched", async () => {
    await requireRoutes(server.base, [["GET", "/api/v1/settings"], ["GET", "/api/v1/diagnostics/log-level"]]);
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    // A new account's settings keep the machine awake for IM channels.
    await until(async () => inhibitor.starts().length === 1, 20 * SECOND, "the inhibitor to start at sign-in");
    const first = inhibitor.starts()[0];
    assert.equal(first.args, "--what=sleep --who=Tarvo --why=IM --mode=block sleep infinity");

    await openSettings(page);
    assert.equal(await page.getByTestId("api-key").inputValue(), "");
    assert.equal(await page.getByTestId("switch-imChannelKeepAwakeEnabled").isChecked(), true);
    await page.getByTestId("api-key").fill("sk-test-123456");
    await page.getByTestId("font-scale").selectOption("large");
    await page.getByTestId("switch-imChannelKeepAwakeEnabled").uncheck();
    await page.getByRole("button", { name: "保存设置" }).click();
    await page.getByTestId("settings-note").filter({ hasText: "设置已保存" }).waitFor();
    assert.equal(await page.getByTestId("api-key").inputValue(), "********3456");
    await until(async () => !running(first.pid), 20 * SECOND, "the inhibitor to end when keep-awake goes off");
    const sealed = userConfig().primaryApiKey;
    assert.match(sealed, /^[0-9a-f]+:[0-9a-f]+$/);
    assert.ok(!readFileSync(userConfigPath(), "utf8").includes("sk-test"));

    await page.reload();
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    await openSettings(page);
    assert.equal(await page.getByTestId("font-scale").inputValue(), "large");
    assert.equal(await page.getByTestId("switch-imChannelKeepAwakeEnabled").isChecked(), false);
    assert.equal(await page.getByTestId("api-key").inputValue(), "********3456");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.fontScale), "large");
    const out = ensureOutputDir();
    await page.screenshot({ path: join(out, "settings-light.png"), fullPage: true });
    const axe = await new AxeBuilder({ page }).analyze();
    assert.deepEqual(axe.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id), [], "axe on the settings screen");

    // Saved again without retyping: a fresh ciphertext of the same key (the mask itself is shorter).
    await page.getByRole("button", { name: "保存设置" }).click();
    await page.getByTestId("settings-note").filter({ hasText: "设置已保存" }).waitFor();
    const again = userConfig().primaryApiKey;
    assert.notEqual(again, sealed);
    assert.equal(again.length, sealed.length);
    assert.equal((await server.api("GET", "/api/v1/settings")).body.primaryApiKey, "********3456");
    assert.deepEqual(problems, []);
    await context.close();
  });

  // The theme is this browser's: it applies at once, over the system's scheme, and outlives a reload.
  test("外观 → 主题: dark over a light system, light over a dark one, then the system again", async () => {
    const { context, page, problems } = await openPage(browser, { colorScheme: "light" });
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    await openSettings(page);
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const lightBg = await background();
    await page.getByTestId("theme").selectOption("dark");
    const darkBg = await background();
    assert.notEqual(darkBg, lightBg, "dark applies at once");
    await page.reload();
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    assert.equal(await background(), darkBg, "the choice outlives a reload");
    await openSettings(page);
    assert.equal(await page.getByTestId("theme").inputValue(), "dark");
    await page.screenshot({ path: join(ensureOutputDir(), "settings-theme-dark.png"), fullPage: true });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.getByTestId("theme").selectOption("light");
    assert.equal(await background(), lightBg, "light over a dark system");
    await page.getByTestId("theme").selectOption("system");
    assert.equal(await background(), darkBg, "the system's scheme again");
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("log level, logs folder and network retry", async () => {
    const { context, page, problems } = await openPage(browser, { colorScheme: "dark" });
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    await openSettings(page);
    const level = page.getByTestId("log-level");
    await until(async () => (await level.inputValue()) === "info", 20 * SECOND, "the log level to show");
    for (const shown of await level.locator("option").allTextContents()) assert.doesNotMatch(shown, /[A-Za-z]{4,}/, `the level "${shown}" reads in Chinese`);
    await level.selectOption("debug");
    await page.getByTestId("diagnostics-note").filter({ hasText: "日志等级已更新" }).waitFor();
    assert.equal((await server.api("GET", "/api/v1/diagnostics/log-level")).body, "debug");

    await page.getByRole("button", { name: "打开日志文件夹" }).click();
    await page.getByTestId("diagnostics-note").filter({ hasText: "已打开日志文件夹" }).waitFor();
    assert.deepEqual(opener.starts().map((s) => s.args), [`open ${join(server.home, "data", "logs")}`]);

    await page.getByRole("button", { name: "重新检测" }).click();
    await page.getByTestId("network-note").filter({ hasText: "已开始重新检测" }).waitFor();
    await page.getByRole("button", { name: "重新检测" }).click();
    await page.getByTestId("network-note").filter({ hasText: "检测太频繁" }).waitFor();
    await page.screenshot({ path: join(ensureOutputDir(), "settings-dark.png"), fullPage: true });
    assert.deepEqual(problems, []);
    await context.close();
  });
});
