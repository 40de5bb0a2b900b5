/*
 * Turns the messages of a chat turn into stored records and writes them through the file store,
 * keeping the writes on blocking tasks and handing back an id or a persistence error. A final
 * answer takes the longest path: checked for leaked prompt text, prepared on a blocking task, then
 * given to the write queue, with a direct write when the queue does not take it. The other records
 * are appended or updated without the queue. A write can fail at two layers, the task's and the
 * store's, and both have to be checked. The ChatRuntimeHost methods at the end pass their shared
 * runtime to the free functions.
 */
#include "server/turn_host/message_persistence.h"

#include <array>

#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "llm/provider_error.h"
#include "logging/logging.h"
#include "runtime/chat/user_message_record.h"
#include "server/turn_host/chat_runtime.h"
#include "server/turn_host/chat_runtime_host.h"
#include "runtime/pending/pending_session_directory.h"
#include "server/turn_host/generated_files.h"
#include "server/turn_host/log_target.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "storage/message_write_queue.h"
#include "storage/store_clock.h"

namespace tarvo::server::turn_host {

namespace {

using llm::AgentRunError;
using storage::file_store::FileStore;
using storage::file_store::StoredMessage;

constexpr std::string_view kTarget = kChatRuntimeLogTarget;

// Matched byte for byte, case included. The array size must equal the number of entries: a larger
// size would leave empty markers at the end, and an empty marker is found in every text, so two of
// them would make every answer count as a leak.
constexpr std::array<std::string_view, 8> kPromptLeakMarkers = {
    "_print_table", "_load_data", "_smart_read_csv", "数据真实性铁律",
    "SYSTEM_PROMPT", "requires_confirmation", "确认卡点", "排除人员展示规则"};

tl::unexpected<AgentRunError> persistence(std::string message) {
  return tl::unexpected(AgentRunError::persistence(std::move(message)));
}

// Resolved anew for each operation from the root store and the user storage. The shared pointer is
// then captured by the blocking work, which keeps the store alive until that work has run.
std::shared_ptr<FileStore> store_of(const ChatRuntime& runtime) {
  return storage::resolve_file_store(runtime.root_store, runtime.user_storage);
}

// Fills the fields that every appended record shares, with the time taken from the store's own
// clock. Callers add subtype, tool call id, name, tool calls or metadata afterwards. Final answers
// do not pass through here, as they are written by insert_message or the queue.
StoredMessage new_record(FileStore& store, std::string id, std::string conversation_id, std::string role,
                         nlohmann::json content) {
  StoredMessage m;
  m.id = std::move(id);
  m.conversation_id = std::move(conversation_id);
  m.role = std::move(role);
  m.content = std::move(content);
  m.created_at = storage::stamp_now(store.clock());
  m.schema_version = 2;
  return m;
}

// The outcome of a write made on a blocking task, kept apart from the task's own failure.
struct WriteOutcome {
  Status status;
};

// Appends on a blocking task: the outer error is the task's, the inner one the append's.
async::Task<Result<WriteOutcome>> append_off_runtime(std::shared_ptr<FileStore> store, StoredMessage record) {
  auto work = [store, record = std::move(record)]() { return WriteOutcome{store->append_message(record)}; };
  // Success of the outer result only means the task ran. If the append itself fails, the outer
  // result still holds a value and the error sits in its status, so a caller testing only the
  // outer one would miss it.
  co_return co_await async::run_blocking(std::move(work));
}

// The updates that follow a line written alone, straight on the blocking pool: no task waits for them, so
// none is left suspended (and its frame lost) when the runtime stops first.
void touch_off_runtime(std::shared_ptr<FileStore> store, std::string conversation_id) {
  // The closure owns the store and the id, since the caller's frame may be gone before it runs.
  async::Runtime::current().post_blocking([store = std::move(store), conversation_id = std::move(conversation_id)] {
    (void)store->touch_after_append(conversation_id);  // best effort, like the same updates inside an append
  });
}

// The line on a blocking task, awaited; the conv.json and index.json updates after it on another, not
// awaited: the turn's model request need not wait for two rewritten files that only move updatedAt.
async::Task<Result<WriteOutcome>> append_line_off_runtime(std::shared_ptr<FileStore> store, StoredMessage record) {
  // Copied before the record is moved into the closure below, because the follow-up updates still
  // need it.
  std::string conversation_id = record.conversation_id;
  auto work = [store, record = std::move(record)]() { return WriteOutcome{store->append_message_line(record)}; };
  auto done = co_await async::run_blocking(std::move(work));
  // Posted only once the line is written, so a failed append does not move the conversation's
  // time. Both layers are tested, since reading the status of a failed task result is not allowed.
  if (done && done->status) touch_off_runtime(store, std::move(conversation_id));
  co_return done;
}

// The content object of an answer: keys sorted, text as given.
nlohmann::json answer_content(const std::string& text, const std::vector<nlohmann::json>& tool_calls,
                              const std::vector<nlohmann::json>& thinking_blocks) {
  // Empty lists leave their keys out altogether: an answer with neither tool calls nor thinking
  // blocks becomes just {"text": ...}.
  nlohmann::json content = nlohmann::json::object();
  content["text"] = text;
  if (!tool_calls.empty()) content["toolCalls"] = tool_calls;
  if (!thinking_blocks.empty()) content["thinkingBlocks"] = thinking_blocks;
  return content;
}

// What the save prepares off the runtime: whether to store at all, and the content to store.
struct PreparedAnswer {
  // Stays false on the early return for a deleted conversation; the caller then hands back the
  // content without writing anything.
  bool store = false;
  nlohmann::json content;
  // The serialized form of content, made once on the blocking task and used by whichever write
  // path follows.
  std::string content_json;
  std::optional<std::string> dump_error;
};

// Runs on a blocking task. The text comes as its own parameter because the caller has already
// moved it out of the answer and may have replaced it.
PreparedAnswer prepare_answer(const ChatRuntime& runtime, FileStore& store, const AssistantAnswer& answer,
                              const std::string& message_id, const std::string& text) {
  PreparedAnswer out;
  out.content = answer_content(text, answer.tool_calls, answer.thinking_blocks);
  // Checked before any file is registered, so a conversation deleted during the run gets no new
  // file entries. This is not reported as an error: the content built so far goes back with store
  // still false.
  if (!storage::file_store::read_conversation_meta(store.root(), answer.conversation_id)) {
    TLOG_WARN(kTarget, "[persist_assistant_message] Conversation {} deleted during agent run, skipping save",
              answer.conversation_id);
    return out;
  }
  if (!answer.generated_file_ids.empty()) {
    // Registration needs the metas and the new message id, and comes before the lookup below. With
    // ids but no metas, only the lookup runs.
    if (!answer.file_metas.empty())
      register_generated_files(store, runtime, answer.conversation_id, message_id, answer.file_metas);
    auto items = load_generated_files(store, answer.generated_file_ids, answer.file_metas);
    // A failed lookup does not stop the save: the answer is stored without "generatedFiles". An
    // empty list leaves the key out as well.
    if (!items) {
      TLOG_ERROR(kTarget, "[persist_assistant_message] Failed to query generated files: {}",
                 llm::format_error_chain(items.error()));
    } else if (!items->empty()) {
      TLOG_INFO(kTarget, "[persist_assistant_message] Attaching {} generated files to message {}", items->size(),
                message_id);
      out.content["generatedFiles"] = std::move(*items);
    }
  }
  // Added to the "thinkingBlocks" that answer_content already set, so stored content carries the
  // blocks under both keys. Content returned for a blank answer or a deleted conversation has only
  // the first.
  if (!answer.thinking_blocks.empty()) out.content["_thinking_blocks"] = answer.thinking_blocks;
  out.store = true;
  try {
    // Must come after the last change to content; a key added later would reach the caller but not
    // the stored text.
    out.content_json = out.content.dump();
  } catch (const std::exception& e) {
    // Text that is not UTF-8 cannot become JSON: the save fails instead of writing a broken line.
    out.dump_error = e.what();
  }
  return out;
}

bool is_blank(std::string_view text) { return unicode::trim(text).empty(); }

// Gives a pointer into the object, valid only while the object lives unchanged. A key holding null
// still gives a pointer; nullptr means the key is absent or the value is not an object.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// "msgId", else "id" only when "msgId" is absent; a usable id is a non-empty text.
std::optional<std::string> projection_id(const nlohmann::json& projection) {
  if (!projection.is_object()) return std::nullopt;
  const nlohmann::json* id = member(projection, "msgId");
  if (!id) id = member(projection, "id");
  // The fallback has been decided by now, so a present but unusable "msgId" is final: {"msgId":
  // "", "id": "a"} gives no id, while {"id": "a"} gives "a".
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

// Lenient on purpose of the format: an absent key, a null or a number all read as the empty text.
std::string text_or_empty(const nlohmann::json& projection, const char* key) {
  const nlohmann::json* v = member(projection, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Only a real boolean true counts; 1 or "true" reads as false.
bool flag_or_false(const nlohmann::json& projection, const char* key) {
  const nlohmann::json* v = member(projection, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

// Counts distinct markers, not occurrences. A text naming "_load_data" three times scores 1 and
// passes; one with "_load_data" and "SYSTEM_PROMPT" scores 2 and is a leak. A single marker is
// thus still allowed in an ordinary answer.
bool looks_like_prompt_leak(std::string_view text) {
  int found = 0;
  for (std::string_view marker : kPromptLeakMarkers)
    if (text.find(marker) != std::string_view::npos) ++found;
  return found >= 2;
}

// Gives the message id with the content as prepared for storage. Success does not prove that a
// record exists: a blank answer and a deleted conversation also return an id and content, with
// nothing written.
async::Task<PersistResult<std::pair<std::string, nlohmann::json>>> persist_assistant_message(
    std::shared_ptr<ChatRuntime> runtime, AssistantAnswer answer) {
  // Made before the preparation, because generated files are registered under this id.
  const std::string message_id = new_uuid_v4_text();
  std::string text = std::move(answer.content);
  if (looks_like_prompt_leak(text)) {
    TLOG_WARN(kTarget, "[persist_assistant_message] Prompt leak caught at persistence for conv={}",
              answer.conversation_id);
    text = std::string(kPromptLeakReplacement);
  }
  // Tested after the leak replacement, on the text that would be stored. Blank text with one
  // generated file id is still saved; blank text with only tool calls or thinking blocks is not.
  if (is_blank(text) && answer.generated_file_ids.empty()) {
    TLOG_DEBUG(kTarget, "[persist_assistant_message] Skipping empty assistant message for conv={} id={}",
               answer.conversation_id, message_id);
    co_return std::pair{message_id, answer_content(text, answer.tool_calls, answer.thinking_blocks)};
  }

  auto store = store_of(*runtime);
  // Reading the metadata and the file work touch the disk: a blocking task, not the turn's I/O thread.
  auto shared_answer = std::make_shared<const AssistantAnswer>(answer);
  // The closure shares ownership of everything it reads, so it does not depend on this coroutine's
  // frame. The answer was copied rather than moved, as its conversation id and error are needed
  // again below.
  auto prepare = [runtime, store, shared_answer, message_id, text]() {
    return prepare_answer(*runtime, *store, *shared_answer, message_id, text);
  };
  auto prepared_or = co_await async::run_blocking(std::move(prepare));
  if (!prepared_or) co_return persistence("Failed to save assistant message: " + prepared_or.error().message());
  PreparedAnswer prepared = std::move(*prepared_or);
  if (!prepared.store) co_return std::pair{message_id, std::move(prepared.content)};
  if (prepared.dump_error) co_return persistence("Failed to save assistant message: " + *prepared.dump_error);

  TLOG_INFO(kTarget, "[persist_assistant_message] Queueing save id={} conv={} content_len={}", message_id,
            answer.conversation_id, prepared.content_json.size());

  // The queue request built further down carries no error, so an answer with one goes straight to
  // the store, the only path here that records it.
  if (answer.error) {
    auto write = [store, message_id, conv = answer.conversation_id, json = prepared.content_json,
                  error = answer.error]() {
      return WriteOutcome{store->insert_message(message_id, conv, "assistant", json, error)};
    };
    auto done = co_await async::run_blocking(std::move(write));
    if (!done) co_return persistence("Assistant error-message persistence worker join failed: " + done.error().message());
    if (!done->status)
      co_return persistence("Failed to save assistant error message: " + done->status.error().message());
    co_return std::pair{message_id, std::move(prepared.content)};
  }

  // The sender travels with the request and the receiver stays here, which lets this coroutine
  // learn the outcome of a write done by the queue.
  auto ack = storage::make_message_write_ack();
  storage::MessageWriteRequest request{message_id, answer.conversation_id, "assistant", prepared.content_json,
                                       std::move(ack.sender)};
  // A runtime without a queue is turned into a failed status, so it takes the same direct-write
  // path as a request the queue refuses.
  Status offered = runtime->message_write_queue
                       ? runtime->message_write_queue->schedule(std::move(request))
                       : Status(fail("message write queue is unavailable while scheduling insert"));
  if (offered) {
    // The wait runs on a blocking task so that the turn's thread stays free. The closure is
    // mutable because the receiver is moved out of it.
    auto wait = [receiver = std::move(ack.receiver)]() mutable {
      return WriteOutcome{storage::wait_for_message_write(std::move(receiver))};
    };
    auto done = co_await async::run_blocking(std::move(wait));
    if (!done) co_return persistence("Assistant persistence worker join failed: " + done.error().message());
    // Once the queue has accepted the request, a failed write is returned as it is. The direct
    // write is kept for requests that were not accepted, so one answer is not written by both
    // paths.
    if (!done->status) co_return persistence("Failed to save assistant message: " + done->status.error().message());
    co_return std::pair{message_id, std::move(prepared.content)};
  }

  TLOG_WARN(kTarget,
            "[persist_assistant_message] Failed to enqueue assistant message id={} conv={}: {}. Falling back to "
            "direct write.",
            message_id, answer.conversation_id, offered.error().message());
  { auto dropped = std::move(ack.receiver); }
  // Uses the same id and JSON as the refused request; both were copied into it, so they are still
  // intact here.
  auto write = [store, message_id, conv = answer.conversation_id, json = prepared.content_json]() {
    return WriteOutcome{store->insert_message(message_id, conv, "assistant", json, std::nullopt)};
  };
  auto done = co_await async::run_blocking(std::move(write));
  if (!done) co_return persistence("Assistant direct persistence worker join failed: " + done.error().message());
  if (!done->status) co_return persistence("Failed to save assistant message: " + done->status.error().message());
  co_return std::pair{message_id, std::move(prepared.content)};
}

// Drops the content and keeps the id, which may belong to an answer that was skipped and not
// stored.
async::Task<PersistResult<std::string>> persist_assistant_message_id(std::shared_ptr<ChatRuntime> runtime,
                                                                     AssistantAnswer answer) {
  auto saved = co_await persist_assistant_message(std::move(runtime), std::move(answer));
  if (!saved) co_return tl::unexpected(std::move(saved.error()));
  co_return std::move(saved->first);
}

async::Task<PersistResult<std::string>> persist_user_message(std::shared_ptr<ChatRuntime> runtime,
                                                             std::string conversation_id, std::string text,
                                                             std::vector<nlohmann::json> attachments,
                                                             std::optional<ChatReasoningMode> reasoning_mode,
                                                             std::optional<std::string> client_message_id,
                                                             std::optional<nlohmann::json> metadata,
                                                             std::optional<std::string> message_id) {
  (void)client_message_id;  // the client's own id is never stored
  // Derived from the accepted message's run id when given: a restart finds it stored by that id.
  const std::string id = runtime::pending::stored_user_message_id(message_id ? *message_id : new_uuid_v4_text());
  // Left empty when no mode was given, so the record builder can tell that from Auto. Any given
  // value other than Deep becomes Auto.
  std::optional<runtime::chat::UserReasoningMode> mode;
  if (reasoning_mode)
    mode = *reasoning_mode == ChatReasoningMode::Deep ? runtime::chat::UserReasoningMode::Deep
                                                      : runtime::chat::UserReasoningMode::Auto;
  auto store = store_of(*runtime);
  StoredMessage record =
      new_record(*store, id, conversation_id, "user", runtime::chat::build_user_message_record(text, attachments, mode));
  record.metadata = std::move(metadata);
  // Waits for the message line only. The returned id therefore promises the line, not that the
  // conversation's updated time has already moved.
  auto done = co_await append_line_off_runtime(store, std::move(record));
  // Folds the task's failure and the append's into one status, so a single check covers both.
  const Status status = done ? std::move(done->status) : Status(fail(done.error()));
  if (!status) {
    TLOG_ERROR(kTarget, "[persist_user_message] Failed to save user message: {}",
               llm::format_error_chain(status.error()));
    co_return persistence("Failed to save user message: " + status.error().message());
  }
  TLOG_DEBUG(kTarget, "[persist_user_message] Saved user message id={} conv={}", id, conversation_id);
  co_return id;
}

// Stores text under the role "user" but marks it with the subtype "meta", which sets it apart from
// what persist_user_message writes. Unlike there, the whole append is awaited, its follow-up
// updates included.
async::Task<PersistResult<std::string>> persist_context_modifier_message(std::shared_ptr<ChatRuntime> runtime,
                                                                         std::string conversation_id,
                                                                         std::string text,
                                                                         std::optional<std::string> tool_call_id) {
  const std::string id = "msg-" + new_uuid_v4_text();
  auto store = store_of(*runtime);
  StoredMessage record = new_record(*store, id, conversation_id, "user", nlohmann::json{{"text", text}});
  record.subtype = "meta";
  record.tool_call_id = std::move(tool_call_id);
  auto done = co_await append_off_runtime(store, std::move(record));
  if (!done) co_return persistence(done.error().message());
  if (!done->status) co_return persistence(done->status.error().message());
  TLOG_DEBUG(kTarget, "[persist_context_modifier_message] Saved meta message id={} conv={} len={}", id,
             conversation_id, text.size());
  co_return id;
}

// Writes one record at a time, in the given order, and stops at the first failure without undoing
// earlier ones. With three projections of which the second lacks toolCallId, the first stays
// stored and the third is not tried. An empty list succeeds.
async::Task<PersistResult<void>> persist_tool_result_messages(std::shared_ptr<ChatRuntime> runtime,
                                                              std::string conversation_id,
                                                              std::vector<nlohmann::json> projections) {
  auto store = store_of(*runtime);
  for (const auto& projection : projections) {
    auto id = projection_id(projection);
    if (!id) co_return persistence("tool message conv=" + conversation_id + " is missing its durable message id");
    const nlohmann::json* call_id = member(projection, "toolCallId");
    // The call id must be text but may be empty, while the message id above must not be.
    if (!call_id || !call_id->is_string())
      co_return persistence("tool message id=" + *id + " conv=" + conversation_id + " is missing toolCallId");
    nlohmann::json content{{"text", text_or_empty(projection, "content")},
                           {"isError", flag_or_false(projection, "isError")}};
    StoredMessage record = new_record(*store, *id, conversation_id, "tool", std::move(content));
    record.tool_call_id = call_id->get<std::string>();
    record.name = text_or_empty(projection, "name");
    auto done = co_await append_off_runtime(store, std::move(record));
    const Status status = done ? std::move(done->status) : Status(fail(done.error()));
    if (!status)
      co_return persistence("failed to save tool message id=" + *id + " conv=" + conversation_id + ": " +
                            status.error().message());
  }
  co_return PersistResult<void>{};
}

// Replaces only the content of the record with the projection's id. The projection's tool call id
// and name are neither checked nor passed on.
async::Task<PersistResult<void>> update_tool_result_message(std::shared_ptr<ChatRuntime> runtime,
                                                            std::string conversation_id, nlohmann::json projection) {
  auto id = projection_id(projection);
  if (!id) co_return persistence("tool-result projection is missing its message id");
  const nlohmann::json content{{"isError", flag_or_false(projection, "isError")},
                               {"text", text_or_empty(projection, "content")}};
  auto store = store_of(*runtime);
  auto work = [store, id = *id, conversation_id, json = content.dump()]() {
    return WriteOutcome{store->update_message(id, conversation_id, json)};
  };
  auto done = co_await async::run_blocking(std::move(work));
  if (!done) co_return persistence(done.error().message());
  if (!done->status) co_return persistence(done->status.error().message());
  co_return PersistResult<void>{};
}

// Saves the assistant message of a step that asked for tools. Without tool calls it writes nothing
// and gives an empty optional, which is success and not an error.
async::Task<PersistResult<std::optional<std::string>>> persist_iteration_assistant_message(
    std::shared_ptr<ChatRuntime> runtime, std::string conversation_id, std::string text,
    std::vector<nlohmann::json> tool_calls, std::vector<nlohmann::json> thinking_blocks) {
  if (tool_calls.empty()) co_return std::optional<std::string>{};
  const std::string id = new_uuid_v4_text();
  TLOG_DEBUG(kTarget,
             "[persist_iteration_assistant_message] Saving assistant id={} conv={} content_len={} tool_calls={}", id,
             conversation_id, text.size(), tool_calls.size());
  nlohmann::json content{{"text", text}};
  if (!thinking_blocks.empty()) content["_thinking_blocks"] = thinking_blocks;
  auto store = store_of(*runtime);
  StoredMessage record = new_record(*store, id, conversation_id, "assistant", std::move(content));
  // The calls go into the record's own field, not into the content as answer_content does. The
  // move has to follow the log line above, which reads their count.
  record.tool_calls = std::move(tool_calls);
  auto done = co_await append_off_runtime(store, std::move(record));
  if (!done) co_return persistence(done.error().message());
  if (!done->status) co_return persistence(done->status.error().message());
  co_return std::optional<std::string>{id};
}

// The host's slots 3 to 9 over its runtime.
async::Task<HostResult<std::string>> ChatRuntimeHost::persist_assistant_message_id(AssistantAnswer answer) const {
  // Hands on the free function's task without a coroutine of its own. The shared runtime is copied
  // into that task, so it outlives this host if need be. The qualified name is required, here and
  // in the methods below: the bare name would find the member itself.
  return server::turn_host::persist_assistant_message_id(state_, std::move(answer));
}

async::Task<HostResult<std::pair<std::string, nlohmann::json>>> ChatRuntimeHost::persist_assistant_message(
    AssistantAnswer answer) const {
  return server::turn_host::persist_assistant_message(state_, std::move(answer));
}

async::Task<HostResult<std::string>> ChatRuntimeHost::persist_user_message(
    std::string conversation_id, std::string text, std::vector<nlohmann::json> attachments,
    std::optional<ChatReasoningMode> reasoning_mode, std::optional<std::string> client_message_id,
    std::optional<nlohmann::json> metadata, std::optional<std::string> message_id) const {
  return server::turn_host::persist_user_message(state_, std::move(conversation_id), std::move(text), std::move(attachments),
                                      reasoning_mode, std::move(client_message_id), std::move(metadata),
                                      std::move(message_id));
}

async::Task<HostResult<std::string>> ChatRuntimeHost::persist_context_modifier_message(
    std::string conversation_id, std::string text, std::optional<std::string> tool_call_id) const {
  return server::turn_host::persist_context_modifier_message(state_, std::move(conversation_id), std::move(text),
                                                  std::move(tool_call_id));
}

async::Task<HostResult<void>> ChatRuntimeHost::persist_tool_result_messages(
    std::string conversation_id, std::vector<nlohmann::json> projections) const {
  return server::turn_host::persist_tool_result_messages(state_, std::move(conversation_id), std::move(projections));
}

async::Task<HostResult<void>> ChatRuntimeHost::update_tool_result_message(std::string conversation_id,
                                                                          nlohmann::json projection) const {
  return server::turn_host::update_tool_result_message(state_, std::move(conversation_id), std::move(projection));
}

async::Task<HostResult<std::optional<std::string>>> ChatRuntimeHost::persist_iteration_assistant_message(
    std::string conversation_id, std::string text, std::vector<nlohmann::json> tool_calls,
    std::vector<nlohmann::json> thinking_blocks) const {
  return server::turn_host::persist_iteration_assistant_message(state_, std::move(conversation_id), std::move(text),
                                                     std::move(tool_calls), std::move(thinking_blocks));
}

}  // namespace tarvo::server::turn_host
