/*
 * Runs one chat turn from the request to the stored answer. A turn object loads settings, prompt
 * and history, stores the user's messages, and then loops: preprocess the history, ask the model,
 * and either run its tool calls or test whether its answer may stand. Steps report Continue or
 * Break, and both the loop's end and a cancellation lead to the finishing phase, while failures
 * leave through one error exit that hands back unused notifications and releases the stage
 * tracking. Messages are stored before the events that announce them, and the stored id becomes
 * the turn's last persisted one. Usage totals, permission denials and running calls are shared
 * through the driver and are touched under their mutexes.
 */
#include "runtime/chat/chat_turn_driver.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "common/async/oneshot.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/task_handle.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "runtime/agent/async_task_store.h"
#include "runtime/agent/lead_idle.h"
#include "runtime/agent/name_registry.h"
#include "runtime/agent/team_registries.h"
#include "runtime/chat/chat_turn_context.h"
#include "runtime/chat/chat_turn_tool_results.h"
#include "runtime/chat/post_process.h"
#include "runtime/chat/tool_result_artifact.h"
#include "runtime/chat/tool_result_collector.h"
#include "runtime/chat/tool_result_projection.h"
#include "runtime/chat/tool_round_driver.h"
#include "runtime/chat/preprocess.h"
#include "runtime/chat/turn_compaction.h"
#include "runtime/chat/artifact_delivery.h"
#include "runtime/chat/turn_interactions.h"
#include "runtime/chat/turn_permission_asks.h"
#include "runtime/chat/turn_produced_files.h"
#include "runtime/chat/turn_skills.h"
#include "runtime/chat/turn_stage_tracker.h"
#include "runtime/chat/turn_task_notifications.h"
#include "runtime/chat/delivery_reminders.h"
#include "runtime/chat/lead_idle_path.h"
#include "runtime/chat/lead_inbox.h"
#include "runtime/chat/safeguard.h"
#include "runtime/chat/team_lead_guards.h"
#include "runtime/chat/team_lead_views.h"
#include "runtime/chat/turn_steering.h"
#include "runtime/chat/write_intent.h"
#include "runtime/permissions/pending_permission_request_store.h"
#include "runtime/query_engine/query_engine.h"
#include "runtime/tools/tool_context.h"
#include "runtime/tools/tool_descriptor.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::chat {
namespace {

constexpr const char* kLogTarget = "app_lib::runtime::chat::chat_turn_driver";
constexpr const char* kTeamLeadName = "team-lead";

using nlohmann::json;
using storage::file_store::MessageError;

std::uint64_t now_unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0; the cast alone would turn it into a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Only the display text survives, the error's kind is lost. Code that has to tell a too-long
// prompt from other failures must look at the kind before converting.
Error host_error(const llm::AgentRunError& error) { return Error(error.display()); }

json tool_call_json(const llm::ToolCall& call) {
  return json{{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}};
}

// Whether the Agent tool's description lists the sub-agent types (traced, nothing depends on it).
bool agent_description_has_subagent_types(const std::vector<json>& defs) {
  for (const auto& def : defs) {
    if (!def.is_object() || !def.contains("name") || !def["name"].is_string() ||
        !tools::tool_has(def["name"].get_ref<const std::string&>(), &tools::ToolDescriptor::launches_agents))
      continue;
    // The first definition that launches agents decides, even when its description is missing.
    const auto it = def.find("description");
    return it != def.end() && it->is_string() &&
           it->get<std::string>().find("<available_subagent_types>") != std::string::npos;
  }
  return false;
}

// The four counters stay apart because estimated_cost_usd weighs cache tokens differently from the
// others.
void add_usage(TokenUsage& into, const TokenUsage& step) {
  into.input_tokens += step.input_tokens;
  into.output_tokens += step.output_tokens;
  into.cache_creation_input_tokens += step.cache_creation_input_tokens;
  into.cache_read_input_tokens += step.cache_read_input_tokens;
}

void append_answer(std::string& answer, const std::string& text) {
  // A step without text adds no separator, so steps that only call tools leave no blank gaps in
  // the answer.
  if (text.empty()) return;
  if (!answer.empty()) answer += "\n\n";
  answer += text;
}

// Removes the conversation's running-call entry when the round ends, unless a later round replaced it.
class RunningCallsGuard {
 public:
  RunningCallsGuard(std::shared_ptr<RunningToolCallRegistry> registry, std::string conversation_id,
                    std::vector<bool> flags)
      : registry_(std::move(registry)), conversation_id_(std::move(conversation_id)) {
    if (!registry_) return;
    std::lock_guard lock(registry_->mutex);
    // The number tells this entry from a later one for the same conversation. If this round got 7
    // and another has since stored 8, release() finds 8, not 7, and leaves the newer entry alone.
    // Number and entry are written under one lock.
    registration_ = ++registry_->registrations;
    registry_->entries[conversation_id_] = RunningToolCallRegistry::Entry{std::move(flags), registration_};
  }
  RunningCallsGuard(const RunningCallsGuard&) = delete;
  RunningCallsGuard& operator=(const RunningCallsGuard&) = delete;
  ~RunningCallsGuard() { release(); }
  // Dropping the registry pointer at the end turns a second call into nothing. Without a registry,
  // neither the constructor nor this does anything.
  void release() {
    if (!registry_) return;
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->entries.find(conversation_id_);
    if (it != registry_->entries.end() && it->second.registration == registration_)
      registry_->entries.erase(it);
    registry_.reset();
  }

 private:
  std::shared_ptr<RunningToolCallRegistry> registry_;
  std::string conversation_id_;
  std::uint64_t registration_ = 0;
};

// How an iteration's step left the loop.
enum class Flow { Continue, Break };

// One turn with all its state. It cannot be copied: the stage guard, the heartbeat and the
// snapshot task belong to one run, and stored_queued_ points into request_, so the queued messages
// must stay unchanged once they are stored.
class TurnRun {
 public:
  TurnRun(std::shared_ptr<RuntimeChatTurnDriver> driver, std::shared_ptr<ChatRuntimeHost> host,
          TurnRequest request)
      : driver_(std::move(driver)), host_(std::move(host)), request_(std::move(request)) {
    conv_ = request_.conversation_id;
    run_ = request_.run_id;
    // With a handle of its own when the caller gave none, the turn can be tested for cancellation
    // everywhere without a null check.
    if (!request_.cancel) request_.cancel = cancellation::new_cancellation_handle();
    // A resume turn carries no words of the user: nothing of its message is stored or shown to the model.
    resume_ = is_resume_turn(request_);
    if (resume_) request_.omit_user_message = true;
  }
  // A turn that ends before it used its prompt snapshot stops the assembly still under way.
  ~TurnRun() { snapshot_task_.abort(); }
  TurnRun(const TurnRun&) = delete;
  TurnRun& operator=(const TurnRun&) = delete;

  async::Task<Result<TurnReport>> run();

 private:
  // --- events and ends ---
  // Takes the event's own type: g++ 12 destroys a converted temporary inside a co_await expression twice, so
  // the conversion to RuntimeEvent happens in a statement of its own.
  template <class E>
  async::Task<Status> emit(E event) {
    events::RuntimeEvent converted(std::move(event));
    events::RuntimeEventEnvelope envelope = events::build_runtime_event_envelope(conv_, run_, std::move(converted));
    co_return co_await events::emit_runtime_event(driver_->bus, std::move(envelope));
  }
  // Needs tracker_, which run() creates before its first stage and release_turn() drops, so no
  // stage may be set after the release. The conversion has a statement of its own for the same
  // reason as in emit().
  template <class S>
  async::Task<void> stage(S next) {
    events::TurnStage converted(std::move(next));
    co_await transition_turn_stage(*tracker_, std::move(converted));
  }
  // Every end of the turn: the heartbeat stopped and awaited, then the stage file removed.
  async::Task<void> release_turn() {
    // Heartbeat and guard are handed over together, so the beat has stopped before the file goes.
    // The retry watch was made from the tracker and is therefore dropped ahead of it.
    lead_key_.reset();
    co_await end_turn_stage_tracking(std::move(heartbeat_), std::move(guard_));
    heartbeat_.reset();
    retry_watch_.reset();
    tracker_.reset();
  }
  // The common way out for failures in run() and finalise(). The notifications go back first,
  // before the turn suspends. Calling it after an earlier hand-back does no harm, as the list is
  // empty by then.
  async::Task<Result<TurnReport>> error_exit(Error error) {
    hand_back_notifications();
    co_await release_turn();
    co_return tl::unexpected(std::move(error));
  }

  // What the turn took from the notification queue goes back unless stored; the model-step and cancellation
  // exits pass the cancellation reason (a user interrupt consumes them), the others none.
  void hand_back_notifications() {
    std::optional<std::uint8_t> reason;
    // A byte of 0 means not cancelled, so no reason is passed on even when the flag is set.
    const std::uint8_t byte = cancellation_byte(request_.cancel);
    if (requeue_with_cancel_reason_ && byte != 0) reason = cancellation_reason_index(byte);
    requeue_task_notifications(driver_->task_notifications, std::move(drained_notifications_), reason);
    // A moved-from vector has no promised contents; clearing it makes sure nothing is handed back
    // twice.
    drained_notifications_.clear();
  }

  // --- phases ---
  async::Task<void> mark_lead_running();
  void start_prompt_snapshot(async::Executor executor);
  async::Task<Status> load_configuration();
  async::Task<Status> load_user_content_and_history();
  async::Task<Status> store_user_messages();
  async::Task<Status> load_remaining_context();
  async::Task<Status> resolve_selected_skills();
  async::Task<Status> announce_turn_start();
  // At the start (mid_turn false) and at the top of every iteration.
  async::Task<Status> take_task_notifications(bool mid_turn);
  async::Task<Result<Flow>> iteration(std::uint64_t index);
  // Result: whether the recovery trigger made the history ready for another model step.
  async::Task<Result<bool>> preprocess_history(PreprocessTrigger trigger);
  async::Task<void> persist_boundary(storage::file_store::CompactBoundaryRecord boundary, bool recovery);
  async::Task<Result<Flow>> tool_call_path(std::uint64_t index, step::ToolCalls step);
  async::Task<Result<Flow>> tool_round(json assistant_message, std::vector<llm::ToolCall> calls);
  async::Task<Status> finish_cancellation();
  async::Task<Status> terminal_error_path(llm::AgentRunError error);
  async::Task<Status> persist_terminal_error_reply(MessageError record);
  // Stores a result for every tool call of the history that has none yet.
  async::Task<Status> persist_missing_tool_results(std::uint8_t reason, const char* failure_text);
  // A stored batch's last id becomes the last persisted one; a batch stopped short fails with `failure_text`.
  Status keep_durable_prefix(const DurablePrefix& prefix, const char* failure_text);
  // A round's tool results, then its context modifiers, each batch kept as above with its own failure text.
  async::Task<Status> persist_round_batches(std::vector<json> tool_messages, const char* label,
                                            std::vector<tools::ContextModifierMessage> modifiers,
                                            const char* tools_failure, const char* modifiers_failure);
  // A round cut short by cancellation: what it kept is stored as above, then the turn ends cancelled.
  async::Task<Result<Flow>> cancel_after_round_batches(std::vector<json> tool_messages, const char* label,
                                                       std::vector<tools::ContextModifierMessage> modifiers,
                                                       const char* tools_failure,
                                                       const char* modifiers_failure);
  async::Task<Status> mark_lead_idle_at_turn_end();
  async::Task<Result<TurnReport>> finalise();

