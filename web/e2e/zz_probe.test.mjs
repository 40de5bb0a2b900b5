import { copyFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { bindWorkspace, openPage, openSignedIn, useStack } from "./harness.mjs";
let server, browser;
useStack({}, (s) => ({ server, browser } = s));
describe("probe", () => {
  test("probe", async () => {
    const dir = join(server.home, "ws-probe");
    mkdirSync(dir, { recursive: true });
    for (const f of (process.env.PROBE_FILES ?? "").split(",")) copyFileSync(f, join(dir, f.split("/").pop()));
    const { page } = await openPage(browser);
    page.on("response", async (r) => { if (r.url().includes("preview") && (r.headers()["content-type"] ?? "").includes("json")) { try { const j = await r.json(); const s = j?.data?.styles ?? j?.styles; if (s) console.log("STYLES", JSON.stringify({ status: s.status, warnings: s.warnings, cells: s.sheets?.map((x) => Object.keys(x.cells ?? {}).length) })); } catch {} } });
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    const conversation = await bindWorkspace(page, dir, "ws-probe");
    for (const f of (process.env.PROBE_FILES ?? "").split(",")) {
      const name = f.split("/").pop();
      for (let round = 0; round < 2; round++) {
        const t0 = Date.now();
        await page.goto(`${server.base}/preview?conversationId=${encodeURIComponent(conversation)}&path=${encodeURIComponent(name)}`);
        const viewer = page.getByTestId("file-preview");
        await viewer.getByTestId("xl-grid").locator('[data-cell="A1"]').waitFor({ timeout: 60000 });
        const t1 = Date.now();
        console.log("DRAWN", name, round, t1 - t0, await viewer.getByTestId("xl-grid").locator('[data-cell="A1"]').textContent());
        await page.screenshot({ path: `/tmp/lo/${name}-${round}.png` });
      }
    }
  });
});
