// text_overflow: the spreadsheet viewer in the browser, through the real console server and the viewer's
// own sheet worker, on an openpyxl workbook (e2e/fixtures/make_sheet_layout.py --overflow): text wider than
// its cell runs over the empty cells beside it as spreadsheet programs draw it (a long title in A1 past C,
// the last column holding a value; right-aligned text to the left; centred text both ways), shrink to fit
// draws a smaller font inside its cell, centre across selection centres its text over the selection, the
// table's table style gets one line of notice, and General numbers keep every digit their column holds
// (99999.5 and 12.0001 at width 7, 9.99999999 at width 10, as LibreOffice draws them).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { bindWorkspace, ensureOutputDir, openPreviewAt, signedInPage, useStack, webDir } from "./harness.mjs";

const SECOND = 1000;
const TITLE = "2024年第一季度华东区各省市销售汇总（含上海、江苏、浙江、安徽）";
let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

// A cell's box, its text's box, and whether the text is drawn whole (not clipped by its own box).
const boxes = (locator) =>
  locator.evaluate((el) => {
    const text = el.querySelector(".xl-text");
    const box = (e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, right: r.right, width: r.width };
    };
    return { cell: box(el), text: box(text), whole: text.scrollWidth <= text.clientWidth + 1, fontSize: parseFloat(getComputedStyle(text).fontSize), cellFontSize: parseFloat(getComputedStyle(el).fontSize) };
  });

describe("text_overflow", () => {
  test("long texts run over empty neighbours, shrink and centre across selection are drawn, tables are said", async () => {
    const dir = join(server.home, "ws-overflow");
    mkdirSync(dir, { recursive: true });
    execFileSync("/usr/bin/python3", [join(webDir, "e2e", "fixtures", "make_sheet_layout.py"), "--overflow", join(dir, "overflow.xlsx")]);
    const { context, page, problems } = await signedInPage(browser, server);
    const conversation = await bindWorkspace(page, dir, "ws-overflow");
    const viewer = await openPreviewAt(page, server, conversation, "overflow.xlsx");
    const grid = viewer.getByTestId("xl-grid");
    await grid.locator('[data-cell="A12"]').waitFor({ timeout: 20 * SECOND });
    await viewer.locator('[data-complete="true"]').waitFor({ timeout: 20 * SECOND });
    const column = async (name) => grid.locator(".xl-col-head", { hasText: new RegExp(`^${name}$`) }).boundingBox();

    // The title runs past C, the last column holding a value, over the empty columns the grid draws after it.
    const a1 = grid.locator('[data-cell="A1"]');
    assert.equal(await a1.textContent(), TITLE);
    assert.equal(await a1.getAttribute("data-spill"), "true");
    const title = await boxes(a1);
    const d = await column("D");
    assert.ok(d, "the grid draws column D, past the last column holding a value");
    assert.ok(title.whole, "the title is drawn whole");
    assert.ok(title.text.right > d.x + d.width / 2, `the title reaches into D: text ends at ${title.text.right}, D starts at ${d.x}`);

    // Right-aligned text runs to the left, centred text both ways.
    const c6 = await boxes(grid.locator('[data-cell="C6"]'));
    assert.ok(c6.whole && c6.text.left < c6.cell.left - 10 && c6.text.right <= c6.cell.right + 1, `C6 runs left: ${JSON.stringify(c6)}`);
    const b8 = await boxes(grid.locator('[data-cell="B8"]'));
    assert.ok(b8.whole && b8.text.left < b8.cell.left - 10 && b8.text.right > b8.cell.right + 10, `B8 runs both ways: ${JSON.stringify(b8)}`);
    assert.ok(Math.abs(b8.cell.left - b8.text.left - (b8.text.right - b8.cell.right)) <= 2, `B8 runs evenly: ${JSON.stringify(b8)}`);

    // Shrink to fit: a smaller font, inside its own cell, the empty cell beside it untouched.
    const a10 = grid.locator('[data-cell="A10"]');
    assert.equal(await a10.getAttribute("data-shrink"), "true");
    assert.equal(await a10.getAttribute("data-spill"), null);
    const shrunk = await boxes(a10);
    assert.ok(shrunk.whole && shrunk.text.right <= shrunk.cell.right + 1 && shrunk.fontSize < shrunk.cellFontSize, `A10 is shrunk: ${JSON.stringify(shrunk)}`);

    // Centre across selection: centred over A12:C12, not over A12 alone.
    const a12 = await boxes(grid.locator('[data-cell="A12"]'));
    const a = await column("A");
    const c = await column("C");
    const middle = (a12.text.left + a12.text.right) / 2;
    const text = await grid.locator('[data-cell="A12"] .xl-text').evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      const r = range.getBoundingClientRect();
      return (r.left + r.right) / 2;
    });
    assert.ok(Math.abs(middle - (a.x + c.x + c.width) / 2) <= 2, `the selection's middle: ${middle} against ${(a.x + c.x + c.width) / 2}`);
    assert.ok(Math.abs(text - (a.x + c.x + c.width) / 2) <= 3, `the text is centred over A12:C12: ${text}`);

    // The table's table style is not drawn, and that is said once.
    const tables = viewer.getByTestId("xl-tables");
    assert.equal(await tables.count(), 1);
    assert.match(await tables.textContent(), /表格样式/);
    await page.screenshot({ path: join(ensureOutputDir(), "sheet-text-overflow.png") });

    // General keeps every digit its column holds.
    // Every state the viewer shows from the click on: none may mark the numbers tab active over the first
    // sheet's cells.
    await page.evaluate((title) => {
      window.mixedDraws = 0;
      const look = () => {
        const active = document.querySelector('[data-testid="xl-tabs"] [role="tab"][aria-selected="true"]');
        const a1 = document.querySelector('[data-testid="xl-grid"] [data-cell="A1"]');
        if (active?.textContent === "数字" && a1?.textContent === title) window.mixedDraws++;
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    }, TITLE);
    // The first sheet draws an A1 and a B1 of its own: the wait is for the numbers sheet's A1, its tab marked
    // active and its whole read done.
    await viewer.getByTestId("xl-tabs").getByRole("tab", { name: "数字" }).click();
    await viewer
      .locator('[data-testid="preview-spreadsheet"][data-complete="true"]')
      .filter({ has: page.getByRole("tab", { name: "数字", selected: true }) })
      .filter({ has: page.locator('[data-cell="A1"]', { hasText: /^99999\.5$/ }) })
      .waitFor({ timeout: 20 * SECOND });
    assert.equal(await page.evaluate(() => window.mixedDraws), 0, "the numbers tab was never drawn over the first sheet's cells");
    const numbers = viewer.getByTestId("xl-grid");
    for (const [key, value] of [
      ["A1", "99999.5"],
      ["A2", "12.0001"],
      ["B1", "9.99999999"],
    ]) {
      const cell = numbers.locator(`[data-cell="${key}"]`);
      assert.equal(await cell.textContent(), value, key);
      assert.equal(await cell.getAttribute("data-overflow"), null, `${key} shows no ###`);
      const drawn = await boxes(cell);
      assert.ok(drawn.text.right <= drawn.cell.right + 0.5 && drawn.text.left >= drawn.cell.left - 0.5, `${key} stays in its cell: ${JSON.stringify(drawn)}`);
    }
    await page.screenshot({ path: join(ensureOutputDir(), "sheet-general-widths.png") });
    assert.deepEqual(problems, []);
    await context.close();
  });
});
