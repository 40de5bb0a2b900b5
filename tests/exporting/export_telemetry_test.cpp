/*
 * Writes metrics files into a fresh logs folder, reads them back with read_diagnostic_records, and
 * checks the records and the two selections made from them. A record keeps its original line next
 * to an optional timestamp, and the selections return those lines unchanged. Reading doesn't
 * filter by category or age; that is left to the selections.
 */
#include "exporting/export_telemetry.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/time_text.h"
#include "support/test_home.h"

namespace tarvo::exporting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo::testing::write_text_file;

class ExportTelemetry : public tarvo::testing::FreshHomeTest {
 protected:
  fs::path logs() const { return root() / "logs"; }
  static std::vector<std::string> lines(const std::vector<DiagnosticRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.line);
    return out;
  }
};

TEST_F(ExportTelemetry, ReadsEveryMetricsFileInPathOrderSkippingBadLines) {
  // The carriage return is dropped and the line that isn't JSON is skipped. Text after a tab
  // doesn't spoil a line and stays part of the record.
  write_text_file(logs() / "metrics.jsonl", "{\"n\":3}\r\nnot json\n{\"n\":4}\t{\"tail\":true}\n");
  // This file is read first because '2' sorts before 'j' in the path. The invalid UTF-8 costs only
  // its own line, and the last line counts without a final line feed.
  write_text_file(logs() / "metrics.2.jsonl", std::string("{\"n\":1}\n\xff\xfe\n{\"n\":2}"));
  // Has the right beginning but not the .jsonl ending, and the next file the reverse, so neither
  // is read.
  write_text_file(logs() / "metrics.old", "{\"n\":9}\n");
  write_text_file(logs() / "other.jsonl", "{\"n\":9}\n");
  fs::create_directories(logs() / "metrics.dir.jsonl");  // a folder of that name is no telemetry file
  EXPECT_EQ(lines(read_diagnostic_records(logs())),
            (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}", "{\"n\":3}", "{\"n\":4}\t{\"tail\":true}"}));
  EXPECT_TRUE(read_diagnostic_records(root() / "missing").empty());
}

TEST_F(ExportTelemetry, TimestampsAcceptTheThreeSeparatorsAndAnyOffset) {
  // A ts that can't be read doesn't cost the record: all five lines are returned, and the last two
  // merely have no timestamp.
  write_text_file(logs() / "metrics.jsonl",
                  "{\"ts\":\"2026-01-02T03:04:05Z\"}\n{\"ts\":\"2026-01-02t03:04:05+01:00\"}\n"
                  "{\"ts\":\"2026-01-02 03:04:05.5-02:00\"}\n{\"ts\":\"yesterday\"}\n{\"ts\":5}\n");
  const auto records = read_diagnostic_records(logs());
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(format_rfc3339(*records[0].timestamp), "2026-01-02T03:04:05+00:00");
  // Times are normalised to UTC: 03:04:05 at +01:00 becomes 02:04:05, and 03:04:05.5 at -02:00
  // becomes 05:04:05.500.
  EXPECT_EQ(format_rfc3339(*records[1].timestamp), "2026-01-02T02:04:05+00:00");
  EXPECT_EQ(format_rfc3339(*records[2].timestamp), "2026-01-02T05:04:05.500+00:00");
  EXPECT_FALSE(records[3].timestamp);
  EXPECT_FALSE(records[4].timestamp);
}

TEST_F(ExportTelemetry, SelectionsByConversationAndByRecentTrouble) {
  const auto now = std::chrono::system_clock::now();
  const std::string fresh = format_rfc3339(now - 1h);
  const std::string old = format_rfc3339(now - 25h);
  // The two flags say which of the selections should return the line.
  struct Row {
    const char* name;
    std::string line;
    bool conversation;
    bool recent;
  };
  // Each raw string with a ts ends just after that value's opening quote; the time and the closing
  // quote and brace are appended to it. An ok of false counts as trouble only as a JSON boolean,
  // not as text, and an error without a ts can't be placed in the window, so it isn't recent.
  const Row rows[] = {
      {"OwnInfo", R"({"category":"diagnostics","conversationId":"c-1","level":"info","ts":")" + fresh + "\"}",
       true, false},
      {"OwnError",
       R"({"category":"diagnostics","conversationId":"c-1","level":"error","ts":")" + fresh + "\"}", true,
       true},
      {"OtherConversationWarn",
       R"({"category":"diagnostics","conversationId":"c-2","level":"warn","ts":")" + fresh + "\"}", false,
       true},
      {"InfoNotOk", R"({"category":"diagnostics","level":"info","ok":false,"ts":")" + fresh + "\"}", false,
       true},
      {"OkFalseAsText", R"({"category":"diagnostics","level":"info","ok":"false","ts":")" + fresh + "\"}",
       false, false},
      {"OldError", R"({"category":"diagnostics","level":"error","ts":")" + old + "\"}", false, false},
      {"ErrorWithoutTs", R"({"category":"diagnostics","level":"error"})", false, false},
      {"OtherCategory", R"({"category":"turn","conversationId":"c-1","level":"error","ts":")" + fresh + "\"}",
       false, false},
      {"TabSuffixKept",
       R"({"category":"diagnostics","conversationId":"c-1","level":"warn","ts":")" + fresh + "\"}\tx", true,
       true},
  };
  std::string file;
  std::vector<std::string> conversation, recent;
  for (const auto& r : rows) {
    file += r.line + "\n";
    if (r.conversation) conversation.push_back(r.line);
    if (r.recent) recent.push_back(r.line);
  }
  write_text_file(logs() / "metrics.jsonl", file);
  const auto records = read_diagnostic_records(logs());
  // All rows must be read, the one of another category included, which shows that the selections
  // do the category check.
  ASSERT_EQ(records.size(), std::size(rows));
  // Level and age play no part here, so the info line belongs too. The comparison also fixes the
  // order as that of the file.
  EXPECT_EQ(select_conversation_diagnostics(records, "c-1"), conversation);
  // With a window of 24 hours, the lines from 1 hour ago fall inside and the error from 25 hours
  // ago falls outside.
  EXPECT_EQ(select_recent_warn_error(records, now - 24h, now), recent);
  // Both bounds belong to the window.
  const auto at = *records[1].timestamp;
  // Start and end are both the record's own time, so excluding either bound would return nothing.
  EXPECT_EQ(select_recent_warn_error({records[1]}, at, at).size(), 1u);
}

}  // namespace
}  // namespace tarvo::exporting
