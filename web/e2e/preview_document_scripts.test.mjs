// A previewed document runs no script of its own, in headless Chromium against the real console server: a
// PDF whose open action calls app.alert is drawn by the page (its page on a canvas, its text there) and
// no dialog opens, nor does the browser's own PDF viewer; an HTML page's scripts stay in the opaque origin
// of its sandbox, where an alert opens no dialog and the app's API and storage are out of reach.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { bindWorkspace, ensureOutputDir, openPage, openSignedIn, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

// A one-page PDF whose catalog opens with a script, and whose page's text is drawn in Helvetica.
function scriptedPdf(script) {
  const content = "BT /F1 28 Tf 40 120 Td (Hello PDF) Tj ET";
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R /OpenAction 4 0 R /Names << /JavaScript << /Names [(open) 4 0 R] >> >> >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 5 0 R /Resources << /Font << /F1 6 0 R >> >> /AA << /O 4 0 R >> >>",
    `<< /Type /Action /S /JavaScript /JS (${script}) >>`,
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n` + offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("");
  return out + `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
}

// Whether some pixel of the page's canvas is dark: its text was drawn.
const inkOn = (canvas) => canvas.evaluate((c) => {
  const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
  for (let i = 0; i < data.length; i += 4) if (data[i] < 96 && data[i + 3] > 0) return true;
  return false;
});

describe("a previewed document runs no script of its own", () => {
  test("a PDF's open action with app.alert is drawn by the page and opens no dialog", async () => {
    const dir = join(server.home, "ws-scripts");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "alert.pdf"), scriptedPdf("app.alert\\('pdf script ran'\\); this.print\\(\\);"));
    writeFileSync(
      join(dir, "page.html"),
      `<!doctype html><meta charset="utf-8"><p id="p">页面</p><script>
        try { alert("html script ran"); } catch {}
        try { window.open("about:blank"); } catch {}
        let stored = "none"; try { stored = String(localStorage.length); } catch { stored = "refused"; }
        fetch("/api/v1/account").then((r) => r.status, () => "refused").then((s) => { document.getElementById("p").textContent = "页面 " + origin + " " + stored + " " + s; });
      </script>`,
    );
    const { context, page, problems } = await openPage(browser);
    const dialogs = [];
    page.on("dialog", (dialog) => {
      dialogs.push(dialog.message());
      void dialog.dismiss();
    });
    const popups = [];
    context.on("page", (p) => popups.push(p.url()));
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    await bindWorkspace(page, dir, "ws-scripts");

    await page.locator('[data-testid="tree-entry"][data-name="alert.pdf"]').getByTestId("tree-preview").click();
    const viewer = page.getByTestId("file-preview");
    const pdf = viewer.getByTestId("preview-pdf");
    await pdf.and(page.locator('[data-pages="1"]')).waitFor({ timeout: 30 * SECOND });
    assert.match(await pdf.getAttribute("data-src"), /^\/api\/v1\/previews\/[A-Za-z0-9_-]{43}\/preview\.pdf$/);
    const drawn = pdf.locator('[data-testid="preview-pdf-page"][data-drawn="true"]');
    await drawn.waitFor({ timeout: 30 * SECOND });
    assert.equal(await inkOn(drawn), true, "the page's text is drawn on its canvas");
    // No frame of the browser's own viewer, which would run the document's scripts.
    assert.equal(await viewer.locator("iframe, embed, object").count(), 0);
    await page.screenshot({ path: join(ensureOutputDir(), "preview-pdf-script.png") });
    assert.deepEqual(dialogs, []);
    assert.deepEqual(popups, []);
    await page.getByRole("dialog").getByRole("button", { name: "关闭", exact: true }).click();
    await viewer.waitFor({ state: "detached", timeout: 10 * SECOND });

    await page.locator('[data-testid="tree-entry"][data-name="page.html"]').getByTestId("tree-preview").click();
    const frame = viewer.getByTestId("preview-html");
    await frame.waitFor({ timeout: 20 * SECOND });
    const inside = page.frameLocator('[data-testid="preview-html"]');
    // The page's script ran in its sandbox: an opaque origin, no storage, the API's origin check refusing it.
    await inside.locator("#p").filter({ hasText: /^页面 null refused (403|refused)$/ }).waitFor({ timeout: 20 * SECOND });
    assert.deepEqual(dialogs, []);
    assert.deepEqual(popups, []);
    await page.screenshot({ path: join(ensureOutputDir(), "preview-html-script.png") });
    // The browser's own words for each thing the sandbox refused the page's script, and nothing else.
    const refused = [/Ignored call to 'alert\(\)'. The document is sandboxed/, /Blocked opening 'about:blank' in a new window .* sandboxed frame/, /from origin 'null' has been blocked by CORS policy/];
    for (const line of refused) assert.ok(problems.some((p) => line.test(p)), `the console says ${line}`);
    assert.deepEqual(problems.filter((p) => !refused.some((line) => line.test(p)) && !/Failed to load resource/.test(p)), []);
    await context.close();
  });
});
