// Document previews in headless Chromium against the real console server and the cloud fixture: a
// workspace PDF opens in the viewer from the signed-in user's preview cache under a capability URL, a Word
// document is converted once by the installed office suite, and the preview URLs refuse other origins and
// paths that leave their folder.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { execFileSync } from "node:child_process";
import { bindWorkspace, ensureOutputDir, openPage, openSignedIn, solidPng, until, useStack } from "./harness.mjs";

const SECOND = 1000;
let server;
let browser;

useStack({}, (s) => ({ server, browser } = s));

// A one-page PDF written by hand, with a correct cross-reference table.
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

// The cached entry files under the signed-in user's preview cache.
function cachedFiles(name) {
  const users = join(server.home, "data", "users");
  const found = [];
  for (const user of readdirSync(users)) {
    const cache = join(users, user, "shared", "cache", "file-preview");
    let keys = [];
    try {
      keys = readdirSync(cache);
    } catch {
      continue;
    }
    for (const key of keys) {
      try {
        if (statSync(join(cache, key, name)).isFile()) found.push({ key, path: join(cache, key, name) });
      } catch {}
    }
  }
  return found;
}

describe("document preview", () => {
  test("a workspace PDF opens in the viewer from the preview cache, under a URL no other origin may read", async () => {
    const dir = join(server.home, "ws-docs");
    mkdirSync(join(dir, "site", "img"), { recursive: true });
    writeFileSync(join(dir, "x.pdf"), tinyPdf());
    copyFileSync(join(dir, "x.pdf"), join(dir, "renamed.pdf"));
    writeFileSync(join(dir, "site", "page.html"), '<!doctype html><img src="img/a.png"><p>页面</p>');
    writeFileSync(join(dir, "site", "img", "a.png"), solidPng(4, 4, [0, 0, 0]));
    const { context, page, problems } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    const conversation = await bindWorkspace(page, dir, "ws-docs");

    await page.locator('[data-testid="tree-entry"][data-name="x.pdf"]').getByTestId("tree-preview").click();
    const viewer = page.getByTestId("file-preview");
    await viewer.and(page.locator('[data-state="ready"]')).waitFor({ timeout: 30 * SECOND });
    const frame = viewer.getByTestId("preview-pdf");
    await frame.waitFor();
    const src = await frame.getAttribute("data-src");
    assert.match(src, /^\/api\/v1\/previews\/[A-Za-z0-9_-]{43}\/preview\.pdf$/);
    await page.screenshot({ path: join(ensureOutputDir(), "preview-pdf.png") });

    const served = await fetch(`${server.base}${src}`);
    assert.equal(served.status, 200);
    assert.equal(served.headers.get("content-type"), "application/pdf");
    assert.equal(served.headers.get("cache-control"), "no-store");
    assert.equal(Buffer.from(await served.arrayBuffer()).toString("latin1"), readFileSync(join(dir, "x.pdf"), "latin1"));
    const evil = await fetch(`${server.base}${src}`, { headers: { Origin: "http://evil.example" } });
    assert.equal(evil.status, 403);
    assert.deepEqual(await evil.json(), { error: "origin forbidden" });

    const previewPath = (path) => `/api/v1/conversations/${encodeURIComponent(conversation)}/workspace/files/preview?path=${encodeURIComponent(path)}`;
    const answer = (await server.api("GET", previewPath("x.pdf"))).body;
    assert.deepEqual(Object.keys(answer), ["fileName", "kind", "mimeType", "resourceUrl", "source", "warnings"]);
    assert.equal(answer.source, "original");
    assert.deepEqual(answer.warnings, []);
    assert.equal(cachedFiles("preview.pdf").length, 1);
    assert.equal((await server.api("GET", previewPath("renamed.pdf"))).body.kind, "pdf");
    assert.equal(cachedFiles("preview.pdf").length, 1, "the same bytes under another name share the entry");
    assert.match(cachedFiles("preview.pdf")[0].key, /^[0-9a-f]{64}$/);

    const html = (await server.api("GET", previewPath("site/page.html"))).body;
    const pageAnswer = await fetch(`${server.base}${html.url}`);
    assert.equal(pageAnswer.headers.get("content-security-policy"), "sandbox allow-scripts");
    const image = await fetch(`${server.base}${html.url.replace(/page\.html$/, "img/a.png")}`);
    assert.equal(image.headers.get("content-type"), "image/png");
    const escape = await fetch(`${server.base}${html.url.replace(/page\.html$/, "..%2Fx.pdf")}`);
    assert.equal(escape.status, 404);
    assert.equal(await escape.text(), "");
    assert.equal(escape.headers.get("access-control-allow-origin"), null);

    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a Word document is converted once and a text file named .docx is refused", async () => {
    const dir = join(server.home, "ws-word");
    mkdirSync(dir, { recursive: true });
    execFileSync("python3", ["-c", `
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr("_rels/.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
    z.writestr("word/document.xml", '<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>季度报告</w:t></w:r></w:p></w:body></w:document>')
`, join(dir, "report.docx")]);
    writeFileSync(join(dir, "notes.docx"), "plain text");
    const { context, page } = await openPage(browser);
    await openSignedIn(page, server);
    await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
    const conversation = await bindWorkspace(page, dir, "ws-word");
    const previewPath = (path) => `/api/v1/conversations/${encodeURIComponent(conversation)}/workspace/files/preview?path=${encodeURIComponent(path)}`;

    const first = (await server.api("GET", previewPath("report.docx"))).body;
    assert.equal(first.kind, "pdf", JSON.stringify(first));
    assert.equal(first.source, "libreoffice");
    const converted = cachedFiles("preview.pdf").filter((f) => existsSync(join(f.path, "..", "preview-metadata.json")));
    assert.equal(converted.length, 1);
    const mtime = statSync(converted[0].path).mtimeMs;
    const second = (await server.api("GET", previewPath("report.docx"))).body;
    assert.deepEqual(second.warnings, first.warnings);
    assert.equal(statSync(converted[0].path).mtimeMs, mtime, "the second preview reuses the converted entry");
    const pdf = await fetch(`${server.base}${second.resourceUrl}`);
    assert.ok(Buffer.from(await pdf.arrayBuffer()).subarray(0, 5).toString() === "%PDF-");

    const refused = (await server.api("GET", previewPath("notes.docx"))).body;
    assert.equal(refused.kind, "unsupported");
    assert.match(refused.reason, /^Invalid Office document archive: /);

    await page.locator('[data-testid="tree-entry"][data-name="report.docx"]').getByTestId("tree-preview").click();
    await page.getByTestId("file-preview").getByTestId("preview-pdf").waitFor({ timeout: 60 * SECOND });
    await page.screenshot({ path: join(ensureOutputDir(), "preview-docx.png") });
    await context.close();
  });
});
