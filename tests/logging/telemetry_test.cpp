/*
 * Checks telemetry entries from building and masking through their JSON text to the metrics file,
 * its rotation and its concurrent writers. Entries are either turned into a JSON line and compared
 * directly, or recorded under the fixture's temporary folder and read back from disk. The entry
 * counter belongs to the process, so tests compare numbers with one another and start a fresh copy
 * of the program where the absolute value matters. Environment variables give such a copy its
 * role, as the counter's child or as a writer. Files are read back only after the writers have
 * been joined or waited for.
 */
#include "logging/telemetry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "logging/logging.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/redaction_cases.h"
#include "support/test_home.h"

namespace tarvo::logging::telemetry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// When set, the test Telemetry.FirstEntryOfAProcessRole writes the seq of its process's first entry there.
constexpr const char* kFirstSeqOutVar = "TARVO_TELEMETRY_FIRST_SEQ_OUT";

// When started with this variable, the test program is a second writer process: it records entries into
// the named folder and ends before any test runs.
const bool kChildWriter = [] {
  // This initialiser runs before main, where the tests would be started. Without the variable it
  // returns false and the program goes on as usual.
  const char* base = std::getenv("TARVO_TELEMETRY_CHILD_BASE");
  if (base == nullptr) return false;
  const char* tag = std::getenv("TARVO_TELEMETRY_CHILD_TAG");
  // A line here stays under 500 bytes, so two writers with 1500 entries each produce less than 1.5
  // MB. That is below the limit of 2,097,152 bytes, so nothing rotates and the parent finds every
  // line in metrics.jsonl. A higher count or a longer pad can break that.
  for (int i = 0; i < 1500; ++i) {
    auto entry = diagnostic_entry_with_payload(
        diagnostic_entry_new("child.write"),
        json{{"tag", tag ? tag : "?"}, {"i", i}, {"pad", std::string(300, 'p')}});
    record_diagnostic(base, std::move(entry));
  }
  // _Exit skips static destructors and atexit handlers, since the program is still in the middle
  // of its static initialisation. The parent checks for the zero status.
  std::_Exit(0);
}();

