/*
 * Runs one chat turn of an agent runtime from request to finished result, without a page attached.
 * run_turn_here prepares the conversation on a blocking thread, opens the run's record in the
 * event sink, claims the conversation in the run registry, then spawns the turn and waits for it.
 * The answer is built in layers: the sink's record first, then the stored transcript, which may
 * override model, subtype and error, and last the text for an exhausted iteration limit. The run
 * id, taken from the request's message id, ties record, registry entry and session turn together.
 */
#include "agent_runtime/headless_turn.h"

#include <chrono>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agent_runtime/agent_runtime.h"
#include "agent_runtime/headless_event_sink.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "logging/log_context.h"
#include "logging/log_span_executor.h"
#include "logging/logging.h"
#include "runtime/run/gateway_runs.h"
#include "runtime/run/permission_mode.h"
#include "runtime/session/auto_title.h"
#include "runtime/session/run_chat_request.h"
#include "runtime/session/session_runtime.h"
#include "server/turn_host/chat_runtime.h"
#include "server/turn_host/conversation_lookups.h"
#include "server/turn_host/model_settings.h"
#include "storage/app_settings.h"
#include "storage/file_store/conversation_meta_reader.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::agent_runtime {

namespace {

namespace fss = storage::file_store;
constexpr std::string_view kLogTarget = "app_lib::cli::headless_turn";

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

// Subtype and error flag of the outcome the turn recorded.
void apply_outcome(HeadlessTurnResult& answer, const std::optional<HeadlessRunOutcome>& outcome) {
  // Without a recorded outcome, or with a success, the answer keeps the subtype and flag it
  // already has.
  if (!outcome) return;
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        // A cancelled turn gets the subtype of a failed execution but does not raise is_error.
        if constexpr (std::is_same_v<T, headless_outcome::Cancelled>) {
          answer.subtype = "error_during_execution";
        } else if constexpr (std::is_same_v<T, headless_outcome::MaxIterations>) {
          answer.subtype = "error_max_turns";
          answer.is_error = true;
        } else if constexpr (std::is_same_v<T, headless_outcome::BudgetExceeded>) {
          answer.subtype = "error_max_budget_usd";
          answer.is_error = true;
        } else if constexpr (std::is_same_v<T, headless_outcome::ExecutionError>) {
          answer.subtype = "error_during_execution";
          answer.is_error = true;
        }
      },
      *outcome);
}

// What the stored transcript adds once the turn has ended: the last answer's text, model and error, and
// the text of a turn that ended on a tool result.
void apply_transcript(HeadlessTurnResult& answer, const std::vector<fss::StoredMessage>& messages) {
  // Points into messages, which the caller keeps alive for the whole call.
  const fss::StoredMessage* last_assistant = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend() && !last_assistant; ++it)
    if (it->role == "assistant") last_assistant = &*it;
  if (last_assistant) {
    const bool max_iterations =
        last_assistant->error && last_assistant->error->kind == fss::MessageErrorKind::MaxIterations;
    // Text already recorded from events is kept; the stored text only fills a blank result. A
    // message that hit the iteration limit is skipped because run_turn_here writes the result for
    // that case itself.
    if (!max_iterations && blank(answer.result)) {
      const std::string text = fss::stored_message_text(*last_assistant);
      if (auto trimmed = unicode::trim(text); !trimmed.empty()) answer.result = std::string(trimmed);
    }
    // The search goes on past the last answer to the newest assistant message that names a model.
    // If none does, the model set by the caller stays.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->role != "assistant") continue;
      if (auto model = thinking_block_model_name(it->content)) {
        answer.model = *model;
        break;
      }
    }
    // The stored error is more specific than the recorded outcome and replaces it: a rate-limited
    // turn recorded as "error_during_execution" ends up as "error_rate_limited".
    if (last_assistant->error) {
      answer.is_error = true;
      answer.subtype = subtype_for_message_error(last_assistant->error->kind);
      answer.error = last_assistant->error->message;
    }
  }
  // Must follow the block above, which may just have set the subtype or filled the result. Reached
  // with a blank result, it takes the newest assistant or tool message that has text. If the last
  // answer is blank and a tool message "42 rows" follows it, the result is "42 rows" and the turn
  // is marked "error_incomplete_turn".
  if (answer.subtype != "error_max_turns" && blank(answer.result)) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->role != "assistant" && it->role != "tool") continue;
      const std::string text = fss::stored_message_text(*it);
      const std::string_view trimmed = unicode::trim(text);
      if (trimmed.empty()) continue;
      answer.result = std::string(trimmed);
      // A turn already marked as failed keeps its own subtype and error, and the tool text serves
      // only as its result.
      if (it->role == "tool" && !answer.is_error) {
        answer.is_error = true;
        answer.subtype = "error_incomplete_turn";
        answer.error = kIncompleteTurnText;
      }
      break;
    }
  }
}

