/*
 * Gives chat turn tests a complete environment around run_chat_turn, with the model, storage and
 * tools replaced by objects the test controls. SetUp starts the runtime and joins driver, query
 * engine, dispatcher and recorder through one event bus. A test then fills the host's public
 * fields and calls run(), which takes the turn to its end on the runtime. Afterwards it reads
 * copies of what the host, the recorder and the metrics file hold. TearDown lets leftover tasks
 * finish before it stops the runtime.
 */
#pragma once
// A chat turn against a scripted host: every host call is recorded in order, any call of any operation can
// be made to fail, the model steps are a script, tools are fakes behind the real dispatcher, and a sink
// records every event on the bus. Milestones are read back from the registered data home.
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/runtime.h"
#include "common/json.h"
#include "common/uuid.h"
#include "runtime/chat/chat_turn_driver.h"
#include "runtime/tools/capability_resolver.h"
#include "runtime/tools/tool_dispatcher.h"
#include "storage/tarvo_home.h"
#include "support/checked_runtime.h"
#include "support/runtime_events.h"
#include "support/test_home.h"

namespace tarvo::runtime::chat::testing {

using nlohmann::json;

inline TokenUsage usage(std::uint64_t in, std::uint64_t out, std::uint64_t creation = 0,
                        std::uint64_t read = 0) {
  return TokenUsage{in, out, creation, read};
}
// A successful step that asks for tools, with optional text beside the calls. The turn comes back
// to the model after running them, so the script needs another step behind this one.
inline LlmStepResult tool_step(std::vector<llm::ToolCall> calls, std::string text = "",
                               TokenUsage u = usage(10, 5)) {
  return LlmStepOutcome{step::ToolCalls{u, std::move(text), {}, std::move(calls)}};
}
// A successful step without tool calls, which ends the turn.
inline LlmStepResult answer_step(std::string text, TokenUsage u = usage(10, 5)) {
  return LlmStepOutcome{step::ContentComplete{u, std::string("end_turn"), std::move(text), {}}};
}
// The default name matches both the tool registered in SetUp and the entry in tool_defs. The path
// is a placeholder: the scripted tool ignores its input and opens no file.
inline llm::ToolCall call(std::string id, std::string name = "Read") {
  return llm::ToolCall{std::move(id), std::move(name), json{{"path", "a.txt"}}};
}

// The public fields are the script and the private ones the record. Set the script before run(),
// because host methods read most of it without the lock; the record is guarded by mutex_ and
// handed out as copies. A typical method calls enter(), which logs the call and may refuse it, and
// then locks to store its data.
class ScriptedHost : public ChatRuntimeHost {
 public:
  // Scripted answers.
  std::deque<LlmStepResult> steps;
  // Runs inside run_llm_step before the scripted answer is taken (to cancel the run meanwhile, ...).
  std::function<void(const LlmStepRequest&)> on_step;
  TurnConfigOverrides overrides;
  std::optional<PromptSnapshot> snapshot;
  std::string system_prompt = "You are helpful.";
  // Offers the same tool name that call() uses by default.
  std::vector<json> tool_defs = {json{{"name", "Read"}, {"description", "reads"}}};
  std::vector<json> history;
  std::vector<AgentsMdEntry> agents_md;
  ProjectMemory project_memory;
  std::string core_memory;
  std::string env_info = "env: linux";
  std::string skills;
  TurnModelSettings settings{"claude-sonnet-4-5", std::nullopt, false, {}, std::nullopt};
  std::optional<std::filesystem::path> folder;
  // Selected skill reference -> the skill id it resolves to; others resolve to nothing.
  std::map<std::string, std::string> skill_ids;
  // Operation name -> the 1-based call numbers that fail.
  std::map<std::string, std::set<int>> failures;
  // Operation name -> the 1-based call numbers that answer without an id.
  std::map<std::string, std::set<int>> empty_ids;

