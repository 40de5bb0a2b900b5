// The web search executor: the effective query, the input, the cloud answer shapes, and whole searches
// against the cloud fixture and a results page on loopback (the fallback decisions and their log lines).
#include "llm/tool_executor/search.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "llm/tool_executor/web_search_test_support.h"
#include "support/test_home.h"
#include "llm/gateway_auth.h"

namespace tarvo::llm {
namespace {

using nlohmann::json;
using testing::kSearchSessionKey;

constexpr const char* kTarget = "app_lib::llm::tool_executor::search";
// The failure's own message follows this prefix in the log line. A test that passes the prefix
// alone leaves that message unchecked.
constexpr const char* kFailedPrefix = "Cloud search failed, trying Bing fallback: ";
constexpr const char* kEmptyCloud = "Cloud search returned empty results, trying Bing fallback";

// The page fixture's two results, as the executor writes them.
const std::string kPageText =
    "1. **Result 1**\n   URL: https://example.com/1\n   The text of result number 1, long enough.\n\n"
    "2. **Result 2**\n   URL: https://example.com/2\n   The text of result number 2, long enough.\n\n";

// Each test gets its own harness, with the cloud route and the results page on loopback. The page
// offers two results from the start, so a search that fell back to it is recognised by kPageText.
class CloudSearch : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override { h_.page().serve(test::results_page_html(test::numbered_blocks(2))); }

  // A null manager becomes a null key source, which is how a caller without any login looks to the
  // executor. A manager with nobody signed in still gives a real source, so the two cases stay
  // distinct.
  static std::shared_ptr<SessionKeySource> keys(std::shared_ptr<auth::AuthManager> auth) {
    return auth ? auth_session_keys(std::move(auth)) : nullptr;
  }
  Result<std::string> search(json input, std::shared_ptr<auth::AuthManager> auth) {
    return h_.run(tool_executor::execute_web_search(std::move(input), keys(std::move(auth)), h_.options()));
  }
  // Takes the options from the caller, for a test that has to replace part of them, such as the
  // HTTP client.
  Result<std::string> search(json input, std::shared_ptr<auth::AuthManager> auth, tool_executor::WebSearchOptions options) {
    return h_.run(tool_executor::execute_web_search(std::move(input), keys(std::move(auth)), std::move(options)));
  }