// The chat request as the session runtime takes it.
runtime::session::SessionChatRequest session_request(const runtime::pending::PendingChatRequest& request,
                                            std::vector<std::filesystem::path> folders,
                                            std::optional<std::string> persona_id) {
  runtime::session::SessionChatRequest out;
  out.turn.conversation_id = request.conversation_id;
  // The request's message id is also the key of the sink record and of the registry entry, so the
  // three must not be given different ids.
  out.turn.run_id = request.message_id;
  out.turn.message = request.text;
  out.turn.attachments = request.attachments;
  out.turn.reasoning_mode = request.reasoning_mode;
  out.turn.client_message_id = request.client_message_id;
  out.turn.message_metadata = runtime::pending::stored_message_metadata(request.message_metadata, request.origin);
  out.turn.persona_id = std::move(persona_id);
  out.turn.extra_instructions = request.channel_hint;
  out.turn.team_name = request.team_name;
  out.turn.employee_id = request.employee_id;
  // A drained batch is answered as one turn: its last item is the message, the earlier ones go before it
  // (each stored under its own item id).
  if (request.queued_batch && request.queued_batch->size() > 1) {
    // The bound leaves out the last item: a batch of three queues items 0 and 1, while the third
    // is answered through request.text. A batch of one queues nothing.
    for (std::size_t i = 0; i + 1 < request.queued_batch->size(); ++i) {
      const runtime::events::PendingItem& item = (*request.queued_batch)[i];
      runtime::chat::QueuedTurnMessage queued;
      queued.id = item.id;
      queued.text = item.text;
      queued.sender_nickname = item.sender_nick;
      queued.attachments = item.attachments;
      queued.reasoning_mode = item.reasoning_mode;
      queued.client_message_id = item.client_message_id;
      queued.metadata = runtime::pending::stored_message_metadata(item.message_metadata, item.origin);
      out.turn.queued_messages.push_back(std::move(queued));
    }
  }
  out.additional_directories = std::move(folders);
  out.permission_mode = request.permission_mode;
  return out;
}

// Starts the title job of a conversation still called "新对话"; never fails the turn.
async::Task<void> start_title_job(std::shared_ptr<AgentRuntime> agent, std::string run_id) {
  // A reference into the agent, valid because the coroutine holds the agent as its own parameter.
  const std::shared_ptr<server::turn_host::ChatRuntime>& chat = agent->chat_runtime;
  if (!chat || !chat->auto_titles || !agent->active_store) co_return;
  std::shared_ptr<runtime::session::TitleModelClient> model = agent->title_model;
  if (!model) {
    // The client's callback owns a reference to the chat runtime, so it does not depend on this
    // coroutine's frame, and it resolves the settings each time it is called.
    std::shared_ptr<server::turn_host::ChatRuntime> settings_source = chat;
    model = std::make_shared<runtime::session::GatewayTitleModelClient>(
        chat->gateway, [settings_source] { return *server::turn_host::resolve_app_settings(*settings_source); });
  }
  runtime::session::TitleTaskInput input{agent->conversation_id, std::move(run_id), agent->active_store,
                                std::move(model),       chat->auto_titles, agent->event_bus};
  async::Executor executor = co_await boost::asio::this_coro::executor;
  (void)co_await runtime::session::start_auto_title_if_eligible(std::move(input), std::move(executor));
}

}  // namespace

