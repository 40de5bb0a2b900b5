// sheet_narrow_general: the spreadsheet viewer in the browser, through the real console server and the
// viewer's own sheet worker. An openpyxl workbook (e2e/fixtures/sheet-narrow.xlsx) of values in General in
// columns of set widths shows each with the digits its glyphs leave room for, as LibreOffice draws them
// (### only where even the exponent form cannot fit), in columns within a px of LibreOffice's widths, and
// the system's long date and time as a Chinese system writes them. Workbooks of few cells whose parts weigh
// a lot (a 50 MB styles part, a million merged ranges, a sheet part padded past the bound) show their alert
// cells white and bold on red, with borders, and say each cause of what they leave out once.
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

// Per value, the texts LibreOffice draws in columns of 5, 6, 8, 3 and 12 characters and of the default
// width (A to F). At width 8 LibreOffice draws -1E+10 for -12345678901, its column a little narrower there;
// in the wide column General keeps its eleven characters (0.333333333) where LibreOffice shows twelve.
const NARROW = [
  ["1E-07", "1E-07", "1E-07", "###", "0.0000001", "1E-07"],
  ["2E-10", "2E-10", "2E-10", "###", "2E-10", "2E-10"],
  ["1E-05", "1E-05", "0.00001", "###", "0.00001", "0.00001"],
  ["0", "0.0001", "0.000123", "0", "0.0001234", "0.000123"],
  ["0.125", "0.125", "0.125", "0.1", "0.125", "0.125"],
  ["###", "-1E+10", "-1.2E+10", "###", "-12345678901", "-1.23E+10"],
  ["0.333", "0.3333", "0.333333", "0.3", "0.333333333", "0.333333"],
  ["###", "-98765", "-98765", "###", "-98765.4321", "-98765.43"],
  ["###", "1E+07", "12345679", "###", "12345678.9", "12345679"],
  ["###", "1E+09", "1.23E+09", "###", "1234567890", "1.23E+09"],
  ["3.143", "3.1429", "3.142857", "3", "3.142857143", "3.142857"],
  ["33.33", "33.333", "33.33333", "33", "33.33333333", "33.33333"],
  ["-2.5", "-2.5", "-2.5", "-3", "-2.5", "-2.5"],
  ["###", "1E+05", "123457", "###", "123456.789", "123456.8"],
  ["###", "1E-100", "1E-100", "###", "1E-100", "1E-100"],
  ["1E-05", "1E-05", "1.23E-05", "###", "0.00001234", "1.234E-05"],
];
const COLUMNS = ["A", "B", "C", "D", "E", "F"];

describe("sheet_narrow_general", () => {
  let page;
  let problems;
  let context;
  let conversation;
  let dir;

  const open = (name) => openPreviewAt(page, server, conversation, name);

  test("General in narrow columns shows the digits that fit, in columns of the file format's widths", async () => {
    dir = join(server.home, "ws-narrow");
    mkdirSync(dir, { recursive: true });
    copyFileSync(join(webDir, "e2e", "fixtures", "sheet-narrow.xlsx"), join(dir, "sheet-narrow.xlsx"));
    ({ context, page, problems } = await signedInPage(browser, server));
    conversation = await bindWorkspace(page, dir, "ws-narrow");
    const viewer = await open("sheet-narrow.xlsx");
    const grid = viewer.getByTestId("xl-grid");
    await grid.locator('[data-cell="F16"]').waitFor({ timeout: 20 * SECOND });
    const shown = [];
    for (let r = 0; r < NARROW.length; r++) {
      const row = [];
      for (const c of COLUMNS) {
        const cell = grid.locator(`[data-cell="${c}${r + 1}"]`);
        const text = await cell.textContent();
        row.push(/^#+$/.test(text) ? "###" : text);
        // What is drawn stays within its cell.
        const [inner, box] = await cell.evaluate((el) => [el.querySelector(".xl-text")?.getBoundingClientRect().width ?? 0, el.getBoundingClientRect().width]);
        assert.ok(inner <= box + 0.5, `${c}${r + 1}'s text is ${inner}px in a ${box}px cell`);
      }
      shown.push(row);
    }
    const widths = [];
    for (const c of COLUMNS) widths.push(Math.round((await grid.locator(`[data-cell="${c}1"]`).boundingBox()).width));
    assert.deepEqual(shown, NARROW, `columns ${widths.join(", ")} px`);
    // Widths 5, 6, 8, 3 and 12 and the default (eight digits and 5 px) within a px of LibreOffice's drawing
    // of Calibri's digit (111 twips, the whole px of twips / 15).
    const libreOffice = [5, 6, 8, 3, 12].map((w) => Math.trunc((w * 111) / 15)).concat(Math.trunc((8 * 111 + 75) / 15));
    assert.deepEqual(libreOffice, [37, 44, 59, 22, 88, 64]);
    widths.forEach((w, i) => assert.ok(Math.abs(w - libreOffice[i]) <= 1, `column ${COLUMNS[i]} is ${w} px, LibreOffice draws ${libreOffice[i]} px`));
    assert.equal(await grid.locator('[data-cell="H1"]').textContent(), "2024年3月15日 星期五");
    assert.equal(await grid.locator('[data-cell="H2"]').textContent(), "13:46:00");
    await page.screenshot({ path: join(ensureOutputDir(), "sheet-narrow-general.png") });
    assert.deepEqual(problems, []);
  });

  for (const kind of ["styles", "merges", "extension"]) {
    test(`few cells in heavy parts (${kind}): the alert cells keep their fill, font and borders`, async () => {
      const name = `hostile-${kind}.xlsx`;
      execFileSync("/usr/bin/python3", [join(webDir, "e2e", "fixtures", "make_sheet_fidelity.py"), "--hostile", kind, join(dir, name)]);
      const viewer = await open(name);
      const grid = viewer.getByTestId("xl-grid");
      await viewer.locator('[data-complete="true"][data-styles="ready"]').waitFor({ timeout: 60 * SECOND });
      assert.equal(await grid.locator('[data-cell="A1"]').textContent(), "item 1");
      const alert = await grid.locator('[data-cell="B2"]').evaluate((el) => {
        const css = getComputedStyle(el);
        const text = getComputedStyle(el.querySelector(".xl-text") ?? el);
        return [css.backgroundColor, text.color, text.fontWeight, css.borderLeftStyle, css.borderBottomWidth];
      });
      assert.deepEqual(alert, ["rgb(255, 0, 0)", "rgb(255, 255, 255)", "700", "solid", "2px"]);
      assert.notEqual(await grid.locator('[data-cell="B3"]').evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(255, 0, 0)");
      if (kind === "merges") assert.ok((await grid.locator('[data-cell="D1"]').boundingBox()).height > 30, "D1:E2 is one cell");
      // Each cause said once.
      const lines = await viewer.locator('[data-testid="xl-warnings"] li').allTextContents();
      assert.equal(new Set(lines).size, lines.length, lines.join(" | "));
      assert.ok(await viewer.locator(".xl-notice").count() <= 1);
      await page.screenshot({ path: join(ensureOutputDir(), `sheet-heavy-${kind}.png`) });
      assert.deepEqual(problems, []);
    });
  }

  test("closes", async () => {
    await context.close();
  });
});
