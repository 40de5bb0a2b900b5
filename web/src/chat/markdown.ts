// Markdown of the agent's answers: GitHub-flavoured (tables, task lists, fenced code), raw HTML shown as
// text, links only to http(s) and mailto opening in a new tab, code highlighted without eval. The output
// is the only HTML the page injects, so every text that reaches it passes through escapeHtml.
import { Marked, type Links, type Token, type Tokens } from "marked";
import hljs from "highlight.js/lib/core";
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
import markdownLang from "highlight.js/lib/languages/markdown";
import php from "highlight.js/lib/languages/php";
import python from "highlight.js/lib/languages/python";
import rust from "highlight.js/lib/languages/rust";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";

const LANGUAGES = { bash, c, cpp, csharp, css, diff, dockerfile, go, ini, java, javascript, json, markdown: markdownLang, php, python, rust, sql, typescript, xml, yaml };
for (const [name, language] of Object.entries(LANGUAGES)) hljs.registerLanguage(name, language);
hljs.registerAliases(["sh", "shell", "zsh", "powershell", "ps1"], { languageName: "bash" });
hljs.registerAliases(["js", "jsx", "mjs"], { languageName: "javascript" });
hljs.registerAliases(["ts", "tsx"], { languageName: "typescript" });
hljs.registerAliases(["py"], { languageName: "python" });
hljs.registerAliases(["html", "svg"], { languageName: "xml" });
hljs.registerAliases(["yml"], { languageName: "yaml" });
hljs.registerAliases(["c++", "hpp", "cc"], { languageName: "cpp" });
hljs.registerAliases(["rs"], { languageName: "rust" });
hljs.registerAliases(["md"], { languageName: "markdown" });

// Code longer than this is shown plain: highlighting a megabyte would stall the page.
const HIGHLIGHT_LIMIT = 100_000;

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (ch) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[ch] as string);
}

// The one rule for a link target: an absolute http, https or mailto URL, else none.
export function safeHref(href: string | null | undefined): string | null {
  if (!href) return null;
  const trimmed = href.trim();
  if (!/^(https?:|mailto:)/i.test(trimmed)) return null;
  try {
    const url = new URL(trimmed);
    return url.protocol === "http:" || url.protocol === "https:" || url.protocol === "mailto:" ? url.href : null;
  } catch {
    return null;
  }
}

// The absolute path a link names on this machine ("/x/y", "C:\\x", "file:///x/y" percent-decoded), else null.
export function localFilePath(href: string | null | undefined): string | null {
  const trimmed = (href ?? "").trim();
  if (/^file:\/\//i.test(trimmed)) {
    try {
      const url = new URL(trimmed);
      if (url.host && url.host !== "localhost") return null;
      return decodeURIComponent(url.pathname);
    } catch {
      return null;
    }
  }
  if (/^\/(?!\/)/.test(trimmed) || /^[A-Za-z]:[\\/]/.test(trimmed)) return trimmed;
  return null;
}

export function highlightCode(code: string, lang: string | undefined, limit = HIGHLIGHT_LIMIT): string {
  const name = (lang ?? "").trim().split(/\s+/)[0]?.toLowerCase() ?? "";
  if (name && code.length <= limit && hljs.getLanguage(name)) {
    try {
      return hljs.highlight(code, { language: name, ignoreIllegals: true }).value;
    } catch {
      // Fall through to plain text.
    }
  }
  return escapeHtml(code);
}

const marked = new Marked({
  gfm: true,
  breaks: false,
  async: false,
  renderer: {
    html(token: Tokens.HTML | Tokens.Tag) {
      const text = escapeHtml(token.text);
      return "block" in token && token.block ? `<p class="raw-html">${text}</p>` : text;
    },
    checkbox(token: Tokens.Checkbox) {
      return `<input type="checkbox" disabled${token.checked ? " checked" : ""} aria-label="${token.checked ? "已完成" : "未完成"}"> `;
    },
    link(token: Tokens.Link) {
      const inner = this.parser.parseInline(token.tokens);
      // A file of this machine is no address to follow: the page opens it in the preview viewer.
      const local = localFilePath(token.href);
      if (local) return `<a href="#" class="local-file-link" data-local-path="${escapeHtml(local)}">${inner}</a>`;
      const href = safeHref(token.href);
      if (!href) return inner;
      const title = token.title ? ` title="${escapeHtml(token.title)}"` : "";
      return `<a href="${escapeHtml(href)}"${title} target="_blank" rel="noopener noreferrer">${inner}</a>`;
    },
    // Pictures are not fetched (the page loads nothing from elsewhere): their text links to them.
    image(token: Tokens.Image) {
      const label = escapeHtml(token.text || token.href);
      const href = safeHref(token.href);
      return href ? `<a href="${escapeHtml(href)}" target="_blank" rel="noopener noreferrer">${label}</a>` : label;
    },
    code(token: Tokens.Code) {
      const lang = (token.lang ?? "").trim().split(/\s+/)[0] ?? "";
      const cls = lang ? ` class="hljs language-${escapeHtml(lang)}"` : ` class="hljs"`;
      return `<div class="code-block"><button type="button" class="code-copy" data-copy-code="">复制</button><pre><code${cls}>${highlightCode(token.text, lang)}</code></pre></div>`;
    },
  },
});

export function renderMarkdown(text: string): string {
  return marked.parse(text, { async: false }) as string;
}

function renderTokens(tokens: Token[], links: Links | undefined): string {
  const list = tokens as Token[] & { links: Links };
  list.links = links ?? ({} as Links);
  return marked.parser(list);
}

// A streamed answer is rendered block by block: blocks that another block has followed are final and kept
// as HTML, and only the last one is parsed again as text arrives. A text that is not the continuation of
// the one before starts afresh.
export class StreamingMarkdown {
  private source = "";
  private stableEnd = 0;
  private stable: string[] = [];

  blocks(text: string): string[] {
    const { stable, tail } = this.parts(text);
    return tail ? [...stable, tail] : stable.slice();
  }

  // The final blocks (the same array, grown, while the text goes on) and the last, still open one.
  parts(text: string): { stable: readonly string[]; tail: string } {
    if (!text.startsWith(this.source.slice(0, this.stableEnd))) this.reset();
    this.source = text;
    const rest = text.slice(this.stableEnd);
    const tokens = marked.lexer(rest);
    let last = tokens.length - 1;
    while (last >= 0 && tokens[last].type === "space") last -= 1;
    // Blocks before the last are final; their raw texts cover the consumed prefix exactly.
    let consumed = 0;
    for (let i = 0; i < last; i += 1) {
      consumed += tokens[i].raw.length;
      if (tokens[i].type !== "space") this.stable.push(renderTokens([tokens[i]], tokens.links));
    }
    if (rest.slice(0, consumed) === tokens.slice(0, Math.max(last, 0)).map((t) => t.raw).join("")) {
      this.stableEnd += consumed;
    } else {
      // The lexer's raw texts did not line up with the source: render everything anew next time.
      this.reset();
      return { stable: [], tail: renderMarkdown(text) };
    }
    const tail = last >= 0 ? renderTokens([tokens[last]], tokens.links) : "";
    return { stable: this.stable, tail };
  }

  reset(): void {
    this.source = "";
    this.stableEnd = 0;
    this.stable = [];
  }
}