  std::vector<bool> round_cancel_flags(const std::vector<llm::ToolCall>& calls) const;
  std::shared_ptr<query_engine::QueryEngine> engine();

  std::shared_ptr<RuntimeChatTurnDriver> driver_;
  std::shared_ptr<ChatRuntimeHost> host_;
  TurnRequest request_;
  std::string conv_;
  std::string run_;

  // Stage tracking; the guard is declared before the heartbeat so that a dropped turn aborts the heartbeat
  // before the file is removed.
  std::unique_ptr<TurnStageTracker> tracker_;
  CleanupGuard guard_;
  std::optional<TurnStageHeartbeat> heartbeat_;
  std::shared_ptr<events::RuntimeEventSink> retry_watch_;  // held: the stage hears of model retries while it lives
  // Empty until the lead agent has been found by name. Without it the turn-end idle mark is
  // skipped.
  std::optional<agent::SessionAgentKey> lead_key_;

  std::uint64_t max_iterations_ = kDefaultMaxIterations;
  std::uint64_t token_budget_ = kDefaultTokenBudget;
  TurnModelSettings model_settings_;
  TurnConfigOverrides overrides_;
  // The host's workspace, used where the overrides name no authorised one.
  std::string workspace_root_;
  std::vector<json> tool_defs_;
  std::vector<PromptSection> sections_;
  std::string system_prompt_;
  // The prompt snapshot, assembled alongside the turn's first look-ups (its assembly asks the cloud for
  // the emergency prompt, a round trip nothing before it depends on); load_configuration takes it.
  async::TaskHandle snapshot_task_;
  // Engaged from the start of the assembly until load_configuration has received the result.
  std::optional<async::OneshotReceiver<HostResult<std::optional<PromptSnapshot>>>> snapshot_rx_;
  std::tm start_local_{};
  // Passed to the final scan for files the answer points at.
  std::chrono::system_clock::time_point started_at_;
  std::optional<json> agents_md_message_;
  std::optional<std::string> agents_md_text_;
  std::string user_content_;
  // The annotated texts, at the same index as in request_.queued_messages. store_user_messages
  // relies on that to find the message in the list that gets the id.
  std::vector<std::string> queued_texts_;
  // Stored id with its queued message. The pointers lead into request_, which lives as long as the
  // turn.
  std::vector<std::pair<std::string, const QueuedTurnMessage*>> stored_queued_;
  // Stays empty when the user message is omitted, and then no event announces one.
  std::string user_message_id_;
  std::vector<std::string> allowed_tool_names_;
  std::string env_info_;
  std::string skills_text_;
  std::vector<std::string> selected_skills_;
  std::vector<std::string> available_tools_reminder_;
  std::string core_memory_;
  std::string project_memory_section_;
  // Grows over the iterations without repeats and goes whole into the model requests.
  std::vector<TurnContextBlock> context_blocks_;
  TurnImages images_;
  TurnMessageState state_;
  // Compaction inside the turn: one window, transcript and pair of states for every preprocessing call.
  std::uint64_t context_window_ = 200000;
  std::optional<std::string> transcript_path_;
  std::shared_ptr<AutoCompactState> compact_state_ = std::make_shared<AutoCompactState>();
  std::shared_ptr<PreprocessState> preprocess_state_ = std::make_shared<PreprocessState>();

  // Round records: the skill folders the last round loaded, the selected skills not loaded yet, the calls
  // meant to write and whether one of them failed in the last round.
  std::set<std::string> loaded_skill_dirs_;
  std::vector<std::string> unloaded_selected_skills_;
  std::set<std::string> write_intent_call_ids_;
  bool round_failed_write_ = false;

  bool resume_ = false;
  // Reports taken from the queue that must go back if the turn fails now. The list is emptied once
  // a completed model step has had them in its messages and the loop is sent round again.
  std::vector<agent::TaskNotification> drained_notifications_;
  // Set on the cancellation and failed-step exits before they do anything that can fail, so that a
  // failure there still passes the reason on.
  bool requeue_with_cancel_reason_ = false;

  TokenUsage usage_;
  // Model steps counted so far, as index + 1; the final text processing compares it with the
  // limit.
  std::uint64_t iterations_ = 0;
  // The text of the whole turn, step after step. The stop hooks and reminders look at this one,
  // while final_text_ holds just the answer that gets stored.
  std::string answer_text_;
  std::string final_text_;
  // The thinking blocks of the step that gave the final text: the stored answer keeps them.
  std::vector<json> final_reasoning_blocks_;
  bool cancelled_ = false;
  bool finished_ = false;
  std::optional<std::string> execution_error_;
  std::vector<json> produced_files_;
  std::vector<std::string> produced_file_ids_;
  // Paths the tools touched, offered to the final scan besides the links in the answer.
  std::vector<std::string> produced_paths_;
  // Counts tool rounds that made an image, not images. A value above zero is what lets a further
  // image request be recognised as a repeat.
  std::uint64_t image_rounds_ = 0;
  bool team_deleted_ = false;
  bool teammate_spawned_ = false;
  bool teammate_output_hidden_ = false;
  std::shared_ptr<query_engine::QueryEngine> engine_;

  // Steering: the iteration's lead flag, the team results of the last round, the continuations in a row,
  // the tools taken away, the stop hooks' verdict and the delivery reminders sent.
  std::uint64_t index_ = 0;
  // Worked out anew at the top of an iteration and valid until the next one.
  bool lead_turn_ = false;
  TeamRoundFlags round_team_flags_;
  std::uint64_t continuations_ = 0;
  // The cut answers continued so far: the stored answer starts with them, or the user keeps only the last piece.
  std::string continued_text_;
  std::vector<json> continued_reasoning_blocks_;
  // Stays set for the rest of the turn once a repeated image request was blocked.
  bool no_tools_ = false;
  std::shared_ptr<StopHookState> stop_hooks_ = std::make_shared<StopHookState>();
  DeliveryTracker delivery_;

  // A reminder that restarts the loop: into the model's list, and the drained notifications are dropped.
  void remind(json message) {
    state_.messages.push_back(std::move(message));
    drained_notifications_.clear();
  }
  std::filesystem::path workspace_folder() const {
    return overrides_.authorized_workspace.value_or(workspace_root_);
  }
  // Result: the number of messages drained.
  async::Task<Result<std::size_t>> deliver_lead_inbox();
  async::Task<Result<Flow>> answer_path(std::uint64_t index, step::ContentComplete answer);
  async::Task<Result<Flow>> after_round();
};

std::shared_ptr<query_engine::QueryEngine> TurnRun::engine() {
  // The engine is kept after the first call, so all rounds of the turn share one.
  if (engine_) return engine_;
  engine_ = driver_->query_engine;
  if (!engine_) {
    // Without an engine from the driver the turn builds its own, bound to this run's ids and
    // cancellation. It shares the driver's denial list, because the count reported at the end is
    // read from there.
    engine_ = std::make_shared<query_engine::QueryEngine>();
    engine_->bus = driver_->bus;
    engine_->run_context = agent::AgentRunContext{conv_, run_, run::PermissionMode::Default, request_.cancel};
    engine_->denials = driver_->permission_denials;
    engine_->team_registry = driver_->team_registry;
  }
  return engine_;
}

async::Task<void> TurnRun::mark_lead_running() {
  // Both the idle tracking and the name registry are needed; without either the turn runs as one
  // that has no lead.
  if (!driver_->lead_idle || !driver_->agent_names) co_return;
  const std::optional<std::string> team = co_await agent::get_active_team_name(driver_->team_registry, conv_);
  auto entry = logging::telemetry::diagnostic_entry_new("turn.path_a.mark_running.entry");
  entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), conv_);
  entry.team_name = team.value_or("");
  logging::telemetry::record_diagnostic(storage::registered_data_home_dir(), std::move(entry));
  const std::optional<std::string> lead =
      co_await driver_->agent_names->resolve_agent_id_by_name(conv_, team.value_or(""), kTeamLeadName);
  // lead_key_ stays empty here. finalise() looks once more, since a lead can come into being while
  // the turn runs.
  if (!lead) co_return;
  lead_key_ = agent::SessionAgentKey{conv_, *lead};
  co_await driver_->lead_idle->mark_running(*lead_key_);
  auto resolved = logging::telemetry::diagnostic_entry_new("turn.path_a.mark_running.resolved");
  resolved = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(resolved), conv_);
  resolved = logging::telemetry::diagnostic_entry_with_agent_id(std::move(resolved), *lead);
  resolved.team_name = team.value_or("");
  resolved = logging::telemetry::diagnostic_entry_with_payload(std::move(resolved), json{{"state", "running"}});
  logging::telemetry::record_diagnostic(storage::registered_data_home_dir(), std::move(resolved));
}

void TurnRun::start_prompt_snapshot(async::Executor executor) {
  // The channel carries the result from the assembly task to load_configuration. The receiver is
  // put in place before the task starts.
  auto [tx, rx] = async::make_oneshot<HostResult<std::optional<PromptSnapshot>>>();
  snapshot_rx_.emplace(std::move(rx));
  // The task owns copies of the host pointer and the request and holds no reference to this
  // object, so it does not depend on the turn's lifetime. The send result is ignored: a turn that
  // ended early has nobody left to receive.
  auto assemble = [host = host_, request = request_, tx = std::move(tx)]() mutable -> async::Task<void> {
    auto snapshot = co_await host->build_prompt_snapshot(std::move(request));
    (void)tx.send(std::move(snapshot));
  };
  snapshot_task_ = async::spawn(std::move(executor), std::move(assemble));
}

async::Task<Status> TurnRun::load_configuration() {
  // Settings, tool definitions, workspace root and overrides are all required: a failure of one
  // ends the turn. The context loaded later is treated more leniently, with a warning and an empty
  // value.
  auto settings = co_await host_->load_model_settings(request_);
  if (!settings) co_return tl::unexpected(host_error(settings.error()));
  model_settings_ = std::move(*settings);

  auto defaults = co_await host_->get_tool_defs();
  if (!defaults) co_return tl::unexpected(host_error(defaults.error()));
  auto root = co_await host_->get_workspace_root();
  if (!root) co_return tl::unexpected(host_error(root.error()));
  workspace_root_ = std::move(*root);
  auto overrides = co_await host_->load_turn_config_overrides(request_);
  if (!overrides) co_return tl::unexpected(host_error(overrides.error()));
  overrides_ = std::move(*overrides);
  max_iterations_ = overrides_.max_iterations.value_or(kDefaultMaxIterations);
  token_budget_ = overrides_.token_budget.value_or(kDefaultTokenBudget);

  // Traced ahead of the merge, which may move the default list away.
  TLOG_DEBUG(kLogTarget, "[tool-desc-trace] get_tool_defs returned: count={} agent_desc_has_emp_section={}",
             defaults->size(), agent_description_has_subagent_types(*defaults));
  TLOG_DEBUG(kLogTarget, "[tool-desc-trace] merge: overrides.tool_defs.is_some={} default_count={}",
             overrides_.tool_defs.has_value(), defaults->size());
  // The configured list wins even when it is empty.
  tool_defs_ = overrides_.tool_defs ? *overrides_.tool_defs : std::move(*defaults);
  TLOG_DEBUG(kLogTarget, "[tool-desc-trace] final tool_defs: count={} agent_desc_has_emp_section={}",
             tool_defs_.size(), agent_description_has_subagent_types(tool_defs_));

  // Waits for the assembly started at the beginning of the turn. A sender that went away without a
  // result becomes an ordinary model error, so the code below has one failure path.
  auto received = co_await snapshot_rx_->receive();
  snapshot_rx_.reset();
  HostResult<std::optional<PromptSnapshot>> snapshot =
      received ? std::move(*received) : HostResult<std::optional<PromptSnapshot>>(tl::unexpected(
                                             llm::AgentRunError::llm("prompt assembly ended: " + received.error().message())));
  if (!snapshot) co_return tl::unexpected(host_error(snapshot.error()));
  // Three sources in order: the snapshot's sections, the configured prompt, the host's own prompt.
  // A snapshot that succeeded without a value is no error and falls through to the next. The last
  // two become a single legacy section.
  if (*snapshot) {
    sections_ = std::move((*snapshot)->sections);
  } else if (overrides_.system_prompt) {
    sections_ = {legacy_prompt_section(*overrides_.system_prompt)};
  } else {
    auto prompt = co_await host_->build_system_prompt(request_);
    if (!prompt) co_return tl::unexpected(host_error(prompt.error()));
    sections_ = {legacy_prompt_section(std::move(*prompt))};
  }
  // Sections and joined text are both kept, because a step request carries the two of them.
  system_prompt_ = join_prompt_sections(sections_);
  emit_turn_diagnostic("turn.prompt.loaded", conv_, run_, true, std::nullopt,
                       build_prompt_context_report(sections_));
  emit_turn_diagnostic("turn.config.loaded", conv_, run_, true, std::nullopt,
                       json{{"maxIterations", max_iterations_}, {"tokenBudget", token_budget_}});
  co_return Status{};
}