  // The base class is constructed before this member, so its tarvo_home() can be called in the
  // initialiser.
  testing::WebSearchHarness h_{tarvo_home()};
};

// The range runs from the year before the given one to that year, and is left off when the query
// already holds four ASCII digits from 2020 to 2030. The rows pin both ends: 2020 and 2030
// suppress it, 2019 and 2031 do not. An empty query still gets the joining space, so 2001 gives "
// 2000-2001".
TEST_F(CloudSearch, EffectiveQueryKeepsYearsAndAppendsTheRange) {
  struct Case {
    const char* query;
    int year;
    const char* expected;
  } cases[] = {
      {"weather report", 2026, "weather report 2025-2026"},
      {"iPhone 15 2019", 2026, "iPhone 15 2019 2025-2026"},
      {"news 2024", 2026, "news 2024"},
      {"20251", 2026, "20251"},      // inside a longer number
      {"x12030y", 2026, "x12030y"},  // the last four of five digits
      {"2031 and 2019", 2026, "2031 and 2019 2025-2026"},
      {"202 0", 2026, "202 0 2025-2026"},
      {"年份２０２４", 2026, "年份２０２４ 2025-2026"},  // full-width digits are no decimal ASCII digits
      {"版本2020年", 2026, "版本2020年"},                // characters, not bytes, around the digits
      {"", 2001, " 2000-2001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(tool_executor::effective_search_query(c.query, c.year), c.expected);
  }
  EXPECT_EQ(tool_executor::local_year_of(testing::june_2026()), 2026);
}

// A count that is negative, fractional, a string or null falls back to the default of 5 and is not
// an error. The JSON type decides, not the value, so 3.0 also gives 5. Zero is a real count and is
// kept, and 5000000000 is capped at 4294967295, the largest 32-bit unsigned value.
TEST_F(CloudSearch, InputReadsQueryAndCountsOnlyNonNegativeIntegers) {
  struct Case {
    json input;
    std::uint32_t max_results;
  } cases[] = {
      {{{"query", "q"}}, 5},
      {{{"query", "q"}, {"max_results", 3}}, 3},
      {{{"query", "q"}, {"max_results", 0}}, 0},
      {{{"query", "q"}, {"max_results", 100000}}, 100000},
      {{{"query", "q"}, {"max_results", -2}}, 5},
      {{{"query", "q"}, {"max_results", 2.5}}, 5},
      {{{"query", "q"}, {"max_results", 3.0}}, 5},
      {{{"query", "q"}, {"max_results", "3"}}, 5},
      {{{"query", "q"}, {"max_results", nullptr}}, 5},
      {{{"query", "q"}, {"max_results", 5000000000ull}}, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto read = tool_executor::read_web_search_input(c.input);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->query, "q");
    EXPECT_EQ(read->max_results, c.max_results);
  }
  // An absent query, a number, a null and an input that is no object all end in the same message,
  // so callers need to handle one error for bad input.
  for (const json& bad : {json::object(), json{{"query", 7}}, json{{"query", nullptr}}, json::array({"q"})}) {
    SCOPED_TRACE(bad.dump());
    auto read = tool_executor::read_web_search_input(bad);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Missing required: query");
  }
}

// Shape A lists its hits under data.webPages.value, shape B under results. In shape A the summary
// wins over the snippet, and a field of the wrong type counts as empty. An entry with neither name
// nor url is left out but keeps its number: with 7 in second place, T3 is still written as 3.
// Shape B drops nothing, so an empty object becomes a bare entry 2.
TEST_F(CloudSearch, AnswerShapes) {
  struct Case {
    const char* name;
    json answer;
    std::string expected;
  } cases[] = {
      {"ShapeASummaryFirst",
       {{"data",
         {{"webPages",
           {{"value",
             json::array({{{"name", "T"}, {"url", "u"}, {"summary", "sum"}, {"snippet", "snip"}}})}}}}}},
       "1. **T**\n   URL: u\n   sum\n\n"},
      {"ShapeAMistypedCountAsEmpty",
       {{"data",
         {{"webPages",
           {{"value",
             json::array(
                 {{{"name", 5}, {"url", "u"}, {"summary", 1}, {"snippet", "s"}}, 7, {{"name", "T3"}}})}}}}}},
       "1. ****\n   URL: u\n   s\n\n3. **T3**\n   URL: \n   \n\n"},
      {"ShapeBNothingSkipped",
       {{"results", json::array({{{"title", "A"}, {"url", "ua"}, {"content", "ca"}}, json::object()})}},
       "1. **A**\n   URL: ua\n   ca\n\n2. ****\n   URL: \n   \n\n"},
      {"ValueNotAnArrayFallsToB",
       {{"data", {{"webPages", {{"value", "x"}}}}}, {"results", json::array({{{"title", "B"}}})}},
       "1. **B**\n   URL: \n   \n\n"},
      {"EmptyResults", {{"results", json::array()}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool_executor::cloud_search_results_text(c.answer), c.expected);
  }
}

// An answer of unknown shape gives empty text, which a search treats like a cloud without results,
// so the warning is what tells the two apart. Keys are listed in sorted order, count before items,
// and an array has none to list.
TEST_F(CloudSearch, UnknownShapeWarnsWithKeysAndAPreview) {
  tarvo::testing::ProcessLog log(kTarget);
  EXPECT_EQ(tool_executor::cloud_search_results_text(json{{"items", json::array({1})}, {"count", 1}}), "");
  EXPECT_EQ(tool_executor::cloud_search_results_text(json::array({1, 2})), "");
  // 600 characters of three bytes each: the preview is cut at 500 characters, not bytes.
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "字";
  EXPECT_EQ(tool_executor::cloud_search_results_text(json{{"text", long_text}}), "");

  const auto warnings = log.messages_with("[cloud_search] response missing `results` array.");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0],
            "[cloud_search] response missing `results` array. top-level keys=[\"count\", \"items\"], "
            "body_preview={\"count\":1,\"items\":[1]}");
  EXPECT_EQ(warnings[1],
            "[cloud_search] response missing `results` array. top-level keys=[], body_preview=[1,2]");
  // The opening {"text":" takes 9 of the 500 characters, which leaves room for 491 of the 600. A
  // cut at 500 bytes would keep far fewer and could split a character.
  std::string preview = "{\"text\":\"";
  for (int i = 0; i < 491; ++i) preview += "字";
  EXPECT_EQ(
      warnings[2],
      "[cloud_search] response missing `results` array. top-level keys=[\"text\"], body_preview=" + preview);
  for (const auto& r : log.records())
    if (r.message.find("[cloud_search]") != std::string::npos) {
      EXPECT_EQ(r.level, logging::Level::warn);
    }
}

// The first hit has a summary but neither name nor url, so it is dropped and the second keeps
// number 2. That one's empty summary gives way to its snippet.
TEST_F(CloudSearch, ShapeAFromTheServiceWithTheBearerKey) {
  h_.route().answer_json(
      200,
      {{"data",
        {{"webPages",
          {{"value", json::array({{{"name", ""}, {"url", ""}, {"summary", "lost"}},
                                  {{"name", "B"}, {"url", "U"}, {"summary", ""}, {"snippet", "S"}}})}}}}}});
  auto text = search({{"query", "weather report"}}, h_.signed_in());
  ASSERT_TRUE(text) << text.error().full_text();
  EXPECT_EQ(*text, "2. **B**\n   URL: U\n   S\n\n");

  const auto requests = h_.route().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kSearchSessionKey);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "");
  // The body carries the effective query, with the range for June 2026 added, and the default
  // count, as the input named none.
  EXPECT_EQ(h_.route().bodies()[0], (json{{"query", "weather report 2025-2026"}, {"max_results", 5}}));
  // A cloud answer with text ends the search, so the page is not asked.
  EXPECT_TRUE(h_.page().requests().empty());
}