// Binary mode keeps line ends and stray bytes as written. A file that cannot be opened reads as an
// empty string, so callers see a missing file as wrong content or as zero lines.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The newline that ends the last line adds no empty element, and a last line without one is
// returned too. A test that cares about the final newline has to look at the raw text.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_text(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ordered_json keeps the members in the order of the text. The plain json type sorts them by name
// and would hide a wrong key order.
std::vector<std::string> json_keys(const std::string& line) {
  std::vector<std::string> keys;
  const auto parsed = nlohmann::ordered_json::parse(line);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

// Each test gets a new fixture object and so its own folder. base_ must stay declared after temp_,
// because members are initialised in declaration order and base_ takes its path from temp_. The
// aliases of this class only give tests another suite name, which matters for --gtest_filter.
class Telemetry : public ::testing::Test {
 protected:
  fs::path metrics() const { return base_ / "logs" / "metrics.jsonl"; }
  testing::TempDir temp_;
  const fs::path base_ = temp_.path();
};

using Redact = Telemetry;

// The role of a fresh process started by the test below; skipped in an ordinary run.
TEST_F(Telemetry, FirstEntryOfAProcessRole) {
  const char* out = std::getenv(kFirstSeqOutVar);
  if (out == nullptr) GTEST_SKIP() << "only run as the child of CounterStartsAtOneAndCountsUnwrittenEntries";
  // The temporary stream is closed at the end of this statement, so the number is on disk before
  // the process ends. No newline is written, as the parent compares the whole file with "1".
  std::ofstream(out) << diagnostic_entry_new("telemetry.first").seq;
}

TEST_F(Telemetry, CounterStartsAtOneAndCountsUnwrittenEntries) {
  // The first entry of a fresh process is 1: asked of a child, whatever this process made before.
  auto self = platform::current_executable();
  ASSERT_TRUE(self) << self.error().full_text();
  const fs::path answer = base_ / "first-seq";
  // The filter must spell the role test's full name, and the variable must be set as well: without
  // it the role is skipped and no answer file appears. The filter also keeps other tests from
  // taking number 1 first.
  auto child = platform::Command(self->string())
                   .arg("--gtest_filter=Telemetry.FirstEntryOfAProcessRole")
                   .env(kFirstSeqOutVar, answer.string())
                   .set_stdout(platform::Stdio::discard)
                   .spawn();
  ASSERT_TRUE(child) << child.error().full_text();
  auto status = child->wait();
  ASSERT_TRUE(status && status->success());
  EXPECT_EQ(read_text(answer), "1");

  // Entries that are never written still use up their numbers.
  const auto first = diagnostic_entry_new("a.a");
  const auto a = diagnostic_entry_new("a.b");
  // Both constructors draw from one counter: if first gets 5, a gets 6 and b gets 7, although b
  // has another source.
  const auto b = diagnostic_entry_new_with_source("a.c", DiagnosticSource::frontend);
  EXPECT_EQ(b.seq, a.seq + 1);
  EXPECT_GT(a.seq, first.seq);
  EXPECT_EQ(a.seq, first.seq + 1);
}

TEST_F(Telemetry, DefaultEntryHasExactlyTheSixFixedKeys) {
  const auto entry = diagnostic_entry_new("turn.started");
  const std::string line = diagnostic_entry_json(entry);
  // Fields that were not set are left out altogether instead of being written as null, so exactly
  // these six remain, in this order.
  EXPECT_EQ(json_keys(line), (std::vector<std::string>{"ts", "seq", "category", "level", "source", "event"}));
  const auto parsed = json::parse(line);
  EXPECT_EQ(parsed["category"], "diagnostics");
  EXPECT_EQ(parsed["level"], "info");
  EXPECT_EQ(parsed["source"], "backend");
  EXPECT_EQ(parsed["event"], "turn.started");
  EXPECT_EQ(parsed["seq"], entry.seq);
  static const std::regex kTs(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(parsed["ts"].get<std::string>(), kTs)) << parsed["ts"];
  // No value in this entry holds a blank, so any blank found would come from the JSON layout. The
  // line has to be compact.
  EXPECT_EQ(line.find(' '), std::string::npos);
}

TEST_F(Telemetry, EveryKeyInTableOrder) {
  auto e = diagnostic_entry_new_with_source("tool.execute.failed", DiagnosticSource::frontend);
  e = diagnostic_entry_with_conversation_id(std::move(e), "c1");
  e = diagnostic_entry_with_run_id(std::move(e), "r1");
  e = diagnostic_entry_with_tool_call_id(std::move(e), "t1");
  // An empty agent id counts as set and must appear in the line. An empty team name is dropped
  // instead, as BuildersKeepOrSkipAsDocumented checks.
  e = diagnostic_entry_with_agent_id(std::move(e), "");
  e = diagnostic_entry_with_team_name(std::move(e), "blue");
  e = diagnostic_entry_with_payload(std::move(e), json{{"z", 1}, {"a", 2}});
  // This one call sets the error text, turns ok to false and raises the level to error, while the
  // source stays frontend. The checks on the line below rely on all four.
  e = diagnostic_entry_with_error(std::move(e), "boom");
  e.message_id = "m";
  e.client_message_id = "cm";
  e.interaction_id = "i";
  e.task_id = "tk";
  e.command = "cmd";
  // The largest unsigned 64-bit value shows that the number is written digit for digit: a double
  // would round it and a signed type would turn it negative. The zero in elapsed_ms shows that a
  // field is written because it is set, not because it is nonzero.
  e.duration_ms = 18446744073709551615ull;
  e.elapsed_ms = 0;
  const std::string line = diagnostic_entry_json(e);
  EXPECT_EQ(json_keys(line), (std::vector<std::string>{"ts",
                                                       "seq",
                                                       "category",
                                                       "level",
                                                       "source",
                                                       "event",
                                                       "ok",
                                                       "conversationId",
                                                       "runId",
                                                       "messageId",
                                                       "clientMessageId",
                                                       "toolCallId",
                                                       "agentId",
                                                       "teamName",
                                                       "interactionId",
                                                       "taskId",
                                                       "command",
                                                       "durationMs",
                                                       "elapsedMs",
                                                       "error",
                                                       "payload"}));
  // Searching for the two members as one piece of text checks their values and that they are
  // neighbours.
  EXPECT_NE(line.find(R"("level":"error","source":"frontend")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("ok":false)"), std::string::npos);
  EXPECT_NE(line.find(R"("agentId":"")"), std::string::npos);
  EXPECT_NE(line.find(R"("durationMs":18446744073709551615)"), std::string::npos);
  EXPECT_NE(line.find(R"("payload":{"a":2,"z":1})"), std::string::npos) << "generic objects sort their keys";
}

TEST_F(Telemetry, BuildersKeepOrSkipAsDocumented) {
  const auto unnamed = diagnostic_entry_with_team_name(diagnostic_entry_new("x"), "");
  EXPECT_FALSE(unnamed.team_name);
  EXPECT_EQ(json_keys(diagnostic_entry_json(unnamed)).size(), 6u);

  const auto failed =
      diagnostic_entry_with_error(diagnostic_entry_new("x"), "login password=hunter2 rejected");
  // Masking happens while the entry is built, so the stored field is already free of the password
  // before anything is written.
  EXPECT_EQ(failed.error, "login password=[REDACTED] rejected");
  EXPECT_EQ(failed.ok, false);
  EXPECT_EQ(failed.level, DiagnosticLevel::error);
  EXPECT_EQ(failed.source, DiagnosticSource::backend);

  auto replaced = diagnostic_entry_with_payload(diagnostic_entry_new("x"), json{{"first", 1}});
  // A second payload replaces the first instead of being merged into it, so "first" is gone. The
  // new one is masked by member name on the way in.
  replaced = diagnostic_entry_with_payload(std::move(replaced), json{{"apiKey", "k"}});
  EXPECT_EQ(replaced.payload, (json{{"apiKey", "[REDACTED]"}}));
}

TEST_F(Redact, FreeTextMarkers) {
  // Markers match in any letter case and keep their own spelling. A value runs up to white space
  // or a closing character such as a quote, comma, semicolon, ampersand, parenthesis or brace.
  // Others belong to it: in password=p@ss/w:rd]> the whole of p@ss/w:rd]> is masked, up to the
  // quote. Some literals are split because a hex escape takes in every hex digit that follows, so
  // "\x8a" directly before "c" would be read as one longer escape.
  const std::pair<const char*, const char*> cases[] = {
      {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer [REDACTED]"},
      {"BEARER xyz and more", "BEARER [REDACTED] and more"},
      {"url?access_token=abc123&x=1", "url?access_token=[REDACTED]&x=1"},
      {"a TOKEN=q1;b", "a TOKEN=[REDACTED];b"},
      {"Api_Key=zz, ApiKey=yy)", "Api_Key=[REDACTED], ApiKey=[REDACTED])"},
      {"{\"note\":\"password=p@ss/w:rd]>\"}", "{\"note\":\"password=[REDACTED]\"}"},
      {"secret='s3'", "secret=[REDACTED]'[REDACTED]'"},  // the marker's empty value, then the quoted one
      {"ends with token=", "ends with token=[REDACTED]"},
      {"key sk-live_123 used", "key [REDACTED] used"},
      {"see the task-list", "see the task-list"},  // "sk-" inside a word is no key
      {"[task-notification] key=(sk-abc1)", "[task-notification] key=([REDACTED])"},
      {"SK-ABC`tail", "[REDACTED]`tail"},
      {"token=abc\xe3\x80\x80next", "token=[REDACTED]\xe3\x80\x80next"},  // U+3000 ends a value
      {"token=abc\xc2\xa0next", "token=[REDACTED]\xc2\xa0next"},          // U+00A0
      {"token=ab\xe2\x80\x8a"
       "c",
       "token=[REDACTED]\xe2\x80\x8a"
       "c"},  // U+200A
      {"token=ab\xe2\x80\x8b"
       "c",
       "token=[REDACTED]"},  // U+200B is not white space
      {"token=abc}rest", "token=[REDACTED]}rest"},
      {"token=ab\xa0\x85"
       "cd rest",
       "token=[REDACTED] rest"},  // stray bytes that are not UTF-8 stay masked
      {"nothing secret here", "nothing secret here"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_secrets(in), out) << in;
}

// A value written under a secret key is masked whole, whatever quoting or spacing surrounds it.
TEST(TelemetryRedaction, QuotedJsonAndSpacedFormsHideTheWholeValue) {
  // After key= the empty value before an opening quote gets a mask of its own, so password="a b"
  // ends up with two; the JSON form with a colon gets one. An escaped quote does not end a value,
  // and a quote that is never closed masks the rest of the text. The key must match as a whole
  // name: tokens=5 and token_count: 7 stay.
  const std::pair<const char*, const char*> cases[] = {
      {R"(password="hunter2 two words")", R"(password=[REDACTED]"[REDACTED]")"},
      {R"(secret='s3 cr3t' then)", R"(secret=[REDACTED]'[REDACTED]' then)"},
      {"token=`abc def`", "token=[REDACTED]`[REDACTED]`"},
      {R"(body {"password":"hunter2","user":"u"})", R"(body {"password":"[REDACTED]","user":"u"})"},
      {R"({"api_key" : "k-123", "n": 1})", R"({"api_key" : "[REDACTED]", "n": 1})"},
      {R"({"Secret": 'x y'})", R"({"Secret": '[REDACTED]'})"},
      {R"(log {\"password\":\"hunter2\",\"u\":1})", R"(log {\"password\":\"[REDACTED]\",\"u\":1})"},
      {R"(password="with \"escaped\" quote" tail)", R"(password=[REDACTED]"[REDACTED]" tail)"},
      {"password = hunter2 tail", "password = [REDACTED] tail"},
      {"access_token: abc.def rest", "access_token: [REDACTED] rest"},
      {R"(password="never closed and more)", R"(password=[REDACTED]"[REDACTED])"},
      {"tokens=5 token_count: 7", "tokens=5 token_count: 7"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_secrets(in), out) << in;
  // A free text inside a payload is masked the same way.
  EXPECT_EQ(redact_json_value(json{{"note", R"(retry with {"password":"p w"})"}}),
            (json{{"note", R"(retry with {"password":"[REDACTED]"})"}}));
}

TEST_F(Redact, JsonMembersByNameAtEveryDepth) {
  // Member names are matched more widely than markers in free text: maxTokens is masked here,
  // while tokens=5 in a text is not. A matching name hides an object, a number or null alike.
  // Under other names the walk goes on into arrays and objects, and strings are scanned as free
  // text.
  const json payload = {
      {"Authorization", {{"scheme", "Bearer"}, {"value", "abc"}}},
      {"maxTokens", 4096},
      {"user", "alice token=abc"},
      {"nested", json::array({json{{"Cookie", nullptr}}, json{{"ok", true}, {"X_Api_Key", 5}}, "sk-zzz9"})},
      {"sessionKey", "plain-looking"},
      {"session_key", "v"},
      {"count", 3},
  };
  const json redacted = redact_json_value(payload);
  const json expected = {
      {"Authorization", "[REDACTED]"},
      {"maxTokens", "[REDACTED]"},
      {"user", "alice token=[REDACTED]"},
      {"nested", json::array({json{{"Cookie", "[REDACTED]"}}, json{{"ok", true}, {"X_Api_Key", "[REDACTED]"}},
                              "[REDACTED]"})},
      {"sessionKey", "[REDACTED]"},
      {"session_key", "[REDACTED]"},
      {"count", 3},
  };
  EXPECT_EQ(redacted, expected);
  // The name comes back unchanged beside the masked value, and it matches although the secret word
  // is only a part of it.
  EXPECT_EQ(redact_json_member("MyPassword", json::array({1, 2})),
            std::make_pair(std::string("MyPassword"), json("[REDACTED]")));
  // A harmless name does not exempt the value, whose text is still scanned.
  EXPECT_EQ(redact_json_member("name", json("secret=1")).second, json("secret=[REDACTED]"));
}

using RedactSecrets = Telemetry;

// Each credential form, written as an entry's error and as a text of its payload, lands masked in the file:
// by the telemetry markers, and by the program's redactor around them.
TEST_F(RedactSecrets, EveryFormIsMaskedInTheTelemetryFile) {
  for (const auto& [in, out] : tarvo::testing::kRedactionCases) {
    auto entry = diagnostic_entry_with_error(diagnostic_entry_new("redact.case"), in);
    record_diagnostic(base_, diagnostic_entry_with_payload(std::move(entry), json{{"note", in}}));
  }
  const auto lines = lines_of(metrics());
  // One line for each case is needed because the loop below pairs line i with case i. Entries are
  // appended in the order they were recorded.
  ASSERT_EQ(lines.size(), std::size(tarvo::testing::kRedactionCases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& [in, out] = tarvo::testing::kRedactionCases[i];
    const json line = json::parse(lines[i]);
    // Equality with redact_secrets also shows that nothing later on the way to the file alters the
    // masked text.
    EXPECT_EQ(line["error"], redact_secrets(in)) << in;
    EXPECT_EQ(line["payload"]["note"], redact_secrets(in)) << in;
    // This compares whether a text gets masked, not how: the two sides must agree for each case on
    // changed or unchanged, while their masked forms may differ.
    EXPECT_EQ(redact_secrets(in) != in, std::string(in) != out) << "masked where the redactor masks: " << in;
  }
}

// Members named like any of those forms hide their whole value, whatever its type.
TEST_F(RedactSecrets, MembersNamedInEveryFormHideTheirValues) {
  const json payload = {{"X-Api-Key", "k"},       {"api-key", 1},         {"Proxy-Authorization", "Basic x"},
                        {"Set-Cookie", "a=b"},    {"passwd", {{"a", 1}}}, {"pwd", json::array({"x"})},
                        {"private_key", "-----"}, {"credentials", "c"},   {"session-key", "s"},
                        {"cwd", "/work"}};
  record_diagnostic(base_, diagnostic_entry_with_payload(diagnostic_entry_new("redact.members"), payload));
  const auto lines = lines_of(metrics());
  ASSERT_EQ(lines.size(), 1u);
  json expected = json::object();
  // The expectation is built from the payload's own keys, so a member added above is expected to
  // be masked unless it is reset like cwd. That one differs from pwd by a single letter and must
  // keep its value.
  for (const auto& [key, value] : payload.items()) expected[key] = "[REDACTED]";
  expected["cwd"] = "/work";
  EXPECT_EQ(json::parse(lines[0])["payload"], expected);
}

TEST_F(Telemetry, RotatedIndexParsing) {
  // A plus sign and leading zeros are accepted, so 007 gives 7. The index must fit 32 bits:
  // 4294967295 passes, and 4294967296 gives no index instead of wrapping to 0. Signs, blanks and
  // letters elsewhere make the name no rotated file at all.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"metrics.1.jsonl", 1u},
      {"metrics.+5.jsonl", 5u},
      {"metrics.007.jsonl", 7u},
      {"metrics.4294967295.jsonl", 4294967295u},
      {"metrics.4294967296.jsonl", std::nullopt},
      {"metrics.+.jsonl", std::nullopt},
      {"metrics.-1.jsonl", std::nullopt},
      {"metrics.1a.jsonl", std::nullopt},
      {"metrics. 1.jsonl", std::nullopt},
      {"metrics..jsonl", std::nullopt},
      {"metrics.jsonl", std::nullopt},
      {"metrics.old.jsonl", std::nullopt},
      {"metrics.1.json", std::nullopt},
      {"other.1.jsonl", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(parse_rotated_metrics_index(name), expected) << name;
}

TEST_F(Telemetry, RotatesAtTwoMebibytesToTheNextNumber) {
  fs::create_directories(base_ / "logs");
  // The next number is one above the highest, so 1 and 7 lead to 8 and the gap at 2 is not filled.
  // metrics.old.jsonl has no index and must neither count nor be touched.
  for (const char* name : {"metrics.1.jsonl", "metrics.7.jsonl", "metrics.old.jsonl"}) {
    std::ofstream(base_ / "logs" / name) << "old\n";
  }
  // One byte below the limit. The text has no newline, so the next entry lands on the same line;
  // this part therefore checks sizes, not lines.
  std::ofstream(metrics()) << std::string(kMetricsRotateBytes - 1, 'x');

  // The size is tested before the entry is added, so this write may carry the file past the limit
  // without rotating it.
  record_diagnostic(base_, diagnostic_entry_new("below.limit"));
  EXPECT_FALSE(fs::exists(base_ / "logs" / "metrics.8.jsonl")) << "2,097,151 bytes does not rotate";
  const std::uintmax_t grown = fs::file_size(metrics());
  EXPECT_GT(grown, kMetricsRotateBytes);

  // Cutting the file to exactly 2,097,152 bytes shows that reaching the limit is enough to rotate.
  // The full file moves away with its size unchanged, and the new entry starts a fresh
  // metrics.jsonl.
  fs::resize_file(metrics(), kMetricsRotateBytes);
  record_diagnostic(base_, diagnostic_entry_new("at.limit"));
  ASSERT_TRUE(fs::exists(base_ / "logs" / "metrics.8.jsonl"));
  EXPECT_EQ(fs::file_size(base_ / "logs" / "metrics.8.jsonl"), kMetricsRotateBytes);
  const auto lines = lines_of(metrics());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["event"], "at.limit");
  EXPECT_EQ(read_text(base_ / "logs" / "metrics.old.jsonl"), "old\n");
}

TEST_F(Telemetry, FirstWriteCreatesTheLogsFolder) {
  // Neither "deeper" nor its logs folder exists yet, so more than one level has to be created.
  record_diagnostic(base_ / "deeper",
                    diagnostic_entry_with_run_id(diagnostic_entry_new("turn.started"), "r"));
  const auto lines = lines_of(base_ / "deeper" / "logs" / "metrics.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["runId"], "r");
  // back() needs a non-empty text, which the line count asserted above guarantees.
  EXPECT_EQ(read_text(base_ / "deeper" / "logs" / "metrics.jsonl").back(), '\n');
}

TEST_F(Telemetry, UnwritableTargetsLoseTheEntryWithAWarning) {
  // Set up ahead of the failing writes, whose warnings are read from it at the end.
  tarvo::testing::ProcessLog log("app_lib::telemetry");
  // A file where the logs folder belongs, and a folder where the metrics file belongs.
  std::ofstream(base_ / "logs");
  EXPECT_NO_THROW(record_diagnostic(base_, diagnostic_entry_new("lost")));
  EXPECT_TRUE(fs::is_regular_file(base_ / "logs"));
  // The file has to go first, since no folder can be created below a regular file.
  fs::remove(base_ / "logs");
  fs::create_directories(metrics());
  EXPECT_NO_THROW(record_diagnostic(base_, diagnostic_entry_new("lost")));
  EXPECT_TRUE(fs::is_directory(metrics()));

  std::vector<tarvo::testing::LogRecord> warnings;
  for (auto& record : log.records())
    if (record.message.find("[telemetry]") != std::string::npos) warnings.push_back(std::move(record));
  // One warning for each lost entry: the second failure is reported as well, not suppressed as a
  // repeat.
  ASSERT_EQ(warnings.size(), 2u);
  // Both warnings name the metrics file, even where the logs folder was the obstacle.
  const std::string expected_start =
      "[telemetry] Failed to write diagnostic entry to " + metrics().string() + ": ";
  for (const auto& warning : warnings) {
    EXPECT_EQ(warning.level, logging::Level::warn) << warning.message;
    EXPECT_EQ(warning.target, "app_lib::telemetry") << warning.message;
    const auto at = warning.message.find(expected_start);
    ASSERT_NE(at, std::string::npos) << warning.message;
    EXPECT_GT(warning.message.size(), at + expected_start.size()) << "the error is named";
  }
}

TEST_F(Telemetry, ManyThreadsWriteWholeLinesAndRotateOncePerFill) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  const std::string pad(1000, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads start. The other captures
    // are references, valid because the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        record_diagnostic(base_, diagnostic_entry_with_payload(diagnostic_entry_new("thread.write"),
                                                               json{{"t", t}, {"i", i}, {"pad", pad}}));
      }
    });
  }
  // The folder may be read only once all writers are done, or a rotation could move files during
  // the listing.
  for (auto& th : threads) th.join();

  std::set<std::pair<int, int>> seen;
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(base_ / "logs")) {
    // Everything in the folder is counted, so a helper file left behind would also break the final
    // count of two.
    ++files;
    const std::string name = e.path().filename().string();
    // The current file may have any size, so only rotated ones are measured. A line here is
    // shorter than 1200 bytes, which makes that the allowance for the entry that crossed the
    // limit.
    if (name != "metrics.jsonl") {
      // Rotated exactly when full: no file holds more than the limit plus one line.
      EXPECT_GE(fs::file_size(e.path()), kMetricsRotateBytes) << name;
      EXPECT_LT(fs::file_size(e.path()), kMetricsRotateBytes + 1200) << name;
    }
    for (const auto& line : lines_of(e.path())) {
      const auto parsed = json::parse(line);  // throws on a torn line
      // A pair seen before makes the insertion fail, which reveals a duplicated line. Together
      // with the total of 8 * 400 = 3200 this shows that each entry was written exactly once.
      EXPECT_TRUE(seen.emplace(parsed["payload"]["t"].get<int>(), parsed["payload"]["i"].get<int>()).second);
    }
  }
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kPerThread});
  EXPECT_EQ(files, 2u) << "about 3.3 MB of lines: one rotation";
}