  // Operation names in call order, refused calls included. Skill lookups appear with their
  // reference attached, as in "resolve_selected_skill:x".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // "user:<content>", "iteration:<text>", "tool:<toolCallId>:<content>", "modifier:<content>",
  // "assistant:<content>" in the order they were stored.
  std::vector<std::string> stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  std::vector<LlmStepRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // One entry for each stored assistant message, empty when it was stored without an error. The
  // same index in assistant_files() and assistant_blocks() refers to the same message.
  std::vector<std::optional<storage::file_store::MessageError>> assistant_errors() const {
    std::lock_guard lock(mutex_);
    return assistant_errors_;
  }
  // The file ids and produced-file entries each assistant message was stored with.
  std::vector<std::pair<std::vector<std::string>, std::vector<json>>> assistant_files() const {
    std::lock_guard lock(mutex_);
    return assistant_files_;
  }
  // The thinking blocks each assistant message was stored with.
  std::vector<std::vector<json>> assistant_blocks() const {
    std::lock_guard lock(mutex_);
    return assistant_blocks_;
  }
  // The complete JSON of the tool messages, where stored() keeps just the call id and the content.
  std::vector<json> tool_messages() const {
    std::lock_guard lock(mutex_);
    return tool_messages_;
  }
  // True for a refused call as well, since the name is noted before the refusal. The name must
  // match in full, so a skill lookup needs its reference.
  bool called(const std::string& op) const {
    auto c = calls();
    return std::find(c.begin(), c.end(), op) != c.end();
  }

