// preview_damaged: an image or a PDF cut short (a copy that did not finish) opens in the viewer with a
// notice that the file is incomplete or damaged, through the real console server; whole ones open without.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { bindWorkspace, ensureOutputDir, openPreviewAt, signedInPage, solidPng, useStack } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

function tinyPdf() {
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"];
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

describe("preview_damaged", () => {
  test("an image or PDF cut short says so; whole ones do not", async () => {
    const dir = join(server.home, "ws-damaged");
    mkdirSync(dir, { recursive: true });
    const png = solidPng(64, 64, [200, 30, 30]);
    writeFileSync(join(dir, "whole.png"), png);
    writeFileSync(join(dir, "cut.png"), png.subarray(0, png.length - 30));
    const pdf = Buffer.from(tinyPdf(), "latin1");
    writeFileSync(join(dir, "whole.pdf"), pdf);
    writeFileSync(join(dir, "cut.pdf"), pdf.subarray(0, pdf.length - 40));
    const { context, page } = await signedInPage(browser, server);
    const conversation = await bindWorkspace(page, dir, "ws-damaged");
    for (const [name, testId, damaged] of [
      ["whole.png", "preview-image", false],
      ["cut.png", "preview-image", true],
      ["whole.pdf", "preview-pdf", false],
      ["cut.pdf", "preview-pdf", true],
    ]) {
      const viewer = await openPreviewAt(page, server, conversation, name);
      await viewer.getByTestId(testId).waitFor({ timeout: 20 * SECOND });
      const notice = viewer.getByTestId("preview-damaged");
      if (damaged) {
        await notice.waitFor({ timeout: 20 * SECOND });
        assert.match(await notice.textContent(), /不完整或已损坏/, name);
        await page.screenshot({ path: join(ensureOutputDir(), `preview-damaged-${name.replace(".", "-")}.png`) });
      } else {
        // An image is checked as it is drawn; a PDF is read to its end first, and marked whole then.
        if (testId === "preview-pdf") await viewer.getByTestId("preview-whole").waitFor({ state: "attached", timeout: 20 * SECOND });
        assert.equal(await notice.count(), 0, name);
      }
    }
    await context.close();
  });
});