// The service's own message is quoted when error is an object with a string message, as in the 401
// row. Otherwise the status stands in for it: a message of 7 under 403 gives (403). A 200 that is
// not JSON counts as a failure, while a 200 without usable results gets the line for an empty
// cloud.
TEST_F(CloudSearch, FailedOrEmptyCloudFallsBackToThePage) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    std::string line;
  } cases[] = {
      {"Expired401", 401, R"({"error":{"message":"expired"}})", "application/json",
       std::string(kFailedPrefix) + "云端搜索失败: expired"},
      {"Html502", 502, "<html><body>Bad Gateway</body></html>", "text/html",
       std::string(kFailedPrefix) + "云端搜索失败 (502)"},
      {"ErrorNotAnObject500", 500, R"({"error":"boom"})", "application/json",
       std::string(kFailedPrefix) + "云端搜索失败 (500)"},
      {"MessageNotAString403", 403, R"({"error":{"message":7}})", "application/json",
       std::string(kFailedPrefix) + "云端搜索失败 (403)"},
      {"NotJson200", 200, "<html>ok</html>", "text/html", kFailedPrefix},
      {"EmptyResults", 200, R"({"results":[]})", "application/json", kEmptyCloud},
      {"OnlyItems", 200, R"({"items":[{"title":"x"}]})", "application/json", kEmptyCloud},
  };
  auto manager = h_.signed_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is opened anew for each row, before its search, so the count of one line belongs
    // to that row. Its target is wider than kTarget, so the check for the session key also covers
    // lines written outside the executor.
    tarvo::testing::ProcessLog log("app_lib");
    h_.route().answer(c.status, c.body, c.content_type);
    auto text = search({{"query", "q 2026"}}, manager);
    ASSERT_TRUE(text) << text.error().full_text();
    EXPECT_EQ(*text, kPageText);  // numbered from 1
    EXPECT_EQ(log.messages_with(c.line).size(), 1u);
    // The fallback lines carry the error's message and nothing of the login.
    for (const auto& r : log.records())
      EXPECT_EQ(r.message.find(kSearchSessionKey), std::string::npos) << r.message;
  }
  // One cloud request and one page request per row: a refused key is not followed by a second try
  // at the cloud, and the 401 in the first row does not keep later rows from asking it.
  EXPECT_EQ(h_.route().requests().size(), std::size(cases));
  EXPECT_EQ(h_.page().requests().size(), std::size(cases));
}

