/*
 * Runs manual compaction of a conversation from request to stored result: the handler builds a
 * real agent runtime, asks the loopback gateway for a summary, and stores transcript records and a
 * boundary line. A test calls start(), stores some messages, sets the gateway's answer if it needs
 * another one, and then judges by the response, the boundary file, the recorded events and the
 * log. After success, failure or abort alike, settled() must hold, or the conversation would stay
 * blocked for later runs. The tests of overlap and abort hold the summary back at a gate to catch
 * a compaction midway.
 */
#include "web_api/conversations/conversation_compaction.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_runtime/agent_runtime.h"
#include "auth/auth_manager.h"
#include "auth/auth_test_support.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "llm/gateway.h"
#include "llm/gateway_auth.h"
#include "runtime/agent/agent_runtime_services.h"
#include "runtime/chat/preprocess_records.h"
#include "runtime/events/event_bus.h"
#include "runtime/run/gateway_runs.h"
#include "runtime/run/run_registry.h"
#include "storage/crypto.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/store_config.h"
#include "storage/global_config_store.h"
#include "support/cloud_fixture.h"
#include "support/log_capture.h"
#include "support/runtime_events.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "web_api/agent_runtimes/agent_runtime_build.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/conversations/conversation_slots.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/http/v1_router.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;
namespace fss = storage::file_store;
using namespace std::chrono_literals;
using nlohmann::json;

// The compactions announced, with the run each came under.
std::vector<std::pair<std::string, runtime::events::event::CompactCompleted>> compactions(
    const runtime::testing::EventRecorder& recorder) {
  std::vector<std::pair<std::string, runtime::events::event::CompactCompleted>> out;
  // Events of other kinds are passed over, and the order of arrival is kept.
  for (const auto& e : recorder.events())
    if (const auto* done = std::get_if<runtime::events::event::CompactCompleted>(&e.event))
      out.emplace_back(e.run_id, *done);
  return out;
}

// The handler over a web API state whose agent runtimes are the real ones, their model gateway (and so the
// compaction summariser) the cloud fixture on loopback. start() brings the threads up.
class ManualCompaction : public tarvo::testing::FreshHomeTest {
 protected:
  // Builds the parts in the order in which they need each other: threads, login, store, the slots
  // in the state, then the server. Tests call it themselves, so one can change api_ beforehand, as
  // the threshold override test does.
  void start() {
    runtime_ = std::make_unique<async::Runtime>();
    runtime_->start();
    auto global = std::make_shared<storage::GlobalConfigStore>(
        storage::GlobalConfigStore::open(tarvo_home() / "global"));
    auto key = storage::load_master_key(tarvo_home() / "crypto");
    ASSERT_TRUE(key) << key.error().full_text();
    auth::AuthManagerOptions options;
    // The manager reads the same test clock that dates the login below, so whether the login is
    // still valid does not depend on the machine's time.
    options.clock = clock_.fn();
    auth_ = auth::AuthManager::create(global, *key, tarvo_home(), "web-api", options);
    auto login = auth::testing::make_login(clock_.now(), "1", 2h, 2h, 48h);
    // The tenant and user ids set here must agree with the folder name in user_root(),
    // t_12__u_345, where the store is opened and the boundary file is looked for.
    login.tenant.id = 12;
    login.user.id = 345;
    ASSERT_TRUE(auth_->save_cloud_auth(login));
    async::block_on(runtime_->executor(), auth_->restore_cloud_auth());

    gateway_->auth = llm::auth_session_keys(auth_);
    // One registry is shared by the gateway, the state's slots and each agent runtime. With
    // separate ones, a chat run marked by a test would not stop a compaction, and settled() would
    // look at the wrong one.
    gateway_->run_registry = registry_;
    store_ = std::make_shared<fss::FileStore>(user_root());
    core(*api_).data_home = std::make_shared<const fs::path>(tarvo_home());
    core(*api_).store_resolver = std::make_shared<StoreResolver>(StoreResolver{store_, nullptr});
    agent_slots(*api_).run_registry = registry_;
    agent_slots(*api_).agent_services = std::make_shared<runtime::agent::AgentServicesSlot>(
        std::make_shared<runtime::agent::AgentRuntimeServices>());
    // Stands in for the state's own way of building a runtime, so that the tests' login, gateway
    // and registry are used. It captures the fixture, which must outlive any build.
    agent_slots(*api_).build_agent_runtime =
        [this](AgentRuntimeBuild build) -> async::Task<Result<std::shared_ptr<agent_runtime::AgentRuntime>>> {
      agent_runtime::AgentRuntimeRequest request;
      // at() throws if the build names no workspace, so at least one is required.
      request.workspace = build.authorized_workspaces.at(0);
      request.conversation_id = build.conversation_id;
      request.auth_manager = auth_;
      request.gateway = gateway_;
      request.run_registry = registry_;
      auto built = co_await agent_runtime::bootstrap_agent_runtime(std::move(request));
      // The recorder joins the bus before the handler receives the runtime; joined later, it could
      // miss the announcement of the first compaction.
      if (built) runtime::events::subscribe_runtime_events((*built)->event_bus, events_);
      co_return built;
    };
    WebServerConfig config;
    config.web_origin = "http://127.0.0.1:5173";
    config.bound_addr = "127.0.0.1:0";
    server_ = std::make_shared<WebServerState>(config, std::nullopt, api_, core(*api_).host_events);
    // A standing answer, so that a test which sets none still gets a summary that is not empty.
    summary_answer("用户要一份周报；已列出三项。");
  }
  void TearDown() override {
    // The threads stop before the members that running tasks use are destroyed. The pointer is
    // null when start() was not reached.
    if (runtime_) runtime_->stop();
  }

