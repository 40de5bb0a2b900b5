/*
 * Compacts a conversation on the user's request: its history is summarised, the summary records
 * and a boundary are appended to its files, and a completion event is sent. A request first
 * resolves the workspace and agent runtime, then claims the conversation in a shared set,
 * registers a run, and races the work against the account's leaving. The set keeps a second
 * compaction of the same conversation out, while the run registry marks the conversation busy.
 * Both claims are given back through one guard object, run first and entry second, before the
 * answer is built.
 */
#include "web_api/conversations/conversation_compaction.h"

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_runtime/agent_runtime.h"
#include "common/async/cancelled.h"
#include "common/async/run_blocking.h"
#include "common/async/select.h"
#include "common/cancel_token.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "runtime/chat/chat_turn_context.h"
#include "runtime/chat/compaction_messages.h"
#include "runtime/chat/preprocess.h"
#include "runtime/chat/turn_compaction.h"
#include "runtime/chat/turn_stage_tracker.h"
#include "runtime/events/event_bus.h"
#include "runtime/run/gateway_runs.h"
#include "server/turn_host/chat_runtime.h"
#include "server/turn_host/chat_runtime_host.h"
#include "server/turn_host/conversation_lookups.h"
#include "server/turn_host/model_settings.h"
#include "server/turn_host/turn_services.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/file_store.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/conversations/conversation_slots.h"
#include "web_api/runs/run_start.h"
#include "web_api/http/api_error.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

namespace {

namespace chat = runtime::chat;
namespace fss = storage::file_store;
constexpr std::string_view kLogTarget = "app_lib::web_api::conversation_compaction";

// Releases what an admitted compaction holds: its run in the registry, then its entry in the compacting
// set. Runs on every road out, including the request task being dropped before it answers.
class CompactionRelease {
 public:
  // Must be made only after admit has returned true for this id: release_entry erases the id
  // without asking who inserted it, so a guard made by a refused request would free the other
  // request's entry.
  CompactionRelease(std::shared_ptr<CompactingConversations> set, std::string conversation_id)
      : set_(std::move(set)), conversation_id_(std::move(conversation_id)) {}
  // A copy would release the same run and entry a second time, perhaps after a later request had
  // claimed them.
  CompactionRelease(const CompactionRelease&) = delete;
  CompactionRelease& operator=(const CompactionRelease&) = delete;
  // The run goes first. With the entry gone first, a new request could be admitted while this run
  // still stood in the registry. After the explicit releases in compact_conversation both calls do
  // nothing.
  ~CompactionRelease() {
    release_run();
    release_entry();
  }

  // Called only once the registry has accepted the run. Until then registry_ is null and
  // release_run leaves the registry alone.
  void hold_run(std::shared_ptr<runtime::run::RuntimeRunRegistry> registry, std::string run_id) {
    registry_ = std::move(registry);
    run_id_ = std::move(run_id);
  }
  void release_run() {
    if (registry_) runtime::run::clear_active_task(*registry_, conversation_id_, run_id_);
    registry_.reset();
  }
  // The lock is still held when set_ is let go, so the caller must keep its own reference to the
  // set. In compact_conversation that is "compacting", declared before the guard and so destroyed
  // after it.
  void release_entry() {
    if (!set_) return;
    std::lock_guard lock(set_->mutex);
    set_->ids.erase(conversation_id_);
    set_.reset();
  }

