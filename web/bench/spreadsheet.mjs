// Speed check of the spreadsheet viewer, run by hand from run.mjs: reading and first drawing of a
// 20,000 × 50 workbook copy in Chromium within 3x the time DOMParser alone takes over its sheet XML; the
// grid stays virtual (a few thousand cell elements at most, at the top and half-way down); the first draw
// of a 20,000 × 20 workbook within 1.0 s, and the first screen of a 100,000 × 20 one (written by exceljs,
// its sheet part over the 32 MiB part bound) within 1.5 s.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createServer as createViteServer } from "vite";
import { writeLargeWorkbook } from "../e2e/fixtures/make_sheet_workbooks.mjs";

const ROWS = 20_000;
const COLUMNS = 50;

// A workbook of numbers, `rows` × `columns`, written by the tests' own zip helper.
async function numbersWorkbook(vite, rows, columns) {
  const { workbook } = await vite.ssrLoadModule("/test/support/zip.ts");
  const { columnName } = await vite.ssrLoadModule("/src/preview/xlsx/reader.ts");
  const names = Array.from({ length: columns }, (_, c) => columnName(c));
  const parts = [];
  for (let r = 1; r <= rows; r += 1) {
    let cells = "";
    for (let c = 0; c < columns; c += 1) cells += `<c r="${names[c]}${r}"><v>${(r * 31 + c * 17) % 100000 / 100}</v></c>`;
    parts.push(`<row r="${r}">${cells}</row>`);
  }
  return Buffer.from(workbook({ sheets: [{ name: "Data", body: `<sheetData>${parts.join("")}</sheetData>` }] }));
}

// The workbook, written by the tests' own zip helper (loaded through Vite, as the sources are).
async function benchWorkbook(vite) {
  const { workbook } = await vite.ssrLoadModule("/test/support/zip.ts");
  const { columnName } = await vite.ssrLoadModule("/src/preview/xlsx/reader.ts");
  const names = Array.from({ length: COLUMNS }, (_, c) => columnName(c));
  const rows = [];
  for (let r = 1; r <= ROWS; r += 1) {
    let cells = `<c r="A${r}" t="s"><v>${r % 100}</v></c>`;
    for (let c = 1; c < COLUMNS; c += 1) cells += `<c r="${names[c]}${r}"><v>${(r * 7 + c * 13) % 1000}</v></c>`;
    rows.push(`<row r="${r}">${cells}</row>`);
  }
  const body = `<dimension ref="A1:${names[COLUMNS - 1]}${ROWS}"/><sheetData>${rows.join("")}</sheetData>`;
  const strings = Array.from({ length: 100 }, (_, i) => `<t>项目 ${i}</t>`);
  const book = workbook({ sheets: [{ name: "Data", body }], strings });
  const sheetXml = `<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">${body}</worksheet>`;
  return { book: Buffer.from(book), sheetXml };
}

export async function benchSpreadsheet(browser, webDir, report) {
  const data = {};
  const vite = await createViteServer({
    root: webDir,
    logLevel: "error",
    server: { host: "127.0.0.1", port: 0, strictPort: false, hmr: false },
    plugins: [
      {
        name: "bench-data",
        configureServer(server) {
          server.middlewares.use((req, res, next) => {
            if (req.url === "/bench-data/book.xlsx") return res.writeHead(200, { "content-type": "application/octet-stream" }).end(data.book);
            if (req.url === "/bench-data/book20k.xlsx") return res.writeHead(200, { "content-type": "application/octet-stream" }).end(data.book20k);
            if (req.url === "/bench-data/book100k.xlsx") return res.writeHead(200, { "content-type": "application/octet-stream" }).end(data.book100k);
            if (req.url === "/bench-data/sheet.xml") return res.writeHead(200, { "content-type": "application/xml" }).end(data.sheetXml);
            next();
          });
        },
      },
    ],
  });
  const scratch = mkdtempSync(join(tmpdir(), "tarvo-bench-xlsx-"));
  try {
    Object.assign(data, await benchWorkbook(vite));
    data.book20k = await numbersWorkbook(vite, 20_000, 20);
    await writeLargeWorkbook(join(scratch, "large.xlsx"));
    data.book100k = readFileSync(join(scratch, "large.xlsx"));
    console.log(`  spreadsheet: ${(data.book.length / 1024 / 1024).toFixed(1)} MiB workbook, ${(data.sheetXml.length / 1024 / 1024).toFixed(1)} MiB sheet XML`);
    await vite.listen();
    const page = await browser.newPage();
    await page.goto(`${vite.resolvedUrls.local[0]}bench/spreadsheet.html`);
    await page.waitForFunction(() => typeof window.benchView === "function", null, { timeout: 60_000 });
    // One of each first, so that neither pays for the page's first compile of its code.
    await page.evaluate(() => window.benchXml());
    await page.evaluate(() => window.benchView("book.xlsx", true));
    const xml = [];
    const view = [];
    let cells = 0;
    for (let round = 0; round < 3; round += 1) {
      xml.push(await page.evaluate(() => window.benchXml()));
      const drawn = await page.evaluate(() => window.benchView("book.xlsx", true));
      view.push(drawn.ms);
      cells = Math.max(cells, drawn.cells, drawn.cellsScrolled);
    }
    const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const ratio = median(view) / median(xml);
    report("spreadsheet read and first draw", `DOMParser alone ${median(xml).toFixed(0)} ms, viewer ${median(view).toFixed(0)} ms, ratio ${ratio.toFixed(2)}`, "<= 3", ratio <= 3);
    report("spreadsheet grid stays virtual", `${cells} cell elements for ${ROWS * COLUMNS} cells`, "required", cells > 0 && cells <= 5000);
    for (const [name, label, bound] of [
      ["book20k.xlsx", "spreadsheet first draw of 20,000 x 20", 1000],
      ["book100k.xlsx", "spreadsheet first screen of 100,000 x 20", 1500],
    ]) {
      await page.evaluate((n) => window.benchView(n), name);
      const runs = [];
      for (let round = 0; round < 3; round += 1) runs.push((await page.evaluate((n) => window.benchView(n), name)).ms);
      const ms = median(runs);
      report(label, `${ms.toFixed(0)} ms`, `<= ${bound} ms`, ms <= bound);
    }
    await page.close();
  } finally {
    await vite.close();
    rmSync(scratch, { recursive: true, force: true });
  }
}
