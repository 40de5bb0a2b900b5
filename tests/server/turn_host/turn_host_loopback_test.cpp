/*
 * Runs whole chat turns through run_chat_turn against a loopback gateway that plays queued
 * scripts. The host handed to the driver forwards model steps and turn configuration to the
 * production adapter and answers the other calls from memory or with empty values, unless a test
 * asks for real storage of the answer. Afterwards the tests compare the roles, errors and notices
 * kept by the host, the events recorded from the bus, the request bodies kept by the gateway and
 * the milestones in the metrics log. Scripts have to be queued before run_turn, since the model
 * steps run inside that call.
 */
#include "server/turn_host/turn_host_adapter.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/manual_clock.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/uuid.h"
#include "llm/gateway.h"
#include "runtime/chat/chat_turn_driver.h"
#include "runtime/tools/capability_resolver.h"
#include "runtime/tools/tool_dispatcher.h"
#include "runtime/tools/tool_result.h"
#include "server/turn_host/chat_runtime.h"
#include "server/turn_host/model_settings.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "storage/tarvo_home.h"
#include "support/checked_runtime.h"
#include "support/cloud_fixture.h"
#include "support/instant_clock.h"
#include "support/runtime_events.h"
#include "support/test_home.h"

namespace tarvo::server {
namespace {

using nlohmann::json;
using test::GatewayEvent;
using test::GatewayScript;
namespace event = runtime::events::event;
namespace chat = runtime::chat;

using tarvo::testing::InstantClock;

// The runtime's own model step and configuration through the host adapter, against the loopback gateway;
// messages are kept in memory in the order they are stored (the message store is not this test's subject).
class MemoryStoreHost : public chat::ChatRuntimeHost {
 public:
  // The adapter shares the fixture's ChatRuntime, so the gateway, clock and root store set there
  // are the ones its model steps and stored answers use.
  explicit MemoryStoreHost(std::shared_ptr<turn_host::ChatRuntime> runtime)
      : real_(std::make_shared<turn_host::ChatTurnHostAdapter>(std::move(runtime))) {}

  std::vector<std::string> roles() const {
    std::lock_guard lock(mutex_);
    return roles_;
  }
  std::vector<std::optional<storage::file_store::MessageError>> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::optional<std::uint64_t> max_iterations_seen;
  // Whether the model takes images, and the attachments the turn named in its notice.
  bool accepts_images = false;
  // Grows over all turns run on this host, so a test with several turns has to remember the size
  // before each one.
  std::vector<std::string> noticed() const {
    std::lock_guard lock(mutex_);
    return noticed_;
  }
  // Final answers go through the runtime's own persistence into the root store instead of memory.
  bool store_answers = false;

