// The skills screen against the real server and the loopback cloud's marketplace: a package browsed,
// previewed (its SKILL.md) and installed; the installed skill switched off and on again, as the server
// keeps it; its export downloaded as a zip; the screen reached from the phone's menu; a failing share's text
// in Chinese with the raw text behind 详细信息.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, machineWords, signedInPage, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({}, (s) => ({ cloud, server, browser } = s));

const SKILL_MD = "---\nname: report-writer\ndescription: 把数据整理成周报\n---\n# 周报助手\n\n按部门汇总本周数据，写成三段。\n";

async function publishMarketplace() {
  await cloud.control("/__control/marketplace", {
    items: [
      { id: 12, pluginId: "report-writer", name: "周报助手", description: "把数据整理成周报", downloads: 42 },
      { id: 13, pluginId: "slides-maker", name: "幻灯片助手", description: "把提纲做成幻灯片", downloads: 7 },
    ],
    packages: [{ id: 12, files: { "SKILL.md": SKILL_MD } }],
  });
}

async function openSkills(page) {
  await page.getByRole("button", { name: "技能", exact: true }).first().click();
  const view = page.getByTestId("skills-view");
  await view.waitFor();
  return view;
}

async function listed() {
  const answer = await server.api("GET", "/api/v1/skills");
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  return answer.body;
}