// A stalled service must not hold the search for good. The client's timeout counts as a cloud
// failure like any other, so it leaves one failure line and the page's results.
TEST_F(CloudSearch, SlowServiceEndsByTheClientTimeout) {
  using namespace std::chrono_literals;
  h_.route().stall();
  auto options = h_.options();
  net::HttpClientOptions quick;
  // The short limit keeps the test quick; the executor's shared client allows 30 seconds.
  quick.timeout = 300ms;
  options.cloud_client = net::HttpClient(quick);
  tarvo::testing::ProcessLog log(kTarget);
  auto text = search({{"query", "q 2026"}}, h_.signed_in(), std::move(options));
  ASSERT_TRUE(text) << text.error().full_text();
  EXPECT_EQ(*text, kPageText);
  EXPECT_EQ(log.messages_with(kFailedPrefix).size(), 1u);
}

TEST_F(CloudSearch, OneSharedClientWithItsTimeouts) {
  // Sized before the threads start, because each thread writes through a reference to its own slot
  // and growing the vector would move the slots. The joins come before the reads, so all eight
  // pointers are written by then.
  std::vector<const net::HttpClientOptions*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &tool_executor::web_search_http_client().options(); });
  for (auto& t : threads) t.join();
  // One distinct address among eight callers shows that they were all given the same client.
  EXPECT_EQ(std::set<const net::HttpClientOptions*>(seen.begin(), seen.end()).size(), 1u);
  const auto& options = tool_executor::web_search_http_client().options();
  EXPECT_EQ(options.connect_timeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(options.timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(options.user_agent, "");
}

// Covers both forms of being signed out: no key source at all, and a manager that holds no login.
// Neither counts as a failed cloud search, so no such line is logged.
TEST_F(CloudSearch, SignedOutGoesStraightToThePage) {
  for (bool with_manager : {false, true}) {
    SCOPED_TRACE(with_manager);
    tarvo::testing::ProcessLog log(kTarget);
    auto text =
        search({{"query", "weather report"}, {"max_results", 3}}, with_manager ? h_.signed_out() : nullptr);
    ASSERT_TRUE(text) << text.error().full_text();
    EXPECT_EQ(*text, kPageText);
    EXPECT_TRUE(log.messages_with("Cloud search").empty());
  }
  EXPECT_TRUE(h_.route().requests().empty());
  const auto pages = h_.page().requests();
  ASSERT_EQ(pages.size(), 2u);
  // The page gets the same effective query as the cloud would, and the asked count of 3 as its
  // count parameter.
  EXPECT_EQ(pages[1].query, "q=weather+report+2025-2026&count=3&setlang=zh-Hans");
  EXPECT_EQ(pages[1].header("Accept"), "text/html,application/xhtml+xml");
  EXPECT_EQ(pages[1].header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
  EXPECT_NE(pages[1].header("User-Agent").find("Chrome/120.0.0.0"), std::string::npos);
}

// Here a login exists but its key has lapsed and the account service answers 503 to the request
// for a new one. Unlike being signed out, this is logged as a failed cloud search, though nothing
// reached the search route.
TEST_F(CloudSearch, NoSessionKeyFallsBackWithoutARequest) {
  h_.cloud().account().set_mode(test::AccountEndpoint::SessionKeys, test::AccountMode::Unavailable503);
  auto manager = h_.signed_in(std::chrono::seconds(-1));  // the stored key has lapsed
  tarvo::testing::ProcessLog log(kTarget);
  auto text = search({{"query", "q 2026"}}, manager);
  ASSERT_TRUE(text) << text.error().full_text();
  EXPECT_EQ(*text, kPageText);
  EXPECT_EQ(log.messages_with(kFailedPrefix).size(), 1u);
  EXPECT_TRUE(h_.route().requests().empty());
}

// The caller sees the same notice whichever way the page fails; the cause is found in the log. The
// cloud's 502 is set once and holds for both rows, while the page is replaced for each.
TEST_F(CloudSearch, BothSourcesFailingIsTheNotice) {
  struct Case {
    const char* name;
    int page_status;
    std::string page;
    std::string line;
  } cases[] = {
      {"PageError", 503, "busy", "Bing search failed: Bing search error: HTTP 503"},
      {"PageWithoutResults", 200, "<html><body>no results</body></html>", "Bing returned empty results"},
  };
  auto manager = h_.signed_in();
  h_.route().answer(502, "<html>bad gateway</html>", "text/html");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarvo::testing::ProcessLog log(kTarget);
    h_.page().serve(c.page, "text/html", c.page_status);
    auto text = search({{"query", "q 2026"}}, manager);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), tool_executor::kSearchUnavailableNotice);
    EXPECT_EQ(log.messages_with(c.line).size(), 1u);
  }
}