  async::Task<chat::LlmStepResult> run_llm_step(chat::LlmStepRequest request, runtime::events::EventBus bus,
                                                runtime::cancellation::CancellationHandle cancel) override {
    co_return co_await real_->run_llm_step(std::move(request), std::move(bus), std::move(cancel));
  }
  // The adapter's configuration, with the one tool this test offers.
  async::Task<chat::HostResult<chat::TurnConfigOverrides>> load_turn_config_overrides(
      chat::TurnRequest request) override {
    auto overrides = co_await real_->load_turn_config_overrides(std::move(request));
    if (overrides) {
      max_iterations_seen = overrides->max_iterations;
      // Replaces whatever tools the adapter listed. The name equals the one ReadTool registers and
      // the scripted calls use, so all three have to change together.
      overrides->tool_defs = std::vector<json>{
          json{{"name", "Read"}, {"description", "reads a file"}, {"parameters", {{"type", "object"}}}}};
    }
    co_return overrides;
  }
  async::Task<chat::HostResult<chat::TurnModelSettings>> load_model_settings(chat::TurnRequest) override {
    turn_host::ModelSettings settings;
    settings.primary_model = "deepseek-v3";
    settings.primary_api_key = "sk-setting";
    // accepts_images is read at each load, so a test can switch the model's abilities between two
    // turns on the same host.
    co_return chat::TurnModelSettings{"deepseek-v3", std::nullopt, accepts_images, settings, std::nullopt};
  }
  async::Task<chat::HostResult<chat::PersistedAssistantMessage>> persist_assistant_message(
      std::string conversation_id, std::string content, std::vector<llm::ToolCall> calls,
      std::vector<std::string> file_ids,
      std::vector<json> files, std::vector<json> blocks,
      std::optional<storage::file_store::MessageError> error) override {
    // This branch leaves before the lock is taken, so no mutex is held across the co_await. It
    // also bypasses roles_ and errors_: with store_answers set, the final answer shows up in the
    // root store and not in roles().
    if (store_answers)
      co_return co_await real_->persist_assistant_message(std::move(conversation_id), std::move(content),
                                                          std::move(calls), std::move(file_ids), std::move(files),
                                                          std::move(blocks), std::move(error));
    std::lock_guard lock(mutex_);
    roles_.push_back("assistant");
    // Pushed even when empty, so errors() keeps one entry per final answer and its size tells how
    // many were stored.
    errors_.push_back(error);
    co_return chat::PersistedAssistantMessage{"msg-" + new_uuid_v4_text(), json{{"text", content}}};
  }
  async::Task<chat::HostResult<std::string>> persist_user_message(std::string, std::string,
                                                                  std::vector<chat::ChatAttachmentRef>,
                                                                  std::optional<runtime::events::ReasoningMode>,
                                                                  std::optional<std::string>,
                                                                  std::optional<json>) override {
    std::lock_guard lock(mutex_);
    roles_.push_back("user");
    co_return "msg-" + new_uuid_v4_text();
  }
  async::Task<chat::HostResult<std::string>> persist_context_modifier_message(
      std::string, std::string, std::optional<std::string>) override {
    co_return "msg-" + new_uuid_v4_text();
  }
  async::Task<chat::HostResult<void>> persist_tool_messages(std::string,
                                                            std::vector<json> messages) override {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < messages.size(); ++i) roles_.push_back("tool");
    co_return chat::HostResult<void>{};
  }
  async::Task<chat::HostResult<std::optional<std::string>>> persist_iteration_assistant_message(
      std::string, std::string, std::vector<llm::ToolCall>, std::vector<json>) override {
    std::lock_guard lock(mutex_);
    // The assistant message that carries tool calls counts as a role but adds nothing to errors_,
    // which is kept for final answers.
    roles_.push_back("assistant");
    co_return std::optional<std::string>("msg-" + new_uuid_v4_text());
  }
  async::Task<chat::HostResult<std::string>> build_system_prompt(chat::TurnRequest) override {
    co_return std::string("You are helpful.");
  }
  async::Task<chat::HostResult<std::optional<chat::PromptSnapshot>>> build_prompt_snapshot(
      chat::TurnRequest) override {
    co_return std::optional<chat::PromptSnapshot>{};
  }
  async::Task<chat::HostResult<std::string>> annotate_attachments(
      std::string, std::string text, std::vector<chat::ChatAttachmentRef> attachments) override {
    std::lock_guard lock(mutex_);
    // Names are recorded in the order the turn passes them, and the text goes back unchanged, so
    // the names do not reach the model through this method.
    for (const auto& a : attachments) noticed_.push_back(a.file_name);
    co_return text;
  }
  async::Task<chat::HostResult<std::vector<json>>> get_tool_defs() override { co_return std::vector<json>{}; }
  async::Task<chat::HostResult<std::vector<json>>> load_history(std::string) override {
    co_return std::vector<json>{};
  }
  async::Task<chat::HostResult<std::string>> get_env_info(std::string) override { co_return std::string(); }
  async::Task<std::string> list_skills_for_prompt(std::string) override { co_return std::string(); }
  async::Task<chat::HostResult<std::string>> get_workspace_root() override { co_return std::string(); }
  std::optional<std::filesystem::path> conversation_dir(std::string) override { return std::nullopt; }
  async::Task<chat::HostResult<std::vector<chat::AgentsMdEntry>>> load_agents_md(
      std::optional<std::string>) override {
    co_return std::vector<chat::AgentsMdEntry>{};
  }
  async::Task<chat::HostResult<chat::ProjectMemory>> load_project_memory(std::string, std::string) override {
    co_return chat::ProjectMemory{};
  }
  async::Task<chat::HostResult<std::string>> load_core_memory(std::string) override {
    co_return std::string();
  }