  fs::path user_root() const { return tarvo_home() / "users" / "t_12__u_345"; }
  fs::path boundaries(const std::string& conv) const {
    return user_root() / "conversations" / conv / "compact_boundaries.jsonl";
  }

  // With an empty text the answer is still well formed but carries no summary, which is how the
  // refusal test brings about the summariser's failure.
  void summary_answer(const std::string& text) {
    cloud_.set_gateway_json_answer(json{
        {"content", json::array({json{{"type", "text"}, {"text", text}}})},
        {"stop_reason", "end_turn"}}.dump());
  }

  // A conversation with `exchanges` questions and answers stored.
  void conversation(const std::string& conv, int exchanges) {
    ASSERT_TRUE(store_->ensure_conversation(conv, "周报"));
    for (int i = 0; i < exchanges; ++i) append_exchange(conv, i);
  }
  // The number goes into the message ids and the seconds of the timestamp, so it must be new
  // within the conversation and between 0 and 9: 7 gives 00:00:07, but 10 would give 00:00:010.
  void append_exchange(const std::string& conv, int i) {
    for (const char* role : {"user", "assistant"}) {
      fss::StoredMessage m;
      m.id = conv + "-" + role + "-" + std::to_string(i);
      m.conversation_id = conv;
      m.role = role;
      m.content =
          json{{"text", std::string(role) + " 第" + std::to_string(i) + "轮：" + std::string(400, 'x')}};
      m.created_at = "2026-01-01T00:00:0" + std::to_string(i) + "+00:00";
      m.schema_version = 2;
      ASSERT_TRUE(store_->append_message(m));
    }
  }

  // Calls the handler directly, past the router and its origin check, and blocks until it has
  // answered. A compaction that is to overlap another must therefore be spawned instead.
  net::ServerResponse compact(const std::string& conv, std::optional<std::string> instructions = std::nullopt,
                              net::HttpHeaders headers = {}) {
    return async::block_on(runtime_->executor(),
                           compact_conversation(server_, std::move(headers), conv, std::move(instructions)));
  }

  // POST /conversations/{conv}/compact through the versioned table, whose guards check the origin.
  net::ServerResponse compact_route(const std::string& conv, net::HttpHeaders headers) {
    auto table = build_v1_router(server_->config, nullptr);
    EXPECT_TRUE(table);
    auto router = table->with_state(server_);
    EXPECT_TRUE(router);
    net::ServerRequest request;
    request.method = "POST";
    request.path = "/conversations/" + conv + "/compact";
    request.target = request.path;
    request.headers = std::move(headers);
    request.headers.set("Content-Type", "application/json");
    request.body = "{}";
    return async::block_on(runtime_->executor(), router->handle(std::move(request)));
  }

