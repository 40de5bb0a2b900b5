import { describe, expect, test } from "vitest";
import { renderMarkdown, safeHref, StreamingMarkdown } from "../src/chat/markdown";

function dom(html: string): HTMLElement {
  const div = document.createElement("div");
  div.innerHTML = html;
  return div;
}

describe("sanitising", () => {
  const hostile = [
    { name: "script tag", md: "hi <script>alert(1)</script>" },
    { name: "block script", md: "<script>\nalert(1)\n</script>" },
    { name: "img onerror", md: '<img src=x onerror="alert(1)">' },
    { name: "javascript link", md: "[x](javascript:alert(1))" },
    { name: "javascript autolink", md: "<javascript:alert(1)>" },
    { name: "data link", md: "[x](data:text/html,<script>alert(1)</script>)" },
    { name: "image with javascript", md: "![a](javascript:alert(1))" },
    { name: "iframe", md: '<iframe src="https://e.example"></iframe>' },
    { name: "svg onload in table", md: '| a |\n|---|\n| <svg onload=alert(1)> |' },
    { name: "open fence", md: "```js\n<script>alert(1)</script>\nconst a = 1;" },
  ];
  test.each(hostile)("$name runs nothing and injects no element", ({ md }) => {
    const root = dom(renderMarkdown(md));
    expect(root.querySelector("script, iframe, img, svg, object, embed")).toBeNull();
    for (const el of root.querySelectorAll("*")) {
      for (const attr of el.attributes) expect(attr.name.startsWith("on"), `${el.tagName} ${attr.name}`).toBe(false);
      const href = el.getAttribute("href");
      if (href !== null) expect(href).toMatch(/^(https?:|mailto:)/);
    }
  });

  test.each([
    { href: "https://example.com/a?b=1", ok: true },
    { href: "http://example.com", ok: true },
    { href: "mailto:a@example.com", ok: true },
    { href: "javascript:alert(1)", ok: false },
    { href: " JavaScript:alert(1)", ok: false },
    { href: "/relative", ok: false },
    { href: "ftp://x", ok: false },
  ])("link target $href allowed: $ok", ({ href, ok }) => {
    expect(safeHref(href) !== null).toBe(ok);
  });

  test("links open in a new tab without the opener", () => {
    const a = dom(renderMarkdown("[站点](https://example.com)")).querySelector("a")!;
    expect(a.getAttribute("target")).toBe("_blank");
    expect(a.getAttribute("rel")).toBe("noopener noreferrer");
  });
});

describe("GitHub-flavoured blocks", () => {
  test("tables, task lists, headings and highlighted code with a copy button", () => {
    const root = dom(renderMarkdown("# 标题\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] 完成\n- [ ] 未完成\n\n```ts\nconst x: number = 1;\n```\n"));
    expect(root.querySelector("h1")?.textContent).toBe("标题");
    expect(root.querySelectorAll("td")).toHaveLength(2);
    expect(root.querySelectorAll('input[type="checkbox"]')).toHaveLength(2);
    expect(root.querySelector("code.language-ts .hljs-keyword")?.textContent).toBe("const");
    expect(root.querySelector("[data-copy-code]")).not.toBeNull();
  });
});

describe("streaming", () => {
  test("block by block equals the whole render, whatever the chunking", () => {
    const text = "# 标题\n\n第一段 **粗体**。\n\n```py\nprint(1)\n```\n\n- a\n- b\n\n最后一段";
    for (const size of [1, 3, 7, 50]) {
      const stream = new StreamingMarkdown();
      let blocks: string[] = [];
      for (let i = size; i < text.length + size; i += size) blocks = stream.blocks(text.slice(0, i));
      expect(dom(blocks.join("")).textContent).toBe(dom(renderMarkdown(text)).textContent);
    }
  });

  test("a text that is not a continuation starts afresh", () => {
    const stream = new StreamingMarkdown();
    stream.blocks("# 一\n\n二段\n\n");
    expect(dom(stream.blocks("全新").join("")).textContent?.trim()).toBe("全新");
  });

  test("a 5 MB line renders as one paragraph", () => {
    const line = "x".repeat(5 * 1024 * 1024);
    const root = dom(renderMarkdown(line));
    expect(root.querySelectorAll("p")).toHaveLength(1);
  });
});
