// The web results page search: the marker scan over recorded-style pages, the text primitives, and the page
// request against a loopback results page.
#include "search/bing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/text_between.h"
#include "support/checked_runtime.h"
#include "support/log_capture.h"
#include "support/search_fixture.h"

namespace tarvo::search {
namespace {

using test::PageBlock;
using test::results_page_html;
using Items = std::vector<SearchResultItem>;

// Requests made through the fixture's search() use a copy of this value with only base_url
// replaced. The domain and https_origin that decide which links are kept therefore stay the real
// ones, even when the page comes from the loopback server.
const BingSite kSite{"https://www.bing.com", "bing.com", "https://www.bing.com", std::chrono::seconds(15)};

// At 36 bytes this is long enough to be accepted as a snippet. "Updated 2 days ago" in the
// short-paragraph rows is 18 bytes and is turned down, so shortening this text below the limit
// would change the outcome of the rows that use it.
constexpr const char* kLong = "A snippet of more than twenty bytes.";

// One page and the items expected from it. Blocks are listed in page order, each as title markup,
// href, paragraph and caption. max_results bounds how many blocks are examined, which can be more
// than the number of items returned.
struct ParseCase {
  const char* name;
  std::vector<PageBlock> blocks;
  std::uint32_t max_results;
  Items expected;
};

// Empties the title and link of block 2 but leaves the block itself in the page. With a bound of 3
// the scan looks at blocks 1, 2 and 3 and returns results 1 and 3; a bound on accepted items would
// have gone on to block 4.
std::vector<PageBlock> ten_with_second_h2less() {
  auto blocks = test::numbered_blocks(10);
  blocks[1].title_html.clear();
  blocks[1].href.clear();
  return blocks;
}

// Builds the items that test::numbered_blocks should parse into, so these strings must stay in
// step with that fixture. It takes the numbers themselves, not a count, so that a row can expect a
// gap: {1, 3} gives "Result 1" and "Result 3".
Items numbered_items(std::vector<int> numbers) {
  Items out;
  for (int i : numbers) {
    const std::string s = std::to_string(i);
    out.push_back(
        {"Result " + s, "https://example.com/" + s, "The text of result number " + s + ", long enough."});
  }
  return out;
}

// Expected items read title, link, snippet. Links on the engine's own domain are dropped except
// the /ck/a redirect. Links are copied with their &amp; intact, while titles and snippets are
// decoded: "&amp;lt;" becomes "&lt;" and then "<". The caption stands in for a paragraph that is
// absent or too short, but a paragraph made only of markup ends the search for a snippet, even
// with a good caption present.
const ParseCase kParseCases[] = {
    {"NoBlocks", {}, 5, {}},
    {"ZeroExaminesNothing", test::numbered_blocks(3), 0, {}},
    // Rejected blocks count against the bound: the fourth and later blocks are never looked at.
    {"RejectedBlockCounts", ten_with_second_h2less(), 3, numbered_items({1, 3})},
    {"HugeBoundOnlyLimitsBlocks", test::numbered_blocks(2), 4000000000u, numbered_items({1, 2})},
    {"RelativeLinkSkipped",
     {{"Rel", "/search?q=more", kLong, ""}, {"Ok", "https://example.com/", kLong, ""}},
     5,
     {{"Ok", "https://example.com/", kLong}}},
    {"OwnDomainOtherHostSkipped",
     {{"Images", "https://cn.bing.com/images/search?q=x", kLong, ""},
      {"Maps", "http://www.bing.com/maps", kLong, ""},
      {"Redirect", "https://www.bing.com/ck/a?!&amp;&amp;p=abc&amp;u=a1aHR0cHM", kLong, ""}},
     5,
     {{"Redirect", "https://www.bing.com/ck/a?!&amp;&amp;p=abc&amp;u=a1aHR0cHM", kLong}}},
    {"NonHttpLinkSkipped",
     {{"Js", "javascript:void(0)", kLong, ""},
      {"Ftp", "ftp://files.example/", kLong, ""},
      {"Short", "htt", kLong, ""}},
     5,
     {}},
    {"EscapedEscapeDecodedTwice",
     {{"A &amp;lt; B <strong>&quot;x&quot;</strong> &#39;y&#39;&nbsp;z", "https://example.com/?a=1&amp;b=2",
       "Tom &amp; Jerry &lt;3 &gt; everything else", ""}},
     5,
     {{"A < B \"x\" 'y' z", "https://example.com/?a=1&amp;b=2", "Tom & Jerry <3 > everything else"}}},
    {"ShortParagraphGivesWayToCaption",
     {{"T", "https://example.com/", "Updated 2 days ago", "The caption paragraph of the result."}},
     5,
     {{"T", "https://example.com/", "The caption paragraph of the result."}}},
    {"ShortParagraphWithoutCaption",
     {{"T", "https://example.com/", "Updated 2 days ago", ""}},
     5,
     {{"T", "https://example.com/", ""}}},
    {"MarkupOnlyParagraphMeansNoSnippet",
     {{"T", "https://example.com/", "<span class=\"x\"></span> ", "The caption paragraph of the result."}},
     5,
     {{"T", "https://example.com/", ""}}},
    {"CaptionWhenNoParagraph",
     {{"T", "https://example.com/", "", "Caption only, and long enough."}},
     5,
     {{"T", "https://example.com/", "Caption only, and long enough."}}},
    {"TitleTagsStrippedAndTrimmed",
     {{"\u3000 <b>Bold</b> and <em>more</em>\n ", "https://example.com/", kLong, ""}},
     5,
     {{"Bold and more", "https://example.com/", kLong}}},
    {"EmptyTitleSkipped", {{"<span></span>", "https://example.com/", kLong, ""}}, 5, {}},
};

// Runs the page request against a loopback results page; the parse cases need none of it.
class ResultsPage : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.start(); }
  void TearDown() override { runtime_.stop(); }

