// sheet_rich_overflow: a rich-text note (a red bold 「注：」 and plain text after it) wider than its cell, in
// the spreadsheet viewer against the real console server, runs over the empty cells B to E beside it up to
// F, the first cell holding a value, as plain text does; its runs keep their own fonts and colours.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { bindWorkspace, ensureOutputDir, openPreviewAt, signedInPage, useStack } from "./harness.mjs";

const SECOND = 1000;
const NOTE = "以上数据截至三月底，不含退货与调拨，单位为人民币元";
let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

// A workbook whose A1 holds the note as two runs of a shared string, whose B1:E1 are empty and F1 holds a
// number, and whose A3 holds the same note too long for even the cells up to F (G3 holds a value).
const WRITE = `
import sys, zipfile
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
note = '<si><r><rPr><b/><sz val="11"/><color rgb="FFFF0000"/><rFont val="Calibri"/></rPr><t>注：</t></r><r><rPr><sz val="11"/><rFont val="Calibri"/></rPr><t>${NOTE}</t></r></si>'
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>')
    z.writestr("_rels/.rels", f'<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
    z.writestr("xl/workbook.xml", f'<?xml version="1.0"?><workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets><sheet name="注释" sheetId="1" r:id="rId1"/></sheets></workbook>')
    z.writestr("xl/_rels/workbook.xml.rels", f'<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="{REL}/styles" Target="styles.xml"/><Relationship Id="rId3" Type="{REL}/sharedStrings" Target="sharedStrings.xml"/></Relationships>')
    z.writestr("xl/styles.xml", f'<?xml version="1.0"?><styleSheet xmlns="{MAIN}"><fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts><fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills><borders count="1"><border/></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>')
    z.writestr("xl/sharedStrings.xml", f'<?xml version="1.0"?><sst xmlns="{MAIN}" count="2" uniqueCount="1">{note}</sst>')
    z.writestr("xl/worksheets/sheet1.xml", f'<?xml version="1.0"?><worksheet xmlns="{MAIN}"><sheetFormatPr defaultRowHeight="15"/><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="F1"><v>1</v></c></row><row r="3"><c r="A3" t="s"><v>0</v></c><c r="C3"><v>2</v></c></row></sheetData></worksheet>')
`;

const boxes = (locator) =>
  locator.evaluate((el) => {
    const text = el.querySelector(".xl-text");
    const box = (e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, right: r.right, width: r.width };
    };
    const runs = [...text.querySelectorAll("span")].map((s) => ({ text: s.textContent, color: getComputedStyle(s).color, weight: getComputedStyle(s).fontWeight }));
    return { cell: box(el), text: box(text), runs, spill: el.dataset.spill ?? null };
  });

describe("sheet_rich_overflow", () => {
  test("a rich-text note runs over its empty neighbours as plain text does", async () => {
    const dir = join(server.home, "ws-rich");
    mkdirSync(dir, { recursive: true });
    execFileSync("/usr/bin/python3", ["-c", WRITE, join(dir, "rich.xlsx")]);
    const { context, page, problems } = await signedInPage(browser, server);
    const conversation = await bindWorkspace(page, dir, "ws-rich");
    const viewer = await openPreviewAt(page, server, conversation, "rich.xlsx");
    const grid = viewer.getByTestId("xl-grid");
    // The runs come with the server's styles: the note is drawn in them, running over B:E.
    const a1 = grid.locator('[data-cell="A1"][data-spill="true"]');
    await a1.filter({ has: page.locator("span", { hasText: "注：" }) }).waitFor({ timeout: 30 * SECOND });
    const f1 = await grid.locator('[data-cell="F1"]').boundingBox();
    const first = await boxes(a1);
    assert.equal(first.runs[0].text, "注：");
    assert.equal(first.runs[0].color, "rgb(255, 0, 0)");
    assert.equal(first.runs[0].weight, "700");
    assert.equal(first.runs.map((r) => r.text).join(""), `注：${NOTE}`);
    assert.ok(first.text.width > first.cell.width * 3, `the note is ${first.text.width} px over a ${first.cell.width} px cell`);
    assert.ok(first.text.right <= f1.x + 1, `the note ends at ${first.text.right}, F1 starts at ${f1.x}`);
    // A3's neighbour B3 is empty but C3 is not: the note runs over B3 and stops there.
    const a3 = grid.locator('[data-cell="A3"][data-spill="true"]');
    const c3 = await grid.locator('[data-cell="C3"]').boundingBox();
    const third = await boxes(a3);
    assert.ok(third.text.right <= c3.x + 1 && third.text.right > third.cell.right + 10, JSON.stringify({ third, c3 }));
    await page.screenshot({ path: join(ensureOutputDir(), "sheet-rich-overflow.png") });
    assert.deepEqual(problems, []);
    await context.close();
  });
});