 private:
  std::shared_ptr<turn_host::ChatTurnHostAdapter> real_;
  mutable std::mutex mutex_;
  std::vector<std::string> roles_;
  std::vector<std::optional<storage::file_store::MessageError>> errors_;
  std::vector<std::string> noticed_;
};

// Stands in for a file reader without touching the disk: call ignores its arguments and returns
// one fixed text. No a.txt has to exist, and the text can be searched for in the next request
// body.
class ReadTool : public runtime::tools::RuntimeTool {
 public:
  std::string name() const override { return "Read"; }
  async::Task<runtime::tools::ToolCatalogEntryMeta> catalog_entry() const override {
    co_return runtime::tools::new_catalog_tool_entry("Read", "reads a file");
  }
  bool is_concurrency_safe(const json&) const override { return true; }
  async::Task<runtime::tools::PermissionCheck> check_permissions(
      json, runtime::tools::ToolExecutionContext) const override {
    co_return std::nullopt;
  }
  async::Task<runtime::tools::ToolCallResult> call(json,
                                                   runtime::tools::ToolExecutionContext) const override {
    co_return runtime::tools::tool_result_ok("Read", "the file's text", json{});
  }
};

GatewayEvent text(const std::string& delta) { return {"content.delta", json{{"delta", delta}}.dump()}; }
// The stop reason decides how the turn goes on: in these tests tool_use and, up to a limit,
// max_tokens lead to another request, while end_turn finishes the turn. The usage numbers are
// fixed and no test checks them.
GatewayEvent completed(const std::string& stop) {
  return {"response.completed",
          json{{"stop_reason", stop}, {"usage", {{"input", 12}, {"output", 3}}}}.dump()};
}
// Status and body keep their defaults. A list without a completed event stands for a stream that
// breaks off, as the failure test uses.
GatewayScript stream_of(std::vector<GatewayEvent> events) {
  GatewayScript s;
  s.events = std::move(events);
  return s;
}
GatewayScript status(int code, std::string body) {
  GatewayScript s;
  s.status = code;
  s.body = std::move(body);
  return s;
}

// Builds a full turn environment for each test: home directory, root store, gateway client, host,
// driver, tool engine and runtime. gtest creates a new fixture object per test, so queued scripts
// and recorded events do not carry over.
class TurnLifecycle : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    storage::register_data_home_dir(tarvo_home());
    auto gateway = std::make_shared<llm::LlmGateway>();
    // The gateway and the runtime are given plain pointers to clocks owned by the fixture, so
    // neither may be used after the fixture is gone.
    gateway->clock = &clock_;
    runtime_ = std::make_shared<turn_host::ChatRuntime>();
    auto store = storage::file_store::FileStore::open(tarvo_home());
    ASSERT_TRUE(store) << store.error().full_text();
    runtime_->root_store = *store;
    runtime_->gateway = gateway;
    runtime_->clock = &manual_;  // never advanced: no chunk time-out fires by itself
    host_ = std::make_shared<MemoryStoreHost>(runtime_);
    conv_ = "conv-" + new_uuid_v4_text();
    driver_->bus = runtime::events::new_event_bus();
    runtime::events::subscribe_runtime_events(driver_->bus, bus_log_);
    auto dispatcher = std::make_shared<runtime::tools::ToolDispatcher>(
        std::make_shared<runtime::tools::StorelessCapabilityResolver>());
    dispatcher->register_tool(std::make_shared<ReadTool>());
    auto engine = std::make_shared<runtime::query_engine::QueryEngine>();
    engine->dispatcher = dispatcher;
    engine->bus = driver_->bus;
    // Run id and cancellation handle are the same ones run_turn puts into the request, so tool
    // execution and the turn belong to one run.
    engine->run_context =
        runtime::agent::AgentRunContext{conv_, "run-1", runtime::run::PermissionMode::AcceptEdits, cancel_};
    driver_->query_engine = engine;
    rt_.start();
  }
  void TearDown() override { rt_.stop(); }

  // The result has two layers. An empty optional means run_on gave no result at all; a filled one
  // holds the turn's own success or error. Tests therefore check the outer layer before they look
  // at the inner one.
  std::optional<Result<chat::TurnReport>> run_turn(std::vector<chat::ChatAttachmentRef> attachments = {}) {
    chat::TurnRequest request;
    request.conversation_id = conv_;
    request.run_id = "run-1";
    request.message = "read a.txt";
    request.attachments = std::move(attachments);
    request.cancel = cancel_;
    auto out = runtime::testing::run_on(rt_, chat::run_chat_turn(driver_, host_, std::move(request)));
    if (!out) cloud_.server().stop();
    return out;
  }
  // Lists the turn events of the current conversation in the order they were logged. A log that
  // cannot be opened gives an empty list, not an error, so only the comparison with expected names
  // reveals it.
  std::vector<std::string> turn_milestones() const {
    std::vector<std::string> out;
    std::ifstream in(storage::registered_data_home_dir() / "logs" / "metrics.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = parse_json(line);
      // Lines that do not parse and lines of other conversations are skipped. rfind with position
      // 0 is a prefix test: "turn.started" gives 0 and is kept, while a name with "turn." further
      // in gives npos and is dropped.
      if (j && j->value("conversationId", "") == conv_ && j->value("event", "").rfind("turn.", 0) == 0)
        out.push_back(j->value("event", ""));
    }
    return out;
  }

  std::shared_ptr<runtime::testing::EventRecorder> bus_log_ =
      std::make_shared<runtime::testing::EventRecorder>();
  test::CloudFixture cloud_;
  // Takes its address from cloud_, so cloud_ has to stay declared above it: members are
  // initialized in declaration order.
  test::ScopedCloudEnv env_{cloud_.base_url()};
  InstantClock clock_;
  async::ManualClock manual_;
  std::shared_ptr<turn_host::ChatRuntime> runtime_;
  std::shared_ptr<MemoryStoreHost> host_;
  std::string conv_;
  runtime::cancellation::CancellationHandle cancel_ = runtime::cancellation::new_cancellation_handle();
  std::shared_ptr<chat::RuntimeChatTurnDriver> driver_ = std::make_shared<chat::RuntimeChatTurnDriver>();
  // Declared last, hence destroyed first, while the clocks, host and driver that its tasks refer
  // to still exist.
  async::Runtime rt_{test::checked_runtime_options()};
};

