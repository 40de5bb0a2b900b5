import { describe, expect, test, vi } from "vitest";
import core from "highlight.js/lib/core";
import bash from "highlight.js/lib/languages/bash";
import c from "highlight.js/lib/languages/c";
import cpp from "highlight.js/lib/languages/cpp";
import csharp from "highlight.js/lib/languages/csharp";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import dockerfile from "highlight.js/lib/languages/dockerfile";
import go from "highlight.js/lib/languages/go";
import ini from "highlight.js/lib/languages/ini";
import java from "highlight.js/lib/languages/java";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import markdown from "highlight.js/lib/languages/markdown";
import php from "highlight.js/lib/languages/php";
import python from "highlight.js/lib/languages/python";
import rust from "highlight.js/lib/languages/rust";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";
import { grammarName, grammarsVersion, highlightCode, loadGrammar, renderMarkdown, safeHref, StreamingMarkdown, subscribeGrammars } from "../src/chat/markdown";

function dom(html: string): HTMLElement {
  const div = document.createElement("div");
  div.innerHTML = html;
  return div;
}

// A highlighter with every grammar at hand: what the page shows once its grammars have arrived.
const eager = core.newInstance();
const ALL = { bash, c, cpp, csharp, css, diff, dockerfile, go, ini, java, javascript, json, markdown, php, python, rust, sql, typescript, xml, yaml };
for (const [name, grammar] of Object.entries(ALL)) eager.registerLanguage(name, grammar);

// First in the file: these start with no grammar fetched.
describe("grammars fetched on first need", () => {
  test("code shows plain until its grammar arrives, then highlights and the views hear of it", async () => {
    const md = "```golang\nfunc main() {}\n```\n";
    const heard = vi.fn();
    const off = subscribeGrammars(heard);
    const before = grammarsVersion();
    const plain = dom(renderMarkdown(md)).querySelector("code.language-golang")!;
    expect(plain.innerHTML).toBe("func main() {}");
    expect(await loadGrammar("golang")).toBe(true);
    expect(heard).toHaveBeenCalled();
    expect(grammarsVersion()).toBeGreaterThan(before);
    expect(dom(renderMarkdown(md)).querySelector("code.language-golang .hljs-keyword")?.textContent).toBe("func");
    off();
    expect(await loadGrammar("no-such-language")).toBe(false);
  });

  // In this order: each code may use a grammar embedded in its own that no code before it fetched.
  test.each([
    ["js", "const n = 1;\n"],
    ["jsx", 'const a = <div className="x">{n}</div>;\n'],
    ["ts", "const s = css`color: red;`;\n"],
    ["markdown", "# t\n\n<b>x</b>\n"],
    ["html", "<style>p { color: red }</style><script>let a = 1;</script>\n"],
    ["dockerfile", "FROM debian:12\nRUN make && echo ok\n"],
    ["xml", '<a href="x">t</a>\n'],
  ])("%s highlights as with every grammar at hand", async (lang, code) => {
    expect(await loadGrammar(lang, code)).toBe(true);
    expect(highlightCode(code, lang)).toBe(eager.highlight(code, { language: lang, ignoreIllegals: true }).value);
  });

  test("every alias a grammar declares names that grammar before it is fetched", () => {
    for (const name of eager.listLanguages()) {
      expect(grammarName(name)).toBe(name);
      for (const alias of eager.getLanguage(name)?.aliases ?? []) expect(grammarName(alias), alias).toBe(name);
    }
    expect(grammarName("Python3 extra")).toBeNull();
    expect(grammarName("C++ main")).toBe("cpp");
    expect(grammarName("constructor")).toBeNull();
  });
});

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
  test("tables, task lists, headings and highlighted code with a copy button", async () => {
    await loadGrammar("ts");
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
