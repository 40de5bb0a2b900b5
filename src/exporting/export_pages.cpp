/*
 * Turns stored messages into HTML articles and joins them into one page. render_markdown splits a
 * text into lines and feeds them to a BlockWriter, which picks the block for each line and hands
 * the text inside it to render_markdown_inline; code blocks bypass that step. Message and page
 * texts pass through escape_html on their way out, while finished articles are inserted as they
 * are. Each article holds a rendered and a raw form, and a class on the body, switched by the
 * page's script, decides which one shows.
 */
#include "exporting/export_pages.h"

#include <fmt/format.h>

#include "common/unicode.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::exporting {

namespace {

// The page constants are cut in the middle of elements: this one ends inside the title element,
// the next inside the h1, and the toggle part inside a paragraph. They fit together only in the
// order render_conversation_page appends them.
constexpr std::string_view kPageHead = R"(<!doctype html><html><head><meta charset="utf-8"><title>)";
constexpr std::string_view kPageStyle =
    R"(</title><style>body{font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;margin:32px;color:#172033;line-height:1.58}.top{display:flex;align-items:center;justify-content:space-between;gap:16px;margin-bottom:12px}.meta-line{color:#687386}button{border:1px solid #b8c2d4;background:#fff;border-radius:6px;padding:7px 12px;color:#172033;cursor:pointer}button:hover{background:#f5f7fb}.msg{border-bottom:1px solid #d8dee9;padding:14px 0}.msg.error{background:#fff5f5}.meta{color:#687386;font-size:12px;margin-bottom:8px}.rendered>*:first-child{margin-top:0}.rendered>*:last-child{margin-bottom:0}.rendered pre,.raw{white-space:pre-wrap;background:#f6f8fa;border:1px solid #d8dee9;border-radius:6px;padding:12px;overflow:auto}.rendered code{background:#eef2f7;border-radius:4px;padding:1px 4px}.rendered pre code{background:transparent;padding:0}.raw{display:none;font:inherit}body.raw-mode .rendered{display:none}body.raw-mode .raw{display:block}</style></head><body><div class="top"><h1>)";
constexpr std::string_view kPageToggle =
    R"(</h1><button type="button" data-view-toggle aria-pressed="false">查看原始文本</button></div><p class="meta-line">conversationId: )";
// Switches the raw-mode class that the style sheet's .rendered and .raw rules depend on, so these
// names must agree with the markup in render_message_articles. It also closes body and html, so it
// has to come last.
constexpr std::string_view kPageScript =
    R"(<script>(()=>{const button=document.querySelector('[data-view-toggle]');if(!button)return;button.addEventListener('click',()=>{const raw=document.body.classList.toggle('raw-mode');button.textContent=raw?'查看 Markdown 渲染':'查看原始文本';button.setAttribute('aria-pressed',raw?'true':'false');});})();</script></body></html>)";

// The lines of a text: split at "\n", a "\r" before it dropped, no line after a final line feed.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The views point into the given text, which must outlive them. "a\r\n\nb\n" gives "a", "" and
  // "b".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A "\r" at the very end of a text without a line feed is kept, since it does not belong to a
    // line end.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// "#" x 1-6 and a space: the level; 0 for anything else.
std::size_t heading_level(std::string_view t) {
  std::size_t n = 0;
  while (n < t.size() && t[n] == '#') ++n;
  // The length test comes before t[n] is read. Lines arrive trimmed, so "## " has become "##",
  // gives 0 and ends up as a paragraph.
  return n >= 1 && n <= 6 && n < t.size() && t[n] == ' ' ? n : 0;
}

// A line-by-line state machine. A list and a code block are never open together: opening a fence
// closes the list first, and lines inside a fence return before the list code. finish() moves the
// output away, so a writer serves one text.
class BlockWriter {
 public:
  void line(std::string_view line) {
    // Tested before in_code_ because the same mark opens and closes a block. The rest of the fence
    // line, such as a language name, is dropped.
    if (unicode::trim_start(line).starts_with("```")) {
      if (in_code_) {
        close_code();
      } else {
        close_list();
        in_code_ = true;
      }
      return;
    }
    if (in_code_) {
      // Code keeps the untrimmed line, so its indentation survives; other blocks work on trimmed
      // text, which puts indented list items into the same flat list.
      code_.append(line);
      code_ += '\n';
      return;
    }
    const std::string_view t = unicode::trim(line);
    if (t.empty()) {
      close_list();
    } else if (const std::size_t level = heading_level(t); level > 0) {
      close_list();
      // level + 1 skips the marks and the space: "## Title" has level 2 and its text starts at 3.
      out_ += fmt::format("<h{0}>{1}</h{0}>", level, render_markdown_inline(t.substr(level + 1)));
    } else if (t.starts_with("- ") || t.starts_with("* ")) {
      if (!in_list_) out_ += "<ul>";
      in_list_ = true;
      out_ += "<li>" + render_markdown_inline(t.substr(2)) + "</li>";
    } else if (t.starts_with("> ")) {
      close_list();
      out_ += "<blockquote><p>" + render_markdown_inline(t.substr(2)) + "</p></blockquote>";
    } else {
      close_list();
      // Each line becomes its own paragraph; neighbouring lines are not joined.
      out_ += "<p>" + render_markdown_inline(t) + "</p>";
    }
  }
  // An open fence is closed by the end of the text.
  std::string finish() {
    if (in_code_) close_code();
    close_list();
    return std::move(out_);
  }