  static std::string error_of(const net::ServerResponse& r) {
    // Parsing without exceptions turns plain text into a discarded value, which is not an object,
    // so the raw body is returned for such answers.
    auto body = json::parse(r.body, nullptr, false);
    return body.is_object() ? body.value("error", std::string("<no error>")) : r.body;
  }
  static std::size_t line_count(const fs::path& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    // A file that does not exist reads as zero lines, so callers need not check for it first.
    // Blank lines are not counted.
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
  }
  // True when both marks of a running compaction are gone: the entry in the set of compacting
  // conversations and the run in the registry. The set's mutex is still held while the registry is
  // locked.
  bool settled(const std::string& conv) {
    std::lock_guard lock(conversation_slots(*api_).compacting_conversations->mutex);
    return !conversation_slots(*api_).compacting_conversations->ids.contains(conv) &&
           runtime::run::lock_run_registry(*registry_)->count(conv) == 0;
  }
  std::vector<std::string> summary_starts() const {
    return log_.messages_with("[auto-compact][summary-start]");
  }

  // Must stay above env_, which takes its address on construction. Members are destroyed in
  // reverse, so the environment is restored before the cloud goes away.
  test::CloudFixture cloud_;
  test::ScopedCloudEnv env_{cloud_.base_url()};
  tarvo::testing::ProcessLog log_{"app_lib::runtime::chat"};
  auth::testing::TestClock clock_;
  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<auth::AuthManager> auth_;
  std::shared_ptr<llm::LlmGateway> gateway_ = std::make_shared<llm::LlmGateway>();
  std::shared_ptr<runtime::run::RuntimeRunRegistry> registry_ = std::make_shared<runtime::run::RuntimeRunRegistry>();
  std::shared_ptr<fss::FileStore> store_;
  std::shared_ptr<WebApiState> api_ =
      make_web_api_state(WebApiBootstrap{}, make_host_event_broadcast().first);
  std::shared_ptr<WebServerState> server_;
  std::shared_ptr<runtime::testing::EventRecorder> events_ =
      std::make_shared<runtime::testing::EventRecorder>();
};

TEST_F(ManualCompaction, CompactsStoresTranscriptThenBoundaryAndAnnouncesIt) {
  start();
  conversation("C", 3);
  auto first = compact("C");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "null");
  EXPECT_EQ(line_count(boundaries("C")), 1u);
  const auto seen = compactions(*events_);
  ASSERT_EQ(seen.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(seen[0].first.rfind(kManualCompactRunPrefix, 0), 0u) << seen[0].first;
  EXPECT_EQ(seen[0].second.trigger, "manual");
  EXPECT_EQ(seen[0].second.conversation_id, "C");
  // The transcript records are in messages.jsonl and the boundary points at them.
  auto stored = fss::load_conversation_messages(user_root(), "C");
  ASSERT_TRUE(stored) << stored.error().full_text();
  bool has_marker = false;
  // The marker is searched among all the messages because its place in the list is not the point
  // here.
  for (const auto& m : *stored) has_marker |= m.subtype == std::optional<std::string>("compact_boundary");
  EXPECT_TRUE(has_marker);
  EXPECT_TRUE(settled("C"));
  // The default window of an unnamed model: 200000 tokens.
  ASSERT_FALSE(summary_starts().empty());
  // The threshold is in characters, not tokens. Three exchanges hold about 2400 characters, far
  // below 668000, and the compaction still runs: a manual request does not wait for the threshold.
  EXPECT_NE(summary_starts().back().find("threshold_chars=668000"), std::string::npos)
      << summary_starts().back();
}