async::Task<Status> TurnRun::load_user_content_and_history() {
  auto agents = co_await host_->load_agents_md(overrides_.authorized_workspace);
  if (!agents) {
    TLOG_WARN(kLogTarget, "[run_chat_turn_s4] load_agents_md failed for workspace '{}': {}",
              overrides_.authorized_workspace.value_or(""), agents.error().display());
  } else if ((agents_md_message_ = render_agents_md_message(*agents))) {
    // Taken from the finished message, so it includes the reminder tags. Preprocessing gets it as
    // project context and can bring it back as a block after a compaction.
    agents_md_text_ = (*agents_md_message_)["content"].get<std::string>();
  }

  // Either sign is enough: the settings say so, or the model name is of a family known to take
  // images.
  const bool accepts_images =
      model_settings_.accepts_images || image_model_family(model_settings_.model_name) == 0;
  if (accepts_images && !request_.attachments.empty()) {
    // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
    auto read_images = [attachments = request_.attachments] { return collect_turn_images(attachments); };
    // File reads run on the blocking pool. If that job fails, images_ stays empty, nothing counts
    // as included, and the attachments are mentioned in the text instead.
    auto collected = co_await async::run_blocking(std::move(read_images));
    if (collected) images_ = std::move(*collected);
  }

  // Prepared ahead of the turn's own message, since they also come before it in the history.
  for (const auto& queued : request_.queued_messages) {
    std::string queued_text = queued_message_text(queued);
    std::vector<ChatAttachmentRef> queued_attachments = queued_message_attachments(queued);
    auto text =
        co_await host_->annotate_attachments(conv_, std::move(queued_text), std::move(queued_attachments));
    if (!text) co_return tl::unexpected(host_error(text.error()));
    queued_texts_.push_back(std::move(*text));
  }
  // Images sent inline need no mention in the text. The others, including images over the limits,
  // are annotated.
  std::vector<ChatAttachmentRef> noticed = non_inlined_attachments(request_.attachments, images_.included);
  auto content = co_await host_->annotate_attachments(conv_, request_.message, std::move(noticed));
  if (!content) co_return tl::unexpected(host_error(content.error()));
  user_content_ = std::move(*content);

  auto history = co_await host_->load_history(conv_);
  if (!history) co_return tl::unexpected(host_error(history.error()));
  emit_turn_diagnostic("turn.history.loaded", conv_, run_, true, std::nullopt,
                       json{{"historyCount", history->size()}});

  // Order of the list: time reminder, project instructions, history, queued messages, and the
  // user's message last. With instructions, 10 history entries and 2 queued messages that makes 1
  // + 1 + 10 + 2 + 1 = 15.
  std::vector<json> messages;
  messages.push_back(render_turn_time_reminder(start_local_));
  if (agents_md_message_) messages.push_back(*agents_md_message_);
  for (auto& m : *history) messages.push_back(std::move(m));
  for (const auto& text : queued_texts_) messages.push_back(json{{"content", text}, {"role", "user"}});
  if (!request_.omit_user_message) messages.push_back(json{{"content", user_content_}, {"role", "user"}});
  // Called while the new messages still have no id, so the last persisted id it finds comes from
  // what was already in the list.
  state_ = new_turn_message_state(std::move(messages));
  co_return Status{};
}

async::Task<Status> TurnRun::store_user_messages() {
  // Queued messages are stored before the turn's own, in the order they have in the model's list.
  // A failure stops here and leaves the earlier ones stored.
  for (std::size_t i = 0; i < request_.queued_messages.size(); ++i) {
    const QueuedTurnMessage& queued = request_.queued_messages[i];
    std::string queued_text = queued_message_text(queued);
    std::vector<ChatAttachmentRef> queued_attachments = queued_message_attachments(queued);
    auto id = co_await host_->persist_user_message_as(queued.id, conv_, std::move(queued_text),
                                                      std::move(queued_attachments), queued.reasoning_mode,
                                                      queued.client_message_id, queued.metadata);
    if (!id) co_return tl::unexpected(host_error(id.error()));
    // The store gets the original words, the model's list the annotated ones. The search therefore
    // uses the annotated text.
    attach_user_message_id(state_.messages, queued_texts_[i], *id, conv_);
    set_last_persisted_message_id(state_, *id);
    // Remembered for announce_turn_start, which sends the events once the rest of the context has
    // loaded.
    stored_queued_.emplace_back(*id, &queued);
  }
  if (request_.omit_user_message) co_return Status{};
  // The run id is passed as the message's own id here, where a queued message passes the id it
  // came with.
  auto id = co_await host_->persist_user_message_as(run_, conv_, request_.message, request_.attachments,
                                                    request_.reasoning_mode, request_.client_message_id,
                                                    request_.message_metadata);
  if (!id) co_return tl::unexpected(host_error(id.error()));
  user_message_id_ = *id;
  // Also searched by the annotated text. The last persisted id then points at the user's message,
  // the newest one stored so far.
  attach_user_message_id(state_.messages, user_content_, user_message_id_, conv_);
  set_last_persisted_message_id(state_, user_message_id_);
  co_return Status{};
}

// The skills the user picked for this turn; a turn that cannot load them is refused before any model step.
async::Task<Status> TurnRun::resolve_selected_skills() {
  // References are collected from the queued texts as well as from the turn's own message.
  std::vector<std::string> queued;
  for (const auto& q : request_.queued_messages) queued.push_back(q.text);
  for (auto& reference : collect_selected_skill_refs(queued, request_.message)) {
    std::optional<std::string> id = co_await host_->resolve_selected_skill(conv_, std::move(reference));
    // References that resolve to nothing are dropped and so are repeats; the first mention keeps
    // its place in the order.
    if (id && std::find(selected_skills_.begin(), selected_skills_.end(), *id) == selected_skills_.end())
      selected_skills_.push_back(std::move(*id));
  }
  // A working copy. Tool rounds strike out what they loaded, and answer_path does not accept an
  // answer while something remains.
  unloaded_selected_skills_ = selected_skills_;
  // Goes on when nothing was picked or the skill tool can be called. Otherwise the picked skills
  // could not be loaded in this turn.
  if (selected_skills_.empty() || skill_tool_available(tool_defs_, overrides_.allowed_tool_names))
    co_return Status{};
  // Handed back before the awaits below. The error exit that follows finds the list empty.
  hand_back_notifications();
  MessageError record{storage::file_store::MessageErrorKind::ExecutionError,
                      std::string(kSelectedSkillsUnavailableReply), std::nullopt};
  // A reply that cannot be stored or announced is only logged, so the caller still gets the error
  // about the skills.
  if (auto st = co_await persist_terminal_error_reply(std::move(record)); !st)
    TLOG_ERROR(kLogTarget, "[chat_turn_driver] failed to emit unavailable selected-skill error: {}",
               st.error().message());
  co_return fail(selected_skills_unavailable_error(selected_skills_));
}

async::Task<Status> TurnRun::load_remaining_context() {
  if (overrides_.allowed_tool_names)
    allowed_tool_names_.assign(overrides_.allowed_tool_names->begin(), overrides_.allowed_tool_names->end());
  // A failure leaves env_info_ empty and the turn goes on; the memory loads below behave alike.
  if (auto env = co_await host_->get_env_info(conv_)) {
    env_info_ = std::move(*env);
  } else {
    TLOG_WARN(kLogTarget, "[run_chat_turn_s4] get_env_info failed: {}", env.error().display());
  }
  const std::string listing = co_await host_->list_skills_for_prompt(conv_);
  // Runs before the remaining loads, since it can refuse the turn and they would be wasted.
  if (auto st = co_await resolve_selected_skills(); !st) co_return st;
  const std::string workspace_skills =
      render_workspace_skills_section(workspace_root_, overrides_.authorized_workspace);
  available_tools_reminder_ = render_available_tools_reminder(tool_defs_, overrides_.allowed_tool_names);
  // The request's extra instructions come before the workspace skills and the listing, and the
  // result is reused by the iterations.
  skills_text_ = merge_extra_instructions(request_.extra_instructions, join_skills_text(workspace_skills, listing));

  const std::string workspace = overrides_.authorized_workspace.value_or(workspace_root_);
  ProjectMemory memory;
  // The lookup gets the user's message along with the workspace.
  if (auto loaded = co_await host_->load_project_memory(workspace, request_.message)) {
    memory = std::move(*loaded);
  } else {
    TLOG_WARN(kLogTarget, "[run_chat_turn_s4] load_project_memory failed: {}", loaded.error().display());
  }
  // Core memory only stands in for a project without memory of its own.
  if (memory.entries.empty() && unicode::trim(memory.text).empty()) {
    if (auto core = co_await host_->load_core_memory(conv_)) {
      core_memory_ = std::move(*core);
    } else {
      TLOG_WARN(kLogTarget, "[run_chat_turn_s4] load_core_memory failed: {}", core.error().display());
    }
  }
  // Rendered from an empty record when loading failed, which gives an empty section.
  project_memory_section_ = render_project_memory_section(memory);
  co_return Status{};
}

async::Task<Status> TurnRun::take_task_notifications(bool mid_turn) {
  // Takes the conversation's finished-task reports off the queue. From here on the turn is
  // answerable for them: they are stored or they go back.
  std::vector<agent::TaskNotification> taken =
      drain_task_notifications(driver_->task_notifications, conv_, state_.messages);
  if (taken.empty()) co_return Status{};
  // The message list is moved in and has to be taken back from the result, which is done ahead of
  // the failure test so the list is whole either way.
  PersistedTaskNotifications persisted = co_await persist_task_notifications(
      host_, conv_, std::move(taken), std::move(state_.messages), driver_->bus, run_);
  state_.messages = std::move(persisted.messages);
  for (auto& n : persisted.notifications) drained_notifications_.push_back(std::move(n));
  // All or nothing, and over the reports of earlier calls too: if one of them is not durable, the
  // whole list goes back without a cancellation reason and the turn fails.
  if (!all_task_notifications_durable(drained_notifications_)) {
    requeue_task_notifications(driver_->task_notifications, std::move(drained_notifications_), std::nullopt);
    drained_notifications_.clear();
    co_return fail(mid_turn ? kMidTurnTaskNotificationsPersistFailed : kTaskNotificationsPersistFailed);
  }
  // Without a stored id, the earlier last persisted one stays.
  if (persisted.last_id) set_last_persisted_message_id(state_, *persisted.last_id);
  co_return Status{};
}

