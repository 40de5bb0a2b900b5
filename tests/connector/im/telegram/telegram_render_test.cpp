// Markdown to Telegram HTML: the rendering steps in their order (files, code, escaping, lines, emphasis,
// links) as golden rows, and the chunker's cuts at 4000 bytes (paragraphs, long lines, multi-byte text,
// split code blocks), and a long mixed reply rendered whole against the same reply rendered piece by piece.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unicode/uchar.h>

#include "common/unicode.h"
#include "connector/im/telegram/render.h"
#include "support/test_home.h"

namespace tarvo::connector::im::telegram {
namespace {

namespace fs = std::filesystem;

std::string html_of(const std::string& markdown) {
  auto reply = render_telegram_html(markdown);
  std::string out;
  for (auto& c : reply.chunks) out += c;
  return out;
}

class TelegramHtmlRender : public tarvo::testing::FreshHomeTest {
 protected:
  fs::path make_file(const std::string& name) {
    fs::path p = home() / "work" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }
};

struct Row {
  const char* name;
  std::string markdown;
  std::string html;
};

TEST_F(TelegramHtmlRender, GoldenRows) {
  const std::vector<Row> rows = {
      {"five emphasis passes", "**bold** and __also__ and ~~gone~~ and *it* and _it_",
       "<b>bold</b> and <b>also</b> and <s>gone</s> and <i>it</i> and <i>it</i>"},
      {"snake case unchanged", "snake_case_name", "snake_case_name"},
      {"product unchanged", "2*3*4", "2*3*4"},
      {"spaced italic", "a *b* c", "a <i>b</i> c"},
      {"closer before a letter", "*a*b", "*a*b"},
      {"dunder", "__init__", "<b>init</b>"},
      {"four stars", "****", "<b></b>"},
      {"h1", "# Title", "<b>Title</b>"},
      {"h2", "## Title", "<b>Title</b>"},
      {"h3", "### Title", "<b>Title</b>"},
      {"h4 stays", "#### Title", "#### Title"},
      {"no space stays", "#Title", "#Title"},
      {"indented heading", "   ## T", "<b>T</b>"},
      {"indented bullet", "  - item", "  \xE2\x80\xA2 item"},
      {"tab star bullet", "\t* item", " \xE2\x80\xA2 item"},
      {"dash without space", "-item", "-item"},
      {"escaping", "x < y & z \"q\"", "x &lt; y &amp; z \"q\""},
      {"fenced block", "```lang\nif a<b:\n    pass\n```", "<pre><code>if a&lt;b:\n    pass</code></pre>"},
      {"code untouched by rules", "`**x** _y_` and **z**", "<code>**x** _y_</code> and <b>z</b>"},
      {"unclosed fence", "```text", "<code></code>`text"},
      {"web link with ampersand", "[q](https://e.com/?a=1&b=2)",
       "<a href=\"https://e.com/?a=1&amp;b=2\">q</a>"},
      {"ftp link stays text", "[f](ftp://e.com/x)", "[f](ftp://e.com/x)"},
      {"bang before link", "![img](https://e.com/i.png)", "!<a href=\"https://e.com/i.png\">img</a>"},
      {"link target not protected", "[x](https://e.com/_a_)", "<a href=\"https://e.com/<i>a</i>\">x</a>"},
      {"tg and mailto", "[t](tg://resolve) [m](mailto:a@b.c)",
       "<a href=\"tg://resolve\">t</a> <a href=\"mailto:a@b.c\">m</a>"},
      {"unicode boundary", "é*x*", "é*x*"},
      {"stray placeholder text stays", "\xEE\x80\x80" "CB7\xEE\x80\x81 `x` \xEE\x80\x80" "IC9\xEE\x80\x81",
       "\xEE\x80\x80" "CB7\xEE\x80\x81 <code>x</code> \xEE\x80\x80" "IC9\xEE\x80\x81"},
  };
  for (const auto& r : rows) EXPECT_EQ(html_of(r.markdown), r.html) << r.name;
}

TEST_F(TelegramHtmlRender, BlankRepliesGiveNoChunks) {
  for (std::string blank : {"", "   ", "\n\n\t \n"}) EXPECT_TRUE(render_telegram_html(blank).chunks.empty());
  EXPECT_EQ(first_nonblank_chunk("\n\n   "), "");
  EXPECT_EQ(strip_emphasis_markers("**a** _b_ ~~c~~"), "a _b_ c");
}

TEST_F(TelegramHtmlRender, LinksAndPathLinesBecomeAttachments) {
  const fs::path report = make_file("report.pdf");
  const fs::path out = make_file("out.csv");
  const std::string r = report.string();
  const std::string o = out.string();
  const std::string text = "See [report](" + r + ") and [report](" + r + ") and [other](" + r + ")\n" + o +
                           " (final)\n" + (home() / "work" / "missing.txt").string() +
                           "\nwork/rel.txt\nD:file";
  auto reply = render_telegram_html(text);
  ASSERT_EQ(reply.attachments.size(), 2u);
  EXPECT_EQ(reply.attachments[0], (TelegramReplyAttachment{report, "[report](" + r + ")", "report"}));
  EXPECT_EQ(reply.attachments[1], (TelegramReplyAttachment{out, o, "out.csv"}));
  // Both copies of the same link are replaced; a second, different link to the file stays text.
  EXPECT_EQ(reply.source_text, "See \xF0\x9F\x93\x8E report and \xF0\x9F\x93\x8E report and [other](" + r +
                                   ")\n\xF0\x9F\x93\x8E out.csv (final)\n" +
                                   (home() / "work" / "missing.txt").string() + "\nwork/rel.txt\nD:file");

  auto empty_label = render_telegram_html("[](" + r + ")");
  ASSERT_EQ(empty_label.attachments.size(), 1u);
  EXPECT_EQ(empty_label.attachments[0].label, "report.pdf");

  auto home_relative = render_telegram_html("[r](~/work/report.pdf)");
  ASSERT_EQ(home_relative.attachments.size(), 1u);
  EXPECT_EQ(home_relative.attachments[0].path, home() / "work/report.pdf");
}

TEST_F(TelegramHtmlRender, RefusedFilesStayText) {
  const fs::path secret = make_file("secret.txt");
  auto reply = render_telegram_html(secret.string() + "\n[s](" + secret.string() + ")",
                                    [](const fs::path&) { return false; });
  EXPECT_TRUE(reply.attachments.empty());
  EXPECT_EQ(reply.source_text, secret.string() + "\n[s](" + secret.string() + ")");
}

// Pieces of a reply that each stand alone: every fence, backtick, emphasis marker and bracket has its partner
// inside the piece, so the whole reply renders to the pieces' renders put end to end, then chunked.
std::vector<std::string> standalone_pieces() {
  std::string long_line;
  while (long_line.size() < 2400) long_line += "words & more <words> ";
  std::string long_code;
  while (long_code.size() < 2400) long_code += "    total += values[i] * 2; // a < b && c > d\n";
  return {
      "## Section & title\n",
      "# Top\n### Third **strong** heading\n\n",
      "Some **bold** text, __strong__, ~~old~~, *italic* and _also_ with snake_case_name and 2*3*4.\n",
      "- a bullet with `inline <code> & more` and a [link](https://example.com/?a=1&b=2)\n",
      "  * nested [not a link](relative/path) and x < y & z\n\n",
      "```python\nfor i in range(10):\n    print(i * 2 < 3)\n```\n\n",
      "```\n" + long_code + "```\n",
      long_line + "\n\n",
      "A paragraph of plain words that goes on for a while, with \xC3\xA9 and \xE4\xB8\xAD\xE6\x96\x87.\n",
      "`**not bold**` then **bold `code` inside** and [t](tg://resolve) [m](mailto:a@b.c)\n\n",
      "\t- tab bullet ] and ) alone\n  - dash bullet *a* b\n\n",
      "line one\r\nline two\r\n\r\n",
  };
}

TEST_F(TelegramHtmlRender, LargeDocumentRendersAsItsPieces) {
  const std::vector<std::string> kinds = standalone_pieces();
  std::mt19937 rng(159);
  std::vector<std::string> pieces;
  std::vector<TelegramReplyAttachment> links, path_lines;  // the links are collected before the lines
  std::size_t total = 0;
  for (int files = 0; total < 600 * 1024; ++files) {
    std::string piece;
    if (files < 12) {
      // A file link and a path line, each naming a file no other piece names.
      const fs::path linked = make_file("linked-" + std::to_string(files) + ".txt");
      const fs::path listed = make_file("listed-" + std::to_string(files) + ".csv");
      piece = "See [report " + std::to_string(files) + "](" + linked.string() + ") now.\n" + listed.string() +
              " (final)\n\n";
      links.push_back({linked, "[report " + std::to_string(files) + "](" + linked.string() + ")",
                       "report " + std::to_string(files)});
      path_lines.push_back({listed, listed.string(), listed.filename().string()});
    } else {
      piece = kinds[rng() % kinds.size()];
    }
    total += piece.size();
    pieces.push_back(std::move(piece));
  }
  std::string whole;
  for (const auto& piece : pieces) whole += piece;

  const auto first = render_telegram_html(whole);
  std::string joined;
  for (const auto& piece : pieces) {
    const auto rendered = render_telegram_html(piece);
    ASSERT_EQ(rendered.chunks.size(), 1u) << piece;
    joined += rendered.chunks[0];
  }
  std::vector<std::string> expected;
  for (auto& chunk : chunk_telegram_html(joined))
    if (chunk.find_first_not_of(" \t\r\n") != std::string::npos) expected.push_back(std::move(chunk));

  EXPECT_GT(first.chunks.size(), 100u);
  EXPECT_TRUE(first.chunks == expected);
  links.insert(links.end(), path_lines.begin(), path_lines.end());
  EXPECT_EQ(first.attachments, links);
  // Rendering again, here after the small renders and at once on another thread, gives the same bytes.
  TelegramRenderedReply again, elsewhere;
  std::thread other([&] { elsewhere = render_telegram_html(whole); });
  again = render_telegram_html(whole);
  other.join();
  for (const auto* reply : {&again, &elsewhere}) {
    EXPECT_TRUE(reply->chunks == first.chunks);
    EXPECT_EQ(reply->source_text, first.source_text);
    EXPECT_EQ(reply->attachments, first.attachments);
  }
}

std::vector<std::size_t> sizes(const std::vector<std::string>& chunks) {
  std::vector<std::size_t> out;
  for (auto& c : chunks) out.push_back(c.size());
  return out;
}

TEST(TelegramChunker, CutsAtTheLimit) {
  EXPECT_EQ(sizes(chunk_telegram_html(std::string(3999, 'a'))), (std::vector<std::size_t>{3999}));
  // Two paragraphs of 4001 bytes in all: cut between them, the separator in neither.
  const std::string two = std::string(2000, 'a') + "\n\n" + std::string(1999, 'b');
  auto cut = chunk_telegram_html(two);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0], std::string(2000, 'a'));
  EXPECT_EQ(cut[1], std::string(1999, 'b'));
  EXPECT_EQ(sizes(chunk_telegram_html(std::string(9000, 'x'))), (std::vector<std::size_t>{4000, 4000, 1000}));
}

