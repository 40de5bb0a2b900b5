// Markdown of the agent's answers: GitHub-flavoured (tables, task lists, fenced code), raw HTML shown as
// text, links only to http(s) and mailto opening in a new tab, code highlighted without eval. The output
// is the only HTML the page injects, so every text that reaches it passes through escapeHtml.
import { Marked, Renderer, type Links, type Token, type Tokens } from "marked";
import type { HLJSApi, LanguageFn } from "highlight.js";

// Each grammar (and the highlighter itself) is a chunk of its own, fetched the first time a code block
// names it: a conversation without code loads none, one with JavaScript loads only what that needs.
const GRAMMARS: Record<string, () => Promise<{ default: LanguageFn }>> = {
  bash: () => import("highlight.js/lib/languages/bash"),
  c: () => import("highlight.js/lib/languages/c"),
  cpp: () => import("highlight.js/lib/languages/cpp"),
  csharp: () => import("highlight.js/lib/languages/csharp"),
  css: () => import("highlight.js/lib/languages/css"),
  diff: () => import("highlight.js/lib/languages/diff"),
  dockerfile: () => import("highlight.js/lib/languages/dockerfile"),
  go: () => import("highlight.js/lib/languages/go"),
  ini: () => import("highlight.js/lib/languages/ini"),
  java: () => import("highlight.js/lib/languages/java"),
  javascript: () => import("highlight.js/lib/languages/javascript"),
  json: () => import("highlight.js/lib/languages/json"),
  markdown: () => import("highlight.js/lib/languages/markdown"),
  php: () => import("highlight.js/lib/languages/php"),
  python: () => import("highlight.js/lib/languages/python"),
  rust: () => import("highlight.js/lib/languages/rust"),
  sql: () => import("highlight.js/lib/languages/sql"),
  typescript: () => import("highlight.js/lib/languages/typescript"),
  xml: () => import("highlight.js/lib/languages/xml"),
  yaml: () => import("highlight.js/lib/languages/yaml"),
};
// The grammars' own aliases, and ours, known before a grammar is fetched.
const ALIASES: Record<string, string> = {
  sh: "bash", shell: "bash", zsh: "bash", powershell: "bash", ps1: "bash",
  h: "c",
  cc: "cpp", "c++": "cpp", "h++": "cpp", hpp: "cpp", hh: "cpp", hxx: "cpp", cxx: "cpp",
  cs: "csharp", "c#": "csharp",
  patch: "diff",
  docker: "dockerfile",
  golang: "go",
  toml: "ini",
  jsp: "java",
  js: "javascript", jsx: "javascript", mjs: "javascript", cjs: "javascript",
  jsonc: "json", json5: "json",
  md: "markdown", mkdown: "markdown", mkd: "markdown",
  py: "python", gyp: "python", ipython: "python",
  rs: "rust",
  ts: "typescript", tsx: "typescript", mts: "typescript", cts: "typescript",
  html: "xml", xhtml: "xml", rss: "xml", atom: "xml", xjb: "xml", xsd: "xml", xsl: "xml", plist: "xml", wsf: "xml", svg: "xml",
  yml: "yaml",
};
// Grammars that highlight parts of their text with another (a script in HTML, JSX, a RUN line's shell),
// each with what must be in the code for that part to begin (null: always). One not needed by the code
// at hand is not fetched, and the code highlights exactly as it would with it.
const EMBEDS: Record<string, [string, RegExp | null][]> = {
  dockerfile: [["bash", null]],
  javascript: [["xml", /<|html`/], ["css", /css`/]],
  markdown: [["xml", /</]],
  typescript: [["xml", /<|html`/], ["css", /css`/]],
  xml: [["css", /<style/i], ["javascript", /<script/i]],
};

let hljs: HLJSApi | null = null;
const registered = new Set<string>();
const loading = new Map<string, Promise<void>>();
let grammarVersion = 0;
const grammarListeners = new Set<() => void>();

// The grammar a fence's language names ("ts", "C++", "python3 extra" -> its first word), else null.
export function grammarName(lang: string | undefined): string | null {
  const word = (lang ?? "").trim().split(/\s+/)[0]?.toLowerCase() ?? "";
  const name = Object.hasOwn(ALIASES, word) ? ALIASES[word] : word;
  return Object.hasOwn(GRAMMARS, name) ? name : null;
}

// A grammar and every one it embeds that this code may use, transitively.
function grammarsFor(name: string, code: string): string[] {
  const out = [name];
  for (let i = 0; i < out.length; i += 1) {
    for (const [embed, begins] of EMBEDS[out[i]] ?? []) if (!out.includes(embed) && (begins === null || begins.test(code))) out.push(embed);
  }
  return out;
}

function fetchGrammar(name: string): Promise<void> {
  let pending = loading.get(name);
  if (pending === undefined) {
    pending = Promise.all([import("highlight.js/lib/core"), GRAMMARS[name]()]).then(([core, grammar]) => {
      (hljs ??= core.default).registerLanguage(name, grammar.default);
      registered.add(name);
      grammarVersion += 1;
      for (const listener of grammarListeners) listener();
    });
    // A failed fetch is tried again on the next need.
    pending.catch(() => loading.delete(name));
    loading.set(name, pending);
  }
  return pending;
}

// Fetches the highlighter and what code in a language needs of its grammars; resolves true once such
// code highlights, false for a language without a grammar.
export async function loadGrammar(lang: string, code = ""): Promise<boolean> {
  const name = grammarName(lang);
  if (name === null) return false;
  await Promise.all(grammarsFor(name, code).map(fetchGrammar));
  return true;
}

// Grows each time a grammar arrives: what was rendered before shows its code plain and is rendered again.
export function grammarsVersion(): number {
  return grammarVersion;
}

export function subscribeGrammars(listener: () => void): () => void {
  grammarListeners.add(listener);
  return () => grammarListeners.delete(listener);
}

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

// Code in a language whose grammar has not arrived yet is plain text, and its grammar is fetched.
export function highlightCode(code: string, lang: string | undefined, limit = HIGHLIGHT_LIMIT): string {
  const name = grammarName(lang);
  if (name !== null && code.length <= limit) {
    const needed = grammarsFor(name, code);
    if (hljs !== null && needed.every((n) => registered.has(n))) {
      try {
        return hljs.highlight(code, { language: name, ignoreIllegals: true }).value;
      } catch {
        // Fall through to plain text.
      }
    } else {
      for (const n of needed) void fetchGrammar(n).catch(() => undefined);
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
    // A table scrolls sideways in a box of its own: its cells keep their words whole instead of being
    // squeezed to the bubble's width.
    table(token: Tokens.Table) {
      return `<div class="table-scroll" tabindex="0" role="region" aria-label="表格">${Renderer.prototype.table.call(this, token)}</div>`;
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