async::Task<Status> TurnRun::announce_turn_start() {
  // The start is announced first, then the queued messages in stored order, then the turn's own
  // message. By now all of them are in the store.
  if (auto st = co_await emit(events::event::TurnStarted{}); !st) co_return st;
  for (const auto& [id, queued] : stored_queued_) {
    events::event::MessagePersisted persisted;
    persisted.message_id = id;
    persisted.role = "user";
    // Rebuilt from the original words and attachments, so the event shows what the user wrote and
    // not the annotated text meant for the model.
    persisted.content = build_user_message_record(
        queued_message_text(*queued), queued_message_attachments(*queued), queued->reasoning_mode);
    persisted.client_message_id = queued->client_message_id;
    if (auto st = co_await emit(std::move(persisted)); !st) co_return st;
  }
  json record = build_user_message_record(request_.message, request_.attachments, request_.reasoning_mode);
  // Empty for an omitted message, as in a resume turn: nothing was stored, so nothing is
  // announced.
  if (!user_message_id_.empty()) {
    events::event::MessagePersisted persisted;
    persisted.message_id = user_message_id_;
    persisted.role = "user";
    persisted.content = std::move(record);
    persisted.client_message_id = request_.client_message_id;
    if (auto st = co_await emit(std::move(persisted)); !st) co_return st;
  }
  co_return Status{};
}

std::vector<bool> TurnRun::round_cancel_flags(const std::vector<llm::ToolCall>& calls) const {
  std::vector<bool> flags;
  // Reads engine_ directly, because this method is const and cannot create one. tool_round calls
  // engine() beforehand.
  const auto& dispatcher = engine_ ? engine_->dispatcher : nullptr;
  // One flag per call, in call order. Without a dispatcher, or for a tool it has no flag for, the
  // answer is true.
  for (const auto& call : calls)
    flags.push_back(dispatcher ? dispatcher->query_tool_cancel_flag(call.name).value_or(true) : true);
  return flags;
}

async::Task<Status> TurnRun::persist_missing_tool_results(std::uint8_t reason, const char* failure_text) {
  // The made-up results go to the store and not into state_.messages. Both callers are ending the
  // turn, so no further model step would read them.
  std::vector<json> messages = synthesize_missing_tool_results(state_.messages, reason);
  if (messages.empty()) co_return Status{};
  DurablePrefix prefix =
      co_await persist_tool_message_batch(host_, conv_, std::move(messages), kSyntheticResultsLabel);
  co_return keep_durable_prefix(prefix, failure_text);
}

Status TurnRun::keep_durable_prefix(const DurablePrefix& prefix, const char* failure_text) {
  // Comes before the completeness test on purpose: if 3 of 5 messages were stored, the third one's
  // id is recorded and then the batch fails. The position thus matches what the store really
  // holds.
  if (prefix.last_durable_id) set_last_persisted_message_id(state_, *prefix.last_durable_id);
  if (!prefix.complete) return fail(failure_text);
  return {};
}

async::Task<Status> TurnRun::persist_round_batches(std::vector<json> tool_messages, const char* label,
                                                   std::vector<tools::ContextModifierMessage> modifiers,
                                                   const char* tools_failure, const char* modifiers_failure) {
  // Results first, then modifiers. If the results stop short, the modifiers are not attempted, so
  // none is stored behind a gap.
  DurablePrefix tools = co_await persist_tool_message_batch(host_, conv_, std::move(tool_messages), label);
  if (auto kept = keep_durable_prefix(tools, tools_failure); !kept) co_return kept;
  DurablePrefix mods = co_await persist_context_modifier_batch(host_, conv_, std::move(modifiers));
  co_return keep_durable_prefix(mods, modifiers_failure);
}

async::Task<Result<Flow>> TurnRun::cancel_after_round_batches(
    std::vector<json> tool_messages, const char* label, std::vector<tools::ContextModifierMessage> modifiers,
    const char* tools_failure, const char* modifiers_failure) {
  // The caller must already have put the same messages into state_.messages. finish_cancellation
  // looks there for calls without a result and would otherwise invent a second one.
  if (auto st = co_await persist_round_batches(std::move(tool_messages), label, std::move(modifiers),
                                               tools_failure, modifiers_failure);
      !st)
    co_return tl::unexpected(st.error());
  if (auto st = co_await finish_cancellation(); !st) co_return tl::unexpected(st.error());
  co_return Flow::Break;
}

async::Task<Status> TurnRun::finish_cancellation() {
  // Set before the storage below, which can fail and lead to the error exit.
  requeue_with_cancel_reason_ = true;
  const std::uint8_t reason = cancellation_reason_index(cancellation_byte(request_.cancel));
  if (auto st = co_await persist_missing_tool_results(
          reason, "synthetic cancelled tool-result persistence stopped before the full batch was durable");
      !st)
    co_return st;
  // Marked only once the missing results are durable. The loop then ends with Break, and
  // finalise() stores the partial answer as a cancelled one.
  cancelled_ = true;
  co_return Status{};
}

async::Task<Status> TurnRun::mark_lead_idle_at_turn_end() {
  // Nothing to mark when no lead was found, and that is no failure.
  if (!lead_key_) co_return Status{};
  // Arguments of an awaited call are named first: g++ 12 may destroy a temporary there twice.
  LeadIdleServices services{driver_->lead_idle, driver_->team_registry};
  co_return co_await chat::mark_lead_idle_at_turn_end(std::move(services), driver_->bus, conv_, run_, *lead_key_);
}

// The teammates' messages since the lead's last turn, as one stored user message ahead of the model step.
async::Task<Result<std::size_t>> TurnRun::deliver_lead_inbox() {
  LeadInboxServices services{driver_->team_registry, driver_->agent_names, driver_->inboxes};
  auto drained = co_await drain_lead_inbox(std::move(services), conv_);
  // An empty inbox counts 0; together with an empty notification list it makes a resume turn stop
  // early.
  if (!drained) co_return std::size_t{0};
  // Count and text are read here because the drained record is moved into the storage call below.
  const std::size_t peer_count = drained->items.size();
  const std::string text = drained->text;
  for (auto& m : drained->model_messages()) state_.messages.push_back(std::move(m));
  auto id = co_await persist_lead_inbox(host_, driver_->bus, conv_, run_, std::move(*drained));
  if (!id) co_return tl::unexpected(id.error());
  // The model messages went in without an id. The one whose content equals the drained text gets
  // it now.
  attach_user_message_id(state_.messages, text, *id, conv_);
  set_last_persisted_message_id(state_, *id);
  co_return peer_count;
}

async::Task<Status> TurnRun::persist_terminal_error_reply(MessageError record) {
  std::vector<llm::ToolCall> no_calls;
  std::vector<std::string> no_file_ids;
  std::vector<json> no_files;
  std::vector<json> no_blocks;
  // Stored like a normal assistant answer, but with the error record attached and without calls,
  // files or thinking blocks.
  auto stored = co_await host_->persist_assistant_message(conv_, record.message, std::move(no_calls),
                                                          std::move(no_file_ids), std::move(no_files),
                                                          std::move(no_blocks), record);
  if (!stored) co_return tl::unexpected(host_error(stored.error()));
  const std::string kind = message_error_kind_name(record.kind);
  // Sent after the store has answered, since the event carries the stored id and content.
  events::event::MessagePersisted persisted;
  persisted.message_id = stored->id;
  persisted.role = "assistant";
  persisted.content = stored->content;
  persisted.error = record;
  if (auto st = co_await emit(std::move(persisted)); !st) co_return st;
  auto entry = logging::telemetry::diagnostic_entry_new("streaming.error_message.persisted");
  entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), conv_);
  entry = logging::telemetry::diagnostic_entry_with_run_id(std::move(entry), run_);
  entry = logging::telemetry::diagnostic_entry_with_payload(std::move(entry), json{{"kind", kind}});
  logging::telemetry::record_diagnostic(storage::registered_data_home_dir(), std::move(entry));
  // The closing events follow the order of a normal end: message, stream done, lead idle, agent
  // idle. There is no completion event on this path.
  if (auto st = co_await emit(events::event::StreamDone{}); !st) co_return st;
  if (auto st = co_await mark_lead_idle_at_turn_end(); !st) co_return st;
  events::event::AgentIdle idle{"agent-" + run_, false};
  co_return co_await emit(std::move(idle));
}

// Stores the visible error reply of a failed model step and answers the turn's error.
async::Task<Status> TurnRun::terminal_error_path(llm::AgentRunError error) {
  const std::uint8_t reason = cancellation_reason_index(cancellation_byte(request_.cancel));
  // Reached when recovery could not shorten the history enough. This kind also gets a stream error
  // event ahead of the stored reply.
  if (error.kind == llm::AgentRunError::Kind::PromptTooLong) {
    events::event::StreamError streaming;
    streaming.error = error.message;
    streaming.raw_error = "prompt_too_long";
    if (auto st = co_await emit(std::move(streaming)); !st) co_return st;
    // Results for open calls are stored before the error reply, so that the reply does not come
    // between a call and its result.
    if (auto st = co_await persist_missing_tool_results(
            reason,
            "prompt-too-long synthetic tool-result persistence stopped before the full batch was durable");
        !st)
      co_return st;
    // The user reads a fixed text; the provider's message goes along as detail, after redaction.
    MessageError record{storage::file_store::MessageErrorKind::PromptTooLong,
                        std::string(kPromptTooLongReplyText), redact_error_text(error.message)};
    if (auto st = co_await persist_terminal_error_reply(std::move(record)); !st)
      TLOG_ERROR(kLogTarget, "[chat_turn_driver] failed to emit terminal error events on PromptTooLong: {}",
                 st.error().message());
    co_return fail(error.message);
  }
  if (auto st = co_await persist_missing_tool_results(
          reason, "error-path synthetic tool-result persistence stopped before the full batch was durable");
      !st)
    co_return st;
  // A failure to deliver the reply is logged and no more, so it cannot hide the model error, which
  // is the turn's result.
  if (auto st = co_await persist_terminal_error_reply(build_message_error(error)); !st)
    TLOG_ERROR(kLogTarget, "[chat_turn_driver] failed to emit terminal error events on stream Err: {}",
               st.error().message());
  co_return fail(error.display());
}

