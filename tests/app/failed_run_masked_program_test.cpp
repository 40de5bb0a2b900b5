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

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "net/ws_client.h"
#include "platform/process.h"
#include "support/cloud_fixture.h"
#include "support/secret_spellings.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "tarvo_build_paths.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test::failed_run_masked {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kFailedRunLimit = std::chrono::seconds(60);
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

// The program with its peers: signed in, the primary key saved, the MCP server added, one conversation.
class HeldSecretsProgram {
 public:
  HeldSecretsProgram() {
    cloud_.account().accept_login("alice", "pw");
    tarvo::testing::write_text_file(web_root_.path() / "index.html", "<html></html>");
    auto laid = platform::Command("sh")
                    .args({std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh",
                           (xdg_.path() / "vostrand-runtimes").string(), "1.0.0"})
                    .output();
    EXPECT_TRUE(laid && laid->status.success());
    program_.emplace(home_.path(), data_.path(), std::nullopt,
                     std::vector<std::pair<std::string, std::string>>{
                         {"TARVO_CLOUD_TENANT_URL", cloud_.base_url()},
                         {"TARVO_CLOUD_OPS_URL", cloud_.base_url()},
                         {"XDG_DATA_HOME", xdg_.path().string()},
                         {"TARVO_WEB_ROOT", web_root_.path().string()}});
    send(net::HttpMethod::post, "/account/session", json{{"username", "alice"}, {"password", "pw"}});
    send(net::HttpMethod::put, "/settings", json{{"primaryApiKey", kPrimaryKey}});
    send(net::HttpMethod::post, "/mcp-servers",
         json{{"name", "fx"}, {"transport_type", "stdio"}, {"endpoint", "true"}, {"env_vars", {{"FX_TOKEN", kMcpValue}}}});
    conversation_ = send(net::HttpMethod::post, "/conversations").value("id", "");
  }
  ~HeldSecretsProgram() { (void)program_->interrupt(); }

  json send(net::HttpMethod method, const std::string& path, std::optional<json> body = std::nullopt) {
    auto response = answer(method, path, std::move(body));
    EXPECT_EQ(response.status(), 200) << path << ": " << response.text();
    return json::parse(response.text(), nullptr, false);
  }
  net::HttpResponse answer(net::HttpMethod method, const std::string& path, std::optional<json> body = std::nullopt) {
    auto r = net::HttpRequest::make(method, program_->url("/api/v1" + path));
    if (body) r.json(body->dump());
    return program_->send(std::move(r));
  }

  // One run whose model call the gateway answers with a 400 quoting `message`; its id once it has ended.
  std::string fail_run(const std::string& message) {
    tarvo::test::GatewayScript failure;
    failure.streamed_only = true;
    failure.status = 400;
    failure.body = json{{"error", {{"type", "invalid_request_error"}, {"message", message}}}}.dump();
    cloud_.queue_gateway_script(std::move(failure));
    const json posted = send(net::HttpMethod::post, "/conversations/" + conversation_ + "/runs",
                             json{{"content", "hello"}, {"permissionMode", "default"}});
    const std::string run_id = posted.is_object() ? posted.value("runId", "") : "";
    EXPECT_FALSE(run_id.empty()) << posted.dump();
    if (run_id.empty()) return run_id;
    json record;
    EXPECT_TRUE(tarvo::test::wait_until(
        [&] {
          record = send(net::HttpMethod::get, "/runs/" + run_id);
          const std::string status = record.is_object() ? record.value("status", "running") : "running";
          return status != "running" && status != "queued";
        },
        kFailedRunLimit))
        << record.dump();
    return run_id;
  }

  // Every file below the home and the data home: its path and its bytes.
  std::vector<std::pair<std::string, std::string>> files() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const fs::path& root : {home_.path(), data_.path()}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_regular_file()) out.emplace_back(it->path().string(), tarvo::testing::read_text_file(it->path()));
    }
    return out;
  }
  std::string file_text(const std::string& suffix) const {
    std::string all;
    for (const auto& [path, bytes] : files())
      if (path.ends_with(suffix)) all += bytes;
    return all;
  }

  tarvo::test::CloudFixture& cloud() { return cloud_; }
  WebApiProgram& program() { return *program_; }
  const std::string& conversation() const { return conversation_; }

 private:
  tarvo::test::CloudFixture cloud_;
  tarvo::testing::TempDir home_, data_, xdg_, web_root_;
  std::optional<WebApiProgram> program_;
  std::string conversation_;
};

TEST(FailedRunMasked, TheFramesTheRunRecordTheAnswersAndTheStoredMessageHoldNoHeldValue) {
  HeldSecretsProgram p;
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
  const std::string run_id = p.fail_run(quoted);
  ASSERT_FALSE(run_id.empty());

  // The "streaming:error" frame of the run, read within the run's limit.
  std::optional<json> frame;
  std::string frames;
  const auto deadline = std::chrono::steady_clock::now() + kFailedRunLimit;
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
  HeldSecretsProgram p;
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
    p.send(net::HttpMethod::post, "/diagnostics/events",
           json{{"diagnostic",
                 {{"event", "chat.run.failed"}, {"level", "error"}, {"conversationId", p.conversation()},
                  {"error", c.spelling.text}}}});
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
