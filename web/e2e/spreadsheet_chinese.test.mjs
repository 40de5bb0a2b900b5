// The spreadsheet viewer as Chinese users open their workbooks, against the real console server: a
// 150,000-row exceljs workbook whose shared strings file is over the per-file bound (written by the test) shows
// its first 20,000 rows with the cut notice, drawn from the bytes fetched at once with the preview answer;
// the formats Chinese Excel offers read as Chinese Excel shows them, red negatives in red; a text turned
// 45° keeps its first letter inside its cell; a PDF named .xlsx and a workbook named .docx are answered
// with Chinese sentences, the server's own text behind 详细信息.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { bindWorkspace, ensureOutputDir, openPreviewAt, signedInPage, useStack } from "./harness.mjs";
import { writeChineseFormatsWorkbook, writeStringsWorkbook } from "./fixtures/make_sheet_workbooks.mjs";

const SECOND = 1000;
let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

const openByAddress = (page, conversationId, path) => openPreviewAt(page, server, conversationId, path, 120 * SECOND);

describe("spreadsheet viewer for Chinese workbooks", () => {
  let conversation;
  let dir;
  let page;
  let problems;

  test("a 150,000-row exceljs workbook with shared strings over the bound shows its first 20,000 rows", async () => {
    dir = join(server.home, "ws-chinese");
    mkdirSync(dir, { recursive: true });
    await writeStringsWorkbook(join(dir, "客户.xlsx"));
    ({ page, problems } = await signedInPage(browser, server));
    conversation = await bindWorkspace(page, dir, "ws-chinese");

    const viewer = await openByAddress(page, conversation, "客户.xlsx");
    const grid = viewer.getByTestId("xl-grid");
    await grid.locator('[data-cell="A1"]').waitFor({ timeout: 120 * SECOND });
    assert.equal(await grid.locator('[data-cell="A1"]').textContent(), "客户1 上海市浦东新区张江路1号");
    assert.equal(await grid.locator('[data-cell="C2"]').textContent(), "联系人2 电话 021-00000002");
    await viewer.getByTestId("xl-rows-cut").waitFor({ timeout: 60 * SECOND });
    assert.equal(await viewer.getByTestId("xl-rows-cut").textContent(), "此工作表超过 20000 行，仅显示前 20000 行");
    // The whole read ends at row 20,000, its strings the rows' own.
    await viewer.locator('[data-testid="preview-spreadsheet"][data-complete="true"]').waitFor({ timeout: 120 * SECOND });
    await grid.evaluate((el) => (el.scrollTop = el.scrollHeight));
    const last = grid.locator('[data-cell="A20000"]');
    await last.waitFor({ timeout: 20 * SECOND });
    assert.equal(await last.textContent(), "客户20000 上海市浦东新区张江路20000号");
    assert.equal(await grid.locator('[data-cell="A20001"]').count(), 0);
    await page.screenshot({ path: join(ensureOutputDir(), "sheet-150k-strings.png") });
    assert.deepEqual(problems, []);
  });

  test("the formats Chinese Excel offers read as it shows them, and a turned text keeps its first letter", async () => {
    await writeChineseFormatsWorkbook(join(dir, "格式.xlsx"));
    const viewer = await openByAddress(page, conversation, "格式.xlsx");
    const grid = viewer.getByTestId("xl-grid");
    await viewer.locator('[data-testid="preview-spreadsheet"][data-complete="true"][data-styles="ready"]').waitFor({ timeout: 60 * SECOND });
    const expected = [
      ["B1", "-1,234.50 "],
      ["B2", " ¥1,234.50 "],
      ["B3", "12.34% "],
      ["B4", "一千二百三十四"],
      ["B5", "壹仟贰佰叁拾肆点伍"],
      ["B6", "壹拾贰万元"],
      ["B7", "2024年3月15日"],
      ["B8", "二〇二四年三月十五日"],
      ["B9", "下午1时40分"],
      ["B10", "€ 1,234.50"],
      ["B11", "3 14/99"],
    ];
    const shown = [];
    for (const [ref] of expected) shown.push([ref, await grid.locator(`[data-cell="${ref}"]`).textContent()]);
    assert.deepEqual(shown, expected);
    // The negative is drawn in red.
    assert.equal(await grid.locator('[data-cell="B1"]').evaluate((el) => getComputedStyle(el).color), "rgb(255, 0, 0)");
    // The text turned 45° up starts inside its cell.
    const turned = grid.locator('[data-cell="B13"]');
    const [cellLeft, textLeft] = await turned.evaluate((el) => [el.getBoundingClientRect().left, el.querySelector(".xl-text span, .xl-text")?.getBoundingClientRect().left ?? -1]);
    assert.ok(textLeft >= cellLeft - 0.5, `text from ${textLeft}, cell from ${cellLeft}`);
    await page.screenshot({ path: join(ensureOutputDir(), "sheet-chinese-formats.png") });
    assert.deepEqual(problems, []);
  });

  test("a PDF named .xlsx and a workbook named .docx are answered in Chinese, the server's text behind 详细信息", async () => {
    writeFileSync(join(dir, "report.xlsx"), "%PDF-1.4\n%âãÏÓ\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n");
    copyFileSync(join(dir, "格式.xlsx"), join(dir, "格式.docx"));
    for (const [name, sentence, details] of [
      ["report.xlsx", "文件已损坏或被截断，或并不是其扩展名所示的 Office 文档", /^Invalid Office document archive: /],
      ["格式.docx", "文档缺少必需的部件：它可能不是其扩展名所示的格式（例如被命名为 .docx 的工作簿）", /^Office document is missing required package entries$/],
    ]) {
      const viewer = await openByAddress(page, conversation, name);
      const explained = viewer.getByTestId("preview-unsupported").getByTestId("explained");
      assert.equal(await explained.evaluate((el) => el.firstChild?.textContent), sentence, name);
      const more = explained.locator("details");
      assert.equal(await more.locator("summary").textContent(), "详细信息");
      assert.match(await more.locator("code").textContent(), details);
      await more.locator("summary").click();
      await page.screenshot({ path: join(ensureOutputDir(), `sheet-refused-${name.endsWith(".docx") ? "docx" : "pdf"}.png`) });
    }
    assert.deepEqual(problems, []);
  });
});
