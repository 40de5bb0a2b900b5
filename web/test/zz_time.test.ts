import { it } from "vitest";
import { readFileSync } from "node:fs";
import { openWorkbook } from "../src/preview/xlsx/reader";
it("t", async () => {
  const bytes = readFileSync("/tmp/lo/large.xlsx");
  let t = performance.now();
  const wb = await openWorkbook(new Uint8Array(bytes));
  console.log("open", performance.now() - t);
  t = performance.now();
  const s = { rowCount: 0 };
  console.log("start", performance.now() - t, s.rowCount);
  t = performance.now();
  const f = await wb.readSheet(0);
  console.log("whole", performance.now() - t, f.merges.count);
}, 60000);