 private:
  // Null once the entry has been released, which makes a further release_entry a no-op.
  std::shared_ptr<CompactingConversations> set_;
  std::string conversation_id_;
  std::shared_ptr<runtime::run::RuntimeRunRegistry> registry_;
  std::string run_id_;
};

// Only a glance: the answer can be out of date as soon as the lock is dropped. Only admit decides.
bool is_compacting(CompactingConversations& set, const std::string& conversation_id) {
  std::lock_guard lock(set.mutex);
  return set.ids.contains(conversation_id);
}

// Looks and inserts under one lock, so of two requests for the same id one gets true and the other
// false.
bool admit(CompactingConversations& set, const std::string& conversation_id) {
  std::lock_guard lock(set.mutex);
  return set.ids.insert(conversation_id).second;
}

// One admitted compaction whose run is registered: the history summarised, the records and the boundary
// stored, the completion announced. Success, or the text to answer.
async::Task<Status> run_compaction(std::shared_ptr<agent_runtime::AgentRuntime> agent, std::string conversation_id,
                                   std::string run_id, std::optional<std::string> instructions,
                                   std::optional<std::uint64_t> threshold_override) {
  // Announced before any loading, so the stage is sent even when the compaction then fails, for
  // instance on an empty history.
  runtime::events::TurnStage compacting = runtime::events::turn_stage::Compacting{};
  co_await runtime::chat::emit_turn_stage_oneshot(agent->event_bus, conversation_id, run_id, std::move(compacting));

  std::shared_ptr<server::turn_host::ChatRuntime> chat_runtime = agent->chat_runtime;
  if (!chat_runtime) co_return fail("agent runtime has no chat runtime");
  server::turn_host::ChatRuntimeHost host(chat_runtime);

  auto history = co_await host.load_history(conversation_id);
  if (!history) co_return fail(history.error().display());
  if (history->empty()) co_return fail(kCompactionEmptyHistoryText);

  // The settings loader takes a chat request, so a default one is filled in for it; "/compact" is
  // not added to the history here.
  server::turn_host::ChatRequest request = server::turn_host::default_chat_request();
  request.conversation_id = conversation_id;
  request.message = "/compact";
  server::turn_host::ModelSettings settings = co_await server::turn_host::load_model_settings(chat_runtime, std::move(request));

  // A window set in the settings wins; otherwise it is looked up from the model's name. The
  // threshold and the summary model's configuration are both derived from this one value.
  const std::uint64_t window =
      settings.context_window.value_or(chat::context_window_for_model(settings.cloud_model));
  chat::PreprocessSettings config = chat::default_preprocess_settings();
  config.context_window_tokens = window;
  config.context_window = window;
  config.threshold_chars = chat::turn_autocompact_threshold(window, threshold_override);
  config.turn_growth_chars = chat::kTurnGrowthChars;
  config.max_failures = chat::kCompactFailureLimit;
  config.query_source = "manual_compact";

  // Having no earlier boundary is not the same as failing to load one: only a failure stops here,
  // and whatever was loaded is handed to the pipeline.
  auto boundary = host.load_compact_boundary(conversation_id);
  if (!boundary) co_return fail(boundary.error().display());
  config.loaded_boundary = std::move(*boundary);

  const std::filesystem::path folder = host.conversation_folder(conversation_id);

  auto preprocess_state = std::make_shared<chat::PreprocessState>();
  // Must come before the history is moved into the pipeline below, which leaves *history without
  // its messages.
  server::turn_host::capture_replay_anchor(*preprocess_state, *history);

  chat::PreprocessRequest pipeline;
  pipeline.messages = std::move(*history);
  pipeline.conversation_id = conversation_id;
  // The config is moved and becomes const here, so a setting changed after this line would not
  // reach the pipeline.
  pipeline.settings = std::make_shared<const chat::PreprocessSettings>(std::move(config));
  pipeline.auto_compact_state = std::make_shared<chat::AutoCompactState>();
  pipeline.preprocess_state = preprocess_state;
  // Without turn services the summariser keeps its default client.
  if (chat_runtime->turn_services) pipeline.summariser.client = chat_runtime->turn_services->compact_summary;
  pipeline.summariser.model_config = server::turn_host::summary_model_config(settings, window);
  pipeline.summariser.conversation_id = conversation_id;
  pipeline.summariser.trace_id = "manual-compact";
  pipeline.summariser.run_id = run_id;
  pipeline.summariser.stage_conversation_id = conversation_id;
  pipeline.summariser.stage_run_id = run_id;
  pipeline.summariser.event_bus = agent->event_bus;
  pipeline.summariser.transcript_path = server::turn_host::transcript_path_for_folder(folder);
  pipeline.summariser.conversation_folder = folder;
  pipeline.summariser.manual_instructions = std::move(instructions);
  pipeline.trigger = chat::PreprocessTrigger::ManualCompact;
  chat::PreprocessResult outcome = co_await chat::auto_compact_preprocess(std::move(pipeline));
  if (!outcome) co_return fail(outcome.error().display());
  // A pipeline that succeeds without making a boundary is still a failure for the user, who asked
  // for a compaction. Nothing has been stored at this point.
  if (!outcome->boundary) co_return fail(kCompactionNoBoundaryText);

  // Only the markers at the head of the new message list are stored, not the whole list. With none
  // there, the run fails before anything is written.
  std::vector<nlohmann::json> records = chat::leading_compaction_markers(outcome->messages);
  if (records.empty()) co_return fail(kCompactionNoTranscriptText);

  // Appends to the conversation's files: off the I/O threads. The transcript goes first, so a boundary is
  // never stored without the records it points behind.
  auto made = std::make_shared<const fss::CompactBoundaryRecord>(std::move(*outcome->boundary));
  auto shared_records = std::make_shared<const std::vector<nlohmann::json>>(std::move(records));
  // All captures are by value or shared pointer, so the job does not lean on this coroutine's
  // frame, which may be dropped while the job still runs. The boundary is shared because the event
  // below reads it again.
  auto store = [host, conversation_id, made, shared_records]() -> Status {
    if (auto stored = host.persist_compact_messages(conversation_id, *shared_records); !stored)
      return fail(stored.error().display());
    if (auto stored = host.persist_compact_boundary(*made); !stored) return fail(stored.error().display());
    return {};
  };
  if (auto stored = co_await async::run_blocking(std::move(store)); !stored) co_return stored;

  // Sent only after both writes have succeeded, so a listener that reloads the conversation on
  // this event finds the records and the boundary.
  runtime::events::event::CompactCompleted completed;
  completed.conversation_id = made->conversation_id;
  completed.boundary_id = made->id;
  completed.trigger = made->trigger == fss::CompactTrigger::Manual ? "manual" : "auto";
  completed.created_at = made->created_at;
  completed.tail_message_id = made->tail_message_id;
  completed.pre_tokens = made->pre_tokens;
  completed.post_tokens = made->post_tokens;
  completed.messages_summarized = made->messages_summarized;
  // The result of the emit is ignored: the compaction is already stored, and a lost announcement
  // does not make it a failure.
  runtime::events::RuntimeEventEnvelope envelope =
      runtime::events::build_runtime_event_envelope(conversation_id, run_id, std::move(completed));
  (void)co_await runtime::events::emit_runtime_event(agent->event_bus, std::move(envelope));
  co_return Status{};
}

}  // namespace