  // A call refused through failures returns at once: it records no request and uses up no step. A
  // scripted error differs, as its request is recorded and its step taken from the queue.
  async::Task<LlmStepResult> run_llm_step(LlmStepRequest request, events::EventBus, cancellation::CancellationHandle) override {
    if (auto f = enter("run_llm_step")) co_return tl::unexpected(*f);
    // Called without holding mutex_, which is not recursive, so the hook may use the accessors of
    // this host.
    if (on_step) on_step(request);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // A script that runs out gives a plain answer, so a turn that asks more often than expected
    // still ends and the test can report the surplus request.
    if (steps.empty()) co_return answer_step("script ended");
    auto next = std::move(steps.front());
    steps.pop_front();
    co_return next;
  }
  async::Task<HostResult<TurnModelSettings>> load_model_settings(TurnRequest) override {
    if (auto f = enter("load_model_settings")) co_return tl::unexpected(*f);
    co_return settings;
  }
  async::Task<HostResult<PersistedAssistantMessage>> persist_assistant_message(
      std::string, std::string content, std::vector<llm::ToolCall>, std::vector<std::string> file_ids,
      std::vector<json> files, std::vector<json> blocks,
      std::optional<storage::file_store::MessageError> error) override {
    // enter() takes mutex_ itself, so the lock below has to come after it; locking first would
    // deadlock.
    if (auto f = enter("persist_assistant_message")) co_return tl::unexpected(*f);
    // All four lists grow under one lock, which keeps their entries in step. There is no co_await
    // while it is held, so the thread that locks is the one that unlocks.
    std::lock_guard lock(mutex_);
    assistant_files_.emplace_back(std::move(file_ids), std::move(files));
    assistant_blocks_.push_back(std::move(blocks));
    stored_.push_back("assistant:" + content);
    assistant_errors_.push_back(error);
    // The number is the length of stored_ after the push, counted over all kinds of message: a
    // user message stored first is "msg-u1", and an assistant message right after it is "msg-a2".
    co_return PersistedAssistantMessage{"msg-a" + std::to_string(stored_.size()), json{{"text", content}}};
  }
  async::Task<HostResult<std::string>> persist_user_message(std::string, std::string content,
                                                            std::vector<ChatAttachmentRef>,
                                                            std::optional<events::ReasoningMode>,
                                                            std::optional<std::string>,
                                                            std::optional<json>) override {
    if (auto f = enter("persist_user_message")) co_return tl::unexpected(*f);
    std::lock_guard lock(mutex_);
    stored_.push_back("user:" + content);
    co_return "msg-u" + std::to_string(stored_.size());
  }
  async::Task<HostResult<std::string>> persist_context_modifier_message(std::string, std::string content,
                                                                        std::optional<std::string>) override {
    if (auto f = enter("persist_context_modifier_message")) co_return tl::unexpected(*f);
    // Checked after enter(), whose counter it reads. The call succeeds but returns an empty id,
    // and nothing is added to stored_.
    if (empty_id("persist_context_modifier_message")) co_return std::string();
    std::lock_guard lock(mutex_);
    stored_.push_back("modifier:" + content);
    co_return "msg-m" + std::to_string(stored_.size());
  }
  async::Task<HostResult<void>> persist_tool_messages(std::string, std::vector<json> messages) override {
    if (auto f = enter("persist_tool_messages")) co_return tl::unexpected(*f);
    std::lock_guard lock(mutex_);
    // A batch is flattened to one stored entry for each message. A missing key reads as an empty
    // string, but a key that is present must hold a string, or value() throws a type_error.
    for (const auto& m : messages) {
      stored_.push_back("tool:" + m.value("toolCallId", "") + ":" + m.value("content", ""));
      tool_messages_.push_back(m);
    }
    co_return HostResult<void>{};
  }
  async::Task<HostResult<std::optional<std::string>>> persist_iteration_assistant_message(
      std::string, std::string text, std::vector<llm::ToolCall>, std::vector<json>) override {
    if (auto f = enter("persist_iteration_assistant_message")) co_return tl::unexpected(*f);
    // The missing id is an empty optional here, not an empty string as for the context modifier.
    if (empty_id("persist_iteration_assistant_message")) co_return std::optional<std::string>();
    std::lock_guard lock(mutex_);
    stored_.push_back("iteration:" + text);
    co_return std::optional<std::string>("msg-i" + std::to_string(stored_.size()));
  }
  async::Task<HostResult<std::string>> build_system_prompt(TurnRequest) override {
    if (auto f = enter("build_system_prompt")) co_return tl::unexpected(*f);
    co_return system_prompt;
  }
  async::Task<HostResult<std::optional<PromptSnapshot>>> build_prompt_snapshot(TurnRequest) override {
    if (auto f = enter("build_prompt_snapshot")) co_return tl::unexpected(*f);
    co_return snapshot;
  }
  async::Task<HostResult<std::string>> annotate_attachments(
      std::string, std::string text, std::vector<ChatAttachmentRef> attachments) override {
    if (auto f = enter("annotate_attachments")) co_return tl::unexpected(*f);
    // One line is added for each attachment: "hello" with a file named a.txt becomes
    // "hello\n[attached a.txt]". Without attachments the text comes back unchanged.
    for (const auto& a : attachments) text += "\n[attached " + a.file_name + "]";
    co_return text;
  }
  async::Task<HostResult<std::vector<json>>> get_tool_defs() override {
    if (auto f = enter("get_tool_defs")) co_return tl::unexpected(*f);
    co_return tool_defs;
  }
  // Returns the scripted history as it was set. Messages stored during the turn are not added to
  // it.
  async::Task<HostResult<std::vector<json>>> load_history(std::string) override {
    if (auto f = enter("load_history")) co_return tl::unexpected(*f);
    co_return history;
  }
  async::Task<HostResult<std::string>> get_env_info(std::string) override {
    if (auto f = enter("get_env_info")) co_return tl::unexpected(*f);
    co_return env_info;
  }
  // The return type has no room for an error, so the result of enter() is dropped: the call is
  // recorded and counted, but an entry in failures has no effect.
  async::Task<std::string> list_skills_for_prompt(std::string) override {
    (void)enter("list_skills_for_prompt");
    co_return skills;
  }
  async::Task<HostResult<void>> persist_compact_messages(std::string, std::vector<json> messages) override {
    if (auto f = enter("persist_compact_messages")) co_return tl::unexpected(*f);
    std::lock_guard lock(mutex_);
    // Each call stays a batch of its own, so a test can tell one compaction from the next.
    compact_messages_.push_back(std::move(messages));
    co_return HostResult<void>{};
  }
  // A refused call leaves boundaries_ as it was, so a later latest_compact_boundary does not see
  // the record.
  async::Task<HostResult<void>> persist_compact_boundary(storage::file_store::CompactBoundaryRecord record) override {
    if (auto f = enter("persist_compact_boundary")) co_return tl::unexpected(*f);
    std::lock_guard lock(mutex_);
    boundaries_.push_back(std::move(record));
    co_return HostResult<void>{};
  }
  // The newest boundary persisted in this turn.
  async::Task<HostResult<std::optional<storage::file_store::CompactBoundaryRecord>>> latest_compact_boundary(
      std::string) override {
    if (auto f = enter("latest_compact_boundary")) co_return tl::unexpected(*f);
    std::lock_guard lock(mutex_);
    if (boundaries_.empty()) co_return std::optional<storage::file_store::CompactBoundaryRecord>();
    co_return std::optional<storage::file_store::CompactBoundaryRecord>(boundaries_.back());
  }
  // Updates go into a list of their own. The entries in stored() and tool_messages() keep their
  // first content.
  async::Task<HostResult<void>> update_tool_result_message(std::string, json message) override {
    if (auto f = enter("update_tool_result_message")) co_return tl::unexpected(*f);
    std::lock_guard lock(mutex_);
    updated_tool_messages_.push_back(std::move(message));
    co_return HostResult<void>{};
  }
  std::vector<json> updated_tool_messages() const {
    std::lock_guard lock(mutex_);
    return updated_tool_messages_;
  }
  std::vector<std::vector<json>> compact_messages() const {
    std::lock_guard lock(mutex_);
    return compact_messages_;
  }
  std::vector<storage::file_store::CompactBoundaryRecord> boundaries() const {
    std::lock_guard lock(mutex_);
    return boundaries_;
  }
  // The reference is part of the operation name, so each reference has its own call counter. As
  // with the skill list, a scripted failure is ignored; an unknown reference is the way to get an
  // empty answer.
  async::Task<std::optional<std::string>> resolve_selected_skill(std::string, std::string reference) override {
    (void)enter("resolve_selected_skill:" + reference);
    auto it = skill_ids.find(reference);
    co_return it == skill_ids.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  async::Task<HostResult<std::string>> get_workspace_root() override {
    if (auto f = enter("get_workspace_root")) co_return tl::unexpected(*f);
    co_return std::string("/work/space");
  }
  // Does not go through enter(), so it does not show up in calls() and cannot be scripted to fail.
  std::optional<std::filesystem::path> conversation_dir(std::string) override { return folder; }
  async::Task<HostResult<TurnConfigOverrides>> load_turn_config_overrides(TurnRequest) override {
    if (auto f = enter("load_turn_config_overrides")) co_return tl::unexpected(*f);
    co_return overrides;
  }
  async::Task<HostResult<std::vector<AgentsMdEntry>>> load_agents_md(std::optional<std::string>) override {
    if (auto f = enter("load_agents_md")) co_return tl::unexpected(*f);
    co_return agents_md;
  }
  async::Task<HostResult<ProjectMemory>> load_project_memory(std::string, std::string) override {
    if (auto f = enter("load_project_memory")) co_return tl::unexpected(*f);
    co_return project_memory;
  }
  async::Task<HostResult<std::string>> load_core_memory(std::string) override {
    if (auto f = enter("load_core_memory")) co_return tl::unexpected(*f);
    co_return core_memory;
  }

 private:
  // Records the call, then returns the error to pass on, or nothing if the call may go ahead. With
  // failures["load_history"] = {2} the first call succeeds, the second returns "load_history
  // refused call 2", and the third succeeds again.
  std::optional<llm::AgentRunError> enter(const std::string& op) {
    std::lock_guard lock(mutex_);
    calls_.push_back(op);
    // A new counter starts at 0 and is raised before use, so the first call has number 1.
    const int n = ++counts_[op];
    // operator[] inserts an empty set for an operation that has no entry. The lookup therefore
    // changes the map and needs the lock too.
    if (failures[op].contains(n))
      return llm::AgentRunError::persistence(op + " refused call " + std::to_string(n));
    return std::nullopt;
  }
  // Uses the number of the current call without raising it, so it must follow enter() for the same
  // operation. Asked earlier, it would test the number of the call before.
  bool empty_id(const std::string& op) {
    std::lock_guard lock(mutex_);
    return empty_ids[op].contains(counts_[op]);
  }

  // Mutable so that the const accessors can lock it. It guards the containers declared below.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, int> counts_;
  std::vector<std::string> stored_;
  std::vector<LlmStepRequest> requests_;
  std::vector<std::optional<storage::file_store::MessageError>> assistant_errors_;
  std::vector<json> tool_messages_;
  std::vector<std::pair<std::vector<std::string>, std::vector<json>>> assistant_files_;
  std::vector<std::vector<json>> assistant_blocks_;
  std::vector<std::vector<json>> compact_messages_;
  std::vector<storage::file_store::CompactBoundaryRecord> boundaries_;
  std::vector<json> updated_tool_messages_;
};

// The shared recorder, with the turn's own events by short names.
class EventRecorder : public runtime::testing::EventRecorder {
 public:
  // The turn's own events in order, by short names (stage and tool events left out).
  std::vector<std::string> names() const;
};

// A tool with a fixed answer; `on_call` runs inside the call.
class ScriptedTool : public tools::RuntimeTool {
 public:
  ScriptedTool(std::string name, tools::ToolResult answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}
  // Set it on the pointer add_tool returns, before the turn starts; an empty function is skipped.
  std::function<void()> on_call;
  std::string name() const override { return name_; }
  async::Task<tools::ToolCatalogEntryMeta> catalog_entry() const override {
    co_return tools::new_catalog_tool_entry(name_, "scripted");
  }
  // The same for every input, so no call is announced as fit to run beside another.
  bool is_concurrency_safe(const json&) const override { return false; }
  async::Task<tools::PermissionCheck> check_permissions(json, tools::ToolExecutionContext) const override {
    co_return std::nullopt;
  }
  // The hook runs before the answer is returned, so whatever it changes, such as a cancelled run,
  // is in place when the caller gets the result. The answer is copied, so repeated calls give the
  // same one.
  async::Task<tools::ToolCallResult> call(json, tools::ToolExecutionContext) const override {
    if (on_call) on_call();
    co_return answer_;
  }

