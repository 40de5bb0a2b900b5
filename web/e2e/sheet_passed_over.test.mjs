// sheet_passed_over: what a workbook holds that the viewer passes over is said on the sheet, in headless
// Chromium against the real console server: number formats past the 65,536 the viewer reads (the cell using
// one drawn in General), a chart it does not draw, and a part name the package holds twice (read from its
// first copy, as the server reads it).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { bindWorkspace, ensureOutputDir, openPreviewAt, signedInPage, useStack } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

const WRITE = `
import sys, zipfile
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
# 70,000 number formats before the one cell B1 uses.
numfmts = "".join(f'<numFmt numFmtId="{200 + i}" formatCode="0.0"/>' for i in range(70000)) + '<numFmt numFmtId="90000" formatCode="#,##0.00&quot;元&quot;"/>'
sheet = lambda v: f'<?xml version="1.0"?><worksheet xmlns="{MAIN}"><sheetData><row r="1"><c r="A1"><v>{v}</v></c><c r="B1" s="1"><v>1234.5</v></c></row></sheetData></worksheet>'
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>')
    z.writestr("_rels/.rels", f'<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
    z.writestr("xl/workbook.xml", f'<?xml version="1.0"?><workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets><sheet name="汇总" sheetId="1" r:id="rId1"/></sheets></workbook>')
    z.writestr("xl/_rels/workbook.xml.rels", f'<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="{REL}/styles" Target="styles.xml"/></Relationships>')
    z.writestr("xl/styles.xml", f'<?xml version="1.0"?><styleSheet xmlns="{MAIN}"><numFmts count="70001">{numfmts}</numFmts><fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts><fills count="1"><fill><patternFill patternType="none"/></fill></fills><borders count="1"><border/></borders><cellStyleXfs count="1"><xf numFmtId="0"/></cellStyleXfs><cellXfs count="2"><xf numFmtId="0" xfId="0"/><xf numFmtId="90000" xfId="0" applyNumberFormat="1"/></cellXfs></styleSheet>')
    z.writestr("xl/charts/chart1.xml", '<?xml version="1.0"?><c:chartSpace xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart"/>')
    z.writestr("xl/worksheets/sheet1.xml", sheet(1))
    z.writestr("xl/worksheets/sheet1.xml", sheet(2))
`;

describe("sheet_passed_over", () => {
  test("number formats past the limit, a chart and an entry held twice are said on the sheet", async () => {
    const dir = join(server.home, "ws-passed-over");
    mkdirSync(dir, { recursive: true });
    execFileSync("/usr/bin/python3", ["-W", "ignore", "-c", WRITE, join(dir, "passed.xlsx")]);
    const { context, page, problems } = await signedInPage(browser, server);
    const conversation = await bindWorkspace(page, dir, "ws-passed-over");
    const viewer = await openPreviewAt(page, server, conversation, "passed.xlsx");
    const grid = viewer.getByTestId("xl-grid");
    // The first copy of the sheet part, as the server reads it.
    await grid.locator('[data-cell="A1"]').filter({ hasText: /^1$/ }).waitFor({ timeout: 30 * SECOND });
    await viewer.getByTestId("xl-number-formats-cut").filter({ hasText: "数字格式超过 65,536 种" }).waitFor({ timeout: 10 * SECOND });
    // The cell whose format was passed over is drawn in General.
    assert.equal(await grid.locator('[data-cell="B1"]').textContent(), "1234.5");
    assert.equal(await viewer.getByTestId("xl-charts").textContent(), "此工作簿中的 1 个图表未显示");
    assert.match(await viewer.getByTestId("xl-duplicate-parts").textContent(), /重名的部件（xl\/worksheets\/sheet1\.xml），按每个名称的第一份读取/);
    await page.screenshot({ path: join(ensureOutputDir(), "sheet-passed-over.png") });
    assert.deepEqual(problems, []);
    await context.close();
  });
});