// The switch has no default label, so compilers that check enum switches can point out a new kind.
// Kinds that break out share the general subtype below.
std::string subtype_for_message_error(fss::MessageErrorKind kind) {
  using K = fss::MessageErrorKind;
  switch (kind) {
    case K::ChunkTimeout:
    case K::Network:
      return "error_network";
    case K::PromptTooLong:
      return "error_prompt_too_long";
    case K::AuthFailed:
      return "error_auth_failed";
    case K::RateLimited:
      return "error_rate_limited";
    case K::MaxIterations:
      return "error_max_turns";
    case K::BudgetExceeded:
      return "error_max_budget_usd";
    case K::ExecutionError:
    case K::Unknown:
      break;
  }
  return "error_during_execution";
}

// Gives the folders the turn may use besides its workspace, in the order first seen. Attachments
// /w/a.txt and /w/b.txt give /w once, and an attached directory /w/sub gives /w/sub itself.
std::vector<std::filesystem::path> attachment_folders(
    const std::vector<runtime::chat::ChatAttachmentRef>& attachments) {
  std::vector<std::filesystem::path> folders;
  for (const auto& attachment : attachments) {
    std::error_code ec;
    // Resolving links first makes two routes to one folder compare equal. With the error code
    // overload a file that no longer exists is skipped and does not throw.
    std::filesystem::path canonical = std::filesystem::canonical(attachment.file_path, ec);
    if (ec || attachment.file_path.empty()) continue;
    std::filesystem::path folder =
        std::filesystem::is_directory(canonical, ec) ? canonical : canonical.parent_path();
    if (ec || folder.empty()) continue;
    bool seen = false;
    for (const auto& known : folders) seen = seen || known == folder;
    if (!seen) folders.push_back(std::move(folder));
  }
  return folders;
}

// At most one of the two fields has a value, since the sink closes a stream once. Both stay empty
// when the run neither closed on an error nor completed.
void apply_stream_close(HeadlessTurnResult& answer, const HeadlessRunRecord& record) {
  answer.stream_error = record.closing_stream_error;
  answer.completion = record.completed_outcome;
}

async::Task<Result<HeadlessTurnResult>> run_turn_to_completion(runtime::pending::PendingChatRequest request,
                                                               std::shared_ptr<AgentRuntime> agent) {
  // The runtime's conversation replaces whatever the request named, so a request cannot run in
  // another conversation than its agent's.
  request.conversation_id = agent->conversation_id;
  co_return co_await run_turn_here(std::move(request), std::move(agent));
}

