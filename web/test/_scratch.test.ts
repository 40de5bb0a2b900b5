import { it } from "vitest";
import { readFileSync } from "node:fs";
import { openWorkbook } from "../src/preview/xlsx/reader";
import { readCentralDirectory, entryText } from "../src/preview/xlsx/zip";
import { readWorkbookStyles } from "../src/preview/xlsx/workbook_styles";
it("time", async () => {
  for (const f of ["/tmp/i220x/hs.xlsx", "/tmp/i220x/hv.xlsx"]) {
    const bytes = new Uint8Array(readFileSync(f));
    const e = readCentralDirectory(bytes).get("xl/styles.xml")!;
    let t = performance.now(); let n = 0;
    for await (const c of entryText(bytes, e)) n += c.length;
    const inflate = performance.now() - t;
    t = performance.now(); await readWorkbookStyles(bytes, e); const plain = performance.now() - t;
    t = performance.now(); await readWorkbookStyles(bytes, e, { theme: [] }); const styled = performance.now() - t;
    t = performance.now(); const b = await openWorkbook(bytes); const open = performance.now() - t;
    t = performance.now(); await b.readSheetStart(0, 200); const start = performance.now() - t;
    console.log(f, n, { inflate, plain, styled, open, start });
  }
}, 120000);
