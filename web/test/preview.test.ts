import { describe, expect, test } from "vitest";
import { attachmentFromPrepared, compressionNote, formatBytes } from "../src/chat/builders";
import { highlightCode, loadGrammar, localFilePath, renderMarkdown } from "../src/chat/markdown";
import { parseCsv, previewPath } from "../src/chat/preview";

describe("parseCsv", () => {
  test.each([
    ["plain rows", "a,b\n1,2\n", [["a", "b"], ["1", "2"]]],
    ["CRLF and no final break", "a,b\r\n1,2", [["a", "b"], ["1", "2"]]],
    ["quoted commas, breaks and quotes", 'x,"a,b","line\nnext","say ""hi"""\n', [["x", "a,b", "line\nnext", 'say "hi"']]],
    ["empty fields", ",,\n", [["", "", ""]]],
    ["a byte-order mark", "\ufeffname\nv\n", [["name"], ["v"]]],
    ["nothing", "", []],
    ["a quote inside a field is kept", 'a"b,c\n', [['a"b', "c"]]],
  ])("%s", (_name, text, rows) => {
    expect(parseCsv(text)).toEqual(rows);
  });
});

describe("previewPath", () => {
  test("conversation files by id and workspace files by relative path, encoded", () => {
    expect(previewPath({ type: "file", conversationId: "c/1", fileId: "f 1", fileName: "a" })).toBe("/api/v1/conversations/c%2F1/files/f%201/preview");
    expect(previewPath({ type: "workspace", conversationId: "c1", relativePath: "sub/my page ü.py", fileName: "x" })).toBe(
      "/api/v1/conversations/c1/workspace/files/preview?path=sub%2Fmy%20page%20%C3%BC.py",
    );
  });
});

describe("highlightCode for previews", () => {
  test("the preview's languages are known and a larger bound highlights long code", async () => {
    const samples: [string, string][] = [
      ["dockerfile", "FROM debian:12\nRUN make\n"],
      ["ini", "[core]\nname = 1\n"],
      ["csharp", "public class A {}\n"],
      ["php", "<?php echo 1; ?>\n"],
      ["python", "def f(): return 1\n"],
      ["rust", "fn main() {}\n"],
    ];
    for (const [language, code] of samples) expect(await loadGrammar(language, code), language).toBe(true);
    for (const [language, code] of samples) expect(highlightCode(code, language), language).toContain("hljs-");
    const long = "def f():\n    return 1\n".repeat(6000);
    expect(highlightCode(long, "python")).not.toContain("hljs-");
    expect(highlightCode(long, "python", 2 * 1024 * 1024)).toContain("hljs-keyword");
  });
});

describe("chip details", () => {
  test("sizes and compression notes", () => {
    expect([0, 1023, 1024, 1536, 5 * 1024 * 1024].map(formatBytes)).toEqual(["0 B", "1023 B", "1.0 KB", "1.5 KB", "5.0 MB"]);
    expect(compressionNote("compressed", null)).toEqual({ label: "已压缩", title: "已压缩为较小的副本" });
    expect(compressionNote("skipped", "compressed_not_smaller")).toEqual({ label: "未压缩", title: "compressed_not_smaller" });
    expect(compressionNote("failed", "read_failed")).toEqual({ label: "压缩失败", title: "read_failed" });
    expect(compressionNote(null, null)).toBeNull();
  });

  test("a prepared picture keeps its own name on the chip", () => {
    const a = attachmentFromPrepared({ fileName: "photo.jpg", path: "/d/chat_attachments/chat-image-1-abcdef12.jpg", fileSize: 10, mimeType: "image/jpeg", compressionState: "compressed" }, "/p/photo.jpg");
    expect(a.fileName).toBe("photo.jpg");
    expect(a.filePath).toBe("/d/chat_attachments/chat-image-1-abcdef12.jpg");
    expect(a.compressionState).toBe("compressed");
  });
});

describe("links to local files", () => {
  test.each([
    ["/home/u/报告.md", "/home/u/报告.md"],
    ["file:///tmp/a%20b.txt", "/tmp/a b.txt"],
    ["file://localhost/tmp/x", "/tmp/x"],
    ["C:\\Users\\a\\x.png", "C:\\Users\\a\\x.png"],
    ["file://server/share/x", null],
    ["//cdn.example/x.js", null],
    ["relative/x.md", null],
    ["https://example.com/x", null],
  ])("%s", (href, path) => {
    expect(localFilePath(href)).toBe(path);
  });

  test("render as preview links that carry the path and no address", () => {
    const div = document.createElement("div");
    div.innerHTML = renderMarkdown('[结果](/tmp/out "x") and [site](https://example.com)');
    const local = div.querySelector("a.local-file-link")!;
    expect(local.getAttribute("data-local-path")).toBe("/tmp/out");
    expect(local.getAttribute("href")).toBe("#");
    expect(local.getAttribute("target")).toBeNull();
    expect(div.querySelectorAll("a")).toHaveLength(2);
  });
});
