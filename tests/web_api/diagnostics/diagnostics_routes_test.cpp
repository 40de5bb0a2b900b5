// The diagnostics routes: a front-end event as its telemetry line (read from metrics.jsonl of the console
// program's data home), the log level read, changed and refused, and the logs folder opened.
#include "web_api/diagnostics/diagnostics_routes.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/secret_corpus.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "logging/telemetry.h"
#include "web_api/settings/recording_program.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json entry_line(const json& diagnostic) {
  auto entry = frontend_diagnostic_entry(diagnostic);
  if (!entry) return json{{"refused", entry.error().message()}};
  return json::parse(logging::telemetry::diagnostic_entry_json(*entry));
}

// The console program starts on first use, so the in-process cases of the suite need none.
class DiagnosticsProgram : public ::testing::Test {
 protected:
  // The first call starts the program and later calls in the same test reuse it. Files a test
  // prepares before its first request are therefore in place before the program starts.
  WebApiProgram& program() {
    if (!program_)
      program_.emplace(home_.path(), data_.path(), std::nullopt,
                       std::vector<std::pair<std::string, std::string>>{
                           {"TARVO_OPENER_PROGRAM", opener_.path().string()}});
    return *program_;
  }
  // A missing body differs from an empty one: with nullopt no JSON body is set at all. A null
  // origin leaves the Origin header out.
  net::HttpResponse send(net::HttpMethod method, const std::string& path, std::optional<std::string> body,
                         const char* origin = nullptr) {
    auto r = net::HttpRequest::make(method, program().url(path));
    if (body) r.json(*body);
    if (origin) r.header("Origin", origin);
    return program().send(std::move(r));
  }
  // Rereads the whole file on each call. Blank lines are skipped, but a malformed line makes
  // json::parse throw instead of being passed over.
  std::vector<json> metrics() const {
    std::vector<json> out;
    std::istringstream lines(tarvo::testing::read_text_file(data_.path() / "logs" / "metrics.jsonl"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  // Waits until at least this many front-end lines exist and returns all it saw, in file order.
  // There may be more, or fewer after a timeout, so callers assert the exact count themselves.
  std::vector<json> frontend_lines(std::size_t at_least) const {
    std::vector<json> seen;
    const bool arrived = tarvo::test::wait_until([&] {
      // Each poll reads the file from its start, so keeping earlier results would count the same
      // lines twice.
      seen.clear();
      for (auto& line : metrics())
        if (line.value("source", "") == "frontend") seen.push_back(line);
      return seen.size() >= at_least;
    });
    EXPECT_TRUE(arrived) << "only " << seen.size() << " front-end lines";
    return seen;
  }
  // Reads the stored file rather than asking the route, so a test can tell what was saved from
  // what is shown.
  json global_config() const {
    return json::parse(tarvo::testing::read_text_file(data_.path() / "global" / "config.json"));
  }

  // The directories come before the opener and the program, so they are destroyed after both. The
  // home and data directories are separate, which lets a test prove that nothing was written under
  // the home.
  tarvo::testing::TempDir home_, data_, tools_;
  RecordingProgram opener_{tools_.path(), "opener", false};
  std::optional<WebApiProgram> program_;
};
using FrontendDiagnostics = DiagnosticsProgram;
using LogLevelRoute = DiagnosticsProgram;
using DiagnosticsIdsKept = DiagnosticsProgram;
using RedactAfterEscapes = DiagnosticsProgram;

TEST_F(FrontendDiagnostics, PayloadsBecomeEntriesOrAreRefused) {
  struct Row {
    const char* what;
    json diagnostic;
    json expected;  // members the line must hold; null: the member must be absent
  } rows[] = {
      {"plain event",
       {{"event", "ui.click"}},
       {{"source", "frontend"},
        {"category", "diagnostics"},
        {"level", "info"},
        {"ok", nullptr},
        {"payload", nullptr}}},
      {"warn", {{"event", "e"}, {"level", "warn"}, {"ok", true}}, {{"level", "warn"}, {"ok", true}}},
      {"error wins over level and ok",
       {{"event", "e"}, {"level", "info"}, {"ok", true}, {"error", "Bearer abc123 failed"}},
       {{"level", "error"}, {"ok", false}, {"error", "Bearer [REDACTED] failed"}}},
      {"command masked, ids as sent",
       {{"event", "e"}, {"command", "login password=hunter2 now"}, {"runId", "password=x"}, {"taskId", "t"}},
       {{"command", "login password=[REDACTED] now"}, {"runId", "password=x"}, {"taskId", "t"}}},
      {"null payload is absent", {{"event", "e"}, {"payload", nullptr}}, {{"payload", nullptr}}},
      {"false payload is kept", {{"event", "e"}, {"payload", false}}, {{"payload", false}}},
      {"payload masked",
       {{"event", "e"}, {"payload", {{"apiKey", "k"}, {"n", 1}}}},
       {{"payload", {{"apiKey", "[REDACTED]"}, {"n", 1}}}}},
      {"zero duration",
       {{"event", "e"}, {"durationMs", 0}, {"elapsedMs", 12}},
       {{"durationMs", 0}, {"elapsedMs", 12}}},
      {"unknown member ignored", {{"event", "e"}, {"extra", {1, 2}}}, {{"event", "e"}}},
      {"array of sixteen",
       json::array({"arr", "debug", nullptr, "c1", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, 5, nullptr, nullptr, nullptr}),
       {{"event", "arr"}, {"level", "debug"}, {"conversationId", "c1"}, {"durationMs", 5}}},
  };
  // For example, level "info" and ok true sent with the error "Bearer abc123 failed" must come out
  // as level "error", ok false and "Bearer [REDACTED] failed". In the array form the position
  // names the member: index 0 is the event, 1 the level, 3 the conversation id and 12 the
  // duration.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const json line = entry_line(row.diagnostic);
    // A refused payload stops the test here, since the member checks below would say nothing
    // useful about it.
    ASSERT_FALSE(line.contains("refused")) << line.dump();
    EXPECT_FALSE(line.contains("teamName"));
    for (const auto& [key, value] : row.expected.items()) {
      // Null in the table stands for absence, so a member written out as null fails too. That is
      // how a null payload is told apart from false, which must be kept.
      if (value.is_null())
        EXPECT_FALSE(line.contains(key)) << key << " in " << line.dump();
      else
        EXPECT_EQ(line.value(key, json()), value) << key << " in " << line.dump();
    }
  }

  // The event must be a string, the level is matched case-sensitively, and durations must be whole
  // and not negative, though zero passed above. The last three are not objects: an array shorter
  // than the sixteen accepted above, a bare string and null.
  const json refused[] = {
      {{"level", "info"}},
      {{"event", nullptr}},
      {{"event", "e"}, {"level", "INFO"}},
      {{"event", "e"}, {"level", "fatal"}},
      {{"event", "e"}, {"durationMs", 1.5}},
      {{"event", "e"}, {"elapsedMs", -1}},
      {{"event", "e"}, {"ok", "yes"}},
      {{"event", 3}},
      json::array({"only", "three", true}),
      "event",
      nullptr,
  };
  for (const auto& diagnostic : refused) {
    SCOPED_TRACE(diagnostic.dump());
    EXPECT_TRUE(entry_line(diagnostic).contains("refused"));
  }
}

// The page's event name and ids are recorded as it sent them, whatever they look like: they are what the
// file is searched by. Its texts are masked.
TEST_F(DiagnosticsIdsKept, TheEventNameAndIdsAreRecordedAsSent) {
  // Several of these ids look like secrets, such as "token=abc" and "sk-live_123", and would show
  // at once if masking were applied to them.
  const json ids = {{"conversationId", "task-1"},   {"runId", "sk-learn"},       {"messageId", "m-desk-1"},
                    {"clientMessageId", "ask-2"},   {"toolCallId", "call_sk-1"}, {"agentId", "risk-agent"},
                    {"interactionId", "token=abc"}, {"taskId", "sk-live_123"}};
  // Works on a copy, so the loop at the end compares against the ids alone, without the event and
  // command.
  json diagnostic = ids;
  diagnostic["event"] = "desk-click";
  // Both "desk-click" and "task-1" contain "sk-" in the middle of a word. Only the password value
  // may be masked, so the masking must not match there.
  diagnostic["command"] = "desk-click task-1 password=p";
  auto r = send(net::HttpMethod::post, "/api/v1/diagnostics/events", json{{"diagnostic", diagnostic}}.dump());
  ASSERT_EQ(r.status(), 200) << r.text();
  auto lines = frontend_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "desk-click");
  for (const auto& [key, value] : ids.items()) EXPECT_EQ(lines[0].value(key, json()), value) << key;
  EXPECT_EQ(lines[0]["command"], "desk-click task-1 password=[REDACTED]");
}

TEST_F(FrontendDiagnostics, FrontendDiagnosticsAreWrittenUnderTheDataHomeWithoutSecrets) {
  // The extra member beside "diagnostic" must not cause a refusal.
  auto r = send(
      net::HttpMethod::post, "/api/v1/diagnostics/events",
      R"({"diagnostic":{"event":"chat.send","command":"run password=hunter2","error":"boom sk-abc123"},"other":1})");
  ASSERT_EQ(r.status(), 200) << r.text();
  EXPECT_EQ(r.text(), "null");
  auto lines = frontend_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  // No level was sent; the error text alone sets the level to "error" and ok to false.
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["ok"], false);
  EXPECT_EQ(lines[0]["command"], "run password=[REDACTED]");
  EXPECT_EQ(lines[0]["error"], "boom [REDACTED]");