  // Blocks the calling thread until the request has finished, so the local site outlives the work
  // that uses it. The runtime must already be started, which SetUp does.
  Result<Items> search(std::string query, std::uint32_t max_results) {
    BingSite site = kSite;
    site.base_url = page_.base_url();
    return async::block_on(runtime_.executor(), bing_search(std::move(query), max_results, site));
  }

  // Members are destroyed in reverse order, so the runtime goes before the page server it may have
  // been talking to.
  test::ResultsPageServer page_;
  async::Runtime runtime_{test::checked_runtime_options()};
};

TEST_F(ResultsPage, CutsResultsOutOfThePage) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    // EXPECT, not ASSERT, so one failing row does not hide the rows after it; the trace names the
    // row.
    EXPECT_EQ(parse_bing_results(results_page_html(c.blocks), c.max_results, kSite), c.expected);
  }
}

TEST_F(ResultsPage, BrokenMarkupNeverFailsTheParse) {
  const std::string good =
      "<h2><a href=\"https://example.com/ok\">Ok</a></h2><p>" + std::string(kLong) + "</p>";
  // Eight blocks, of which two give items. The good one stands after six that yield nothing, which
  // shows that the scan recovers. The last has a complete heading but an unclosed paragraph, so it
  // keeps its title and link and gets an empty snippet.
  const std::vector<std::string> pieces = {
      "<h2><a href=\"https://example.com/open",          // no closing quote, no </h2>
      "<h2><a href=\"https://example.com/x\">Unclosed",  // no </h2>
      "<h2 class=\"t\">No link at all</h2>",
      "<h2><a href=https://example.com/unquoted>Unquoted</a></h2>",
      "<p>paragraph without an end",
      "",
      good,
      "<h2><a href=\"https://example.com/tail\">Tail</a></h2><p>cut in the mid<",
  };
  std::string page = "<html><body>";
  // No block is closed with </li>, so the next b_algo marker is what ends the one before it.
  for (const auto& p : pieces) page += "<li class=\"b_algo\">" + p;
  // Each block is looked at on its own: a piece left open never reaches into the next block.
  EXPECT_EQ(parse_bing_results(page, 100, kSite),
            (Items{{"Ok", "https://example.com/ok", kLong}, {"Tail", "https://example.com/tail", ""}}));
  // The bare class marker, with no tag or heading around it, yields no item.
  EXPECT_TRUE(parse_bing_results("class=\"b_algo\"", 5, kSite).empty());
  EXPECT_TRUE(parse_bing_results("", 5, kSite).empty());
}

TEST_F(ResultsPage, ParagraphMarkerMatchesLongerTagNames) {
  // The first tag starting "<p" opens the paragraph piece (here a <pre>), which runs to the first "</p>".
  const std::string page =
      "<li class=\"b_algo\"><h2><a href=\"https://example.com/\">T</a></h2><pre>preformatted text of the "
      "result</pre><p>the real paragraph, which is never reached</p>";
  const auto items = parse_bing_results(page, 5, kSite);
  ASSERT_EQ(items.size(), 1u);
  // Tags are removed without putting a space in their place, so the words on either side of
  // "</pre><p>" run together.
  EXPECT_EQ(items[0].snippet, "preformatted text of the resultthe real paragraph, which is never reached");
}

TEST_F(ResultsPage, DefaultSiteIsThePublicEngine) {
  const BingSite site = default_bing_site();
  // The variable can redirect the site in the environment the tests run in, so base_url is checked
  // only when it is unset. The remaining fields are expected to be the same either way.
  if (std::getenv("TARVO_BING_BASE_URL") == nullptr) {
    EXPECT_EQ(site.base_url, "https://www.bing.com");
  }
  EXPECT_EQ(site.domain, "bing.com");
  EXPECT_EQ(site.https_origin, "https://www.bing.com");
  EXPECT_EQ(site.https_origin.size(), 20u);
  EXPECT_EQ(site.timeout, std::chrono::seconds(15));
}