// The history as the model sees it this iteration: projected, and compacted when it has grown too long.
async::Task<Result<bool>> TurnRun::preprocess_history(PreprocessTrigger trigger) {
  // Runs in two ways: at the top of an iteration, or once more after the model refused the prompt
  // as too long. The second takes no notifications, adds no project block of its own and is the
  // one that can answer true.
  const bool recovery = trigger == PreprocessTrigger::PromptTooLongRecovery;
  PreprocessSettings config =
      turn_preprocess_config(context_window_, available_tools_reminder_, recovery ? "ptl_recovery" : "chat_turn");
  // Without the stored boundary the turn still runs; preprocessing then works as if there had been
  // no earlier compaction.
  auto boundary = co_await host_->latest_compact_boundary(conv_);
  if (!boundary) {
    TLOG_WARN(kLogTarget, "{} latest_compact_boundary failed: {}",
              recovery ? "[run_chat_turn_s4 ptl-recovery]" : "[run_chat_turn_s4]", boundary.error().display());
  } else {
    config.loaded_boundary = std::move(*boundary);
  }
  config.project_context = agents_md_text_;
  // After a compaction the project-instructions message is gone from the history, so it goes as a block.
  if (config.loaded_boundary && !recovery) {
    // Offered again on later iterations and dropped there as a repeat.
    if (auto block = render_project_context_block(agents_md_text_)) push_context_block(context_blocks_, *block);
  }

  PreprocessRequest request;
  // Moved out to spare a copy of a large history. Until the result is put back further down, the
  // turn's list is empty and must not be read.
  request.messages = std::move(state_.messages);
  state_.messages.clear();
  request.conversation_id = conv_;
  request.settings = std::make_shared<const PreprocessSettings>(std::move(config));
  // Both states are shared with earlier calls of the turn, so what preprocessing keeps in them
  // carries over from one iteration to the next.
  request.auto_compact_state = compact_state_;
  request.preprocess_state = preprocess_state_;
  request.summariser.client = driver_->compact_client;
  // Summaries use their own model when one is configured, else the model of the turn.
  if (model_settings_.summary_model) {
    request.summariser.model_config = *model_settings_.summary_model;
  } else {
    request.summariser.model_config.primary_model = model_settings_.model_name;
  }
  // Assigned after that choice, so a window in the summary model's own settings is replaced by the
  // turn's.
  request.summariser.model_config.context_window = context_window_;
  request.summariser.conversation_id = conv_;
  request.summariser.run_id = run_;
  request.summariser.stage_conversation_id = conv_;
  request.summariser.stage_run_id = run_;
  request.summariser.event_bus = driver_->bus;
  request.summariser.transcript_path = transcript_path_;
  request.summariser.conversation_folder = host_->conversation_dir(conv_);
  request.trigger = trigger;
  // A failure here ends the turn. It is not retried with the unprocessed history, which has been
  // moved away.
  PreprocessResult outcome = co_await preprocess_turn_history(std::move(request));
  if (!outcome) co_return fail(outcome.error().display());

  // Shortened results become durable (artifact file, rewritten stored message) or go back to full text.
  AppliedProjection applied =
      co_await apply_tool_result_projection(host_, conv_, std::move(outcome->projection_replacements),
                                            std::move(outcome->messages), std::move(state_.shortened_results));
  // The decisions go in and come back changed, so a result shortened in one iteration is treated
  // the same way in the next.
  state_.shortened_results = std::move(applied.decisions);
  for (auto& block : outcome->context_blocks)
    push_context_block(context_blocks_, TurnContextBlock{std::move(block.text), block.flag ? std::uint8_t{1} : std::uint8_t{0}});
  // From here the list is whole again. The notifications and the boundary step below both work on
  // it.
  state_.messages = std::move(applied.messages);
  // Reports of finished background work join the rebuilt history (a recovery retry takes none).
  if (!recovery) {
    if (auto st = co_await take_task_notifications(true); !st) co_return tl::unexpected(st.error());
  }
  // Comes after the list was put back, because the messages to store are picked from it.
  if (outcome->boundary) co_await persist_boundary(std::move(*outcome->boundary), recovery);
  // Asking again needs both the recovery trigger and a result that says so. A normal call answers
  // false, which its caller does not look at.
  co_return recovery && outcome->retry == RetryFlag::RetryTurn;
}

// Transcript, then the event, then the boundary record; each failure is only logged so the turn goes on.
async::Task<void> TurnRun::persist_boundary(storage::file_store::CompactBoundaryRecord boundary,
                                            bool recovery) {
  const std::string_view path = recovery ? " path=ptl_recovery" : "";
  // Picks the messages made by the compaction out of the rebuilt list.
  std::vector<json> compact = collect_compact_artifact_messages(state_.messages);
  TLOG_INFO(kLogTarget,
            "[auto-compact][boundary-ready] conv={} boundary_id={} trigger={}{} compact_messages={} pre_tokens={} "
            "post_tokens={} messages_summarized={} tail_message_id={}",
            boundary.conversation_id, boundary.id, fmt_compact_trigger(boundary.trigger), path, compact.size(),
            boundary.pre_tokens, boundary.post_tokens, boundary.messages_summarized,
            fmt_optional_id(boundary.tail_message_id));
  if (compact.empty()) {
    TLOG_WARN(kLogTarget,
              "[auto-compact][persist-transcript-skip] conv={} boundary_id={}{} reason=no_compact_artifact_messages",
              boundary.conversation_id, boundary.id, path);
  } else {
    // Count and last id are taken before the vector is moved into the storage call; the log lines
    // and the last persisted id need them.
    const std::size_t count = compact.size();
    std::optional<std::string> last_id = last_compact_message_id(compact);
    auto stored = co_await host_->persist_compact_messages(boundary.conversation_id, std::move(compact));
    if (stored) {
      // Moves the position only when the store accepted the messages.
      if (last_id) set_last_persisted_message_id(state_, *last_id);
      TLOG_INFO(kLogTarget, "[auto-compact][persist-transcript-ok] conv={} boundary_id={}{} compact_messages={}",
                boundary.conversation_id, boundary.id, path, count);
    } else {
      TLOG_WARN(kLogTarget,
                "[auto-compact][persist-transcript-error] conv={} boundary_id={}{} compact_messages={} error={}",
                boundary.conversation_id, boundary.id, path, count, stored.error().display());
    }
  }

  events::event::CompactCompleted completed;
  completed.conversation_id = boundary.conversation_id;
  completed.boundary_id = boundary.id;
  // Triggers other than Manual are reported as "auto".
  completed.trigger = boundary.trigger == storage::file_store::CompactTrigger::Manual ? "manual" : "auto";
  completed.created_at = boundary.created_at;
  completed.tail_message_id = boundary.tail_message_id;
  completed.pre_tokens = boundary.pre_tokens;
  completed.post_tokens = boundary.post_tokens;
  completed.messages_summarized = boundary.messages_summarized;
  if (auto st = co_await emit(std::move(completed)); !st) {
    TLOG_WARN(kLogTarget, "[auto-compact][event-error] conv={} boundary_id={}{} event=compact_completed error={}",
              boundary.conversation_id, boundary.id, path, st.error().message());
  } else {
    TLOG_INFO(kLogTarget, "[auto-compact][event-ok] conv={} boundary_id={}{} event=compact_completed",
              boundary.conversation_id, boundary.id, path);
  }

  // Copied because the boundary record is moved into the call and the log lines still name it.
  const std::string conversation = boundary.conversation_id;
  const std::string id = boundary.id;
  auto persisted = co_await host_->persist_compact_boundary(std::move(boundary));
  if (persisted) {
    TLOG_INFO(kLogTarget, "[auto-compact][persist-boundary-ok] conv={} boundary_id={}{}", conversation, id, path);
  } else {
    TLOG_WARN(kLogTarget, "[auto-compact][persist-boundary-error] conv={} boundary_id={}{} error={}", conversation,
              id, path, persisted.error().display());
  }
}

async::Task<Result<Flow>> TurnRun::iteration(std::uint64_t index) {
  index_ = index;
  // A lead turn needs a team and the lead's instructions in the messages; recomputed every iteration.
  std::optional<std::string> team = request_.team_name;
  // The request's team name wins. The registry is asked only when the request has none.
  if (!team && driver_->team_registry) team = co_await agent::get_active_team_name(driver_->team_registry, conv_);
  lead_turn_ = team.has_value() && is_team_lead_turn(state_.messages);

  // Has to come before the texts and the estimate below: it can shorten the history, add
  // notifications and add context blocks.
  if (auto st = co_await preprocess_history(PreprocessTrigger::Normal); !st) co_return tl::unexpected(st.error());

  // Built anew for this step and sent in a field of its own. It does not enter state_.messages, so
  // old copies do not pile up in the history.
  const std::string skill_instructions =
      combine_skill_instructions(render_selected_skills_section(selected_skills_), skills_text_);
  const std::string dynamic_context =
      build_dynamic_context(core_memory_, project_memory_section_, env_info_, skill_instructions);

  const TurnTokenEstimate estimate =
      estimate_turn_tokens(system_prompt_, dynamic_context, state_.messages, tool_defs_);
  emit_turn_diagnostic("turn.tokens.estimated", conv_, run_, std::nullopt, std::nullopt,
                       token_estimate_payload(estimate));
  // Used for the warning alone. The request goes out regardless, and a prompt that really is too
  // long is handled after the step.
  const std::uint64_t window =
      model_settings_.context_window.value_or(context_window_for_model(model_settings_.model_name));
  if (context_overflow_risk(estimate.estimated_input_tokens, window)) {
    // The 80 repeats the factor 0.8 in context_overflow_risk; the two have to change together.
    TLOG_WARN(kLogTarget, "Context overflow risk: estimated {} tokens > {}% of {} window (cloud_model: {})",
              estimate.estimated_input_tokens, 80, window, model_settings_.model_name);
  }

  LlmStepRequest step_request;
  // A copy, since the turn needs the list again for the tool round, the reminders or a recovery.
  step_request.messages = state_.messages;
  step_request.system_sections = sections_;
  step_request.system_prompt = system_prompt_;
  step_request.dynamic_context = dynamic_context;
  step_request.context_blocks = context_blocks_;
  step_request.images = images_;
  step_request.tool_defs = tool_defs_;
  step_request.token_budget = token_budget_;
  step_request.step_value = kStepValue;
  step_request.estimated_tokens = estimate.estimated_input_tokens;
  step_request.conversation_id = conv_;
  step_request.run_id = run_;
  step_request.model_settings = model_settings_;
  step_request.no_tools = no_tools_;

  // Last look before the model is called. Cancellation during the preparation thus costs no
  // request, and the turn still ends in order.
  if (cancellation_byte(request_.cancel) != 0) {
    if (auto st = co_await finish_cancellation(); !st) co_return tl::unexpected(st.error());
    co_return Flow::Break;
  }
  // The same blank line that append_answer puts between steps, so the streamed text reads like the
  // collected one. The first step needs none.
  if (index > 0 && !answer_text_.empty()) {
    events::event::TextDelta separator{"\n\n"};
    if (auto st = co_await emit(std::move(separator)); !st) co_return tl::unexpected(st.error());
  }
  co_await stage(events::turn_stage::WaitingLlm{static_cast<std::uint32_t>(index)});
  LlmStepResult result = co_await host_->run_llm_step(std::move(step_request), driver_->bus, request_.cancel);

  if (!result && result.error().kind == llm::AgentRunError::Kind::PromptTooLong) {
    // Compact even below the thresholds and ask again when that left the history ready for it.
    auto retry = co_await preprocess_history(PreprocessTrigger::PromptTooLongRecovery);
    if (!retry) co_return tl::unexpected(retry.error());
    // A recovered prompt goes round the loop again and uses up one of the allowed iterations,
    // which keeps repeated recoveries bounded.
    if (*retry) {
      iterations_ = index + 1;
      co_return Flow::Continue;
    }
  }
  if (!result) {
    // Set before the error path awaits, so the notifications go back with the reason if the step
    // failed because of a cancellation.
    requeue_with_cancel_reason_ = true;
    Status st = co_await terminal_error_path(std::move(result.error()));
    // An ok status has no error to read, hence the fixed text for that case.
    co_return tl::unexpected(st ? Error("model step failed") : st.error());
  }
  // The step ends in one of three ways. With calls and a complete answer ruled out, what remains
  // below is a cancelled stream.
  if (auto* calls = std::get_if<step::ToolCalls>(&*result))
    co_return co_await tool_call_path(index, std::move(*calls));
  if (auto* answer = std::get_if<step::ContentComplete>(&*result))
    co_return co_await answer_path(index, std::move(*answer));
  const auto& streamed = std::get<step::Cancelled>(*result);
  // Text that had already been streamed is kept as the final text, so the stored answer matches
  // what the user saw. The thinking blocks of an earlier step do not belong to it and are dropped.
  if (!streamed.text.empty()) {
    final_text_ = streamed.text;
    final_reasoning_blocks_.clear();
    append_answer(answer_text_, streamed.text);
  }
  if (auto st = co_await finish_cancellation(); !st) co_return tl::unexpected(st.error());
  co_return Flow::Break;
}