  // Refused payloads answer 422 (or the body reader's status) and record nothing.
  struct Row {
    std::string body;
    int status;
    const char* origin;
  } rows[] = {
      {R"({"diagnostic":{"event":"x","level":"INFO"}})", 422, nullptr},
      {R"({"diagnostic":{"event":"x","durationMs":1.5}})", 422, nullptr},
      {R"({"diagnostic":{"level":"info"}})", 422, nullptr},
      {R"({"event":"x"})", 422, nullptr},
      {"[1,", 400, nullptr},
      {R"({"diagnostic":{"event":"x"}})", 403, "http://evil.example"},
  };
  // The fourth body is valid JSON but lacks the "diagnostic" wrapper, so it gets 422, while the
  // cut-off "[1," cannot be parsed and gets 400. The last body is acceptable in itself and is
  // refused for its origin alone.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(send(net::HttpMethod::post, "/api/v1/diagnostics/events", row.body, row.origin).status(),
              row.status);
  }
  // A last good event marks the end: everything before it has been handled.
  ASSERT_EQ(
      send(net::HttpMethod::post, "/api/v1/diagnostics/events", R"({"diagnostic":{"event":"end"}})").status(),
      200);
  // The refused bodies that name an event use "x", so one recorded by mistake would show up as a
  // third line or in place of "end".
  lines = frontend_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["event"], "end");
  // Nothing under the workspace root or the profile.
  EXPECT_FALSE(fs::exists(home_.path() / ".vostrand" / "logs" / "metrics.jsonl"));
}

