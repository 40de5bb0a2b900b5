// The console program on the user's road, signed in on the loopback cloud, holding a primary key of no
// known shape (no provider's prefix) and an MCP server whose environment carries a value. A run's model call
// is answered by the loopback gateway with a 400 whose error quotes them.
//
// FailedRunMasked: the failed run's every road to the page holds neither value: the "streaming:error" frame
// on the event socket (its error and rawError), the run record, the route answers and the stored message.
// SecretsMaskedEverySpelling: the gateway quotes them in every escape a program writes of them; no file the
// program wrote (the daily log, gate.log, metrics.jsonl, the stores) and no diagnostics upload holds any.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/signed_in_program.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "net/ws_client.h"
#include "support/cloud_fixture.h"
#include "support/secret_spellings.h"
#include "support/wait.h"

namespace tarvo::web_api::test::failed_run_masked {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kFrameLimit = std::chrono::seconds(60);
constexpr const char* kPrimaryKey = "Zp9xQ2vL7mK4wR8tY3nB6cD1";
constexpr const char* kMcpValue = R"(p@ss"w0rd\Zq9/x7Lm)";

// block_on for values that have no default state (the WebSocket client and what it reads).
template <class T>
T block(async::Executor ex, async::Task<T> task) {
  auto wrapped = [](async::Task<T> t) -> async::Task<std::optional<T>> { co_return co_await std::move(t); };
  return std::move(*async::block_on(ex, wrapped(std::move(task))));
}

// Where a value stands in a text as it is or as JSON writes it once or twice; the text around it.
std::string value_left_in(std::string_view text, std::string_view value) {
  std::string form(value);
  for (int layer = 0; layer < 3; ++layer) {
    if (const auto at = text.find(form); at != std::string_view::npos) {
      const std::size_t from = at > 60 ? at - 60 : 0;
      return std::string(text.substr(from, 120 + form.size()));
    }
    const std::string dumped = json(form).dump();
    form = dumped.substr(1, dumped.size() - 2);
  }
  return {};
}

// Signed in, the primary key saved, the MCP server added, one conversation.
SignedInProgram::Options held_secrets() {
  return {.primary_key = kPrimaryKey, .mcp_env = json{{"FX_TOKEN", kMcpValue}}, .env = {}};
}

TEST(FailedRunMasked, TheFramesTheRunRecordTheAnswersAndTheStoredMessageHoldNoHeldValue) {
  SignedInProgram p(held_secrets());
  ASSERT_FALSE(p.conversation().empty());
  async::Runtime runtime(async::Runtime::Options{1, 1});
  runtime.start();
  net::WsConnectOptions options;
  options.proxy = net::ProxyConfig::none();
  options.subprotocols = {"tarvo-web-v1"};
  auto ws = block(runtime.executor(), net::WsClient::connect("ws://" + p.program().host() + "/api/events", options));
  ASSERT_TRUE(ws) << ws.error().full_text();

  // The gateway's error as a provider writes it: the key and the value quoted in its message, the key
  // across the 200th character, where the frame's rawError is cut.
  const std::string quoted = std::string(110, '.') + " invalid x-api-key " + kPrimaryKey + " for server fx (env FX_TOKEN=" +
                             kMcpValue + ")";
  const std::string run_id = p.fail_run(quoted).id;
  ASSERT_FALSE(run_id.empty());

  // The "streaming:error" frame of the run, read within the run's limit.
  std::optional<json> frame;
  std::string frames;
  const auto deadline = std::chrono::steady_clock::now() + kFrameLimit;
  while (!frame && std::chrono::steady_clock::now() < deadline) {
    auto read = block(runtime.executor(), async::with_timeout(ws->read(), std::chrono::seconds(5)));
    if (!read) continue;
    if (!*read) break;
    const json j = json::parse((*read)->data, nullptr, false);
    frames += (*read)->data + "\n";
    if (j.is_object() && j.value("type", "") == "streaming:error" && j["payload"].value("runId", "") == run_id)
      frame = j["payload"];
  }
  ASSERT_TRUE(frame) << "no streaming:error frame for " << run_id << " in:\n" << frames;
  ASSERT_TRUE((*frame)["error"].is_string()) << frame->dump();
  ASSERT_TRUE((*frame)["rawError"].is_string()) << frame->dump();
  EXPECT_NE((*frame)["rawError"].get<std::string>().find("REDACTED"), std::string::npos) << frame->dump();

  const json record = p.send(net::HttpMethod::get, "/runs/" + run_id);
  EXPECT_EQ(record.value("status", ""), "failed") << record.dump();
  const auto messages = p.answer(net::HttpMethod::get, "/conversations/" + p.conversation() + "/messages");
  EXPECT_EQ(messages.status(), 200) << messages.text();
  EXPECT_NE(messages.text().find("REDACTED"), std::string::npos) << "the stored failure holds no mask";

  for (const char* value : {kPrimaryKey, kMcpValue}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(value_left_in(frames, value), "");
    EXPECT_EQ(value_left_in(record.dump(), value), "");
    EXPECT_EQ(value_left_in(messages.text(), value), "");
    EXPECT_EQ(value_left_in(p.file_text("messages.jsonl"), value), "");
    // A cut that left part of the key behind: its first half is no longer anywhere on the page's roads.
    EXPECT_EQ(value_left_in(frames, std::string_view(value).substr(0, 10)), "");
  }
  (void)block(runtime.executor(), ws->close());
}

TEST(SecretsMaskedEverySpelling, NoEscapeOfAHeldValueIsStoredOrUploaded) {
  SignedInProgram p(held_secrets());
  ASSERT_FALSE(p.conversation().empty());
  struct Case {
    std::string what;
    tarvo::testing::SecretSpelling spelling;
  };
  std::vector<Case> cases;
  for (const auto& [kind, value] : {std::pair{"primary key", kPrimaryKey}, {"MCP environment value", kMcpValue}})
    for (auto& spelling : tarvo::testing::secret_escape_spellings(value))
      cases.push_back({std::string(kind) + ", " + spelling.name, std::move(spelling)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    p.fail_run(c.spelling.text);
    p.report_failure(c.spelling.text);
  }
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    return p.file_text("gate.log").find("REDACTED") != std::string::npos &&
           p.file_text("metrics.jsonl").find("REDACTED") != std::string::npos;
  })) << "gate.log or metrics.jsonl is missing or holds no mask";
  bool daily_log = false;
  for (const auto& [path, bytes] : p.files()) daily_log = daily_log || fs::path(path).filename().string().starts_with("vostrand.");
  EXPECT_TRUE(daily_log) << "no daily log was written";

  p.send(net::HttpMethod::post, "/diagnostics/logs");
  const auto uploads = p.cloud().account().calls(tarvo::test::AccountEndpoint::Diagnostics);
  EXPECT_FALSE(uploads.empty()) << "nothing was uploaded";

  auto expect_clean = [&](std::string_view where, std::string_view text) {
    for (const auto& c : cases) EXPECT_EQ(tarvo::testing::spelling_left_in(text, c.spelling), "") << where << " holds " << c.what;
  };
  for (const auto& [path, bytes] : p.files()) expect_clean(path, bytes);
  for (const auto& upload : uploads) expect_clean("the diagnostics upload", upload.request.body);
}

}  // namespace
}  // namespace tarvo::web_api::test::failed_run_masked