TEST_F(CloudSearch, ZeroResultsAsksTheCloudForZeroAndExaminesNoBlock) {
  auto manager = h_.signed_in();
  // The cloud's answer is written out in full, whatever was asked for.
  h_.route().answer_json(200,
                         {{"results", json::array({{{"title", "a"}}, {{"title", "b"}}, {{"title", "c"}}})}});
  // The count is a request to the cloud and not a limit on its answer: zero is sent on, yet all
  // three returned results are written.
  auto text = search({{"query", "q 2026"}, {"max_results", 0}}, manager);
  ASSERT_TRUE(text) << text.error().full_text();
  EXPECT_EQ(*text, "1. **a**\n   URL: \n   \n\n2. **b**\n   URL: \n   \n\n3. **c**\n   URL: \n   \n\n");
  EXPECT_EQ(h_.route().bodies().back()["max_results"], 0);

  tarvo::testing::ProcessLog log(kTarget);
  h_.route().answer_json(200, {{"results", json::array()}});
  // With the cloud empty the page is asked with count=0. It still serves its two results, but none
  // is read, so both sources count as empty and the search ends in the notice.
  text = search({{"query", "q 2026"}, {"max_results", 0}}, manager);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), tool_executor::kSearchUnavailableNotice);
  EXPECT_EQ(log.messages_with("Bing returned empty results").size(), 1u);
  EXPECT_EQ(h_.page().requests().back().query, "q=q+2026&count=0&setlang=zh-Hans");
}

// The input is checked before any source is chosen. A missing query is therefore an error at once,
// not a cloud failure that would go on to the page.
TEST_F(CloudSearch, MissingQuerySendsNothing) {
  auto text = search({{"max_results", 3}}, h_.signed_in());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "Missing required: query");
  EXPECT_TRUE(h_.route().requests().empty());
  EXPECT_TRUE(h_.page().requests().empty());
}

}  // namespace
}  // namespace tarvo::llm