// Every form of the secret corpus (those behind percent, \u and \x escapes among them) sent by the page as an
// event's error, command and payload text: the telemetry file the running program writes, which the
// diagnostics upload and the export take as they are, holds none of their secrets.
TEST_F(RedactAfterEscapes, TheTelemetryFileOfTheRunningProgramHoldsNoSecretOfTheCorpus) {
  for (const auto& form : tarvo::testing::kSecretCorpus) {
    // The same text goes in four places, including a nested array, so masking has to reach inside
    // the payload as well as the plain text members.
    const json diagnostic = {{"event", "corpus.form"},
                             {"command", form.text},
                             {"error", form.text},
                             {"payload", {{"text", form.text}, {"list", json::array({form.text})}}}};
    auto r = send(net::HttpMethod::post, "/api/v1/diagnostics/events", json{{"diagnostic", diagnostic}}.dump());
    ASSERT_EQ(r.status(), 200) << form.text << ": " << r.text();
  }
  // All lines must have arrived before the search below, because a secret missing from a
  // half-filled file would prove nothing.
  const auto lines = frontend_lines(std::size(tarvo::testing::kSecretCorpus));
  ASSERT_EQ(lines.size(), std::size(tarvo::testing::kSecretCorpus));
  // The raw text is searched rather than parsed members, so a leak anywhere in a line is found.
  const std::string file = tarvo::testing::read_text_file(data_.path() / "logs" / "metrics.jsonl");
  for (const auto& form : tarvo::testing::kSecretCorpus) {
    // As JSON writes the secret: a backslash or quote in it escaped.
    const std::string written = json(form.secret).dump();
    // dump() puts quotes around the string and substr drops them. A secret a"b is dumped as six
    // characters, and the middle four, a\"b, are searched for.
    EXPECT_EQ(file.find(written.substr(1, written.size() - 2)), std::string::npos) << form.text;
  }
  // Finding no secret would also hold if the error text had been dropped, so each line must show
  // the mask as well.
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_NE(lines[i].value("error", "").find("[REDACTED]"), std::string::npos) << lines[i].dump();
}