TEST_F(ManualCompaction, RefusalsAnswerTheirTextAndLeaveNothingBehind) {
  start();
  conversation("C", 3);
  // This conversation exists but holds no messages, so its refusal is about the empty history and
  // not about an unknown id.
  ASSERT_TRUE(store_->ensure_conversation("E", "空"));
  net::HttpHeaders evil;
  evil.set("Origin", "http://evil.example");
  auto forbidden = compact_route("C", evil);
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(error_of(forbidden), "origin forbidden");

  // A chat run of the conversation holds the registry: the compaction is refused, the run stays.
  ASSERT_TRUE(
      runtime::run::mark_gateway_busy(*registry_, "C", runtime::run::NewRun{"chat-run", async::CancelSignalSender{}}));
  auto busy = compact("C");
  EXPECT_EQ(busy.status, 422);
  EXPECT_EQ(error_of(busy), "This conversation is already processing.");
  {
    // The refused request must have taken its own entry out again. The block ends the lock early,
    // since the next compaction needs the same mutex.
    std::lock_guard lock(conversation_slots(*api_).compacting_conversations->mutex);
    EXPECT_TRUE(conversation_slots(*api_).compacting_conversations->ids.empty());
  }
  // A refused compaction may clear only what it entered itself; here the run belongs to the chat.
  EXPECT_EQ(runtime::run::lock_run_registry(*registry_)->at("C").run_id, "chat-run");
  runtime::run::clear_active_task(*registry_, "C", "chat-run");

  // The pipeline's own failure: the summariser answered nothing.
  summary_answer("");
  auto unsummarised = compact("C");
  EXPECT_EQ(unsummarised.status, 422);
  EXPECT_EQ(error_of(unsummarised), "LLM error: compact_summary returned empty summary");
  EXPECT_TRUE(settled("C"));
  // The failure came after the model was asked, but before anything was stored.
  EXPECT_FALSE(fs::exists(boundaries("C")));
  summary_answer("用户要一份周报。");
  // The same conversation compacts at once when given a proper summary, so the failure left no
  // block.
  EXPECT_EQ(compact("C").status, 200);

  // Nothing to compact: the text, and a chat run is admitted right after.
  auto empty = compact("E");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(error_of(empty), kCompactionEmptyHistoryText);
  EXPECT_TRUE(settled("E"));
  // Marking the conversation busy succeeds only if no run is left there, as the refusal of "C"
  // above shows from the other side.
  EXPECT_TRUE(
      runtime::run::mark_gateway_busy(*registry_, "E", runtime::run::NewRun{"next", async::CancelSignalSender{}}));
  EXPECT_FALSE(fs::exists(boundaries("E")));
}

TEST_F(ManualCompaction, ASecondRequestWhileOneRunsIsRefusedPolitely) {
  start();
  conversation("C", 3);
  test::GatewayScript held;
  held.body = json{{"content", json::array({json{{"type", "text"}, {"text", "第一次摘要"}}})},
                   {"stop_reason", "end_turn"}}
                  .dump();
  // Holds the answer back until release_gateway_gate(), which leaves the first compaction waiting
  // for its summary.
  held.gate_before = 0;
  cloud_.queue_gateway_script(held);
  auto first = std::make_shared<std::optional<net::ServerResponse>>();
  // The response is kept behind a shared pointer that the task also owns, so it can be written
  // from a runtime thread and read here after the join.
  async::TaskHandle task = async::spawn(runtime_->executor(), [this, first]() -> async::Task<void> {
    *first = co_await compact_conversation(server_, net::HttpHeaders{}, "C", std::nullopt);
  });
  // One request at the gateway proves that the first compaction has been admitted. Without this
  // wait the second could get in first and be the one that runs.
  ASSERT_TRUE(test::wait_until([&] { return cloud_.gateway_bodies().size() == 1; }))
      << "the first compaction never asked for its summary";
  auto second = compact("C");
  EXPECT_EQ(second.status, 422);
  EXPECT_EQ(error_of(second), kCompactionBusyText);
  // Must follow the second answer, or the first might already be done by then, and must precede
  // the join, which would otherwise wait on a held summary.
  cloud_.release_gateway_gate();
  ASSERT_TRUE(async::block_on(runtime_->executor(), task.join()));
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->status, 200) << (*first)->body;
  EXPECT_TRUE(settled("C"));
  // Afterwards, once the conversation has gone on, a third one runs normally and adds one more boundary.
  append_exchange("C", 7);
  auto third = compact("C");
  EXPECT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(line_count(boundaries("C")), 2u);
  EXPECT_EQ(compactions(*events_).size(), 2u);
}