 private:
  std::string name_;
  tools::ToolResult answer_;
};

// Base for turn tests. The objects are shared pointers, so the driver, the engine and the test all
// work on the same instances, and a test can swap host_ between two runs.
class TurnFixture : public ::testing::Test {
 protected:
  // A derived fixture that overrides this must call it before touching the driver. The bus has to
  // exist before the recorder subscribes and before the engine takes it over.
  void SetUp() override {
    storage::register_data_home_dir(tarvo::testing::program_test_home().tarvo_home());
    rt_.start();
    // A fresh id for each test keeps its stage directory apart and lets milestones() pick its own
    // lines out of a metrics file that other tests write to as well.
    conv_ = "conv-" + new_uuid_v4_text();
    driver_->bus = events::new_event_bus();
    events::subscribe_runtime_events(driver_->bus, recorder_);
    stage_dir_ = tarvo::testing::program_test_home().root() / ("stages-" + conv_);
    // The directory is captured by value, so the callback does not depend on the fixture object.
    // stage_file() builds the same path and must be changed together with this.
    driver_->turn_stage_store = [dir = stage_dir_](const std::string& conv) {
      return std::optional<std::filesystem::path>(dir / "turn_stages" / (conv + ".json"));
    };
    auto engine = std::make_shared<query_engine::QueryEngine>();
    // The engine shares dispatcher_, so tools that a test adds after SetUp can be reached as well.
    engine->dispatcher = dispatcher_;
    engine->bus = driver_->bus;
    // The conversation id, run id and cancel handle are the ones request() uses, so the tool side
    // and the turn side belong to the same run.
    engine->run_context = agent::AgentRunContext{conv_, "run-1", run::PermissionMode::AcceptEdits, cancel_};
    driver_->query_engine = engine;
    // Gives the default call() a tool to reach, with a fixed successful result.
    add_tool("Read", tools::tool_result_ok("Read", "file text", json{}));
  }
  void TearDown() override {
    // A dropped turn aborts its heartbeat task, which ends on the I/O thread a few hops later: let those
    // run, or the stopped runtime keeps the task's frames.
    auto noop = []() -> async::Task<int> { co_return 0; };
    // Each pass waits for an empty task to go through the runtime, which gives queued work a
    // chance to run. The loop must come before stop(), as nothing can be run on the runtime after
    // that.
    for (int i = 0; i < 8; ++i) (void)runtime::testing::run_on(rt_, noop());
    rt_.stop();
  }