 private:
  void close_code() {
    // Every code line was stored with a line feed, so at least the last one is cut here, together
    // with blank lines at the end of the block.
    std::string_view code = code_;
    while (!code.empty() && code.back() == '\n') code.remove_suffix(1);
    out_ += "<pre><code>" + escape_html(code) + "</code></pre>";
    code_.clear();
    in_code_ = false;
  }
  // Does nothing when no list is open, so callers need not check first.
  void close_list() {
    if (in_list_) out_ += "</ul>";
    in_list_ = false;
  }

  std::string out_;
  std::string code_;
  bool in_code_ = false;
  bool in_list_ = false;
};

// The comparison is case-sensitive. Relative paths and other schemes, such as "javascript:", fail
// it and are shown as text instead of becoming an href.
bool is_web_or_mail_target(std::string_view target) {
  return target.starts_with("https://") || target.starts_with("http://") || target.starts_with("mailto:");
}

}  // namespace

// A single pass over the input that never reads back what it appended, so "&lt;" in the input
// becomes "&amp;lt;". Both quote characters are replaced because the result also goes into
// attribute values.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Each round consumes one complete construct or one character at p, so p always grows and the loop
// ends. The recursive calls get a strictly shorter piece of the text. "a **b `c`**" gives "a
// <strong>b <code>c</code></strong>".
std::string render_markdown_inline(std::string_view text) {
  std::string out;
  std::size_t p = 0;
  while (p < text.size()) {
    const std::string_view r = text.substr(p);
    if (r[0] == '`') {
      if (std::size_t close = r.find('`', 1); close != std::string_view::npos) {
        out += "<code>" + escape_html(r.substr(1, close - 1)) + "</code>";
        p += close + 1;
        continue;
      }
    }
    if (r.starts_with("**")) {
      if (std::size_t close = r.find("**", 2); close != std::string_view::npos) {
        out += "<strong>" + render_markdown_inline(r.substr(2, close - 2)) + "</strong>";
        p += close + 2;
        continue;
      }
    }
    if (r[0] == '[') {
      const std::size_t middle = r.find("](", 1);
      const std::size_t close = middle == std::string_view::npos ? middle : r.find(')', middle + 2);
      if (close != std::string_view::npos) {
        const std::string_view label = r.substr(1, middle - 1);
        const std::string_view target = r.substr(middle + 2, close - middle - 2);
        if (is_web_or_mail_target(target))
          out += "<a href=\"" + escape_html(target) + "\" target=\"_blank\" rel=\"noreferrer noopener\">" +
                 render_markdown_inline(label) + "</a>";
        else
          out += render_markdown_inline(label) + " (" + escape_html(target) + ")";
        p += close + 1;
        continue;
      }
    }
    // One whole character: a multi-byte sequence is never split.
    std::size_t next = p;
    unicode::next_scalar(text, next);
    // Guarantees progress even if next_scalar leaves the position where it was. Markers without a
    // partner also arrive here and are written as plain characters.
    if (next <= p) next = p + 1;
    out += escape_html(text.substr(p, next - p));
    p = next;
  }
  return out;
}

std::string render_markdown(std::string_view text) {
  BlockWriter writer;
  // Lines are rendered separately, so a "**" or backtick opened on one line cannot be closed on
  // the next.
  for (std::string_view line : text_lines(text)) writer.line(line);
  return writer.finish();
}

std::vector<std::string> render_message_articles(
    const std::vector<storage::file_store::StoredMessage>& messages) {
  std::vector<std::string> articles;
  articles.reserve(messages.size());
  for (const auto& m : messages) {
    const std::string text = storage::file_store::stored_message_text(m);
    // Braces inside a message are harmless to the formatting, since fmt interprets the pattern and
    // not the arguments. A missing run id leaves its place after the last separator empty.
    articles.push_back(fmt::format(
        R"(<article class="msg{}"><div class="meta">{} · {} · {}</div><div class="rendered" data-view-panel="markdown">{}</div><pre class="raw" data-view-panel="raw">{}</pre></article>)",
        m.error ? " error" : "", escape_html(m.role), escape_html(m.created_at),
        escape_html(m.run_id.value_or("")), render_markdown(text), escape_html(text)));
  }
  return articles;
}

std::string render_conversation_page(const ConversationPageInputs& in,
                                     const std::vector<std::string>& articles) {
  std::string page;
  // The title goes in twice, once for the title element and once for the visible heading.
  page.append(kPageHead).append(escape_html(in.title)).append(kPageStyle).append(escape_html(in.title));
  page.append(kPageToggle).append(escape_html(in.conversation_id));
  page.append(" · workspace: ").append(escape_html(in.workspace));
  page.append(" · app: ").append(escape_html(in.app_version));
  page.append(" · exportedAt: ").append(escape_html(in.exported_at)).append("</p>");
  for (std::size_t i = 0; i < articles.size(); ++i) {
    if (i > 0) page += '\n';
    // Inserted without escaping: the articles must already be HTML, as render_message_articles
    // returns them.
    page += articles[i];
  }
  page.append(kPageScript);
  return page;
}

std::string render_diagnostics_summary(std::string_view title, std::size_t conversation_records,
                                       std::size_t recent_records) {
  // This is a fmt pattern, so a literal brace added to the page, for example in a style rule,
  // would have to be doubled.
  return fmt::format(
      R"(<!doctype html><html><head><meta charset="utf-8"><title>Diagnostics Summary</title></head><body><h1>{}</h1><p>当前会话 diagnostics: {}</p><p>最近 warn/error/ok=false: {}</p><p>详见 raw/current-conversation-diagnostics.jsonl 与 raw/recent-warn-error.jsonl。</p></body></html>)",
      escape_html(title), conversation_records, recent_records);
}

}  // namespace tarvo::exporting