TEST_F(ManualCompaction, ADroppedRequestReleasesItsEntryAndRun) {
  start();
  conversation("C", 3);
  test::GatewayScript held;
  held.body = "{}";
  held.gate_before = 0;
  cloud_.queue_gateway_script(held);
  async::TaskHandle task = async::spawn(runtime_->executor(), [this]() -> async::Task<void> {
    (void)co_await compact_conversation(server_, net::HttpHeaders{}, "C", std::nullopt);
  });
  ASSERT_TRUE(test::wait_until([&] { return cloud_.gateway_bodies().size() == 1; }))
      << "the compaction never asked for its summary";
  // Shows that the entry and the run are held at this moment; without it the later check could
  // pass on a compaction that never took them.
  EXPECT_FALSE(settled("C"));
  // The abort strikes while the handler waits for its summary, so the release cannot rely on the
  // handler reaching its end.
  task.abort();
  (void)async::block_on(runtime_->executor(), task.join());
  // Checked after the join, when the task has ended, and before the gate opens, so that a late
  // answer cannot be what released the conversation.
  EXPECT_TRUE(settled("C"));
  cloud_.release_gateway_gate();
  EXPECT_EQ(line_count(boundaries("C")), 0u);
}

TEST_F(ManualCompaction, BlankInstructionsAreAbsentAndGivenOnesReachTheSummariser) {
  start();
  conversation("B", 3);
  conversation("G", 3);
  // U+3000 is the ideographic space: trimming covers it as well as the ASCII blanks, and what
  // remains is empty and counts as no instructions.
  ASSERT_EQ(compact("B", std::string(" \t\u3000")).status, 200);
  ASSERT_EQ(compact("G", std::string("  保留所有数字  ")).status, 200);
  const auto bodies = cloud_.gateway_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // compact() waits for its answer, so the first body belongs to "B" and the second to "G".
  EXPECT_EQ(bodies[0].dump().find("Manual compact instructions"), std::string::npos);
  const std::string given = bodies[1].dump();
  EXPECT_NE(given.find("Manual compact instructions"), std::string::npos) << given;
  EXPECT_NE(given.find("保留所有数字"), std::string::npos);
  EXPECT_EQ(given.find("  保留所有数字"), std::string::npos);  // trimmed
}

TEST_F(ManualCompaction, AGptModelWithoutAWindowCompactsAgainstTheSmallerOne) {
  start();
  conversation("C", 3);
  // Written after start() and still honoured, so the model name is read when the compaction runs.
  // "GPT" stands in capitals in the middle of the name and is still recognised.
  ASSERT_TRUE(fss::write_store_config_map(user_root() / "config.json", {{"cloudModel", "Team-GPT-4o"}}));
  ASSERT_EQ(compact("C").status, 200);
  // back() on an empty list is undefined, so the test has to stop here if nothing was logged.
  ASSERT_FALSE(summary_starts().empty());
  EXPECT_NE(summary_starts().back().find("threshold_chars=380000"), std::string::npos)
      << summary_starts().back();
}

TEST_F(ManualCompaction, TheThresholdOverrideWins) {
  // The start reads TARVO_AUTOCOMPACT_THRESHOLD_CHARS into the state; a value of " +12345 " gives this.
  conversation_slots(*api_).autocompact_threshold_override = runtime::chat::parse_autocompact_threshold(" +12345 ");
  start();
  conversation("C", 3);
  ASSERT_EQ(compact("C").status, 200);
  ASSERT_FALSE(summary_starts().empty());
  EXPECT_NE(summary_starts().back().find("threshold_chars=12345"), std::string::npos)
      << summary_starts().back();
}

}  // namespace
}  // namespace tarvo::web_api