TEST(TelegramChunker, MultiByteTextIsNeverCutInsideACharacter) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "\xE4\xB8\xAD";  // 9000 bytes of one three-byte character
  auto chunks = chunk_telegram_html(text);
  std::string joined;
  for (auto& c : chunks) {
    EXPECT_LE(c.size(), 4000u);
    EXPECT_EQ(c.size() % 3, 0u);
    joined += c;
  }
  EXPECT_EQ(joined, text);
}

TEST(TelegramChunker, LongCodeBlocksSplitIntoWrappedPieces) {
  std::string code;
  while (code.size() < 5000) code += "line of code\n";
  code.pop_back();
  auto reply = render_telegram_html("```\n" + code + "\n```");
  ASSERT_GE(reply.chunks.size(), 2u);
  std::string rebuilt;
  for (auto& c : reply.chunks) {
    EXPECT_LE(c.size(), 4000u);
    ASSERT_EQ(c.rfind("<pre><code>", 0), 0u);
    ASSERT_EQ(c.substr(c.size() - 13), "</code></pre>");
    if (!rebuilt.empty()) rebuilt += "\n";
    rebuilt += c.substr(11, c.size() - 24);
  }
  EXPECT_EQ(rebuilt, code);
  // One code line longer than a message may be is cut too, each piece wrapped: none is refused as too long.
  auto single = render_telegram_html("```\n" + std::string(4500, 'c') + "\n```");
  ASSERT_EQ(single.chunks.size(), 2u);
  std::string line;
  for (auto& c : single.chunks) {
    EXPECT_LE(c.size(), 4000u);
    ASSERT_EQ(c.rfind("<pre><code>", 0), 0u);
    ASSERT_EQ(c.substr(c.size() - 13), "</code></pre>");
    line += c.substr(11, c.size() - 24);
  }
  EXPECT_EQ(line, std::string(4500, 'c'));
}

