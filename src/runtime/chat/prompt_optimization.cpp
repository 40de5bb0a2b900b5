/*
 * Rewrites an unsent draft with one model call and hands back only the trimmed text or a failure
 * kind. optimize_prompt first runs the blocking work on another thread: rewrite_settings builds
 * the settings, and conversation_context loads the messages, rebuilds the history from the last
 * compact boundary and filters it. It then appends the draft, awaits the model and checks the
 * reply. Missing settings fall back to defaults, while a conversation that can't be read stops the
 * rewrite, so the model is not called without the context that was asked for.
 */
#include "runtime/chat/prompt_optimization.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "runtime/chat/history.h"
#include "storage/app_settings.h"
#include "storage/crypto.h"
#include "storage/file_store/compact_boundary.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/workspace_settings.h"
#include "storage/path_ids.h"

namespace tarvo::runtime::chat {

namespace fss = storage::file_store;
using nlohmann::json;

namespace {

// A missing key or a value of another type counts as no match; the type test must come first, as
// get_ref throws on a non-string.
bool string_member_is(const json& object, const char* key, std::string_view value) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// The account's settings as the rewrite uses them: the store's map, replaced by the default workspace's
// map when that reads (the stored workspace is not consulted), the key in clear, thinking off.
storage::AppSettings rewrite_settings(const std::shared_ptr<fss::FileStore>& store,
                                      const std::shared_ptr<const storage::SecureStorage>& master_key) {
  // Stays empty when there is no store or neither read succeeds, which selects the defaults below.
  // A failed read is not reported.
  storage::SettingsMap map;
  if (store) {
    if (auto stored = storage::read_app_settings_map(store->root())) map = std::move(*stored);
    const std::string workspace = storage::default_app_settings().workspace_path;
    // The workspace map replaces the stored one whole, with no merging by key: a setting found
    // only in the stored map is lost once the workspace map reads.
    if (!unicode::trim(workspace).empty())
      if (auto overlaid = fss::read_workspace_settings(store->root(), workspace)) map = std::move(*overlaid);
  }
  storage::AppSettings settings =
      map.empty() ? storage::default_app_settings() : storage::app_settings_from_map(map);
  // Without a master key the stored value stays in the settings as it was read.
  if (master_key)
    settings.primary_api_key = storage::decrypt_setting_value(*master_key, settings.primary_api_key);
  settings.thinking_type = "disabled";
  settings.thinking_budget_tokens = 0;
  return settings;
}

// The conversation's plain turns as the model's context; any read failure is the rewrite's failure.
Result<std::vector<llm::ChatMessage>> conversation_context(const std::shared_ptr<fss::FileStore>& store,
                                                           std::string_view raw_id) {
  // The id is checked before the store, so a malformed id is reported as such even when there is
  // no store.
  auto id = storage::ConversationId::parse(raw_id);
  if (!id) return tl::unexpected(id.error());
  if (!store) return fail("conversation store unavailable");
  // A conversation that was never made reads as no messages: its record tells it apart.
  if (auto meta = fss::read_conversation_meta(store->root(), *id); !meta) return tl::unexpected(meta.error());
  auto messages = fss::load_conversation_messages(store->root(), *id);
  if (!messages) return tl::unexpected(messages.error());
  auto boundaries = fss::read_compact_boundaries(store->root(), *id);
  if (!boundaries) return fail(boundaries.error().display());
  std::optional<fss::CompactBoundaryRecord> latest;
  // Only the last record is used; with no records the optional stays empty and the history is
  // built without a boundary.
  if (!boundaries->empty()) latest = boundaries->back();
  return select_prompt_optimization_messages(
      build_history_messages(*messages, latest, /*expand_attachments=*/false));
}

}  // namespace

std::vector<llm::ChatMessage> select_prompt_optimization_messages(const std::vector<json>& history) {
  std::vector<llm::ChatMessage> out;
  for (const json& message : history) {
    if (!message.is_object()) continue;
    auto role = message.find("role");
    if (role == message.end() || !role->is_string()) continue;
    const std::string& role_text = role->get_ref<const std::string&>();
    if (role_text != "user" && role_text != "assistant") continue;
    // Only a boolean true drops the message; a number 1 or the string "true" does not.
    if (auto meta = message.find("isMeta"); meta != message.end() && meta->is_boolean() && meta->get<bool>())
      continue;
    if (string_member_is(message, "subtype", "meta")) continue;
    auto content = message.find("content");
    // Content held as an array of blocks is skipped whole, even when some of those blocks are
    // text.
    if (content == message.end() || !content->is_string()) continue;
    const std::string_view trimmed = unicode::trim(content->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    out.push_back(llm::ChatMessage::make(role_text, std::string(trimmed)));
  }
  return out;
}

// The parameters are taken by value because the coroutine frame must own them across both awaits;
// the lambdas below refer to them and to locals of the same frame.
async::Task<tl::expected<std::string, PromptOptimizationFailure>> optimize_prompt(
    PromptOptimizationServices services, std::string draft, std::optional<std::string> conversation_id) {
  if (unicode::trim(draft).empty()) co_return tl::unexpected(PromptOptimizationFailure::BlankDraft);
  // Used only in the log line, where "draft" stands for a rewrite without a conversation.
  const std::string scope = conversation_id ? *conversation_id : std::string("draft");
  auto failed = [&scope](const std::string& cause) {
    TLOG_WARN(kPromptOptimizationLogTarget, "[prompt-optimization] failed scope={}: {}", scope, cause);
    return tl::unexpected(PromptOptimizationFailure::Failed);
  };

  // Settings and history are file reads (and a decryption): off the I/O threads, no lock kept afterwards.
  auto prepared = co_await async::run_blocking(
      [&]() -> Result<std::pair<storage::AppSettings, std::vector<llm::ChatMessage>>> {
        storage::AppSettings settings = rewrite_settings(services.store, services.master_key);
        std::vector<llm::ChatMessage> messages;
        // No id means an empty context, not an error.
        if (conversation_id) {
          auto context = conversation_context(services.store, *conversation_id);
          if (!context) return tl::unexpected(context.error());
          messages = std::move(*context);
        }
        return std::pair{std::move(settings), std::move(messages)};
      });
  if (!prepared) co_return failed(prepared.error().full_text());

  auto& [settings, messages] = *prepared;
  // The draft goes last so that it is the message to answer. Neighbours of one role are not merged
  // here: a context ending in a user turn is followed by a second user message.
  messages.push_back(llm::ChatMessage::make("user", std::move(draft)));
  std::optional<std::vector<llm::ToolDefinition>> no_tools = std::vector<llm::ToolDefinition>();
  auto reply = co_await llm::complete_message(std::move(messages), std::move(no_tools), services.gateway,
                                              std::move(settings),
                                              std::string(PROMPT_OPTIMIZATION_SYSTEM_PROMPT), std::nullopt);
  if (!reply) co_return failed(reply.error().full_text());
  const std::string_view rewritten = unicode::trim(reply->text);
  // A reply of nothing but white space is a failure, so a successful result is never empty.
  if (rewritten.empty()) co_return failed("prompt optimization returned empty content");
  co_return std::string(rewritten);
}

}  // namespace tarvo::runtime::chat