TEST_F(LogLevelRoute, LevelIsStoredLowerCasedAndRefusedAsSent) {
  // The program has just started on a new data home, so this is the level shown before any change.
  // The reply is a JSON string, quotes included.
  EXPECT_EQ(program().get("/api/v1/diagnostics/log-level").text(), R"("info")");
  auto r = send(net::HttpMethod::put, "/api/v1/diagnostics/log-level", R"({"level":"DEBUG"})");
  ASSERT_EQ(r.status(), 200) << r.text();
  EXPECT_EQ(r.text(), "null");
  EXPECT_EQ(global_config()["log_level"], "debug");
  EXPECT_EQ(program().get("/api/v1/diagnostics/log-level").text(), R"("debug")");

  struct Row {
    std::string body;
    int status;
    // Empty means the reply text is not compared, only its status.
    std::string answer;
  } rows[] = {
      {R"({"level":" info"})", 422, R"({"error":"无效的日志等级:  info"})"},
      {R"({"level":""})", 422, R"({"error":"无效的日志等级: "})"},
      {R"({"level":"verbose"})", 422, R"({"error":"无效的日志等级: verbose"})"},
      {R"({"level":3})", 422, ""},
      {R"({})", 422, ""},
  };
  // The message repeats the level untrimmed: for " info" it has two spaces after the colon, one
  // from the message and one from the input.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto refused = send(net::HttpMethod::put, "/api/v1/diagnostics/log-level", row.body);
    EXPECT_EQ(refused.status(), row.status);
    if (!row.answer.empty()) { EXPECT_EQ(refused.text(), row.answer); }
  }
  // The level itself is valid here, so the 403 comes from the foreign origin.
  EXPECT_EQ(send(net::HttpMethod::put, "/api/v1/diagnostics/log-level", R"({"level":"warn"})",
                 "http://evil.example")
                .status(),
            403);
  // Still the value from the one accepted change, so none of the refusals above touched the stored
  // level.
  EXPECT_EQ(global_config()["log_level"], "debug");

  // What the level route shows of stored texts.
  for (const auto& [stored, shown] :
       std::vector<std::pair<std::string, std::string>>{{"WARN", "warn"}, {"loud", "info"}}) {
    // Only the level is replaced and the rest of the config is written back. The program is
    // already running, so the route has to notice the edited file: "WARN" is shown lower-cased and
    // the unknown "loud" as "info".
    json config = global_config();
    config["log_level"] = stored;
    tarvo::testing::write_text_file(data_.path() / "global" / "config.json", config.dump());
    EXPECT_EQ(program().get("/api/v1/diagnostics/log-level").text(), "\"" + shown + "\"") << stored;
  }
}

TEST_F(FrontendDiagnostics, LogsFolderIsCreatedAndOpened) {
  std::error_code ec;
  // Runs before the first request, and so before the program starts.
  fs::remove_all(data_.path() / "logs", ec);
  auto r = send(net::HttpMethod::post, "/api/v1/diagnostics/logs/folder", std::nullopt);
  ASSERT_EQ(r.status(), 200) << r.text();
  EXPECT_EQ(r.text(), "null");
  EXPECT_TRUE(fs::is_directory(data_.path() / "logs"));
  auto starts = opener_.starts();
  // Exactly one start is expected, with the folder's full path after "open".
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args, "open " + (data_.path() / "logs").string());
}

TEST_F(FrontendDiagnostics, LogsFolderBlockedByAFileIsNotOpened) {
  std::error_code ec;
  fs::remove_all(data_.path() / "logs", ec);
  // A regular file now holds the folder's name, so the directory cannot be created.
  tarvo::testing::write_text_file(data_.path() / "logs", "not a folder");
  auto r = send(net::HttpMethod::post, "/api/v1/diagnostics/logs/folder", std::nullopt);
  EXPECT_EQ(r.status(), 422);
  // rfind with position 0 tests for a prefix; the rest of the message is left open and printed on
  // failure.
  EXPECT_EQ(r.text().rfind(R"({"error":"无法创建日志目录：)", 0), 0u) << r.text();
  EXPECT_TRUE(opener_.starts().empty());
  // The error_code overload keeps a failed removal from throwing.
  fs::remove(data_.path() / "logs", ec);
}

}  // namespace
}  // namespace tarvo::web_api::test