TEST(TelegramChunker, TagsAreBalancedInEveryChunk) {
  // Each message is parsed on its own: emphasis across a cut is closed before it and opened again after.
  const std::string text = "**a" + std::string(2050, 'x') + "\n\n" + std::string(2050, 'y') + "**";
  auto reply = render_telegram_html(text);
  ASSERT_EQ(reply.chunks.size(), 2u);
  EXPECT_EQ(reply.chunks[0], "<b>a" + std::string(2050, 'x') + "</b>");
  EXPECT_EQ(reply.chunks[1], "<b>" + std::string(2050, 'y') + "</b>");
}

TEST(TelegramChunker, SplitLinesKeepsLongLinesWhole) {
  EXPECT_EQ(split_lines_to_limit("aa\nbb\ncccccc\nd", 5),
            (std::vector<std::string>{"aa\nbb", "cccccc", "d"}));
  EXPECT_EQ(split_lines_to_limit("\n\nab", 2), (std::vector<std::string>{"ab"}));
}


// Long answers cut for Telegram's HTML parse mode: every chunk parses on its own (tags balanced, entities
// whole), none begins inside a user-perceived character, and the chunks in order hold the whole text.
struct SplitCase {
  const char* what;
  std::string markdown;
  std::string visible;      // the text the chunks must hold in order, escaped, without line ends
  std::string unit;         // a character that must stay whole wherever the cuts fall ("" for none)
  std::size_t shifts = 1;   // the case again behind 0 .. shifts-1 ASCII letters, moving every cut
};

