// general_fit: the spreadsheet viewer in the browser, through the real console server and the viewer's own
// sheet worker, on an openpyxl workbook (e2e/fixtures/sheet-general.xlsx): decimals in General in a column of
// the default width are rounded to fit it, as LibreOffice draws them (digits dropped, then the exponent form),
// never ###; and codes that show a value their own way (万 with !, Chinese numerals over thousands, the
// nearest fraction) give Excel's texts. The same workbook with parts past the size bound (a styles part
// past it, a million merged ranges) still shows its values in their formats, its merged range, and a notice
// for the styles the server could not read; with its styles part cut short, its values in General and a
// notice that says so.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { bindWorkspace, ensureOutputDir, openPreviewAt, signedInPage, useStack, webDir } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

describe("general_fit", () => {
  let page;
  let problems;
  let context;
  let conversation;
  let dir;

  const open = (name) => openPreviewAt(page, server, conversation, name);

  test("General decimals fit a default-width column and the own-way codes read as Excel shows them", async () => {
    dir = join(server.home, "ws-general");
    mkdirSync(dir, { recursive: true });
    copyFileSync(join(webDir, "e2e", "fixtures", "sheet-general.xlsx"), join(dir, "sheet-general.xlsx"));
    ({ context, page, problems } = await signedInPage(browser, server));
    const workers = [];
    page.on("worker", (w) => workers.push(w.url()));
    conversation = await bindWorkspace(page, dir, "ws-general");
    const viewer = await open("sheet-general.xlsx");
    const grid = viewer.getByTestId("xl-grid");
    await grid.locator('[data-cell="A14"]').waitFor({ timeout: 20 * SECOND });

    // The value in A, the text Excel draws for it in a column of the default width.
    const general = [
      ["A1", "1/3", "0.333333"],
      ["A2", "10/7", "1.428571"],
      ["A3", "1234.568 × 1.13", "1395.062"],
      ["A4", "-98765.4321", "-98765.43"],
      ["A5", "2/3", "0.666667"],
      ["A6", "22/7", "3.142857"],
      ["A7", "1/7", "0.142857"],
      ["A8", "100/3", "33.33333"],
      ["A9", "123456.789", "123456.8"],
      ["A10", "12345678.9", "12345679"],
      ["A11", "0.000123456", "0.000123"],
      ["A12", "1234567890.12", "1.23E+09"],
      ["A13", "0.1 + 0.2", "0.3"],
      ["A14", "-2.5", "-2.5"],
    ];
    const shown = [];
    for (const [key] of general) {
      const cell = grid.locator(`[data-cell="${key}"]`);
      shown.push([await cell.textContent(), await cell.getAttribute("data-overflow")]);
    }
    assert.deepEqual(
      shown,
      general.map(([, , text]) => [text, null]),
      general.map(([key, value], i) => `${key} ${value}: ${shown[i][0]}`).join(", "),
    );
    // The drawn text stays inside its cell.
    for (const [key] of general) {
      const [text, box] = await grid.locator(`[data-cell="${key}"]`).evaluate((el) => [el.querySelector(".xl-text").getBoundingClientRect().width, el.getBoundingClientRect().width]);
      assert.ok(text <= box, `${key}'s text is ${text}px in a ${box}px cell`);
    }

    const own = [
      ["B1", '0!.0,"万"', "9.9万"],
      ["B2", '0!.0000"万"', "9.8765万"],
      ["B3", '0!.00,,"亿"', "12.35亿"],
      ["B4", "[DBNum1][$-804]#,##0", "九万八千七百六十五"],
      ["B5", '[DBNum2][$-804]#,##0"元"', "壹佰贰拾叁万肆仟伍佰陆拾柒元"],
      ["B6", "# ??/??", "3 14/99"],
    ];
    for (const [key, code, text] of own) assert.equal(await grid.locator(`[data-cell="${key}"]`).textContent(), text, `${code} in ${key}`);

    assert.ok(workers.some((url) => url.includes("sheet_worker")), `the sheet worker ran: ${workers.join(", ")}`);
    await page.screenshot({ path: join(ensureOutputDir(), "sheet-general-fit.png") });
    assert.deepEqual(problems, []);
  });

  test("parts past the size bound: values in their formats, the merged range and a notice", async () => {
    execFileSync("/usr/bin/python3", [join(webDir, "e2e", "fixtures", "make_sheet_fidelity.py"), "--large-parts", join(dir, "large-parts.xlsx")]);
    const viewer = await open("large-parts.xlsx");
    const grid = viewer.getByTestId("xl-grid");
    await grid.locator('[data-cell="A14"]').waitFor({ timeout: 60 * SECOND });
    await viewer.locator('[data-complete="true"]').waitFor({ timeout: 60 * SECOND });
    assert.equal(await grid.locator('[data-cell="A1"]').textContent(), "0.333333");
    assert.equal(await grid.locator('[data-cell="B1"]').textContent(), "9.9万");
    assert.equal(await grid.locator('[data-cell="B6"]').textContent(), "3 14/99");
    // C1:D2 is one cell two columns wide.
    const merged = await grid.locator('[data-cell="C1"]').boundingBox();
    assert.ok(merged.width > 100 && merged.height > 30, `C1:D2 is drawn ${merged.width}×${merged.height}`);
    assert.equal(await grid.locator('[data-cell="D1"]').count(), 0);
    assert.equal(await viewer.getByTestId("xl-unreadable").count(), 0);
    // What the server could not read of the styles is said.
    assert.equal(await viewer.locator('[data-testid="xl-notice-unavailable"], [data-testid="xl-notice-partial"]').count() >= 1, true);
    await page.screenshot({ path: join(ensureOutputDir(), "sheet-large-parts.png") });
    assert.deepEqual(problems, []);
  });

  test("a styles part cut short: the values in General, and a notice that says why", async () => {
    execFileSync("/usr/bin/python3", [join(webDir, "e2e", "fixtures", "make_sheet_fidelity.py"), "--broken-styles", join(dir, "broken-styles.xlsx")]);
    const viewer = await open("broken-styles.xlsx");
    const grid = viewer.getByTestId("xl-grid");
    await grid.locator('[data-cell="B1"]').waitFor({ timeout: 60 * SECOND });
    assert.equal(await grid.locator('[data-cell="A1"]').textContent(), "0.333333");
    assert.equal(await grid.locator('[data-cell="B1"]').textContent(), "98765.4321");
    const notice = viewer.getByTestId("xl-notice-formats");
    assert.equal(await notice.locator("p").first().textContent(), "无法读取工作簿的数字格式，数值按常规格式显示");
    assert.match(await notice.locator("details code").textContent(), /xl\/styles\.xml/);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