async::Task<net::ServerResponse> compact_conversation(std::shared_ptr<WebServerState> state,
                                                      net::HttpHeaders headers, std::string conversation_id,
                                                      std::optional<std::string> custom_instructions) {
  auto answer = [&](ApiResult<nlohmann::json> result) { return api_json_response(*state, headers, result); };

  // The inputs are wrapped as JSON so that the shared parameter helpers can check them. Missing
  // instructions are passed as null.
  nlohmann::json arguments = {{"conversationId", conversation_id}, {"customInstructions", nullptr}};
  if (custom_instructions) arguments["customInstructions"] = *custom_instructions;
  auto conversation = require_string_param(arguments, "conversationId");
  if (!conversation) co_return answer(tl::unexpected(conversation.error()));
  const std::string conv = *conversation;
  std::optional<std::string> instructions = optional_string_param(arguments, "customInstructions");

  std::shared_ptr<WebApiState> api = state->api;
  if (!api) co_return answer(tl::unexpected(unprocessable_error("web API state unavailable")));
  std::shared_ptr<CompactingConversations> compacting = conversation_slots(*api).compacting_conversations;
  // An early refusal that saves building a runtime for nothing. It claims nothing, so admit is
  // still needed further down.
  if (is_compacting(*compacting, conv))
    co_return answer(tl::unexpected(unprocessable_error(kCompactionBusyText)));

  // The compaction is its account's from here to its end: its runtime is built from that account, and its
  // leaving (a sign-out, another account's sign-in) cuts it, so nothing is built or written for the next.
  std::shared_ptr<const storage::AccountHandle> account;
  // Stays null when there is no user storage; the workspace is then resolved without an account,
  // and no leaving can cut the run.
  if (core(*api).user_storage) account = core(*api).user_storage->account_handle();
  // The handle is captured as a shared pointer, so the raw pointer passed on stays valid for the
  // whole job.
  auto find_workspace = [api, conv, account] { return resolve_conversation_workspace(*api, conv, account.get()); };
  auto found = co_await async::run_blocking(std::move(find_workspace));
  if (!found) co_return answer(tl::unexpected(api_error_from_general_error(found.error())));
  ApiResult<std::filesystem::path> workspace = std::move(*found);
  if (!workspace) co_return answer(tl::unexpected(std::move(workspace.error())));
  auto services = co_await agent_runtime_services(api, conv, std::move(*workspace), false, account);
  if (!services) co_return answer(tl::unexpected(services.error()));
  std::shared_ptr<agent_runtime::AgentRuntime> agent = std::move(*services);

  // Several awaits lie between the early check and this line, so two requests may both have passed
  // that check. Here the second one is refused, before it has a guard that could erase the first
  // one's entry.
  if (!admit(*compacting, conv)) co_return answer(tl::unexpected(unprocessable_error(kCompactionBusyText)));
  CompactionRelease release(compacting, conv);

  // Starts as success, so when no registry is found the compaction runs without a registered run.
  Status done;
  std::shared_ptr<runtime::run::RuntimeRunRegistry> registry =
      agent->run_registry ? agent->run_registry : agent_slots(*api).run_registry;
  const std::string run_id = std::string(kManualCompactRunPrefix) + new_uuid_v4_text();
  if (registry) {
    // A refusal leaves the failure in done, which skips the compaction, and hold_run is not
    // called, so the run that keeps the conversation busy is not cleared by this request.
    done = runtime::run::mark_gateway_busy(*registry, conv, runtime::run::NewRun{run_id, async::CancelSignalSender{}});
    if (done) release.hold_run(registry, run_id);
  }
  if (done) {
    auto compaction = run_compaction(agent, conv, run_id, std::move(instructions),
                                     conversation_slots(*api).autocompact_threshold_override);
    const CancelToken leaving = account ? account->leaving() : CancelToken();
    // Index 0 is the account leaving and index 1 the compaction's own status. The order of the
    // arguments must match the test below.
    auto first = co_await async::select_biased(async::cancelled(leaving), std::move(compaction));
    if (first.index() == 0)
      done = fail(kRunCutByAccountLeavingText);
    else
      done = std::move(std::get<1>(first));
  }
  if (!done)
    TLOG_WARN(kLogTarget, "[compact_conversation] failed conv={} run={} error={}", conv, run_id,
              done.error().message());
  // Released by hand, ahead of the answer, so a client that compacts again as soon as it hears
  // back is not refused because of this request's own entry.
  release.release_run();
  release.release_entry();

  if (!done) co_return answer(tl::unexpected(unprocessable_error(done.error().message())));
  // Success carries no data: the body is JSON null, and the details of the boundary travel in the
  // completion event.
  co_return answer(nlohmann::json(nullptr));
}

}  // namespace tarvo::web_api