// Why `chunk` would not parse as one Telegram HTML message; empty when it would.
std::string invalid_chunk(const std::string& chunk) {
  if (chunk.size() > kTelegramChunkLimit) return "longer than a message";
  if (!unicode::is_valid_utf8(chunk)) return "not UTF-8";
  std::vector<std::string> open;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (chunk[i] == '<') {
      const auto close = chunk.find('>', i);
      if (close == std::string::npos) return "a tag cut off";
      const bool closing = chunk[i + 1] == '/';
      std::size_t at = i + (closing ? 2 : 1), end = at;
      while (end < close && std::isalnum(static_cast<unsigned char>(chunk[end]))) ++end;
      const std::string name = chunk.substr(at, end - at);
      if (!closing) open.push_back(name);
      else if (open.empty() || open.back() != name) return "</" + name + "> closes nothing open";
      else open.pop_back();
      i = close;
    } else if (chunk[i] == '&') {
      bool whole = false;
      for (const char* entity : {"&amp;", "&lt;", "&gt;", "&quot;"})
        whole = whole || chunk.compare(i, std::strlen(entity), entity) == 0;
      if (!whole) return "an entity cut off at " + std::to_string(i);
    }
  }
  if (!open.empty()) return "<" + open.back() + "> left open";
  std::size_t first = 0;
  while (first < chunk.size() && chunk[first] == '<') first = chunk.find('>', first) + 1;
  if (first < chunk.size()) {
    std::size_t at = first;
    const char32_t c = unicode::next_scalar(chunk, at);
    const auto type = u_charType(static_cast<UChar32>(c));
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK ||
        c == U'\u200D' || c == U'\uFE0F')
      return "begins with a mark that belongs to the character before";
  }
  return {};
}