TEST_F(TurnLifecycle, RealModelStepCallsAToolThenAnswers) {
  // Scripts are consumed in queue order, one per model request: the first ends with a tool call,
  // the second answers with the tool's result at hand.
  cloud_.queue_gateway_script(stream_of(
      {{"tool_call.completed",
        json{{"tool_call", {{"id", "call-1"}, {"name", "Read"}, {"arguments", {{"path", "a.txt"}}}}}}.dump()},
       completed("tool_use")}));
  cloud_.queue_gateway_script(stream_of({text("The file says hello."), completed("end_turn")}));
  auto result = run_turn();
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");
  EXPECT_EQ((*result)->final_text, "The file says hello.");
  EXPECT_EQ(host_->max_iterations_seen, 300u) << "the runtime's own iteration limit";
  std::vector<std::string> deltas;
  for (const auto& e : bus_log_->events())
    if (const auto* d = std::get_if<event::TextDelta>(&e.event)) deltas.push_back(d->delta);
  EXPECT_EQ(deltas, std::vector<std::string>{"The file says hello."})
      << "the model's text streamed, no separator";
  // In order: persist_user_message, persist_iteration_assistant_message with the tool call,
  // persist_tool_messages with one result, and persist_assistant_message with the answer.
  EXPECT_EQ(host_->roles(), (std::vector<std::string>{"user", "assistant", "tool", "assistant"}));
  // The turn has two model requests and the token estimate is expected twice, while loading, start
  // and completion occur once each.
  EXPECT_EQ(turn_milestones(),
            (std::vector<std::string>{"turn.prompt.loaded", "turn.config.loaded", "turn.history.loaded",
                                      "turn.started", "turn.tokens.estimated", "turn.tokens.estimated",
                                      "turn.completed"}));
  // The second request carries the tool's result back to the model.
  const auto bodies = cloud_.gateway_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].dump().find("the file's text"), std::string::npos);
}

