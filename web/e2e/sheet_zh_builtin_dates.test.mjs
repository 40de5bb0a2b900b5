// zh_builtin_dates: the spreadsheet viewer in the browser, through the real console server and the viewer's
// own sheet worker, on a workbook that stores the Asian built-in date and time formats by id alone, as
// Chinese office programs save them (e2e/fixtures/make_sheet_layout.py --zh-dates): each is drawn as a
// Chinese system draws it (2024年3月15日, 13时30分, 下午1时30分00秒), never in the US forms; and the locale
// and calendar codes the other office suite writes are drawn as it draws them (二〇二四年三月十五日 under
// [$-1E000804], 下午 for a bare AM/PM in a Chinese code). The texts are LibreOffice's own in a Chinese profile.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { bindWorkspace, ensureOutputDir, openPreviewAt, signedInPage, useStack, webDir } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

// Row by row: the id or code in A, the text B shows for 2024-03-15 13:30:00.
const SHOWN = [
  [27, "2024年3月"],
  [28, "3月15日"],
  [29, "3月15日"],
  [30, "3-15-24"],
  [31, "2024年3月15日"],
  [32, "13时30分"],
  [33, "13时30分00秒"],
  [34, "下午1时30分"],
  [35, "下午1时30分00秒"],
  [36, "2024年3月"],
  [50, "2024年3月"],
  [51, "3月15日"],
  [52, "2024年3月"],
  [53, "3月15日"],
  [54, "3月15日"],
  [55, "下午1时30分"],
  [56, "下午1时30分00秒"],
  [57, "2024年3月"],
  [58, "3月15日"],
  ["[$-1E000804]yyyy\\年m\\月d\\日", "二〇二四年三月十五日"],
  ["AM/PMh\\时mm\\分", "下午1时30分"],
  ["[$-804]AM/PMh:mm:ss", "下午1:30:00"],
  ["[$-1F000804]yyyy\\年m\\月d\\日", "贰零贰肆年叁月拾伍日"],
];

describe("zh_builtin_dates", () => {
  test("the Asian built-in ids and the other suite's Chinese codes read as a Chinese system shows them", async () => {
    const dir = join(server.home, "ws-zh-dates");
    mkdirSync(dir, { recursive: true });
    execFileSync("/usr/bin/python3", [join(webDir, "e2e", "fixtures", "make_sheet_layout.py"), "--zh-dates", join(dir, "zh-dates.xlsx")]);
    const { context, page, problems } = await signedInPage(browser, server);
    const workers = [];
    page.on("worker", (w) => workers.push(w.url()));
    const conversation = await bindWorkspace(page, dir, "ws-zh-dates");
    const viewer = await openPreviewAt(page, server, conversation, "zh-dates.xlsx");
    const grid = viewer.getByTestId("xl-grid");
    await grid.locator(`[data-cell="B${SHOWN.length}"]`).waitFor({ timeout: 20 * SECOND });
    const shown = [];
    for (let r = 1; r <= SHOWN.length; r++) shown.push(await grid.locator(`[data-cell="B${r}"]`).textContent());
    assert.deepEqual(
      shown,
      SHOWN.map(([, text]) => text),
      SHOWN.map(([id], i) => `${id}: ${shown[i]}`).join(", "),
    );
    // Not one of them falls back to the US forms.
    for (const text of shown) assert.doesNotMatch(text, /^\d+\/\d+\/\d+$|^\d+:\d+:\d+$|[AP]M/);
    assert.ok(workers.some((url) => url.includes("sheet_worker")), `the sheet worker ran: ${workers.join(", ")}`);
    await page.screenshot({ path: join(ensureOutputDir(), "sheet-zh-builtin-dates.png") });
    assert.deepEqual(problems, []);
    await context.close();
  });
});