std::string visible_of(const std::vector<std::string>& rendered) {
  std::string out;
  for (const auto& chunk : rendered)
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (chunk[i] == '<') {
        i = chunk.find('>', i);
        continue;
      }
      if (chunk[i] != '\n') out += chunk[i];
    }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& unit) {
  std::size_t n = 0;
  for (auto at = text.find(unit); at != std::string::npos; at = text.find(unit, at + unit.size())) ++n;
  return n;
}

std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(ImSplitBoundaries, EveryPartParsesAloneAndNoCharacterIsParted) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  const std::string flags = "\U0001F1E8\U0001F1F3\U0001F1EF\U0001F1F5";
  const std::string accented = "e\u0301a\u0308\u0323";
  std::string lines, lines_visible;
  for (int i = 0; i < 400; ++i) {
    lines += "第" + std::to_string(i) + "行 <&> 内容\n";
    lines_visible += "第" + std::to_string(i) + "行 &lt;&amp;&gt; 内容";
  }
  const SplitCase cases[] = {
      {"entities on one long line", repeat("中文段落<&>", 700), repeat("中文段落&lt;&amp;&gt;", 700), "&amp;", 14},
      {"family emoji", repeat(family, 400), repeat(family, 400), family, 26},
      {"flags", repeat(flags, 700), repeat(flags, 700), flags, 9},
      {"combining marks", repeat(accented, 1500), repeat(accented, 1500), accented, 8},
      {"bold across the cuts", "**" + repeat("粗体<&>", 1200) + "**", repeat("粗体&lt;&amp;&gt;", 1200), "", 3},
      {"a code line with entities", "```\n" + repeat("x<&>", 2500) + "\n```", repeat("x&lt;&amp;&gt;", 2500),
       "&lt;", 5},
      {"many lines", lines, lines_visible, "", 1},
  };
  for (const SplitCase& c : cases) {
    for (std::size_t shift = 0; shift < c.shifts; ++shift) {
      SCOPED_TRACE(std::string(c.what) + " behind " + std::to_string(shift) + " letters");
      const std::string lead(shift, 'q');
      const std::string markdown = c.markdown.rfind("```", 0) == 0 ? c.markdown : lead + c.markdown;
      const std::string visible = c.markdown.rfind("```", 0) == 0 ? c.visible : lead + c.visible;
      const auto chunks = render_telegram_html(markdown).chunks;
      ASSERT_GE(chunks.size(), 2u) << "the case is no long answer";
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::string why = invalid_chunk(chunks[i]);
        EXPECT_TRUE(why.empty()) << "chunk " << i << ": " << why;
      }
      const std::string joined = visible_of(chunks);
      std::string expected;
      for (char ch : visible)
        if (ch != '\n') expected += ch;
      EXPECT_EQ(joined == expected, true) << "the chunks do not hold the text in order";
      if (!c.unit.empty()) {
        EXPECT_EQ(count_of(joined, c.unit), count_of(expected, c.unit));
      }
    }
  }
  // Lines are cut at their ends: every line stands whole in one chunk.
  const auto rendered = render_telegram_html(lines).chunks;
  for (int i = 0; i < 400; i += 37) {
    const std::string line = "第" + std::to_string(i) + "行 &lt;&amp;&gt; 内容";
    std::size_t holding = 0;
    for (const auto& p : rendered) holding += p.find(line) != std::string::npos;
    EXPECT_EQ(holding, 1u) << line;
  }
}

TEST(ImSplitBoundaries, TheSplitterCutsOutsideTagsAndEntitiesAtAnyLimit) {
  const std::string html = "<b>" + repeat("a&amp;b", 40) + "</b>\n<i>" + repeat("\u4E2D&lt;", 30) + "</i>";
  for (std::size_t limit = 24; limit <= 120; limit += 7) {
    SCOPED_TRACE(limit);
    const auto chunks = split_telegram_html_to_limit(html, limit);
    for (const auto& chunk : chunks) {
      EXPECT_LE(chunk.size(), limit);
      const std::string why = invalid_chunk(chunk);
      EXPECT_TRUE(why.empty()) << chunk << ": " << why;
    }
    EXPECT_EQ(visible_of(chunks), visible_of({html}));
  }
}

}  // namespace
}  // namespace tarvo::connector::im::telegram