// An answer without tool calls: the lead guards, the selected skills, then continuation, stop hooks and the
// delivery gate, each of which may send the model back to work instead of ending the turn.
async::Task<Result<Flow>> TurnRun::answer_path(std::uint64_t index, step::ContentComplete answer) {
  // In a lead turn the guard sees the answer first, and the rest of the method works with the text
  // it gives back.
  std::string text = lead_turn_ ? guard_lead_answer(state_.messages, answer.text) : std::move(answer.text);
  // Only a continuation carries the cut pieces on to the next answer.
  std::string continued = std::move(continued_text_);
  // Moved-from strings and vectors have no promised contents; clearing them keeps a later answer
  // from starting with leftovers.
  continued_text_.clear();
  std::vector<json> continued_blocks = std::move(continued_reasoning_blocks_);
  continued_reasoning_blocks_.clear();
  // Comes before the other checks: an answer given without loading the picked skills does not
  // count, and its text does not enter answer_text_.
  if (!unloaded_selected_skills_.empty()) {
    add_usage(usage_, answer.usage);
    iterations_ = index + 1;
    if (delivery_.skill_reminders < kSelectedSkillReminderLimit) {
      ++delivery_.skill_reminders;
      // A blank answer is left out, as it would add an empty assistant message to the history.
      if (!unicode::trim(text).empty()) state_.messages.push_back(json{{"content", text}, {"role", "assistant"}});
      remind(selected_skills_reminder(unloaded_selected_skills_));
      co_return Flow::Continue;
    }
    // The reminders are used up. The turn ends through the normal finish with a fixed text and an
    // execution error, so the user finds a stored reply and not just a failed call.
    final_text_ = std::string(kSelectedSkillsFailedText);
    final_reasoning_blocks_.clear();
    execution_error_ = selected_skills_failure_message(unloaded_selected_skills_);
    co_return Flow::Break;
  }
  // Joins the pieces of a cut answer. If "A" was cut and "B" follows, the final text becomes "A",
  // a blank line, then "B". answer_text_ already holds "A" from the earlier step and gets only
  // "B".
  final_text_ = std::move(continued);
  append_answer(final_text_, text);
  // The blocks are collected the same way, those of the cut pieces first.
  final_reasoning_blocks_ = std::move(continued_blocks);
  for (auto& b : answer.reasoning_blocks) final_reasoning_blocks_.push_back(std::move(b));
  append_answer(answer_text_, text);
  add_usage(usage_, answer.usage);
  iterations_ = index + 1;

  if (lead_turn_) {
    // The answer goes into the list before the reminder, so the model sees what it is being
    // corrected on.
    if (auto reminder = lead_answer_reminder(state_.messages, text)) {
      state_.messages.push_back(json{{"content", text}, {"role", "assistant"}});
      remind(std::move(*reminder));
      co_return Flow::Continue;
    }
  }

  // Decides from the continuations so far, the stop reason and the text whether the model was cut
  // off and should go on.
  ContinuationDecision cut = decide_output_continuation(continuations_, answer.stop_reason, text);
  if (cut.kind == ContinuationDecision::Kind::Continue) {
    for (auto& m : cut.messages) state_.messages.push_back(std::move(m));
    // Keeps everything said so far, earlier pieces included, for the answer that follows.
    continued_text_ = final_text_;
    continued_reasoning_blocks_ = final_reasoning_blocks_;
    // The step just completed had these reports in its messages, so a later failure should not
    // deliver them a second time.
    drained_notifications_.clear();
    co_return Flow::Continue;
  }
  // The notice goes into both texts because one is stored and the other is the turn's running
  // text. The end counts as finished, without stop hooks or the delivery gate.
  if (cut.kind == ContinuationDecision::Kind::LimitReached) {
    answer_text_ += kContinuationLimitNotice;
    final_text_ += kContinuationLimitNotice;
    finished_ = true;
    co_return Flow::Break;
  }

  std::shared_ptr<const std::vector<hooks::HookDefinition>> hook_config = engine()->hook_config;
  std::optional<std::filesystem::path> workspace = workspace_folder();
  // The stop hooks write only where this run's shell commands may.
  std::shared_ptr<const tools::CapabilityContext> capability;
  // Built only when there are hooks to run.
  if (hook_config && !hook_config->empty())
    capability = std::make_shared<const tools::CapabilityContext>(
        query_engine::build_capability_context(*engine(), engine()->run_context));
  StopHookDecision hooks = co_await run_stop_hooks(std::move(hook_config), std::move(workspace), cancelled_,
                                                   answer_text_, stop_hooks_, std::move(capability));
  // The hooks sent the model back to work with messages of their own. The count of continuations
  // starts afresh, since what comes next is a new answer.
  if (hooks.kind == StopHookDecision::Kind::Block) {
    for (auto& m : hooks.messages) state_.messages.push_back(std::move(m));
    continuations_ = 0;
    drained_notifications_.clear();
    co_return Flow::Continue;
  }
  // Ends here without asking the delivery gate, which could otherwise send the model round again.
  if (hooks.kind == StopHookDecision::Kind::Finish) {
    finished_ = true;
    co_return Flow::Break;
  }

  // Last test of the answer against what the user asked to have delivered. The gate itself says
  // whether the answer must stand in the list ahead of its reminder.
  if (auto gate = answer_gate(delivery_, text)) {
    if (gate->append_answer) state_.messages.push_back(json{{"content", text}, {"role", "assistant"}});
    remind(std::move(gate->reminder));
    co_return Flow::Continue;
  }
  finished_ = true;
  co_return Flow::Break;
}

async::Task<Result<Flow>> TurnRun::tool_call_path(std::uint64_t index, step::ToolCalls step) {
  // A step with calls ends a run of cut answers, so their count and the pieces saved so far are
  // dropped.
  continuations_ = 0;
  continued_text_.clear();
  continued_reasoning_blocks_.clear();
  // The step was billed whatever a guard does with it: its usage counts for the budget and the cost.
  add_usage(usage_, step.usage);
  if (lead_turn_) {
    LeadStepGuard guarded =
        guard_lead_tool_step(state_.messages, std::move(step.text), std::move(step.tool_calls), answer_text_);
    if (guarded.reminder) remind(std::move(*guarded.reminder));
    // Every call intercepted: nothing of the step enters the list or the store.
    // The iteration still counts, so a turn that runs out on such a step gets the limit notice.
    if (guarded.dropped()) {
      // The iteration is counted because the loop goes on to the next index even though nothing of
      // this step was kept.
      iterations_ = index + 1;
      co_return Flow::Continue;
    }
    // What passed the guard replaces the model's step; the storage, the events and the round below
    // see just these calls.
    step.text = std::move(guarded.text);
    step.tool_calls = std::move(guarded.calls);
  }
  if (blocks_repeated_image(image_rounds_, step.tool_calls)) {
    TLOG_WARN(kLogTarget,
              "[chat_turn_driver] blocking repeated ImageTask after {} successful image generation(s) in current "
              "turn; conv={}",
              image_rounds_, conv_);
    // Takes the tools away from the following steps, as a reminder alone would leave the model
    // free to ask again. The blocked step is neither stored nor added to the list.
    no_tools_ = true;
    remind(repeated_image_reminder());
    iterations_ = index + 1;
    co_return Flow::Continue;
  }
  if (lead_turn_) {
    if (auto waiting = waiting_for_experts_text(state_.messages, step.text)) step.text = std::move(*waiting);
  }
  append_answer(answer_text_, step.text);
  json calls_json = json::array();
  // This form is used both for the model's list and for the event, so the two show the same calls.
  for (const auto& call : step.tool_calls) calls_json.push_back(tool_call_json(call));
  json assistant = json{{"content", step.text}, {"role", "assistant"}, {"toolCalls", calls_json}};
  if (!step.reasoning_blocks.empty()) assistant["thinkingBlocks"] = step.reasoning_blocks;
  iterations_ = index + 1;
  // Worked out before the round, while the wanted files are still undelivered. The ids are matched
  // with the outcomes afterwards to see whether a write failed.
  write_intent_call_ids_ =
      detect_write_intent(step.tool_calls, collect_undelivered_files(delivery_.named, delivery_.workspace));

  // One start time for the whole round; the calls are announced together.
  const std::uint64_t started = now_unix_millis();
  std::vector<events::RunningTool> running;
  for (const auto& call : step.tool_calls) running.push_back(events::RunningTool{call.name, call.id, started});
  events::turn_stage::Tools tools_stage{static_cast<std::uint32_t>(index), std::move(running), 0};
  co_await stage(std::move(tools_stage));

  // Stored before a tool runs, so a turn that breaks off in the round leaves the calls on record
  // and their results have a message to belong to.
  if (!step.tool_calls.empty()) {
    auto id = co_await host_->persist_iteration_assistant_message(conv_, step.text, step.tool_calls,
                                                                  step.reasoning_blocks);
    if (!id)
      co_return tl::unexpected(
          Error("failed to persist iteration assistant message: " + id.error().display()));
    // A missing or empty id stops the turn before the tools run: the last persisted position could
    // not be set to this message.
    if (!*id || (*id)->empty())
      co_return tl::unexpected(Error("iteration assistant persistence returned no durable message id"));
    assistant["id"] = **id;
    assistant["conversationId"] = conv_;
    set_last_persisted_message_id(state_, **id);
    events::event::MessagePersisted persisted;
    persisted.message_id = **id;
    persisted.role = "assistant";
    persisted.content = json{{"text", step.text}};
    if (!step.reasoning_blocks.empty()) persisted.content["thinkingBlocks"] = step.reasoning_blocks;
    persisted.tool_calls = std::vector<json>(calls_json.begin(), calls_json.end());
    // Logged and passed over, unlike the events at the start and end of the turn: the message is
    // stored and the round can still run.
    if (auto st = co_await emit(std::move(persisted)); !st)
      TLOG_WARN(kLogTarget, "[chat_turn_driver] Failed to emit MessagePersisted for iteration assistant: {}",
                st.error().message());
  }
  auto flow = co_await tool_round(std::move(assistant), std::move(step.tool_calls));
  // Counts rounds since the last compaction, and just those that did not fail. compact_state_
  // carries the number to later preprocessing calls.
  if (flow && compact_state_->previous_compacted) ++compact_state_->turns_since_previous_compact;
  co_return flow;
}

