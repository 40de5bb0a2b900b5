// Marketplace ranking: the query terms, the normalised fields, the weights and bonuses, and the order.
#include "runtime/tools/builtin/skill/market_rank.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::runtime::tools::builtin::skill {
namespace {

using Strings = std::vector<std::string>;

// Builds a catalogue entry with a fixed id, so the tests tell entries apart by plugin_id. Fields
// are positional: pass "" for the description or category to reach downloads and featured.
MarketplaceSkillItem item(std::string plugin_id, std::string name, std::string description = "",
                          std::string category = "", std::int64_t downloads = 0, bool featured = false) {
  MarketplaceSkillItem i;
  i.id = 7;
  i.plugin_id = std::move(plugin_id);
  i.name = std::move(name);
  i.description = std::move(description);
  i.category = std::move(category);
  i.downloads = downloads;
  i.featured = featured;
  return i;
}

// append_query_terms adds a word's n-grams before the word itself, so 系统 comes before erp系统. Latin
// letters give no n-grams, letters are lower-cased, and an underscore or hyphen stays inside a
// word while a dot, comma or space ends it.
TEST(MarketRank, TermsAreWordsAndCjkNgrams) {
  struct Case {
    std::string text;
    Strings raw;  // as one text yields them, before sorting
  };
  const std::vector<Case> cases = {
      // Four CJK characters: the run itself and six n-grams (the 4-gram repeats the run).
      {"数据分析", {"数据", "数据分", "数据分析", "据分", "据分析", "分析", "数据分析"}},
      {"Hello, ERP系统!", {"hello", "系统", "erp系统"}},
      {"a_b-c d.e", {"a_b-c", "d", "e"}},
      {"!!! ...", {}},
  };
  for (const auto& c : cases) {
    Strings terms;
    append_query_terms(c.text, terms);
    EXPECT_EQ(terms, c.raw) << c.text;
  }
  // query_terms sorts and drops duplicates: the seven raw terms become six, in UTF-8 byte order,
  // which puts 分 before 据 and 据 before 数.
  EXPECT_EQ(query_terms("数据分析", {}), (Strings{"分析", "据分", "据分析", "数据", "数据分", "数据分析"}));
  EXPECT_EQ(query_terms("!!! ...", {}), Strings{});
}

TEST(MarketRank, LongCjkRunsGiveNgramsOfAtMostSixCharacters) {
  Strings terms;
  append_query_terms("一二三四五六七八", terms);
  std::size_t longest = 0, ngrams = 0;
  for (const auto& t : terms) {
    // Each of these characters takes three bytes in UTF-8, so the byte length divided by 3 is the
    // character count.
    const std::size_t chars = t.size() / 3;
    // The whole run is a term too. At eight characters it would hide the limit of six, so it is
    // left out of both counts.
    if (t != "一二三四五六七八") {
      ++ngrams;
      longest = std::max(longest, chars);
    }
  }
  EXPECT_EQ(longest, 6u);
  // Starts 0..2 give five each (2..6), then 4, 3, 2, 1 as the run runs out.
  EXPECT_EQ(ngrams, 5u * 3 + 4 + 3 + 2 + 1);
}

// Spaces, dots and slashes vanish without leaving a gap, so "Sales Report" can match as one word.
// Underscore, hyphen and non-ASCII characters such as ① stay, and Ü is lower-cased as well.
TEST(MarketRank, NormalisationKeepsWordCharactersLowerCased) {
  EXPECT_EQ(normalize_rank_text("Sales Report"), "salesreport");
  EXPECT_EQ(normalize_rank_text("sales_report"), "sales_report");
  EXPECT_EQ(normalize_rank_text("Ünïcode-X.y/数据 ①"), "ünïcode-xy数据①");
}

TEST(MarketRank, WeightsPerField) {
  struct Case {
    const char* what;
    MarketplaceSkillItem item;
    std::string task;
    Strings hints;
    std::int64_t score;  // 0: not a candidate
    Strings reasons;
  };
  // Scores add up per term: "invoice kit" gives two partial name matches and one description
  // match, 36 + 36 + 14 = 86, yet name_match is listed once. Featured adds 3, and downloads add
  // one point per full hundred up to 5: 1,234 downloads give 14 + 3 + 5 = 22, and 250 give 14 + 3
  // + 2 = 19. Hints are normalised before matching, so o.c.r finds "ocr engine".
  const std::vector<Case> cases = {
      {"whole name, any case", item("p1", "excel"), "EXCEL", {}, 80, {"name_match"}},
      {"whole identity", item("excel-kit", "Kit"), "excel-kit", {}, 80, {"name_match"}},
      {"partial name", item("p1", "Excel Tools"), "Excel", {}, 36, {"name_match"}},
      {"分析 never partial", item("p1", "数据分析"), "分析", {}, 0, {}},
      {"分析 as the whole name", item("p1", "分析"), "分析", {}, 80, {"name_match"}},
      {"two characters miss the description", item("p1", "x", "生成报表"), "报表", {}, 0, {}},
      {"two characters miss the category", item("p1", "x", "", "报表"), "报表", {}, 0, {}},
      {"description", item("p1", "x", "connect to ERP now"), "erp", {}, 14, {"description_match"}},
      {"category", item("p1", "x", "", "Finance"), "finance", {}, 12, {"category_match"}},
      {"hint in the category", item("p1", "x", "", "财务"), "zzz", {"财务"}, 18, {"capability_match"}},
      {"hint in the description", item("p1", "x", "ocr engine"), "zzz", {"o.c.r"}, 10, {"capability_match"}},
      {"one reason per word", item("invoice-kit", "Invoice Kit", "invoice"), "invoice kit", {}, 36 + 36 + 14,
       {"name_match", "description_match"}},
      {"featured, 1,234 downloads", item("p1", "x", "invoice", "", 1234, true), "invoice", {}, 22,
       {"description_match"}},
      {"featured, 250 downloads", item("p1", "x", "invoice", "", 250, true), "invoice", {}, 19,
       {"description_match"}},
      {"bonuses never lift a zero", item("p1", "x", "", "", 5000, true), "invoice", {}, 0, {}},
  };
  for (const auto& c : cases) {
    const auto ranked = rank_marketplace_candidates({c.item}, c.task, c.hints);
    // A score of zero means the item is missing from the result, not listed with a score of 0.
    if (c.score == 0) {
      EXPECT_TRUE(ranked.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(ranked.size(), 1u) << c.what;
    EXPECT_EQ(ranked[0].score, c.score) << c.what;
    EXPECT_EQ(ranked[0].reasons, c.reasons) << c.what;
  }
}

// The keys apply in turn: gamma leads with 80 + 3, beta precedes zeta by ascending plugin_id, and
// delta comes last with 15. "none" matches nothing, so it is absent from the expected order.
TEST(MarketRank, OrderIsScoreFeaturedDownloadsThenIdentity) {
  const std::vector<MarketplaceSkillItem> items = {
      item("zeta", "scan"),                          // 80
      item("beta", "scan"),                          // 80, ties with zeta: identity decides
      item("gamma", "scan", "", "", 0, true),        // 83
      item("delta", "x", "scan it", "", 150),        // 14 + 1
      item("eps", "x", "scan it", "", 0, true),      // 14 + 3
      item("alpha", "x", "scan it", "", 300),        // 14 + 3 downloads
      item("none", "x", "nothing here"),
  };
  const auto ranked = rank_marketplace_candidates(items, "scan", {});
  Strings order;
  for (const auto& c : ranked) order.push_back(c.item.plugin_id);
  EXPECT_EQ(order, (Strings{"gamma", "beta", "zeta", "eps", "alpha", "delta"}));
  // eps and alpha both score 17: the featured one first.
  EXPECT_EQ(ranked[3].score, 17);
  EXPECT_EQ(ranked[4].score, 17);
}

// Punctuation alone yields no terms, so even an existing item is not returned. An empty catalogue
// gives an empty result whatever the task and hints are.
TEST(MarketRank, NoTermsNoCandidates) {
  EXPECT_TRUE(rank_marketplace_candidates({item("p", "x")}, "?!", {}).empty());
  EXPECT_TRUE(rank_marketplace_candidates({}, "scan", {"scan"}).empty());
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::skill
