// Speed check of the spreadsheet viewer, run by hand from run.mjs: reading and first drawing of a
// 20,000 × 50 workbook copy in Chromium within 3x the time DOMParser alone takes over its sheet XML; the
// grid stays virtual (a few thousand cell elements at most, at the top and half-way down); the first draw
// of a 20,000 × 20 workbook within 1.0 s, and the first screen of a 100,000 × 20 one (written by exceljs,
// its sheet part over the 32 MiB size bound) within 1.5 s; and, against the real tarvo_web_api, the first
// draw of the 20,000 × 20 one from opening its preview (the preview answer, the workbook's bytes and the
// draw) within 1.0 s and within 0.25x of openpyxl's read of the same rows, measured side by side.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createServer as createViteServer } from "vite";
import { writeLargeWorkbook } from "../e2e/fixtures/make_sheet_workbooks.mjs";

const ROWS = 20_000;
// What the browser's largest process may grow by while the heavy workbooks open, over what it takes while a
// plain 20,000 x 20 workbook opens (the page, its worker and the grid of a whole sheet): a styles part or a
// sheet end of 40 to 70 MB is read as a stream and never held whole.
const HEAVY_GROWTH_MIB = 160;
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

// openpyxl's read of a workbook's rows (load_workbook, every value of the active sheet), in seconds: the
// least of three runs, so that a slow spell of the machine does not set it.
function openpyxlRead(path) {
  const script = [
    "import sys, time, openpyxl",
    "t = time.perf_counter()",
    "ws = openpyxl.load_workbook(sys.argv[1]).active",
    "n = sum(1 for row in ws.iter_rows(values_only=True) for v in row if v is not None)",
    "print(time.perf_counter() - t, n)",
  ].join("\n");
  const runs = [];
  for (let i = 0; i < 3; i += 1) {
    const [seconds, cells] = execFileSync("/usr/bin/python3", ["-c", script, path], { encoding: "utf8" }).trim().split(" ");
    if (Number(cells) !== 20_000 * 20) throw new Error(`openpyxl read ${cells} cells`);
    runs.push(Number(seconds));
  }
  return Math.min(...runs);
}

// The resident memory of the browser's largest process (its own and its renderers', found by their
// parents back to this program), sampled every 100 ms until `stop` is called; `stop` gives the largest in MiB.
function sampleLargestProcess() {
  let largest = 0;
  const sample = () => {
    const parents = new Map();
    const rss = new Map();
    for (const name of readdirSync("/proc")) {
      if (!/^\d+$/.test(name)) continue;
      try {
        const status = readFileSync(`/proc/${name}/status`, "utf8");
        // The browser's processes alone (the server and its fixtures are this program's children too).
        if (!readFileSync(`/proc/${name}/cmdline`, "utf8").includes("chrom")) continue;
        parents.set(Number(name), Number(/^PPid:\s+(\d+)/m.exec(status)?.[1] ?? 0));
        rss.set(Number(name), Number(/^VmRSS:\s+(\d+)/m.exec(status)?.[1] ?? 0) / 1024);
      } catch {
        // A process that ended while it was read.
      }
    }
    const ours = (pid) => {
      for (let p = pid, hops = 0; p > 1 && hops < 64; p = parents.get(p) ?? 0, hops++) if (p === process.pid) return true;
      return false;
    };
    for (const [pid, mib] of rss) if (pid !== process.pid && ours(pid)) largest = Math.max(largest, mib);
  };
  const timer = setInterval(sample, 100);
  return () => {
    clearInterval(timer);
    sample();
    return largest;
  };
}