async::Task<Result<Flow>> TurnRun::tool_round(json assistant_message, std::vector<llm::ToolCall> calls) {
  // Created before the flags are asked for, because round_cancel_flags looks at engine_ without
  // creating it.
  auto round_engine = engine();
  std::vector<RoundToolResult> outcomes;
  {
    // Lives in this inner scope so that the entry is gone when the round ends. While the turn
    // later waits for the user, no call is listed as running.
    RunningCallsGuard registered(driver_->running_tool_calls, conv_, round_cancel_flags(calls));
    std::vector<tools::RuntimeToolCall> round_calls;
    for (const auto& call : calls)
      round_calls.push_back(tools::RuntimeToolCall{call.id, call.name, std::nullopt, call.arguments});
    outcomes = co_await run_tool_round(std::move(round_calls), round_engine, round_engine->run_context,
                                       round_engine->bus);
  }
  // Read once and used for the whole round, so the two branches that depend on it cannot disagree
  // if a cancellation arrives in between. Later ones are caught by the check between results.
  const bool cancelled_after_round = cancellation_byte(request_.cancel) != 0;
  // Cleared here so that a team result of the previous round cannot end this one.
  round_team_flags_ = {};

  if (!cancelled_after_round) {
    // Calls that wait for the user: permissions first, then questions, each replayed or refused.
    agent::AgentRunContext wait_context = round_engine->run_context;
    // An engine supplied by the driver has a run context of its own; the waits must listen to this
    // turn's cancellation.
    wait_context.cancel = request_.cancel;
    HumanWaitContext waits{driver_, round_engine, std::move(wait_context), tracker_.get()};
    // The outcomes pass through both steps: a call that waited is replaced by its real result or a
    // refusal, so the questions are looked at after the permissions are settled.
    auto permitted = co_await resolve_permission_asks(std::move(outcomes), waits);
    if (!permitted) co_return tl::unexpected(permitted.error());
    auto answered = co_await resolve_interactions(std::move(*permitted), waits);
    if (!answered) co_return tl::unexpected(answered.error());
    outcomes = std::move(*answered);
    // The loaded ids are canonical folders: found on disk, off the I/O thread, when a skill was loaded.
    if (std::any_of(calls.begin(), calls.end(), [](const llm::ToolCall& c) { return c.name == "Skill"; })) {
      auto find_loaded = [outcomes, calls] { return loaded_skill_dirs(outcomes, calls); };
      auto loaded = co_await async::run_blocking(std::move(find_loaded));
      // If the job fails, nothing counts as loaded, and the picked skills stay on the open list.
      loaded_skill_dirs_ = loaded ? std::move(*loaded) : std::set<std::string>{};
    } else {
      loaded_skill_dirs_.clear();
    }
    drop_loaded_skills(unloaded_selected_skills_, loaded_skill_dirs_);
    // Compares the outcomes with the ids noted before the round; after_round uses the answer for
    // its reminder.
    round_failed_write_ = round_failed_write(outcomes, write_intent_call_ids_);
    for (const auto& result : outcomes) {
      const auto* executed = std::get_if<query_engine::ToolCallOutcome>(&result);
      const auto* done = executed ? std::get_if<query_engine::outcome::Completed>(executed) : nullptr;
      // Pending, refused or failed calls say nothing about the team.
      if (!done || done->result.is_error) continue;
      round_team_flags_ |= team_round_flag(done->tool_name, false, done->result.content);
      // Parsing without exceptions: a result that is plain text gives a discarded value, which is
      // not an object, and the status stays empty.
      const json parsed = json::parse(done->result.content, nullptr, false);
      const std::string status =
          parsed.is_object() && parsed.contains("status") && parsed["status"].is_string()
              ? parsed["status"].get<std::string>()
              : std::string();
      if (tools::tool_has(done->tool_name, &tools::ToolDescriptor::dissolves_team)) team_deleted_ = true;
      if (status == "teammate_spawned" &&
          tools::tool_has(done->tool_name, &tools::ToolDescriptor::launches_agents))
        teammate_spawned_ = true;
      if (status == "teammate_output_hidden" &&
          tools::tool_has(done->tool_name, &tools::ToolDescriptor::reads_task_output))
        teammate_output_hidden_ = true;
    }
    for (const auto& result : outcomes) {
      const auto* executed = std::get_if<query_engine::ToolCallOutcome>(&result);
      const auto* done = executed ? std::get_if<query_engine::outcome::Completed>(executed) : nullptr;
      if (done && !done->result.is_error &&
          tools::tool_has(done->tool_name, &tools::ToolDescriptor::makes_images)) {
        ++image_rounds_;
        // One is enough, as rounds are counted: three images made in one round add 1.
        break;
      }
    }
  }

  // Over-long results go to artifact files; the messages then carry the marker instead.
  std::map<std::string, std::string> replacements;
  // Without a conversation folder there is nowhere to write, and the results stay in the messages
  // at full length. The same holds when the job fails.
  if (auto folder = host_->conversation_dir(conv_)) {
    // `outcomes` can be captured by reference because this coroutine waits for the job and keeps
    // it alive.
    auto write_artifacts = [folder = *folder, &outcomes] {
      return persist_tool_result_artifact(folder, outcomes);
    };
    auto written = co_await async::run_blocking(std::move(write_artifacts));
    if (written) replacements = std::move(*written);
  }
  CollectedToolResults collected = collect_tool_result_files(outcomes);
  // Recorded ahead of the cancellation checks, so paths are kept however the round ends.
  for (const auto& path : collected.touched_paths) produced_paths_.push_back(path);
  // Changes the collected messages in place. The model's list and the store are both filled from
  // them and so hold the same short form.
  replace_tool_message_contents(collected.tool_messages, replacements);

  std::vector<json> additions;
  additions.reserve(1 + collected.tool_messages.size() + collected.meta_messages.size());
  // The assistant message leads, then the results, then the modifiers. It was held back until now,
  // so the list does not show calls without results while the round runs.
  additions.push_back(std::move(assistant_message));

  // Cancelled during the round: what the tools did return is kept in full, with its files, and the
  // remaining calls get made-up results.
  if (cancelled_after_round) {
    requeue_with_cancel_reason_ = true;
    for (const auto& m : collected.tool_messages) additions.push_back(m);
    append_context_modifier_messages(additions, collected.meta_messages);
    for (auto& m : additions) state_.messages.push_back(std::move(m));
    for (auto& f : collected.generated_files) produced_files_.push_back(std::move(f));
    for (auto& id : collected.file_ids) produced_file_ids_.push_back(std::move(id));
    co_return co_await cancel_after_round_batches(
        collected.tool_messages, kBeforeCancelFinalizerLabel, collected.meta_messages,
        "cancelled tool-result persistence stopped before the full batch was durable",
        "cancelled context-modifier persistence stopped before the full batch was durable");
  }

  std::vector<json> appended;
  bool cp3 = false;
  // Looks for a cancellation after each result. If five came back and it shows after the second,
  // the first two are kept and the other three calls get made-up results in finish_cancellation.
  for (const auto& m : collected.tool_messages) {
    appended.push_back(m);
    additions.push_back(m);
    if (cancellation_byte(request_.cancel) != 0) {
      cp3 = true;
      break;
    }
  }
  if (cp3) {
    requeue_with_cancel_reason_ = true;
    // True when the cancellation showed only after the last result. The modifiers are chosen by
    // this, since some may belong to results that were left out.
    const bool whole = appended.size() == collected.tool_messages.size();
    auto chosen = select_context_modifiers_for_partial_batch(collected.meta_messages, whole, appended);
    append_context_modifier_messages(additions, chosen);
    // Has to precede the storage call, which looks for unanswered calls in this list.
    for (auto& m : additions) state_.messages.push_back(std::move(m));
    co_return co_await cancel_after_round_batches(
        appended, kBeforeCp3Label, std::move(chosen),
        "CP-3 tool-result persistence stopped before the full batch was durable",
        "CP-3 context-modifier persistence stopped before the full batch was durable");
  }

  append_context_modifier_messages(additions, collected.meta_messages);
  // The list is extended before storing. A batch that stops short fails the turn, so no model step
  // runs on messages that are not durable.
  for (auto& m : additions) state_.messages.push_back(std::move(m));
  if (auto st = co_await persist_round_batches(
          collected.tool_messages, kAfterToolRoundLabel, collected.meta_messages,
          "tool result persistence stopped before the full batch was durable",
          "context modifier persistence stopped before the full batch was durable");
      !st)
    co_return tl::unexpected(st.error());
  // Files are credited to the answer only once the round is stored.
  for (auto& f : collected.generated_files) produced_files_.push_back(std::move(f));
  for (auto& id : collected.file_ids) produced_file_ids_.push_back(std::move(id));
  co_return co_await after_round();
}

// After a round stored in full: a team result may end the turn, else a delivery reminder may follow.
async::Task<Result<Flow>> TurnRun::after_round() {
  // Weighs the team results of this round together with the texts written so far.
  TeamClosing closing = decide_team_closing(round_team_flags_, lead_turn_, state_.messages, answer_text_, final_text_);
  if (closing.kind == TeamClosing::Kind::End) {
    final_text_ = std::move(closing.answer);
    // The closing answer does not come from a model step, so the thinking blocks of an earlier one
    // must not be stored with it.
    final_reasoning_blocks_.clear();
    finished_ = true;
    co_return Flow::Break;
  }
  if (closing.kind == TeamClosing::Kind::Remind) {
    remind(std::move(*closing.reminder));
    co_return Flow::Continue;
  }
  if (auto reminder =
          reminder_after_round(delivery_, round_failed_write_, index_, max_iterations_, answer_text_.size())) {
    // Some reminders replace the work on the drained reports, others merely join it. For the
    // latter the reports stay on the list and still go back if the turn fails.
    if (reminder->drops_notifications)
      remind(std::move(reminder->message));
    else
      state_.messages.push_back(std::move(reminder->message));
  }
  co_return Flow::Continue;
}