// The gateway hands each thinking block whole; the stored final answer and its announcement carry the
// answering step's blocks unchanged, never those of the tool step before it.
TEST_F(TurnLifecycle, StreamedThinkingBlocksAreStoredWithTheFinalAnswer) {
  ASSERT_TRUE(runtime_->root_store->ensure_conversation(conv_, "t"));
  host_->store_answers = true;
  const json tool_block{{"thinking", "先读文件"}, {"type", "thinking"}};
  // Signature and source occur only in this block and not in the streamed deltas, so equality
  // below shows that the block itself was stored and not rebuilt from the thinking text.
  const json answer_block{{"signature", "sig-2"}, {"source", {{"model", "fixture-model"}}},
                          {"thinking", "文件说了你好"}, {"type", "thinking"}};
  auto block = [](const json& b) { return GatewayEvent{"thinking.block", json{{"block", b}}.dump()}; };
  auto thought = [](const std::string& d) { return GatewayEvent{"thinking.delta", json{{"delta", d}}.dump()}; };
  cloud_.queue_gateway_script(stream_of(
      {thought("先读文件"), block(tool_block),
       {"tool_call.completed",
        json{{"tool_call", {{"id", "call-1"}, {"name", "Read"}, {"arguments", {{"path", "a.txt"}}}}}}.dump()},
       completed("tool_use")}));
  cloud_.queue_gateway_script(
      stream_of({thought("文件说了"), thought("你好"), block(answer_block), text("它说你好。"), completed("end_turn")}));
  auto result = run_turn();
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");

  auto stored = storage::file_store::load_conversation_messages(runtime_->root_store->root(), conv_);
  ASSERT_TRUE(stored) << stored.error().full_text();
  ASSERT_EQ(stored->size(), 1u) << "only the final answer goes to the store in this test";
  const json& content = (*stored)[0].content;
  EXPECT_EQ(content.value("text", ""), "它说你好。");
  // The same array is expected under both keys; tool_block in either one would mean that blocks of
  // the earlier step were carried along.
  EXPECT_EQ(content["thinkingBlocks"], json::array({answer_block}));
  EXPECT_EQ(content["_thinking_blocks"], json::array({answer_block}));

  std::vector<json> announced;
  for (const auto& e : bus_log_->events())
    if (const auto* p = std::get_if<event::MessagePersisted>(&e.event); p && p->message_id == (*stored)[0].id)
      announced.push_back(p->content);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["thinkingBlocks"], json::array({answer_block}));
}

TEST_F(TurnLifecycle, AnswersCutAtTheOutputLimitAreContinuedThreeTimes) {
  // All four scripts stop at the token limit, the last one included, so it is the continuation
  // limit that ends the turn: one first answer plus three continuations.
  for (const char* part : {"one", "two", "three", "four"})
    cloud_.queue_gateway_script(stream_of({text(part), completed("max_tokens")}));
  auto result = run_turn();
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");
  EXPECT_EQ((*result)->final_text,
            "one\n\ntwo\n\nthree\n\nfour\n\n[输出 token 上限已达到，系统已停止自动续写；以上为当前已生成内容。]");
  const auto bodies = cloud_.gateway_bodies();
  ASSERT_EQ(bodies.size(), 4u);
  const std::string prompt = "Output token limit hit. Resume directly";
  // Compares two truth values, so one line covers both directions: request 0 must lack the prompt,
  // requests 1 to 3 must contain it.
  for (std::size_t i = 0; i < bodies.size(); ++i)
    EXPECT_EQ(bodies[i].dump().find(prompt) != std::string::npos, i > 0) << "request " << i;
}

