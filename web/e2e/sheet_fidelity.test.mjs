// The spreadsheet viewer against workbooks made by real tools (openpyxl and exceljs, committed under
// e2e/fixtures; the 100,000-row one written by exceljs at the start of its test), through the real console
// server: number formats as LibreOffice draws them, a picture at the size its author gave it, text that
// spills into empty neighbours, ### for a number too wide, links out and within the workbook, a row grown
// for its font, rules it does not evaluate named as approximate, only the notices that hold, an encrypted workbook
// and a false .pdf named as such, and the first rows of a workbook whose sheet part is over the size bound,
// drawn as they are read.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { bindWorkspace, ensureOutputDir, openPreviewAt, signedInPage, until, useStack, webDir } from "./harness.mjs";
import { writeLargeWorkbook } from "./fixtures/make_sheet_workbooks.mjs";

const SECOND = 1000;
let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

const fixtures = join(webDir, "e2e", "fixtures");

const openByAddress = (page, conversationId, path) => openPreviewAt(page, server, conversationId, path, 60 * SECOND);

// The cell whose box is drawn at the point (what a user's click would reach).
const cellAt = (page, x, y) => page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest("[data-cell]")?.getAttribute("data-cell") ?? null, [x, y]);

describe("spreadsheet fidelity", () => {
  let conversation;
  let dir;
  let context;
  let page;
  let problems;
  const workers = [];

  test("number formats, spill, ###, links, a grown row and the notices of an openpyxl workbook", async () => {
    dir = join(server.home, "ws-fidelity");
    mkdirSync(dir, { recursive: true });
    for (const name of ["sheet-fidelity.xlsx", "sheet-1904.xlsx", "sheet-picture.xlsx"]) copyFileSync(join(fixtures, name), join(dir, name));
    ({ context, page, problems } = await signedInPage(browser, server));
    // Sheets are read in the viewer's worker, off the page's thread.
    page.on("worker", (w) => workers.push(w.url()));
    conversation = await bindWorkspace(page, dir, "ws-fidelity");

    const viewer = await openByAddress(page, conversation, "sheet-fidelity.xlsx");
    const grid = viewer.getByTestId("xl-grid");
    await grid.locator('[data-cell="B2"]').waitFor({ timeout: 20 * SECOND });

    // Each format beside the text LibreOffice draws for it.
    const formats = [
      ["B2", "yyyy-mm-dd", "2024-03-15"],
      ["B3", "0.0%", "25.7%"],
      ["B4", '"$"#,##0.00;[Red]($#,##0.00)', "$1,234.50"],
      ["B5", '"$"#,##0.00;[Red]($#,##0.00)', "($1,234.50)"],
      ["B6", '0" units"', "12 units"],
      ["B7", "0.00E+00", "1.23E+04"],
      ["B8", "# ?/?", "1 1/4"],
      ["B9", "[h]:mm:ss", "36:00:00"],
    ];
    for (const [key, code, text] of formats) assert.equal(await grid.locator(`[data-cell="${key}"]`).textContent(), text, `${code} in ${key}`);
    // The negative section's [Red].
    assert.equal(await grid.locator('[data-cell="B5"]').evaluate((el) => getComputedStyle(el).color), "rgb(255, 0, 0)");
    assert.equal(await grid.locator('[data-cell="B4"]').evaluate((el) => getComputedStyle(el).color), "rgb(0, 0, 0)");

    // The long text of D2 is drawn across the empty E2: the point in E2's middle shows D2's text.
    const d2 = grid.locator('[data-cell="D2"]');
    assert.equal(await d2.getAttribute("data-spill"), "true");
    const e2 = await grid.locator('[data-cell="E2"]').boundingBox();
    assert.equal(await cellAt(page, e2.x + e2.width / 2, e2.y + e2.height / 2), "D2");
    const [textWidth, cellWidth] = await d2.evaluate((el) => [el.querySelector(".xl-text").getBoundingClientRect().width, el.getBoundingClientRect().width]);
    assert.ok(textWidth > cellWidth * 1.5, `the text reaches past its cell: ${textWidth} of ${cellWidth}`);

    // A text that ends in the empty cells beside it is drawn whole.
    const [linkScroll, linkBox] = await grid.locator('[data-cell="D7"] .xl-text').evaluate((el) => [el.scrollWidth, el.clientWidth]);
    assert.ok(linkScroll <= linkBox, `D7's text is not cut: ${linkScroll} in ${linkBox}`);

    // 123456789 in a column 4 characters wide: only # across it.
    const f4 = grid.locator('[data-cell="F4"]');
    assert.equal(await f4.getAttribute("data-overflow"), "true");
    assert.match(await f4.textContent(), /^#+$/);

    // A 16 pt text in a row without a height grows the row to hold it.
    const d9 = await grid.locator('[data-cell="D9"]').boundingBox();
    const d8 = await grid.locator('[data-cell="D8"]').boundingBox();
    assert.ok(d9.height >= 27 && d8.height < 22, `row 9 is ${d9.height}px, row 8 ${d8.height}px`);
    const [textHeight, boxHeight] = await grid.locator('[data-cell="D9"]').evaluate((el) => [el.querySelector(".xl-text").scrollHeight, el.clientHeight]);
    assert.ok(textHeight <= boxHeight, `the text is not clipped: ${textHeight} in ${boxHeight}`);

    // The outside link opens in a new tab without a way back to this page.
    const out = grid.locator('[data-cell="D6"] a[data-testid="xl-link"]');
    assert.equal(await out.getAttribute("href"), "https://example.com/report");
    assert.equal(await out.getAttribute("target"), "_blank");
    assert.match(await out.getAttribute("rel"), /\bnoopener\b/);

    // Rules the preview does not evaluate (even rows by MOD and ROW, the top 3, above the average, the
    // bottom 25 %) draw nothing, and the notice says that some styles are approximate and names them.
    const filled = async (column) => {
      const out = [];
      for (let r = 1; r <= 12; r++) {
        const color = await grid.locator(`[data-cell="${column}${r}"]`).evaluate((el) => getComputedStyle(el).backgroundColor);
        if (color !== "rgba(0, 0, 0, 0)" && color !== "rgb(255, 255, 255)") out.push(`${r} ${color}`);
      }
      return out;
    };
    for (const column of ["H", "J", "K", "L"]) assert.deepEqual(await filled(column), [], `column ${column}`);
    const notice = viewer.getByTestId("xl-notice-partial");
    assert.match(await notice.locator("p").first().textContent(), /部分样式为近似显示/);
    const warnings = await notice.getByRole("listitem").allTextContents();
    for (const named of ["MOD(ROW(),2)=0", "'aboveAverage'", "'top10'"])
      assert.ok(warnings.some((w) => w.includes(named)), `${named} in ${warnings.join(" | ")}`);
    assert.equal(await viewer.getByTestId("xl-notice-stale").count(), 0);

    assert.ok(workers.some((url) => url.includes("sheet_worker")), `the sheet worker ran: ${workers.join(", ")}`);

    // The veryHidden sheet is listed as hidden, like any other hidden sheet.
    const tabs = viewer.getByTestId("xl-tabs").getByRole("tab");
    assert.deepEqual(await tabs.allTextContents(), ["Formats", "Second", "Secret"]);
    assert.equal(await tabs.nth(2).getAttribute("data-hidden"), "true");
    await page.screenshot({ path: join(ensureOutputDir(), "sheet-fidelity.png") });

    // The internal link moves to its cell on the other sheet.
    await grid.locator('[data-cell="D7"] a[data-testid="xl-link"]').click();
    await until(async () => (await tabs.nth(1).getAttribute("aria-selected")) === "true", 10 * SECOND, "the second sheet to open");
    // The first sheet draws a C5 of its own: the wait is for the second sheet's.
    const c5 = viewer.getByTestId("xl-grid").locator('[data-cell="C5"]');
    await c5.filter({ hasText: /^Arrived$/ }).waitFor();
    assert.match(await c5.getAttribute("class"), /\bxl-selected\b/);
    assert.deepEqual(problems, []);
  });

  test("a 1904 workbook's dates and an exceljs picture at its author's size", async () => {
    let viewer = await openByAddress(page, conversation, "sheet-1904.xlsx");
    const a1 = viewer.getByTestId("xl-grid").locator('[data-cell="A1"]');
    await a1.waitFor({ timeout: 20 * SECOND });
    assert.equal(await a1.textContent(), "2024-03-15");

    viewer = await openByAddress(page, conversation, "sheet-picture.xlsx");
    const picture = viewer.getByTestId("xl-image");
    await picture.waitFor({ timeout: 20 * SECOND });
    await until(async () => (await picture.evaluate((img) => img.complete && img.naturalWidth)) === 120, 10 * SECOND, "the picture to decode");
    const box = await picture.boundingBox();
    assert.ok(Math.abs(box.width - 300) < 1.5 && Math.abs(box.height - 50) < 1.5, `drawn ${box.width}×${box.height}`);
    await page.screenshot({ path: join(ensureOutputDir(), "sheet-picture.png") });
    assert.deepEqual(problems, []);
  });

  test("an encrypted workbook and a text named .pdf are named for what they are", async () => {
    // A password-protected workbook is a compound file holding its encrypted package.
    const compound = Buffer.from([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]);
    writeFileSync(join(dir, "locked.xlsx"), Buffer.concat([compound, Buffer.alloc(504), Buffer.from("EncryptedPackage", "utf16le"), Buffer.alloc(512)]));
    writeFileSync(join(dir, "notes.pdf"), "plain text, not a PDF\n");
    for (const [name, reason] of [
      ["locked.xlsx", "工作簿已加密，无法预览"],
      ["notes.pdf", "文件不是有效的 PDF（缺少 %PDF 文件头），无法预览"],
    ]) {
      const viewer = await openByAddress(page, conversation, name);
      assert.equal(await viewer.getByTestId("preview-unsupported").locator("p").first().textContent(), reason, name);
    }
    assert.deepEqual(problems, []);
  });

  test("a 100,000-row workbook over the size bound shows its first 20,000 rows with the cut notice, drawn as they are read", async () => {
    await writeLargeWorkbook(join(dir, "large.xlsx"));
    // Every height the grid takes, and whether the whole sheet was read by then.
    await page.addInitScript(() => {
      window.gridHeights = [];
      new MutationObserver(() => {
        const sizer = document.querySelector(".xl-sizer");
        if (!sizer) return;
        const height = parseFloat(sizer.style.height);
        const last = window.gridHeights[window.gridHeights.length - 1];
        if (!last || last.height !== height) window.gridHeights.push({ height, complete: document.querySelector('[data-complete="true"]') !== null });
      }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["style", "data-complete"] });
    });
    const viewer = await openByAddress(page, conversation, "large.xlsx");
    const grid = viewer.getByTestId("xl-grid");
    await grid.locator('[data-cell="A1"]').waitFor({ timeout: 60 * SECOND });
    assert.equal(await grid.locator('[data-cell="A1"]').textContent(), "1000");
    assert.equal(await grid.locator('[data-cell="T1"]').textContent(), "1019");
    await viewer.getByTestId("xl-rows-cut").waitFor();
    assert.equal(await viewer.getByTestId("xl-unreadable").count(), 0);
    // The server read the same rows for its styles: no notice that styles are unavailable.
    assert.equal(await viewer.getByTestId("xl-notice-unavailable").count(), 0);
    await grid.evaluate((el) => {
      el.scrollTop = el.scrollHeight;
    });
    await grid.locator('[data-cell="A20000"]').waitFor({ timeout: 10 * SECOND });
    assert.equal(await grid.locator('[data-cell="A20000"]').textContent(), "20000000");
    assert.equal(await grid.locator('[data-cell="A20001"]').count(), 0);
    // Before the whole sheet was read the grid already reached past its first screen of 200 rows.
    const heights = await page.evaluate(() => window.gridHeights);
    const firstScreen = 22 + 201 * 20;
    assert.ok(heights.some((h) => !h.complete && h.height > firstScreen && h.height < 22 + 20000 * 20), JSON.stringify(heights));
    await page.screenshot({ path: join(ensureOutputDir(), "sheet-large.png") });
    assert.deepEqual(problems, []);
    await context.close();
  });
});