// Stores and announces the end of the turn, for finished, cancelled and run-out turns alike. The
// order is usage, outcome, final text, stored message, closing events, then the release.
async::Task<Result<TurnReport>> TurnRun::finalise() {
  co_await stage(events::turn_stage::Completing{});
  std::string text = post_process_final_text(final_text_, iterations_, max_iterations_, cancelled_);

  {
    // The totals belong to the driver and can be changed by other turns, hence the lock.
    std::lock_guard lock(driver_->usage->mutex);
    driver_->usage->totals.input_tokens += usage_.input_tokens;
    driver_->usage->totals.output_tokens += usage_.output_tokens;
  }
  if (usage_.cache_creation_input_tokens != 0 || usage_.cache_read_input_tokens != 0) {
    std::lock_guard lock(driver_->usage->mutex);
    driver_->usage->totals.cache_creation_input_tokens += usage_.cache_creation_input_tokens;
    driver_->usage->totals.cache_read_input_tokens += usage_.cache_read_input_tokens;
  }

  // Has to follow the additions above. It prices the driver's totals, not this turn alone, and the
  // budget is compared with that sum.
  const double cost = estimated_cost_usd(*driver_);
  const events::TurnOutcome outcome = decide_turn_outcome(OutcomeInputs{
      cancelled_, execution_error_, driver_->cost_budget_usd, cost, finished_, max_iterations_});
  // Gives the error record for outcomes that need one; it goes both into the stored answer and
  // into its event.
  const std::optional<MessageError> notice = outcome_notice(outcome);
  if (std::holds_alternative<events::turn_outcome::Success>(outcome)) {
    emit_turn_diagnostic("turn.completed", conv_, run_, true, std::nullopt, std::nullopt);
  } else if (std::holds_alternative<events::turn_outcome::Cancelled>(outcome)) {
    emit_turn_diagnostic("turn.cancelled", conv_, run_, true, std::nullopt, std::nullopt);
  } else {
    emit_turn_diagnostic("turn.completed", conv_, run_, true, std::nullopt,
                         json{{"outcome", outcome_debug_form(outcome)}});
  }
  // A cancelled answer is marked and not scanned: its text may break off anywhere, and the files
  // from the tools are attached in any case.
  if (cancelled_) text = apply_cancel_mark(std::move(text));
  if (!cancelled_) {
    // Files the answer points at join those the tools produced.
    const std::filesystem::path root = overrides_.authorized_workspace.value_or(workspace_root_);
    // Resolving the linked files reads the disk: on the blocking pool, over copies of the inputs.
    auto scan = [message = request_.message, answer = text, root, produced = produced_paths_,
                 started = started_at_] {
      return scan_final_answer_artifacts(message, answer, root, produced, started);
    };
    auto scanned = co_await async::run_blocking(std::move(scan));
    if (!scanned) co_return co_await error_exit(scanned.error());
    ArtifactDelivery delivery = std::move(*scanned);
    // The scan may hand back a changed answer, so the text is replaced before it is stored.
    text = std::move(delivery.answer);
    add_final_answer_files(conv_, root, delivery.delivered, produced_files_, produced_file_ids_);
  }

  std::vector<llm::ToolCall> no_calls;
  // Passes no calls, because the steps with calls were stored one by one during the rounds. The
  // files and ids gathered over the turn go along here.
  auto stored = co_await host_->persist_assistant_message(conv_, text, std::move(no_calls), produced_file_ids_,
                                                          produced_files_, final_reasoning_blocks_, notice);
  if (!stored) co_return co_await error_exit(host_error(stored.error()));

  if (auto& plane = driver_->permission_control_plane) {
    // Requests still open now have no running turn to return to. They are removed with a reason,
    // and the event tells the listeners how many there were.
    if (plane->count_pending_permission_requests(conv_) > 0) {
      const std::size_t count =
          plane->remove_pending_permission_requests(conv_, std::string(kOrphanedPermissionReason));
      if (auto st = co_await emit(events::event::PermissionRequestsOrphaned{count}); !st)
        co_return co_await error_exit(st.error());
    }
  }
  // From here on the order is message, stream done, turn completed, then the idle marks. The
  // message event needs the id the store gave.
  events::event::MessagePersisted persisted;
  persisted.message_id = stored->id;
  persisted.role = "assistant";
  persisted.content = stored->content;
  persisted.error = notice;
  if (auto st = co_await emit(std::move(persisted)); !st) co_return co_await error_exit(st.error());
  if (auto st = co_await emit(events::event::StreamDone{}); !st) co_return co_await error_exit(st.error());

  events::event::TurnCompleted completed;
  // The cost is reported only when a budget is set.
  if (driver_->cost_budget_usd) completed.total_cost_usd = cost;
  completed.outcome = outcome;
  completed.total_input_tokens = usage_.input_tokens;
  completed.total_output_tokens = usage_.output_tokens;
  completed.total_cache_creation_input_tokens = usage_.cache_creation_input_tokens;
  completed.total_cache_read_input_tokens = usage_.cache_read_input_tokens;
  {
    // Reads the driver's shared list under its lock, so the number is what that list holds at this
    // moment.
    std::lock_guard lock(driver_->permission_denials->mutex);
    completed.permission_denial_count = driver_->permission_denials->denials.size();
  }
  if (auto st = co_await emit(std::move(completed)); !st) co_return co_await error_exit(st.error());
  // The hooks can forbid further work; the reason they gave is passed on after the completion
  // event.
  if (stop_hooks_->prevent_continuation) {
    events::event::StopPreventedContinuation prevented{stop_hooks_->stop_reason};
    if (auto st = co_await emit(std::move(prevented)); !st) co_return co_await error_exit(st.error());
  }

  TLOG_INFO(kLogTarget,
            "[chat_turn_driver][diag] reached exit-block session={} lead_key_for_path_a_is_some={}", conv_,
            lead_key_.has_value());
  // A lead created during the turn was not there when it began. Looking again lets such a lead be
  // marked idle as well.
  if (!lead_key_ && driver_->lead_idle && driver_->agent_names) {
    const auto team = co_await agent::get_active_team_name(driver_->team_registry, conv_);
    const auto lead =
        co_await driver_->agent_names->resolve_agent_id_by_name(conv_, team.value_or(""), kTeamLeadName);
    if (lead) {
      TLOG_INFO(
          kLogTarget,
          "[chat_turn_driver][diag] exit-time lead_key resolved (turn-entry was None) session={} lead={}",
          conv_, *lead);
      lead_key_ = agent::SessionAgentKey{conv_, *lead};
    }
  }
  if (auto st = co_await mark_lead_idle_at_turn_end(); !st) co_return co_await error_exit(st.error());
  events::event::AgentIdle idle{"agent-" + run_, false};
  if (auto st = co_await emit(std::move(idle)); !st) co_return co_await error_exit(st.error());

  // Made before the release, with the text as stored. An error in one of the steps above returns
  // no report, though the answer may already be in the store.
  TurnReport report{outcome, iterations_, text, stored->id};
  co_await release_turn();
  co_return report;
}

async::Task<Result<TurnReport>> TurnRun::run() {
  const auto start = std::chrono::system_clock::now();
  started_at_ = start;
  // localtime_r fills a struct of the turn's own. localtime would share one buffer between
  // threads, and turns can run side by side.
  const std::time_t start_time = std::chrono::system_clock::to_time_t(start);
  localtime_r(&start_time, &start_local_);

  // Started first, so that its wait overlaps with the look-ups that follow.
  start_prompt_snapshot(co_await boost::asio::this_coro::executor);
  tracker_ = std::make_unique<TurnStageTracker>(driver_->bus, conv_, run_);
  // Set before the first stage, so that this stage can already reach the file.
  if (driver_->turn_stage_store) tracker_->set_file_location(driver_->turn_stage_store(conv_));
  retry_watch_ = watch_turn_stage_retries(*tracker_);
  co_await stage(events::turn_stage::Submitted{});
  heartbeat_ = start_turn_stage_heartbeat(*tracker_, co_await boost::asio::this_coro::executor);
  // Taken as soon as tracking runs, so an early end from here on still removes the stage file.
  guard_ = tracker_->cleanup_guard();
  co_await mark_lead_running();

  if (auto st = co_await load_configuration(); !st) co_return co_await error_exit(st.error());
  if (auto st = co_await load_user_content_and_history(); !st) co_return co_await error_exit(st.error());
  emit_turn_diagnostic("turn.started", conv_, run_, true, std::nullopt,
                       json{{"conversationId", conv_}, {"userMessageLength", request_.message.size()}});
  if (auto st = co_await store_user_messages(); !st) co_return co_await error_exit(st.error());
  // Follows the user's messages, so the reports are stored after them, in the order the model's
  // list has.
  if (auto st = co_await take_task_notifications(false); !st) co_return co_await error_exit(st.error());
  auto peers = co_await deliver_lead_inbox();
  if (!peers) co_return co_await error_exit(peers.error());
  // A resume turn exists to deliver reports or teammates' messages. With neither, it ends as a
  // success with an empty report, before the start is announced and before a model step.
  if (resume_ && drained_notifications_.empty() && *peers == 0) {
    TLOG_INFO(kLogTarget,
              "[chat_turn_driver] resume turn skipped: both task-notification queue and lead inbox empty session={}",
              conv_);
    co_await release_turn();
    co_return TurnReport{};
  }
  if (auto st = co_await load_remaining_context(); !st) co_return co_await error_exit(st.error());
  // What answer_gate and the round reminders compare the work with: the user's words, the output
  // files named in them and the folder they are expected in.
  delivery_.user_message = request_.message;
  delivery_.named = collect_named_output_files(request_.message);
  delivery_.workspace = workspace_folder();
  // Replaces the default before the first iteration; preprocessing and the summariser measure
  // against it.
  context_window_ = model_settings_.context_window.value_or(context_window_for_model(model_settings_.model_name));
  transcript_path_ = compaction_transcript_path(host_->conversation_dir(conv_));
  // Announced after the loading, so a turn that fails earlier sends no start event.
  if (auto st = co_await announce_turn_start(); !st) co_return co_await error_exit(st.error());

  // Ends by Break, by an error, or by running out. In the last case finished_ is still false, and
  // finalise() works the outcome out from that and the limit.
  for (std::uint64_t index = 0; index < max_iterations_; ++index) {
    auto flow = co_await iteration(index);
    if (!flow) co_return co_await error_exit(flow.error());
    if (*flow == Flow::Break) break;
  }
  co_return co_await finalise();
}

}  // namespace

double estimated_cost_usd(const RuntimeChatTurnDriver& driver) {
  // Without a price the cost is 0 and the totals are not read.
  if (!driver.price_per_1k_tokens) return 0;
  TokenUsage totals;
  {
    std::lock_guard lock(driver.usage->mutex);
    // Copied under the lock and calculated outside it, so other turns wait no longer than the copy
    // takes.
    totals = driver.usage->totals;
  }
  // Cache writes count 1.25 and cache reads 0.1 of a normal token. With 1000 written, 3000 in and
  // out, and 10000 read, that is 1250 + 3000 + 1000 = 5250 tokens; at a price of 0.01 per thousand
  // the cost is 0.0525.
  const double tokens = static_cast<double>(totals.cache_creation_input_tokens) * 1.25 +
                        static_cast<double>(totals.input_tokens + totals.output_tokens) +
                        static_cast<double>(totals.cache_read_input_tokens) * 0.1;
  return tokens / 1000.0 * *driver.price_per_1k_tokens;
}

void emit_turn_diagnostic(std::string_view event, const std::string& conversation_id,
                          const std::string& run_id, std::optional<bool> ok, std::optional<std::string> error,
                          std::optional<json> payload) {
  auto entry = logging::telemetry::diagnostic_entry_new(event);
  entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), conversation_id);
  entry = logging::telemetry::diagnostic_entry_with_run_id(std::move(entry), run_id);
  if (ok) entry.ok = true;
  if (error) entry = logging::telemetry::diagnostic_entry_with_error(std::move(entry), std::move(*error));
  if (payload) entry = logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(*payload));
  // Without a registered data folder there is nowhere to record, and the diagnostic is dropped.
  // Unlike the direct telemetry calls of the turn, this asks for the folder in the form that may
  // be absent.
  const auto home = storage::registered_data_home_dir_if_any();
  if (!home) return;
  logging::telemetry::record_diagnostic(*home, std::move(entry));
}

async::Task<Result<TurnReport>> run_chat_turn(std::shared_ptr<RuntimeChatTurnDriver> driver,
                                              std::shared_ptr<ChatRuntimeHost> host, TurnRequest request) {
  // The turn lives in this coroutine's frame, which owns the driver, host and request through it.
  // If the frame is destroyed early, the destructor stops the prompt assembly and the members
  // clean up the stage tracking.
  TurnRun run(std::move(driver), std::move(host), std::move(request));
  co_return co_await run.run();
}

}  // namespace tarvo::runtime::chat