TEST_F(ResultsPage, TextPrimitives) {
  // Both markers are part of the returned piece, and the first end marker after the start closes
  // it, so the second </h2> is left out.
  EXPECT_EQ(text_between("xx<h2 a>t</h2>yy</h2>", "<h2", "</h2>"), "<h2 a>t</h2>");
  EXPECT_EQ(text_between("</h2><h2>t", "<h2", "</h2>"),
            std::nullopt);  // the end is looked for after the start
  EXPECT_EQ(text_between("no markers", "<h2", "</h2>"), std::nullopt);
  // The stray ">" is dropped and the unclosed "<b" is cut to the end. The spaces on both sides of
  // the ">" remain, hence two between x and y.
  EXPECT_EQ(strip_html_tags("<a>x</a> > y <b"), "x  y");
  // No-break space and line separator count as blank, and a text with nothing left is nullopt, not
  // an empty string.
  EXPECT_EQ(strip_html_tags(" \u00a0<br/>\u2028"), std::nullopt);
  EXPECT_EQ(strip_html_tags("<p>中文 标题</p>"), "中文 标题");
  // "&amp;" has to be decoded ahead of the other entities for "&amp;lt;" to end as "<". It is not
  // decoded again, so "&amp;amp;" stops at "&amp;". An entity outside the handled set, such as
  // "&copy;", passes through.
  EXPECT_EQ(decode_html_entities("&amp;lt;&amp;amp;&lt;&gt;&quot;&#39;&nbsp;&copy;"), "<&amp;<>\"' &copy;");
}

TEST_F(ResultsPage, SendsTheQueryPairsInOrderWithBrowserHeaders) {
  testing::ProcessLog log("app_lib::search::bing");
  page_.serve(results_page_html(test::numbered_blocks(3)));
  auto items = search("天气 & more 2025-2026", 7);
  ASSERT_TRUE(items) << items.error().full_text();
  EXPECT_EQ(*items, numbered_items({1, 2, 3}));

  const auto requests = page_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The query is UTF-8, percent-encoded, with spaces as "+". The "&" must become %26, or it would
  // end the q value early. count carries the requested 7 although the page holds only three
  // blocks.
  EXPECT_EQ(requests[0].query, "q=%E5%A4%A9%E6%B0%94+%26+more+2025-2026&count=7&setlang=zh-Hans");
  EXPECT_EQ(requests[0].header("User-Agent"),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0.0.0 Safari/537.36");
  EXPECT_EQ(requests[0].header("Accept"), "text/html,application/xhtml+xml");
  EXPECT_EQ(requests[0].header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
  EXPECT_EQ(log.messages_with("Bing search for '天气 & more 2025-2026': 3 results extracted").size(), 1u);
}

TEST_F(ResultsPage, PageWithoutBlocksIsAnEmptyList) {
  testing::ProcessLog log("app_lib::search::bing");
  page_.serve("<html><body><p>Nothing matched.</p></body></html>");
  auto items = search("q", 5);
  ASSERT_TRUE(items) << items.error().full_text();
  EXPECT_TRUE(items->empty());
  // An empty outcome is still logged as a completed search.
  EXPECT_EQ(log.messages_with("Bing search for 'q': 0 results extracted").size(), 1u);
}

TEST_F(ResultsPage, ErrorStatusIsTheError) {
  // The body holds two parseable blocks, so an error here shows that the status outranks the
  // content.
  page_.serve(results_page_html(test::numbered_blocks(2)), "text/html", 503);
  auto items = search("q", 5);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message(), "Bing search error: HTTP 503");
}

TEST_F(ResultsPage, BodyDecodedByItsDeclaredCharset) {
  // "中文标题" and a snippet in GBK bytes, declared as such.
  const std::string title = "\xD6\xD0\xCE\xC4\xB1\xEA\xCC\xE2";
  const std::string snippet =
      "\xD5\xE2\xCA\xC7\xD2\xBB\xB8\xF6\xD6\xD0\xCE\xC4\xB5\xC4\xD5\xAA\xD2\xAA\xA3\xAC"
      "\xD7\xE3\xB9\xBB\xB3\xA4\xA1\xA3";
  // These bytes are not valid UTF-8, so the comparisons below hold only if the body was converted
  // by the charset in the content type.
  page_.serve(results_page_html({{title, "https://example.cn/", snippet, ""}}), "text/html; charset=GBK");
  auto items = search("q", 5);
  ASSERT_TRUE(items) << items.error().full_text();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].title, "中文标题");
  EXPECT_EQ((*items)[0].snippet, "这是一个中文的摘要，足够长。");
}

TEST_F(ResultsPage, UnreachablePageIsAnError) {
  BingSite site = kSite;
  {
    // The inner scope destroys the server before the request is made, while site keeps its
    // address.
    test::ResultsPageServer gone;
    site.base_url = gone.base_url();
  }
  auto items = async::block_on(runtime_.executor(), bing_search("q", 5, site));
  ASSERT_FALSE(items);
  // The wording depends on how the connection fails, so only its presence is checked.
  EXPECT_FALSE(items.error().message().empty());
}

}  // namespace
}  // namespace tarvo::search