// Needs a non-null agent. Failures of preparation, admission or the session come back as an error
// of the Result, whereas a turn that ran and ended badly comes back as an answer with is_error
// set.
async::Task<Result<HeadlessTurnResult>> run_turn_here(runtime::pending::PendingChatRequest request,
                                                      std::shared_ptr<AgentRuntime> agent) {
  const auto started = std::chrono::steady_clock::now();
  const std::string conversation_id = agent->conversation_id;
  const std::string run_id = request.message_id;
  request.conversation_id = conversation_id;
  std::shared_ptr<fss::FileStore> store = agent->active_store;

  // Conversation, work folder and the attachments' folders, read and written off the I/O threads.
  struct Prepared {
    std::vector<std::filesystem::path> folders;
    std::optional<std::string> persona_id;
  };
  // Captures by value: an aborted caller resumes at once, while the blocking work may still run.
  auto prepare = [agent, store, conversation_id, attachments = request.attachments]() -> Result<Prepared> {
    // The conversation is created only when it has no metadata yet, so an existing one keeps its
    // title.
    if (store && !fss::load_conversation_meta(store->root(), conversation_id)) {
      if (auto made = store->ensure_conversation(conversation_id, kAgentRuntimeConversationTitle); !made)
        return tl::unexpected(made.error().context("failed to create CLI conversation " + conversation_id));
    }
    // A conversation that already holds this workspace is not written again: every turn of a warm runtime
    // would otherwise rewrite conv.json and the index before its model request, only to say the same.
    bool held = false;
    if (agent->meta_reader) {
      auto stored = agent->meta_reader->read_workspace(conversation_id, agent->authorized_workspace.conversation_id);
      // True only when the read succeeded, a workspace is stored and it equals the agent's. A
      // failed read counts as not held and leads to a write, not to a failed turn.
      held = stored && *stored && **stored == agent->authorized_workspace;
    }
    if (agent->meta_reader && !held) {
      if (auto set = agent->meta_reader->set_workspace(conversation_id, agent->authorized_workspace); !set)
        return tl::unexpected(
            set.error().context("failed to authorize workspace " + agent->authorized_workspace.root_path));
    }
    Prepared out;
    out.folders = attachment_folders(attachments);
    // A persona index that cannot be read counts as no active persona.
    if (store) {
      if (auto active = server::turn_host::active_persona_id(store->root())) out.persona_id = std::move(*active);
    }
    return out;
  };
  Result<Prepared> prepared = co_await async::run_blocking(std::move(prepare));
  // Nothing needs undoing here: the record is not open yet and the registry has not been touched.
  if (!prepared) co_return tl::unexpected(std::move(prepared.error()));

  // The run's record is forgotten however this ends, also when the caller drops the task.
  struct RecordRelease {
    // The guard owns a reference to the sink, so its destructor does not depend on the agent still
    // being alive.
    std::shared_ptr<HeadlessEventSink> sink;
    std::string run_id;
    ~RecordRelease() {
      if (sink) sink->forget_run(run_id);
    }
  } record_release{agent->event_sink, run_id};
  // Must come before the turn is spawned, because the sink ignores events of runs without an open
  // record. The guard is already in place, so each exit below drops the record again.
  if (agent->event_sink) agent->event_sink->reset_run(run_id);

  std::shared_ptr<runtime::run::RuntimeRunRegistry> registry = agent->run_registry;
  if (registry) {
    // A refusal returns before the turn exists, so clear_active_task is not called for a run that
    // was never admitted.
    if (auto admitted = runtime::run::mark_gateway_busy(*registry, conversation_id,
                                                   runtime::run::NewRun{run_id, async::CancelSignalSender{}});
        !admitted)
      co_return tl::unexpected(std::move(admitted.error()));
  }

  // The turn runs in its own "turn" span, so its log lines and cloud requests share one trace id. It leaves
  // the registry itself once the session runtime has answered, so a caller that goes away meanwhile does
  // not leave the conversation busy for good.
  auto outcome = std::make_shared<Status>();
  {
    runtime::session::SessionChatRequest session_chat =
        session_request(request, std::move(prepared->folders), std::move(prepared->persona_id));
    logging::Span span = logging::log_context::turn_span();
    async::Executor executor = logging::with_span(span, co_await boost::asio::this_coro::executor);
    std::shared_ptr<runtime::session::SessionRuntime> session = agent->session;
    // The closure shares ownership of session, registry and outcome and holds copies of the ids.
    // It can finish and write its status after the waiting coroutine is gone.
    auto turn = [session, registry, session_chat = std::move(session_chat), conversation_id, run_id,
                 outcome]() mutable -> async::Task<void> {
      if (!session) {
        *outcome = fail("agent runtime has no session");
      } else {
        *outcome = co_await runtime::session::run_chat_request(session, std::move(session_chat), conversation_id,
                                                      std::nullopt, run_id);
      }
      // Reached on both branches, so a missing session also frees the conversation.
      if (registry) runtime::run::clear_active_task(*registry, conversation_id, run_id);
    };
    async::TaskHandle handle = async::spawn(std::move(executor), std::move(turn));
    Status joined = co_await handle.join();
    // The turn's own error wins; a failed join is reported only when the turn left none.
    if (!joined && *outcome) *outcome = std::move(joined);
  }
  if (!*outcome) co_return tl::unexpected(std::move(outcome->error()));

  // A failed turn has returned above, so only a conversation whose turn went through is considered
  // for a title.
  co_await start_title_job(agent, run_id);

  // A copy, taken while the guard still keeps the record open. Without a sink the answer starts
  // from empty totals and relies on the stored messages for its text.
  HeadlessRunRecord record = agent->event_sink ? agent->event_sink->read_run(run_id) : HeadlessRunRecord{};

  HeadlessTurnResult answer;
  answer.permission_mode = std::string(runtime::run::permission_mode_name(request.permission_mode));
  // The configured model is a first value, replaced when the transcript names the one that
  // answered.
  answer.model = agent->model;
  answer.session_id = conversation_id;
  answer.run_id = run_id;
  answer.workspace = agent->authorized_workspace.root_path;
  answer.num_turns = record.turns;
  answer.input_tokens = record.input_tokens;
  answer.output_tokens = record.output_tokens;
  answer.cache_creation_input_tokens = record.cache_creation_input_tokens;
  answer.cache_read_input_tokens = record.cache_read_input_tokens;
  answer.total_cost_usd = record.cost_usd;
  answer.permission_denials = record.permission_denials;
  answer.details["tools"] = agent->visible_tools;
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& call : record.tool_calls) {
    nlohmann::json c = {{"id", call.id}, {"name", call.name}};
    // The key is left out for a call that never completed, which keeps it apart from one that
    // completed without an error.
    if (call.is_error) c["isError"] = *call.is_error;
    calls.push_back(std::move(c));
  }
  answer.details["toolCalls"] = std::move(calls);

  apply_outcome(answer, record.outcome);
  apply_stream_close(answer, record);
  // Still set only when neither a stream end nor the turn's completion followed the error. It
  // raises the flag but leaves the subtype to the outcome.
  if (record.error) {
    answer.error = record.error;
    answer.is_error = true;
  }
  // The recorded final answer, else what the turn streamed.
  if (record.final_text && !blank(*record.final_text)) {
    answer.result = *record.final_text;
  } else if (!blank(record.streamed_text)) {
    answer.result = record.streamed_text;
  }

  // Comes after the recorded values because apply_transcript fills the gaps they leave and
  // overrides them where a stored error exists.
  if (store) {
    auto load = [store, conversation_id] {
      return fss::load_conversation_messages(store->root(), conversation_id);
    };
    auto messages = co_await async::run_blocking(std::move(load));
    // Unreadable messages do not fail the turn; the answer then rests on the record alone.
    if (messages) {
      apply_transcript(answer, *messages);
    } else {
      TLOG_WARN(kLogTarget, "[headless] stored messages unavailable conv={} error={}", conversation_id,
                messages.error().full_text());
    }
  }
  // Checked last, since either the recorded outcome or the stored error can have set this subtype.
  // Partial text such as "Let me check" is replaced by the error's trimmed text, or by
  // kMaxIterationsText when that is blank.
  if (answer.subtype == "error_max_turns") {
    const std::string_view error = answer.error ? unicode::trim(*answer.error) : std::string_view();
    answer.result = error.empty() ? std::string(kMaxIterationsText) : std::string(error);
    answer.is_error = true;
  }

  // Measured from entry, so it includes the preparation, the start of the title job and the
  // loading of the transcript, not just the model's work.
  answer.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count());
  co_return answer;
}

async::Task<Result<HeadlessTurnResult>> submit_chat_turn(std::shared_ptr<AgentRuntime> agent,
                                                         ChatTurnRequest turn) {
  // A statement of its own because it reads through agent, which the next line moves away.
  runtime::pending::PendingChatRequest request = chat_request_for_turn(*agent, std::move(turn));
  co_return co_await run_turn_to_completion(std::move(request), std::move(agent));
}

}  // namespace tarvo::agent_runtime