// The first draw of `book` from opening its preview in the app, against the real server: the time from the
// preview's opening (the page's "tarvo:preview-open" mark) to the first frame that shows cell A1. The median
// of five openings, after one that warms the server's caches and the page's code.
async function benchOpenedPreview(browser, webDir, report) {
  const { startCloud, serverHome, bindWorkspace, openSignedIn } = await import("../e2e/harness.mjs");
  const cloud = await startCloud();
  const server = await serverHome(cloud.url);
  try {
    await server.start();
    const dir = join(server.home, "ws-bench");
    mkdirSync(dir, { recursive: true });
    const path = join(dir, "book20k.xlsx");
    // The same numbers as the page's own 20,000 x 20 bench, written by openpyxl (a complete package).
    const write = [
      "import sys, openpyxl",
      "wb = openpyxl.Workbook(write_only=True)",
      "ws = wb.create_sheet('Data')",
      "for r in range(1, 20001): ws.append([((r * 31 + c * 17) % 100000) / 100 for c in range(20)])",
      "wb.save(sys.argv[1])",
    ].join("\n");
    execFileSync("/usr/bin/python3", ["-c", write, path]);
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, locale: "zh-CN" });
    const page = await context.newPage();
    await openSignedIn(page, server);
    await page.getByTestId("account-name").waitFor({ timeout: 60_000 });
    const conversation = await bindWorkspace(page, dir, "ws-bench");
    const open = async (name = "book20k.xlsx") => {
      await page.goto(`${server.base}/preview?conversationId=${encodeURIComponent(conversation)}&path=${encodeURIComponent(name)}`);
      return page.evaluate(async () => {
        const frame = () => new Promise((r) => requestAnimationFrame(() => r(null)));
        for (let i = 0; !document.querySelector('[data-testid="xl-grid"] [data-cell="A1"]'); i++) {
          if (i > 3000) throw new Error(`the grid was not drawn within 3,000 frames: ${document.body.innerText.slice(0, 400)}`);
          await frame();
        }
        // Whether the merged range over D1:E2 was drawn with the first screen.
        const merged = !!document.querySelector('[data-testid="xl-grid"] [data-cell="D1"].xl-merged');
        await frame();
        const opened = performance.getEntriesByName("tarvo:preview-open").at(-1);
        return { ms: performance.now() - opened.startTime, merged };
      });
    };
    const plainStop = sampleLargestProcess();
    await open();
    const runs = [];
    for (let round = 0; round < 5; round += 1) runs.push((await open()).ms);
    const plainMib = plainStop();
    console.log(`  the browser's largest process while opening the 20,000 x 20 workbook: ${plainMib.toFixed(0)} MiB`);
    const ms = runs.slice().sort((a, b) => a - b)[2];
    const openpyxl = openpyxlRead(path) * 1000;
    const ratio = ms / openpyxl;
    console.log(`  preview first draws (ms): ${runs.map((r) => r.toFixed(0)).join(", ")}; openpyxl read ${openpyxl.toFixed(0)} ms`);
    report("spreadsheet first draw of 20,000 x 20 from opening the preview (tarvo_web_api)", `${ms.toFixed(0)} ms`, "<= 1000 ms", ms <= 1000);
    report("spreadsheet first draw against openpyxl's read of the same rows", `${ms.toFixed(0)} ms vs ${openpyxl.toFixed(0)} ms, ratio ${ratio.toFixed(2)}`, "<= 0.25", ratio <= 0.25);
    // Workbooks of few cells whose parts weigh a lot: a 50 MB styles part of one record again and again, a
    // 60 MB one of number and cell formats, a 70 MB one of records all unlike, a million merged ranges, a sheet part padded past the bound. Each
    // draws within a second whatever its parts weigh, the merged range over the first rows with them, and
    // the browser's largest process stays within a bound meanwhile.
    let largest = 0;
    for (const kind of ["styles", "styles-formats", "styles-varied", "merges", "extension"]) {
      const stop = sampleLargestProcess();
      const name = `hostile-${kind}.xlsx`;
      execFileSync("/usr/bin/python3", [join(webDir, "e2e", "fixtures", "make_sheet_fidelity.py"), "--hostile", kind, join(dir, name)]);
      // The first opening of the file, before the server or the page has anything of it at hand.
      const cold = await open(name);
      const heavy = [];
      for (let round = 0; round < 5; round += 1) heavy.push(await open(name));
      const heavyMs = heavy.map((r) => r.ms).sort((a, b) => a - b)[2];
      const mib = stop();
      largest = Math.max(largest, mib);
      console.log(`  ${name} first draws (ms): ${heavy.map((r) => r.ms.toFixed(0)).join(", ")}; the browser's largest process ${mib.toFixed(0)} MiB`);
      report(`spreadsheet first draw of few cells in heavy parts (${kind}) from opening the preview`, `${heavyMs.toFixed(0)} ms`, "<= 1000 ms", heavyMs <= 1000);
      if (kind.startsWith("styles")) report(`spreadsheet first draw of few cells in heavy parts (${kind}), its first opening`, `${cold.ms.toFixed(0)} ms`, "<= 1000 ms", cold.ms <= 1000);
      if (kind === "merges") {
        const withRows = heavy.filter((r) => r.merged).length;
        report("spreadsheet merged range drawn with the first screen it covers (merges)", `${withRows} of ${heavy.length} openings`, "required", withRows === heavy.length);
      }
    }
    // A workbook whose sheet part inflates to 1.5 GiB while its zip directory says 2,000 bytes: the page stops
    // inflating at the entry size bound and says so, the time from opening the preview to the notice bounded, the
    // browser's memory meanwhile counted with the heavy workbooks'.
    {
      const stop = sampleLargestProcess();
      execFileSync("/usr/bin/python3", [join(webDir, "e2e", "fixtures", "make_lying_zip.py"), join(dir, "lying.xlsx"), "1536", "2000"]);
      const refusals = [];
      for (let round = 0; round < 3; round += 1) {
        await page.goto(`${server.base}/preview?conversationId=${encodeURIComponent(conversation)}&path=lying.xlsx`);
        refusals.push(
          await page.evaluate(async () => {
            const frame = () => new Promise((r) => requestAnimationFrame(() => r(null)));
            for (let i = 0; !/超过 32 MiB/.test(document.querySelector('[data-testid="xl-unreadable"]')?.textContent ?? ""); i++) {
              if (i > 3000) throw new Error(`the lying sheet was not refused within 3,000 frames: ${document.body.innerText.slice(0, 400)}`);
              await frame();
            }
            const opened = performance.getEntriesByName("tarvo:preview-open").at(-1);
            return performance.now() - opened.startTime;
          }),
        );
      }
      const mib = stop();
      largest = Math.max(largest, mib);
      const ms = refusals.slice().sort((a, b) => a - b)[1];
      console.log(`  lying.xlsx refused after (ms): ${refusals.map((r) => r.toFixed(0)).join(", ")}; the browser's largest process ${mib.toFixed(0)} MiB`);
      report("spreadsheet sheet part inflating past what its zip directory says, refused from opening the preview", `${ms.toFixed(0)} ms`, "<= 1000 ms", ms <= 1000);
    }
    const grown = largest - plainMib;
    report(
      "spreadsheet browser's largest process while opening the heavy workbooks, over opening the 20,000 x 20 one",
      `${largest.toFixed(0)} MiB against ${plainMib.toFixed(0)} MiB, ${grown.toFixed(0)} MiB more`,
      `<= ${HEAVY_GROWTH_MIB} MiB more`,
      grown <= HEAVY_GROWTH_MIB,
    );
    await context.close();
  } finally {
    await server.stop();
    server.remove();
    await cloud.stop();
  }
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
    await benchOpenedPreview(browser, webDir, report);
  } finally {
    await vite.close();
    rmSync(scratch, { recursive: true, force: true });
  }
}
