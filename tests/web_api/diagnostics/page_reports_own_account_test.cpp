// The page's error reports name its account like its other requests. With two accounts of the loopback
// cloud on one server: a report is filed under the account it names, one that names none is nobody's
// (never whoever is signed in), and a stale tab's report of an account no longer signed in is refused and
// kept nowhere, so the next account's diagnostics hold nothing of it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../two_account_server.h"
#include "logging/log_account.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "web_api/api_core.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class PageReportsOwnAccount : public tarvo::testing::FreshHomeTest {};

// The frontend records of the telemetry file, in order.
std::vector<json> page_records(const fs::path& metrics) {
  std::vector<json> out;
  std::error_code ec;
  if (!fs::exists(metrics, ec)) return out;
  const std::string text = tarvo::testing::read_text_file(metrics);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    json record = json::parse(line, nullptr, false);
    if (record.is_object() && record.value("source", "") == "frontend") out.push_back(std::move(record));
  }
  return out;
}

TEST_F(PageReportsOwnAccount, AReportIsFiledUnderTheAccountItNamesOrNobodysAndAStaleTabsReportIsRefused) {
  TwoAccountServer s(root());
  const fs::path metrics = state_data_home(*s.api_) / "logs" / "metrics.jsonl";
  auto report = [&](const std::optional<std::string>& account, const std::string& event) {
    return s.send(account, net::HttpMethod::post, "/api/v1/diagnostics/events",
                  json{{"diagnostic", {{"event", event}, {"error", "爱丽丝的对话出错了"}, {"conversationId", "conv-a"}}}})
        .head.status;
  };
  // Each report, and where it must be filed: the account in its record ("" for none), or nowhere.
  struct Case {
    const char* who;
    std::optional<std::string> header;
    bool bob_signed_in;
    int status;
    std::optional<std::string> filed_as;
  };
  const Case cases[] = {
      {"her page", std::string(kAlice), false, 200, std::string(kAlice)},
      {"a request naming no account", std::nullopt, false, 200, std::string()},
      {"a page showing the sign-in", std::string("none"), false, 409, std::nullopt},
      {"her stale tab after his sign-in", std::string(kAlice), true, 409, std::nullopt},
      {"his page", std::string(kBob), true, 200, std::string(kBob)},
      {"a request naming no account, with him signed in", std::nullopt, true, 200, std::string()},
  };
  bool bob = false;
  int marks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    if (c.bob_signed_in && !bob) {
      s.sign_in_bob();
      bob = true;
    }
    const std::string event = std::string("page.report.") + c.who;
    ASSERT_EQ(report(c.header, event), c.status);
    // A last report of the page signed in marks the end: everything before it has been written.
    const std::string end = "page.report.end." + std::to_string(++marks);
    ASSERT_EQ(report(std::string(bob ? kBob : kAlice), end), 200);
    std::vector<json> records;
    ASSERT_TRUE(tarvo::test::wait_until([&] {
      records = page_records(metrics);
      return !records.empty() && records.back().value("event", "") == end;
    }, 30s));
    std::optional<json> filed;
    for (const auto& record : records)
      if (record.value("event", "") == event) filed = record;
    if (!c.filed_as) {
      EXPECT_FALSE(filed) << "kept nowhere: " << filed->dump();
      continue;
    }
    ASSERT_TRUE(filed) << "the report is kept";
    if (c.filed_as->empty())
      EXPECT_FALSE(filed->contains("account")) << "nobody's, not the signed-in account's: " << filed->dump();
    else
      EXPECT_EQ(filed->value("account", ""), *c.filed_as) << filed->dump();
  }

  // What may go out for bob holds none of her page's reports.
  const std::string his = logging::keep_json_lines_for_account(tarvo::testing::read_text_file(metrics), kBob);
  for (const char* hers : {"page.report.her page", "her stale tab"})
    EXPECT_EQ(his.find(hers), std::string::npos) << hers;
}

}  // namespace
}  // namespace tarvo::web_api::test
