// sheet_lying_zip: a workbook whose sheet part inflates to 1.5 GiB while its zip directory says 2,000 bytes,
// opened in the viewer in headless Chromium against the real console server. The page inflates the sheet
// piece by piece and stops at the 32 MiB bound, saying so, with the browser's memory measured all the way:
// its largest process grows by no more than the bound the heavy workbooks keep, over what a small workbook
// takes (before, the tab took 1.6-3.3 GB). The server still answers afterwards.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { bindWorkspace, ensureOutputDir, openPreviewAt, signedInPage, useStack, webDir } from "./harness.mjs";

const SECOND = 1000;
// What the browser's largest process may grow by over a small workbook's opening (the heavy workbooks' bound).
const GROWTH_MIB = 160;
let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

// The resident memory of the browser's largest process (found by its parents back to this program), sampled
// every 50 ms until `stop` is called; `stop` gives the largest in MiB.
function sampleLargestProcess() {
  let largest = 0;
  const sample = () => {
    const parents = new Map();
    const rss = new Map();
    for (const name of readdirSync("/proc")) {
      if (!/^\d+$/.test(name)) continue;
      try {
        const status = readFileSync(`/proc/${name}/status`, "utf8");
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
  const timer = setInterval(sample, 50);
  return () => {
    clearInterval(timer);
    sample();
    return largest;
  };
}

describe("sheet_lying_zip", () => {
  test("a sheet part that lies about its size is stopped at the bound with the tab's memory under its bound", async () => {
    const dir = join(server.home, "ws-lying");
    mkdirSync(dir, { recursive: true });
    const fixture = join(webDir, "e2e", "fixtures", "make_lying_zip.py");
    execFileSync("/usr/bin/python3", [fixture, join(dir, "small.xlsx"), "1", "real"]);
    execFileSync("/usr/bin/python3", [fixture, join(dir, "lying.xlsx"), "1536", "2000"]);
    const { context, page, problems } = await signedInPage(browser, server);
    const conversation = await bindWorkspace(page, dir, "ws-lying");

    // What the browser takes for a small workbook: an honest one of the same rows, 1 MiB of them.
    const plainStop = sampleLargestProcess();
    const small = await openPreviewAt(page, server, conversation, "small.xlsx");
    await small.getByTestId("xl-grid").locator('[data-cell="A1"]').filter({ hasText: "x" }).waitFor({ timeout: 30 * SECOND });
    const plain = plainStop();

    const stop = sampleLargestProcess();
    const viewer = await openPreviewAt(page, server, conversation, "lying.xlsx");
    const notice = viewer.getByTestId("xl-unreadable").filter({ hasText: "xl/worksheets/sheet1.xml 超过 32 MiB" });
    await notice.waitFor({ timeout: 60 * SECOND });
    const largest = stop();
    await page.screenshot({ path: join(ensureOutputDir(), "sheet-lying-zip.png") });
    console.log(`the browser's largest process: ${plain.toFixed(0)} MiB with the small workbook, ${largest.toFixed(0)} MiB with the lying one`);
    assert.ok(largest - plain <= GROWTH_MIB, `the browser's largest process grew from ${plain.toFixed(0)} to ${largest.toFixed(0)} MiB`);
    assert.equal((await server.api("GET", "/api/health")).status, 200);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