  // The returned pointer is the registered object itself, so a test can still attach on_call to
  // it.
  std::shared_ptr<ScriptedTool> add_tool(std::string name, tools::ToolResult answer) {
    auto tool = std::make_shared<ScriptedTool>(std::move(name), std::move(answer));
    dispatcher_->register_tool(tool);
    return tool;
  }

  // Fields not set here keep their defaults; a test that needs more changes the returned copy and
  // passes it to run(TurnRequest).
  TurnRequest request(std::string message = "hello") const {
    TurnRequest r;
    r.conversation_id = conv_;
    r.run_id = "run-1";
    r.message = std::move(message);
    r.cancel = cancel_;
    return r;
  }

  // There are two layers to check before reading the report: the outer optional is empty when
  // run_on got no result, and the inner Result holds the turn's own error. driver_ and host_ are
  // taken as they are at the time of the call.
  std::optional<Result<TurnReport>> run(TurnRequest r) {
    return runtime::testing::run_on(rt_, run_chat_turn(driver_, host_, std::move(r)));
  }
  std::optional<Result<TurnReport>> run() { return run(request()); }

  // This conversation's milestones in metrics.jsonl, in order.
  std::vector<json> milestones() const {
    std::vector<json> out;
    // If the file does not exist, the first getline fails and the list is empty.
    std::ifstream in(storage::registered_data_home_dir() / "logs" / "metrics.jsonl");
    for (std::string line; std::getline(in, line);) {
      // A line that does not parse is skipped, so one bad line does not hide the milestones after
      // it.
      auto j = parse_json(line);
      // The turn's own milestones; the tool round writes its own under the same conversation.
      if (j && j->value("conversationId", "") == conv_ && j->value("event", "").rfind("tool.", 0) != 0)
        out.push_back(*j);
    }
    return out;
  }
  // Keeps the order of milestones(); an entry without an event name appears as an empty string.
  std::vector<std::string> milestone_names() const {
    std::vector<std::string> out;
    for (const auto& m : milestones()) out.push_back(m.value("event", ""));
    return out;
  }
  std::filesystem::path stage_file() const { return stage_dir_ / "turn_stages" / (conv_ + ".json"); }