TEST_F(Telemetry, TwoProcessesAppendWholeLines) {
  auto self = platform::current_executable();
  ASSERT_TRUE(self) << self.error().full_text();
  std::vector<platform::Child> children;
  // Both children are started before either is waited for, so their writes can overlap. Neither
  // finds a logs folder, so creating it is part of the contest too.
  for (const char* tag : {"a", "b"}) {
    auto child = platform::Command(self->string())
                     .env("TARVO_TELEMETRY_CHILD_BASE", base_.string())
                     .env("TARVO_TELEMETRY_CHILD_TAG", tag)
                     .set_stdout(platform::Stdio::discard)
                     .spawn();
    ASSERT_TRUE(child) << child.error().full_text();
    children.push_back(std::move(*child));
  }
  for (auto& child : children) {
    auto status = child.wait();
    ASSERT_TRUE(status && status->success());
  }
  std::map<std::string, std::set<int>> seen;
  // Only the current file is read, which is enough as long as the children's output stays below
  // the rotation limit. A torn line makes the parser throw and fails the test.
  for (const auto& line : lines_of(metrics())) {
    const auto parsed = json::parse(line);
    seen[parsed["payload"]["tag"].get<std::string>()].insert(parsed["payload"]["i"].get<int>());
  }
  EXPECT_EQ(seen["a"].size(), 1500u);
  EXPECT_EQ(seen["b"].size(), 1500u);
}

}  // namespace
}  // namespace tarvo::logging::telemetry
