// The spreadsheet viewer in headless Chromium against the real console server and the cloud fixture: a
// workspace workbook opened by its /preview address is read in the page and drawn with the server's styles
// (conditional fills, data bars, icons, frozen rows through scrolling, the notice of what is approximated);
// a copy whose sheet part is cut short says it cannot be read; a workbook copy the server does not answer
// offers a retry.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { bindWorkspace, ensureOutputDir, openPreviewAt, signedInPage, until, useStack, webDir } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

const fixtures = join(webDir, "e2e", "fixtures");

const openByAddress = (page, conversationId, path) => openPreviewAt(page, server, conversationId, path, 30 * SECOND);

// The element drawn at the centre of `locator`'s box: the cell itself (or what it holds) when nothing covers it.
async function drawnAtCentre(page, locator) {
  const box = await locator.boundingBox();
  assert.ok(box, "the element has a box");
  return page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest("[data-cell]")?.getAttribute("data-cell") ?? null, [box.x + box.width / 2, box.y + box.height / 2]);
}

describe("spreadsheet viewer", () => {
  let conversation;
  let dir;

  test("a workbook opened by its address shows its tabs, values and the server's styles", async () => {
    dir = join(server.home, "ws-xlsx");
    mkdirSync(dir, { recursive: true });
    copyFileSync(join(fixtures, "book.xlsx"), join(dir, "book.xlsx"));
    copyFileSync(join(fixtures, "book-cut.xlsx"), join(dir, "book-cut.xlsx"));
    const { context, page, problems } = await signedInPage(browser, server);
    conversation = await bindWorkspace(page, dir, "ws-xlsx");

    const viewer = await openByAddress(page, conversation, "book.xlsx");
    const grid = viewer.getByTestId("xl-grid");
    await grid.waitFor({ timeout: 20 * SECOND });
    const answer = await page.evaluate(
      async ([id]) => (await fetch(`/api/v1/conversations/${encodeURIComponent(id)}/workspace/files/preview?path=book.xlsx`)).json(),
      [conversation],
    );
    assert.equal(answer.kind, "spreadsheet");
    const rules = answer.styles.sheets.find((s) => s.name === "Rules");

    // Tabs in workbook order, the hidden sheet dimmed.
    const tabs = viewer.getByTestId("xl-tabs").getByRole("tab");
    assert.deepEqual(await tabs.allTextContents(), ["Rules", "汇总", "Wide", "Hidden"]);
    assert.equal(await tabs.nth(3).getAttribute("data-hidden"), "true");
    assert.equal(await tabs.nth(0).getAttribute("aria-selected"), "true");

    // A11 holds 10, inside the between rule (10 to 20): the rule's fill is its background; A2 (1) has none.
    const a11 = grid.locator('[data-cell="A11"]');
    assert.equal(await a11.textContent(), "10");
    assert.equal(rules.conditionalStyles.A11.backgroundColor, "#C6EFCE");
    assert.equal(await a11.evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(198, 239, 206)");
    assert.equal(await grid.locator('[data-cell="A2"]').evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(255, 255, 255)");

    // The data bar of B6 is as wide as the server says, of the cell's width.
    const b6 = grid.locator('[data-cell="B6"]');
    const bar = rules.dataBars.B6;
    const [barWidth, cellWidth] = await b6.evaluate((el) => [el.querySelector('[data-testid="xl-databar"]').getBoundingClientRect().width, el.clientWidth]);
    assert.ok(bar.widthPercent > 0 && bar.widthPercent < 100, `a bar of part of the cell: ${bar.widthPercent}`);
    assert.ok(Math.abs(barWidth - (cellWidth * bar.widthPercent) / 100) < 1.5, `bar ${barWidth}px of ${cellWidth}px, ${bar.widthPercent}%`);

    // C11 (10, the highest of C) gets the top arrow of its set, C2 (1) the lowest.
    const up = grid.locator('[data-cell="C11"] svg[data-testid="xl-icon"]');
    assert.equal(await up.getAttribute("data-family"), "arrows");
    assert.equal(await up.getAttribute("data-level"), String(rules.conditionalIcons.C11.level));
    assert.equal(rules.conditionalIcons.C11.level, 2);
    assert.equal(await grid.locator('[data-cell="C2"] svg').getAttribute("data-level"), "0");

    // Text with markup stays text; rich text keeps its runs; numbers follow their formats.
    const markup = grid.locator('[data-cell="G2"]');
    assert.equal(await markup.textContent(), "<b>not bold</b><script>alert(1)</script>");
    assert.equal(await markup.locator("b, script").count(), 0);
    assert.equal(await grid.locator('[data-cell="G3"]').textContent(), "plain bold blue");
    assert.equal(await grid.locator('[data-cell="G3"] span span').nth(1).evaluate((el) => getComputedStyle(el).fontWeight), "700");
    assert.equal(await grid.locator('[data-cell="G4"]').textContent(), "1,234.50");
    assert.equal(await grid.locator('[data-cell="G5"]').textContent(), "12.50%");
    assert.equal(await grid.locator('[data-cell="G6"]').textContent(), "2025/1/1");
    assert.equal(await grid.locator('[data-cell="G7"]').evaluate((el) => getComputedStyle(el).borderTopStyle), "dashed");
    assert.equal(await grid.locator('[data-cell="G9"]').textContent(), "TRUE");
    assert.equal(await grid.locator('[data-cell="G10"]').textContent(), "0.0000001");
    // The merged title spans two columns.
    const merged = grid.locator('[data-cell="E1"]');
    assert.equal(await merged.textContent(), "合并标题");
    assert.equal(await grid.locator('[data-cell="F1"]').count(), 0);
    assert.ok((await merged.boundingBox()).width > (await grid.locator('[data-cell="E2"]').boundingBox()).width * 1.5);
    // The comment's card shows on hover; the picture has its description.
    await grid.locator('[data-cell="B1"] [data-testid="xl-comment"]').hover();
    assert.equal(await viewer.getByTestId("xl-comment-card").textContent(), "Alice：数据条按值长短");
    const picture = grid.getByTestId("xl-image");
    assert.equal(await picture.getAttribute("alt"), "红色方块");
    await until(async () => (await picture.evaluate((img) => img.complete && img.naturalWidth)) === 4, 10 * SECOND, "the picture to decode");

    // The top-10 rule is one the preview does not evaluate: none of 99..90 is drawn bold, and the notice
    // names it beside the time-period rule.
    const weights = [];
    for (const key of ["D2", "D6", "D11", "A2", "C2"]) weights.push(await grid.locator(`[data-cell="${key}"] .xl-text`).evaluate((el) => getComputedStyle(el).fontWeight));
    assert.deepEqual(weights, ["400", "400", "400", "400", "400"]);
    const notice = viewer.getByTestId("xl-notice-partial");
    assert.equal(await notice.locator("p").first().textContent(), "部分样式为近似显示");
    const warnings = await notice.getByRole("listitem").allTextContents();
    assert.ok(warnings.some((w) => w.includes("timePeriod") && w.startsWith("Rules")), warnings.join(" | "));
    assert.ok(warnings.some((w) => w.includes("top10")), warnings.join(" | "));
    await page.screenshot({ path: join(ensureOutputDir(), "spreadsheet.png") });

    // 500 rows down the frozen header row is still drawn on top, uncovered.
    assert.equal(await grid.getAttribute("data-frozen-rows"), "1");
    await grid.evaluate((el) => {
      el.scrollTop = 500 * 20;
    });
    await grid.locator('[data-cell="A505"]').waitFor({ timeout: 10 * SECOND });
    assert.equal(await grid.locator('[data-cell="A30"]').count(), 0, "rows far above the window are not drawn");
    assert.equal(await drawnAtCentre(page, grid.locator('[data-cell="A1"]')), "A1");
    assert.equal(await grid.locator('[data-cell="A1"]').textContent(), "Value");
    const gridTop = (await grid.boundingBox()).y;
    assert.ok(Math.abs((await grid.locator('[data-cell="A1"]').boundingBox()).y - (gridTop + 1 + 22)) < 2, "the first row sits under the column headers");
    // H2:H560 is merged: its first cell, far above the window, is still what fills column H here.
    const h = await grid.locator(".xl-col-head", { hasText: /^H$/ }).boundingBox();
    const a505 = await grid.locator('[data-cell="A505"]').boundingBox();
    const under = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest("[data-cell]")?.getAttribute("data-cell"), [h.x + h.width / 2, a505.y + a505.height / 2]);
    assert.equal(under, "H2");
    assert.equal(await grid.locator('[data-cell="H505"]').count(), 0);
    await page.screenshot({ path: join(ensureOutputDir(), "spreadsheet-scrolled.png") });

    // 汇总: a block merged over two rows and three columns, drawn once at its first cell.
    // The first sheet draws a B2 of its own: the wait is for 汇总's, under its tab marked active.
    await tabs.nth(1).click();
    await until(async () => (await tabs.nth(1).getAttribute("aria-selected")) === "true", 10 * SECOND, "the 汇总 tab to be marked active");
    const block = grid.locator('[data-cell="B2"]');
    await block.filter({ hasText: /^季度合计$/ }).waitFor();
    assert.equal(await grid.locator('[data-cell="C2"], [data-cell="D3"]').count(), 0);
    const one = await grid.locator('[data-cell="B4"]').boundingBox();
    const spanned = await block.boundingBox();
    assert.ok(Math.abs(spanned.width - 3 * one.width) < 2 && Math.abs(spanned.height - 2 * 20) < 2, JSON.stringify({ spanned, one }));

    // The wide sheet shows 512 of its 600 columns and says so; its frozen row and column stay through
    // scrolling both ways, and the merged title of the first sheet is gone with it.
    await tabs.nth(2).click();
    await until(async () => (await tabs.nth(2).getAttribute("aria-selected")) === "true", 10 * SECOND, "the Wide tab to be marked active");
    await viewer.getByTestId("xl-columns-cut").waitFor();
    await grid.locator('[data-cell="A1"]').filter({ hasText: /^1$/ }).waitFor();
    // 300 columns of the sheet's default width on.
    const columnWidth = (await grid.locator('[data-cell="B1"]').boundingBox()).width;
    await grid.evaluate((el, width) => {
      el.scrollLeft = 300 * width;
    }, columnWidth);
    await grid.locator('[data-cell="KP2"]').waitFor({ timeout: 10 * SECOND });
    assert.equal(await grid.locator('[data-cell="RR1"]').count(), 0, "no column past 512 is drawn");
    for (const key of ["A1", "A2", "KP1"]) assert.equal(await drawnAtCentre(page, grid.locator(`[data-cell="${key}"]`)), key);
    assert.equal(await grid.locator('[data-cell="A2"]').textContent(), "-1");
    await page.screenshot({ path: join(ensureOutputDir(), "spreadsheet-wide.png") });

    assert.deepEqual(problems, []);
    await context.close();
  });

  test("values still show when the styles name other sheets or are unavailable", async () => {
    const { context, page, problems } = await signedInPage(browser, server);
    // The server's own answer, its styles document changed in flight.
    let change = null;
    await page.route("**/workspace/files/preview?path=book.xlsx", async (route) => {
      const answer = await (await route.fetch()).json();
      change(answer.styles);
      await route.fulfill({ json: answer });
    });
    const cases = [
      [(styles) => styles.sheets.forEach((sheet) => (sheet.name = `${sheet.name} (old)`)), "xl-notice-partial"],
      [(styles) => Object.assign(styles, { status: "unavailable", sheets: [], warnings: [{ category: "style-parse", message: "styles could not be read" }] }), "xl-notice-unavailable"],
    ];
    for (const [edit, notice] of cases) {
      change = edit;
      const viewer = await openByAddress(page, conversation, "book.xlsx");
      const a11 = viewer.getByTestId("xl-grid").locator('[data-cell="A11"]');
      await a11.waitFor({ timeout: 20 * SECOND });
      assert.equal(await a11.textContent(), "10");
      assert.equal(await a11.evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(255, 255, 255)");
      assert.equal(await viewer.getByTestId("xl-grid").locator('[data-cell="C11"] svg').count(), 0);
      await viewer.getByTestId(notice).waitFor();
    }
    assert.equal(await page.getByTestId("xl-notice-unavailable").locator("p").textContent(), "无法显示工作簿样式");
    // The item is a sentence for the user, the server's text behind 详细信息.
    const item = page.getByTestId("xl-notice-unavailable").getByRole("listitem").getByTestId("explained");
    assert.equal(await item.evaluate((el) => el.firstChild?.textContent), "部分样式无法读取，相关单元格按默认样式显示");
    assert.equal(await item.locator("details code").textContent(), "styles could not be read");
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a copy whose sheet part is cut short cannot be read, and says so", async () => {
    const { context, page, problems } = await signedInPage(browser, server);
    const viewer = await openByAddress(page, conversation, "book-cut.xlsx");
    const unreadable = viewer.getByTestId("xl-unreadable");
    await unreadable.waitFor({ timeout: 20 * SECOND });
    assert.equal(await unreadable.locator("p").first().textContent(), "无法读取工作簿");
    assert.match(await unreadable.textContent(), /xl\/worksheets\/sheet1\.xml/);
    await page.screenshot({ path: join(ensureOutputDir(), "spreadsheet-cut.png") });
    assert.deepEqual(problems.filter((p) => p.startsWith("pageerror")), []);
    await context.close();
  });

  test("a workbook copy that is not answered offers a retry", async () => {
    const { context, page } = await signedInPage(browser, server);
    let refuse = true;
    // Neither the workbook's download (fetched at once with the answer) nor its copy is answered.
    await page.route("**/api/v1/previews/**", (route) => (refuse ? route.fulfill({ status: 404, body: "gone" }) : route.continue()));
    await page.route("**/workspace/files/download**", (route) => (refuse ? route.fulfill({ status: 404, body: "gone" }) : route.continue()));
    const viewer = await openByAddress(page, conversation, "book.xlsx");
    const failed = viewer.getByTestId("xl-fetch-failed");
    await failed.waitFor({ timeout: 20 * SECOND });
    assert.equal(await failed.locator("p").textContent(), "无法获取工作簿（HTTP 404）");
    refuse = false;
    await failed.getByRole("button", { name: "重试" }).click();
    await viewer.getByTestId("xl-grid").locator('[data-cell="A11"]').waitFor({ timeout: 20 * SECOND });
    // Closing the viewer goes back to the conversation's own address.
    await page.getByRole("dialog").getByRole("button", { name: "关闭" }).click();
    await until(async () => new URL(page.url()).pathname === `/c/${encodeURIComponent(conversation)}`, 10 * SECOND, "the conversation's address");
    // The same workbook opens from the workspace file list.
    await page.getByRole("button", { name: "工作目录", exact: true }).click();
    await page.locator('[data-testid="tree-entry"][data-name="book.xlsx"]').getByTestId("tree-preview").click();
    await page.getByTestId("file-preview").getByTestId("xl-grid").locator('[data-cell="A11"]').waitFor({ timeout: 20 * SECOND });
    await context.close();
  });
});