  // Declared first and so destroyed last, after the driver, host and dispatcher that work on it.
  async::Runtime rt_{test::checked_runtime_options()};
  // Empty until SetUp fills it, so it cannot be used in a derived fixture's member initialisers.
  std::string conv_;
  // The request and the engine's run context are both given this handle, so a test cancels the run
  // through it.
  cancellation::CancellationHandle cancel_ = cancellation::new_cancellation_handle();
  std::shared_ptr<RuntimeChatTurnDriver> driver_ = std::make_shared<RuntimeChatTurnDriver>();
  std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>();
  std::shared_ptr<EventRecorder> recorder_ = std::make_shared<EventRecorder>();
  std::shared_ptr<tools::ToolDispatcher> dispatcher_ =
      std::make_shared<tools::ToolDispatcher>(std::make_shared<tools::StorelessCapabilityResolver>());
  std::filesystem::path stage_dir_;
};

// Defined outside the class in a header, so it must be inline, or including the header in several
// sources would define it more than once.
inline std::vector<std::string> EventRecorder::names() const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    // The lambda is instantiated for each event type, and if constexpr drops the branches that do
    // not apply; a plain if would not compile, because ev.delta exists only in some types. An
    // event with no branch here adds nothing. A TextDelta of "hi" gives "delta:hi", and a
    // StreamError without a raw error gives "error:".
    std::visit(
        [&](const auto& ev) {
          using E = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<E, events::event::TurnStarted>) out.push_back("started");
          if constexpr (std::is_same_v<E, events::event::TextDelta>) out.push_back("delta:" + ev.delta);
          if constexpr (std::is_same_v<E, events::event::StreamDone>) out.push_back("done");
          if constexpr (std::is_same_v<E, events::event::StreamError>)
            out.push_back("error:" + ev.raw_error.value_or(""));
          if constexpr (std::is_same_v<E, events::event::MessagePersisted>) out.push_back("persisted:" + ev.role);
          if constexpr (std::is_same_v<E, events::event::TurnCompleted>) out.push_back("completed");
          if constexpr (std::is_same_v<E, events::event::AgentIdle>) out.push_back("idle:" + ev.agent_id);
          if constexpr (std::is_same_v<E, events::event::PermissionAsk>) out.push_back("ask:" + ev.tool_call_id);
          if constexpr (std::is_same_v<E, events::event::InteractionRequired>)
            out.push_back("interaction:" + ev.interaction_id);
          if constexpr (std::is_same_v<E, events::event::InteractionResolved>)
            out.push_back("interaction-resolved:" + ev.interaction_id);
          if constexpr (std::is_same_v<E, events::event::PermissionRequestsOrphaned>)
            out.push_back("orphaned:" + std::to_string(ev.count));
        },
        e.event);
  }
  return out;
}

}  // namespace tarvo::runtime::chat::testing
