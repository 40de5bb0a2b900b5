/*
 * Compares the HTML made for an exported conversation with exact expected text. The tests go from
 * the inside outwards: inline Markdown, Markdown blocks, escaping, message articles, then the full
 * conversation page and the diagnostics summary. Articles reach the page already rendered and are
 * inserted as they are, so their escaping has to be done at the article stage.
 */
#include "exporting/export_pages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/file_store/stored_message.h"

namespace tarvo::exporting {
namespace {

using nlohmann::json;

// One input with its exact output; the name is printed when the comparison fails.
struct Row {
  const char* name;
  std::string in;
  std::string out;
};

TEST(ExportMarkdown, InlineRows) {
  // Markers inside a code span stay literal, and an unclosed marker is plain text. In these rows
  // http, https and mailto targets become links, while other targets are shown in parentheses
  // after the label. The script row gives the same text whether its target ends at the first or
  // the last closing parenthesis, so it doesn't settle which one is used.
  const Row rows[] = {
      {"PlainTextEscaped", "a & b <c> \"d\" 'e'", "a &amp; b &lt;c&gt; &quot;d&quot; &#39;e&#39;"},
      {"CodeSpanEscapedNotRendered", "`**x** & <y>`", "<code>**x** &amp; &lt;y&gt;</code>"},
      {"UnclosedBackquoteLiteral", "a ` b", "a ` b"},
      {"StrongNested", "**a `b` [c](https://x)**",
       "<strong>a <code>b</code> <a href=\"https://x\" target=\"_blank\" rel=\"noreferrer "
       "noopener\">c</a></strong>"},
      {"UnclosedStrongLiteral", "**a", "**a"},
      {"HttpsLinkEscapesTarget", "[docs](https://e.com/?a=1&b=2)",
       "<a href=\"https://e.com/?a=1&amp;b=2\" target=\"_blank\" rel=\"noreferrer noopener\">docs</a>"},
      {"HttpLink", "[x](http://e.com)",
       "<a href=\"http://e.com\" target=\"_blank\" rel=\"noreferrer noopener\">x</a>"},
      {"MailLink", "[me](mailto:a@b.c)",
       "<a href=\"mailto:a@b.c\" target=\"_blank\" rel=\"noreferrer noopener\">me</a>"},
      {"FileTargetIsTextInParentheses", "[报告](report.pdf)", "报告 (report.pdf)"},
      {"ScriptTargetIsNoLink", "[x](javascript:alert(1))", "x (javascript:alert(1))"},
      {"UnclosedLinkLiteral", "[x](y", "[x](y"},
      {"LabelRenderedInline", "[**b**](a.txt)", "<strong>b</strong> (a.txt)"},
      {"WholeCharactersKept", "中文“引号”", "中文“引号”"},
  };
  for (const auto& r : rows) EXPECT_EQ(render_markdown_inline(r.in), r.out) << r.name;
}

TEST(ExportMarkdown, BlockRows) {
  // A line of plain text is a paragraph by itself, so "a\r\nb\r\n" gives two, and an empty line
  // adds no element but closes an open list. Inside a fence, indentation is kept and Markdown is
  // left alone, while a blank line just before the closing fence is dropped. A fence that never
  // closes runs to the end of the text.
  const Row rows[] = {
      {"EmptyText", "", ""},
      {"Paragraphs", "a\n\nb", "<p>a</p><p>b</p>"},
      {"CrLfHandled", "a\r\nb\r\n", "<p>a</p><p>b</p>"},
      {"HeadingLevelTwo", "## 标题", "<h2>标题</h2>"},
      {"HeadingLevelSix", "###### x", "<h6>x</h6>"},
      {"SevenHashesParagraph", "####### x", "<p>####### x</p>"},
      {"HashThenLetterParagraph", "#x", "<p>#x</p>"},
      {"ListClosedByEmptyLine", "- a\n* b\n\nc", "<ul><li>a</li><li>b</li></ul><p>c</p>"},
      {"ListClosedByParagraph", "- a\nb", "<ul><li>a</li></ul><p>b</p>"},
      {"ListClosedAtEnd", "- a", "<ul><li>a</li></ul>"},
      {"Quote", "> 引用 & 说明", "<blockquote><p>引用 &amp; 说明</p></blockquote>"},
      {"FenceKeepsIndentAndEscapes", "```cpp\n  int a = 1 < 2;\n\n```\nafter",
       "<pre><code>  int a = 1 &lt; 2;</code></pre><p>after</p>"},
      {"IndentedFenceOpens", "  ```\nx\n```", "<pre><code>x</code></pre>"},
      {"FenceClosesList", "- a\n```\nb\n```", "<ul><li>a</li></ul><pre><code>b</code></pre>"},
      {"UnclosedFenceTakesTheRest", "```\n**x**\n- y", "<pre><code>**x**\n- y</code></pre>"},
      {"NumberedListIsParagraph", "1. a", "<p>1. a</p>"},
      {"RawHtmlEscaped", "<b>x</b>", "<p>&lt;b&gt;x&lt;/b&gt;</p>"},
  };
  for (const auto& r : rows) EXPECT_EQ(render_markdown(r.in), r.out) << r.name;
}

TEST(ExportPages, EscapingReplacesTheAmpersandFirst) {
  // The input's own "&lt;" must become "&amp;lt;", while a bare "<" becomes just "&lt;". Replacing
  // the ampersand last would turn that second result into "&amp;lt;" too.
  EXPECT_EQ(escape_html("&lt;&<>\"'"), "&amp;lt;&amp;&lt;&gt;&quot;&#39;");
}

// Leaves run_id and error at their defaults, so a test sets them afterwards where it needs them.
storage::file_store::StoredMessage message(std::string role, json content, std::string created_at) {
  storage::file_store::StoredMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.created_at = std::move(created_at);
  return m;
}

TEST(ExportPages, ArticlesCarryRoleTimeRunAndBothPanels) {
  auto answer = message("assistant", json{{"text", "**好** & 完"}}, "2026-01-02T03:04:05+00:00");
  answer.run_id = "run-1";
  auto failed = message("assistant", "x", "t2");
  // The error is default-constructed: its presence alone gives the article the error class.
  failed.error = storage::file_store::MessageError{};
  const auto articles = render_message_articles({answer, failed, message("user", json::array({1}), "t3")});
  // Stops the test here on a wrong count, since the checks below index the articles directly.
  ASSERT_EQ(articles.size(), 3u);
  // The Markdown panel renders the asterisks as strong text, while the raw panel keeps them; both
  // escape the ampersand.
  EXPECT_EQ(articles[0],
            "<article class=\"msg\"><div class=\"meta\">assistant · 2026-01-02T03:04:05+00:00 · run-1</div>"
            "<div class=\"rendered\" data-view-panel=\"markdown\"><p><strong>好</strong> &amp; 完</p></div>"
            "<pre class=\"raw\" data-view-panel=\"raw\">**好** &amp; 完</pre></article>");
  // rfind with position 0 matches only at the start, which makes this a prefix test. A message
  // without a run id still gets the last separator, with nothing after it.
  EXPECT_EQ(articles[1].rfind("<article class=\"msg error\"><div class=\"meta\">assistant · t2 · </div>", 0),
            0u)
      << articles[1];
  // Content that is neither a text nor an object with one shows as empty panels.
  EXPECT_NE(articles[2].find(
                "data-view-panel=\"markdown\"></div><pre class=\"raw\" data-view-panel=\"raw\"></pre>"),
            std::string::npos);
}

TEST(ExportPages, ConversationPageEscapesEveryValueButTheArticles) {
  // The two articles must come out unescaped and joined by a line feed, unlike the title, which
  // holds the characters that need escaping.
  const std::string page =
      render_conversation_page({"<T&\"x'>", "c-1", "未绑定工作区", "1.0.6", "2026-01-02T11:04:05+08:00"},
                               {"<article>a</article>", "<article>b</article>"});
  EXPECT_EQ(page.rfind("<!doctype html><html><head><meta "
                       "charset=\"utf-8\"><title>&lt;T&amp;&quot;x&#39;&gt;</title><style>",
                       0),
            0u);
  EXPECT_NE(page.find("<h1>&lt;T&amp;&quot;x&#39;&gt;</h1><button type=\"button\" data-view-toggle "
                      "aria-pressed=\"false\">查看原始文本</button></div>"),
            std::string::npos);
  EXPECT_NE(
      page.find(
          "<p class=\"meta-line\">conversationId: c-1 · workspace: 未绑定工作区 · app: 1.0.6 · "
          "exportedAt: 2026-01-02T11:04:05+08:00</p><article>a</article>\n<article>b</article><script>"),
      std::string::npos);
  EXPECT_TRUE(page.ends_with("'false');});})();</script></body></html>"));
  // Searches the whole page, so an unescaped title would be found in places the checks above don't
  // cover.
  EXPECT_EQ(page.find("<T&"), std::string::npos);
}

TEST(ExportPages, SummaryCountsBothFiles) {
  // A count of zero is still printed, and the title is escaped here as well.
  EXPECT_EQ(
      render_diagnostics_summary("a<b", 3, 0),
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Diagnostics Summary</title></head><body>"
      "<h1>a&lt;b</h1><p>当前会话 diagnostics: 3</p><p>最近 warn/error/ok=false: 0</p><p>详见 "
      "raw/current-conversation-diagnostics.jsonl 与 raw/recent-warn-error.jsonl。</p></body></html>");
}

}  // namespace
}  // namespace tarvo::exporting