TEST_F(TurnLifecycle, RealModelStepFailuresEndWithAStoredReply) {
  struct Case {
    const char* name;
    GatewayScript script;
    storage::file_store::MessageErrorKind kind;
    std::string reply_prefix;
  };
  const Case cases[] = {
      {"context-length refusal", status(413, R"({"detail":"prompt is too long"})"),
       storage::file_store::MessageErrorKind::PromptTooLong, "对话上下文已超出模型限制"},
      {"stream error", stream_of({text("partial")}), storage::file_store::MessageErrorKind::Unknown, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host and conversation id for each case empties roles(), errors() and the milestones,
    // so counts from the first case cannot reach the second.
    host_ = std::make_shared<MemoryStoreHost>(runtime_);
    conv_ = "conv-" + new_uuid_v4_text();
    cloud_.queue_gateway_script(c.script);
    auto result = run_turn();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result) << "a model failure fails the turn after its reply";
    EXPECT_EQ(host_->roles(), (std::vector<std::string>{"user", "assistant"}));
    ASSERT_EQ(host_->errors().size(), 1u);
    ASSERT_TRUE(host_->errors()[0]);
    EXPECT_EQ(host_->errors()[0]->kind, c.kind);
    EXPECT_EQ(host_->errors()[0]->message.rfind(c.reply_prefix, 0), 0u) << host_->errors()[0]->message;
    const auto names = turn_milestones();
    EXPECT_EQ(std::count(names.begin(), names.end(), "turn.completed"), 0);
  }
}

namespace fs = std::filesystem;

// Adds nothing to the fixture. Together with the alias below it lets TEST_F register the image
// test as a suite of its own, TurnImages.
class TurnImagesTest : public TurnLifecycle {};
using TurnImages = TurnImagesTest;

// An attached image reaches the gateway as an image part of the user's message when the model takes
// images; otherwise, and for an image that cannot be read, the notice names it and the turn goes on.
TEST_F(TurnImages, AttachedImagesReachTheGatewayOrAreNamedInTheNotice) {
  // The smallest PNG: the signature and the IHDR/IDAT/IEND chunks of a 1x1 image.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(60, 'p');
  const fs::path dot = tarvo_home() / "dot.png";
  const fs::path empty = tarvo_home() / "empty.png";
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before attachment() asks for its size.
  std::ofstream(dot, std::ios::binary) << png;
  std::ofstream(empty, std::ios::binary) << "";
  auto attachment = [](const fs::path& path) {
    chat::ChatAttachmentRef a;
    a.id = path.filename().string();
    a.file_name = path.filename().string();
    a.file_path = path.string();
    a.kind = "file";
    a.file_type = "image";
    a.mime_type = "image/png";
    a.file_size = fs::file_size(path);
    return a;
  };
  struct Case {
    bool accepts_images;
    bool image_sent;
    std::vector<std::string> noticed;
  };
  // The empty file is named in both cases, because it cannot be read whatever the model takes;
  // dot.png is named only when images are not accepted.
  const Case cases[] = {{true, true, {"empty.png"}}, {false, false, {"dot.png", "empty.png"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accepts_images ? "a model that takes images" : "a text-only model");
    host_->accepts_images = c.accepts_images;
    // Both cases use the same host and gateway, whose records keep growing, so each case notes the
    // sizes first and looks only at what it added.
    const std::size_t noticed_before = host_->noticed().size();
    cloud_.queue_gateway_script(stream_of({text("I see it."), completed("end_turn")}));
    const std::size_t before = cloud_.gateway_bodies().size();
    auto result = run_turn({attachment(dot), attachment(empty)});
    ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");
    EXPECT_EQ((*result)->final_text, "I see it.");
    const auto bodies = cloud_.gateway_bodies();
    ASSERT_EQ(bodies.size(), before + 1);
    const std::string body = bodies.back().dump();
    EXPECT_EQ(body.find(base64_encode(png)) != std::string::npos, c.image_sent) << body;
    EXPECT_EQ(body.find("\"image/png\"") != std::string::npos, c.image_sent) << body;
    const auto noticed = host_->noticed();
    // In the second case noticed_before is 1 and the list has three names, so the slice holds the
    // last two, dot.png and empty.png.
    EXPECT_EQ(std::vector<std::string>(noticed.begin() + static_cast<std::ptrdiff_t>(noticed_before), noticed.end()),
              c.noticed);
  }
}

}  // namespace
}  // namespace tarvo::server