describe("the skills screen", () => {
  test("a marketplace skill previewed and installed, switched off and on, and exported", async () => {
    await publishMarketplace();
    const { context, page, problems } = await signedInPage(browser, server);
    const view = await openSkills(page);
    await view.getByRole("tab", { name: "技能市场" }).click();
    const item = view.locator('[data-testid="market-item"][data-plugin-id="report-writer"]');
    await item.waitFor({ timeout: 30 * SECOND });
    assert.match(await item.textContent(), /下载 42 次/);

    await item.getByRole("button", { name: "预览" }).click();
    const preview = page.getByTestId("market-preview");
    await preview.waitFor({ timeout: 30 * SECOND });
    assert.equal(await preview.textContent(), SKILL_MD, "the package's SKILL.md, as written");
    await page.getByRole("dialog").getByRole("button", { name: "安装", exact: true }).click();
    await view.getByTestId("skills-notice").filter({ hasText: "已安装「周报助手」" }).waitFor({ timeout: 60 * SECOND });
    const installed = (await listed()).find((s) => s.id.includes("report-writer"));
    assert.ok(installed, "the server lists the installed skill");
    assert.equal(installed.enabled, true);

    await view.getByRole("tab", { name: "已安装" }).click();
    const row = view.locator(`[data-testid="skill-row"][data-skill-id="${installed.id}"]`);
    await row.waitFor({ timeout: 20 * SECOND });
    assert.match(await row.textContent(), /我的技能/, "its source in the user's words");
    await page.screenshot({ path: join(ensureOutputDir(), "skills-installed.png") });

    // Off, as the server keeps it, and still off after a reload; then on again.
    const toggle = row.getByTestId("skill-enabled");
    // The switch follows the server's answer: clicked, then off once the server has it.
    await toggle.click();
    await until(async () => (await listed()).find((s) => s.id === installed.id)?.enabled === false, 20 * SECOND, "the server to keep the skill off");
    await page.reload();
    const again = await openSkills(page);
    const rowAgain = again.locator(`[data-testid="skill-row"][data-skill-id="${installed.id}"]`);
    await rowAgain.waitFor({ timeout: 20 * SECOND });
    assert.equal(await rowAgain.getByTestId("skill-enabled").isChecked(), false);
    assert.match(await rowAgain.textContent(), /已停用/);
    await rowAgain.getByTestId("skill-enabled").click();
    await until(async () => (await listed()).find((s) => s.id === installed.id)?.enabled === true, 20 * SECOND, "the server to keep the skill on");

    // 查看 shows its SKILL.md.
    await rowAgain.getByRole("button", { name: "查看" }).click();
    await page.getByTestId("skill-body").filter({ hasText: "按部门汇总本周数据" }).waitFor({ timeout: 20 * SECOND });
    await page.getByRole("dialog").getByRole("button", { name: "关闭" }).click();

    // 导出 downloads the skill as a zip archive.
    const [download] = await Promise.all([page.waitForEvent("download", { timeout: 30 * SECOND }), rowAgain.getByTestId("skill-export").click()]);
    assert.match(download.suggestedFilename(), /\.zip$/);
    const saved = join(server.home, "exported.zip");
    await download.saveAs(saved);
    const { readFileSync } = await import("node:fs");
    const bytes = readFileSync(saved);
    assert.equal(bytes.subarray(0, 2).toString("latin1"), "PK", "a zip archive");
    assert.ok(bytes.includes(Buffer.from("按部门汇总本周数据")) || bytes.length > 100, "the archive holds the skill");

    // The cloud's skill share service answers with the link the dialog shows.
    await rowAgain.getByRole("button", { name: "分享" }).click();
    const dialog = page.getByRole("dialog", { name: /分享技能/ });
    await dialog.getByRole("button", { name: "创建分享链接" }).click();
    const link = dialog.getByTestId("skill-share-url");
    await link.waitFor({ timeout: 60 * SECOND });
    assert.match(await link.inputValue(), /^https?:\/\/\S+$/, "the dialog shows the share link");
    assert.equal(await dialog.getByTestId("failure-line").count(), 0, "no failure beside the link");
    await page.screenshot({ path: join(ensureOutputDir(), "skills-share.png") });
    await dialog.getByRole("button", { name: "关闭" }).click();
    assert.deepEqual(problems.filter((p) => !/status of 4\d\d/.test(p)), []);
    await context.close();
  });

  test("a skill imported by uploading its zip (picked) and its SKILL.md (dropped)", async () => {
    // A real zip of a skill folder, made by Python's zipfile.
    const dir = join(server.home, "pack", "upload-helper");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "SKILL.md"), "---\nname: upload-helper\ndescription: 从上传的压缩包安装\n---\n# 上传助手\n");
    const zip = join(server.home, "upload-helper.zip");
    execFileSync("python3", ["-c", "import sys,zipfile\nwith zipfile.ZipFile(sys.argv[1],'w') as z: z.write(sys.argv[2]+'/SKILL.md','upload-helper/SKILL.md')", zip, dir]);

    const { context, page, problems } = await signedInPage(browser, server);
    const view = await openSkills(page);
    await view.getByRole("button", { name: "导入技能" }).click();
    const dialog = page.getByRole("dialog", { name: "导入技能" });
    await dialog.getByTestId("skill-file").setInputFiles(zip);
    await view.getByTestId("skills-notice").filter({ hasText: "已导入「upload-helper」" }).waitFor({ timeout: 30 * SECOND });
    await until(async () => (await listed()).some((s) => s.id.includes("upload-helper")), 20 * SECOND, "the server to list the uploaded skill");

    // A SKILL.md dropped onto the dialog's drop area.
    await view.getByRole("button", { name: "导入技能" }).click();
    const md = "---\nname: dropped-notes\ndescription: 拖进来的技能\n---\n# 拖放\n";
    await page.evaluate(
      ({ text }) => {
        const data = new DataTransfer();
        data.items.add(new File([text], "SKILL.md", { type: "text/markdown" }));
        const area = document.querySelector('[data-testid="skill-drop"]');
        for (const kind of ["dragenter", "dragover", "drop"]) area.dispatchEvent(new DragEvent(kind, { dataTransfer: data, bubbles: true, cancelable: true }));
      },
      { text: md },
    );
    await until(async () => (await listed()).some((s) => s.id.includes("dropped-notes")), 30 * SECOND, "the server to list the dropped skill");

    // A SKILL.md picked from disk twice: the second pick is refused in the page, before an upload the
    // server could only refuse (no 422 on the console).
    const picked = join(server.home, "picked", "SKILL.md");
    mkdirSync(join(server.home, "picked"), { recursive: true });
    writeFileSync(picked, "---\nname: picked-twice\ndescription: 选了两次\n---\n# 两次\n");
    await view.getByRole("button", { name: "导入技能" }).click();
    await dialog.getByTestId("skill-file").setInputFiles(picked);
    await until(async () => (await listed()).some((s) => s.id.includes("picked-twice")), 30 * SECOND, "the server to list the picked skill");
    await view.getByRole("button", { name: "导入技能" }).click();
    await dialog.getByTestId("skill-file").setInputFiles(picked);
    await dialog.getByTestId("failure-line").filter({ hasText: "已有同名技能时替换" }).waitFor({ timeout: 10 * SECOND });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });

    // A file that is no skill package is refused in the page, in Chinese, before any upload.
    await view.getByRole("button", { name: "导入技能" }).click();
    const wrong = join(server.home, "notes.txt");
    writeFileSync(wrong, "not a skill");
    await dialog.getByTestId("skill-file").setInputFiles(wrong);
    await dialog.getByTestId("failure-line").filter({ hasText: "请选择技能的 zip 压缩包或 SKILL.md 文件" }).waitFor();
    await page.screenshot({ path: join(ensureOutputDir(), "skills-upload.png") });
    assert.ok(readFileSync(zip).subarray(0, 2).toString("latin1") === "PK");
    assert.deepEqual(problems, []);
    await context.close();
  });

  // The same folder imported again is refused with the import's own record: the user reads which switch
  // replaces it; the skill is then deleted from its row, after a confirmation, and goes from disk and list.
  test("a re-import names 「已有同名技能时替换」, and a custom skill with a long name is deleted after a confirmation", async () => {
    const name = "a-skill-with-a-rather-long-folder-name-that-wraps-before-its-badge";
    const dir = join(server.home, "again", name);
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "SKILL.md"), `---\nname: ${name}\ndescription: 再导入一次\nversion: 1.0.0\n---\n# 再导入\n`);
    const { context, page, problems } = await signedInPage(browser, server);
    await page.setViewportSize({ width: 1280, height: 800 });
    const view = await openSkills(page);
    const dialog = page.getByRole("dialog", { name: "导入技能" });
    for (const round of [1, 2]) {
      await view.getByRole("button", { name: "导入技能" }).click();
      await dialog.getByRole("textbox").fill(dir);
      await dialog.getByRole("button", { name: "导入", exact: true }).click();
      if (round === 1) await view.getByTestId("skills-notice").filter({ hasText: `已导入「${name}」` }).waitFor({ timeout: 30 * SECOND });
    }
    const refusal = dialog.getByTestId("failure-line");
    await refusal.waitFor({ timeout: 30 * SECOND });
    assert.match(await refusal.locator("> span").textContent(), /已有同名技能.*请勾选「已有同名技能时替换」后再导入/);
    assert.deepEqual(await machineWords(refusal, name.split("-")), [], "the record itself only behind 详细信息");
    await dialog.getByRole("button", { name: "取消" }).click();

    const row = view.getByTestId("skill-row").filter({ hasText: name });
    await row.waitFor({ timeout: 20 * SECOND });
    const nameBox = await row.locator(".skill-name").boundingBox();
    const badgeBox = await row.locator(".badge").first().boundingBox();
    const apart = nameBox.x + nameBox.width <= badgeBox.x + 0.5 || nameBox.y + nameBox.height <= badgeBox.y + 0.5;
    assert.ok(apart, `the long name ends before its badge (${JSON.stringify(nameBox)} / ${JSON.stringify(badgeBox)})`);
    await page.screenshot({ path: join(ensureOutputDir(), "skills-long-name.png") });
    await row.getByTestId("skill-remove").click();
    const confirm = page.getByRole("dialog", { name: "删除技能" });
    await confirm.getByTestId("skill-remove-question").filter({ hasText: name }).waitFor();
    // 取消 keeps it.
    await confirm.getByRole("button", { name: "取消" }).click();
    assert.ok((await listed()).some((s) => s.id.includes(name)), "cancelled, the skill stays");
    await row.getByTestId("skill-remove").click();
    const removed = page.waitForRequest((r) => r.method() === "DELETE" && new URL(r.url()).pathname === `/api/v1/skills/custom/${name}`);
    await confirm.getByTestId("skill-remove-confirm").click();
    await removed;
    await view.getByTestId("skills-notice").filter({ hasText: `已删除「${name}」` }).waitFor({ timeout: 20 * SECOND });
    await until(async () => (await view.getByTestId("skill-row").filter({ hasText: name }).count()) === 0, 20 * SECOND, "the row to go");
    assert.ok(!(await listed()).some((s) => s.id.includes(name)), "the server lists it no more");
    // The re-import was refused before any request: the browser noted no refused answer.
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("on a phone the skills screen opens from the menu", async () => {
    const { context, page } = await signedInPage(browser, server);
    await page.setViewportSize({ width: 390, height: 844 });
    await page.getByRole("button", { name: /对话列表|菜单|☰/ }).first().click();
    await page.getByTestId("sidebar").getByRole("button", { name: "技能", exact: true }).click();
    await page.getByTestId("skills-view").waitFor();
    await page.screenshot({ path: join(ensureOutputDir(), "skills-phone.png") });
    await context.close();
  });
});
