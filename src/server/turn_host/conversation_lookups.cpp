/*
 * Answers small questions about a conversation or the account from the store: which work folder
 * applies, where the transcript lies, which persona is active. The functions are independent of
 * each other and write nothing to disk; only capture_replay_anchor changes something, the state
 * its caller passes in. A missing work folder is an ordinary empty answer, while a missing persona
 * index is an error.
 */
#include "server/turn_host/conversation_lookups.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "runtime/chat/compaction_messages.h"
#include "runtime/chat/preprocess_records.h"
#include "storage/file_store/conversation_meta_reader.h"
#include "storage/file_store/personas.h"

namespace tarvo::server::turn_host {

std::optional<WorkFolder> ensure_default_folder(storage::file_store::ConversationMetaReader* reader,
                                                const std::string& conversation_id) {
  if (!reader) return std::nullopt;
  auto workspace = reader->read_workspace(conversation_id, conversation_id);
  // The outer test covers a failed read, the inner one a conversation without a workspace; both
  // end in the same empty answer.
  if (!workspace || !*workspace) return std::nullopt;
  return WorkFolder{"authorized", (*workspace)->root_path, (*workspace)->display_name};
}

std::filesystem::path conversation_folder(const std::filesystem::path& store_root,
                                          const std::string& conversation_id) {
  return store_root / "conversations" / conversation_id;
}

std::string transcript_path_for_folder(const std::filesystem::path& folder) {
  auto path = folder / "messages.jsonl";
  if (path.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // If the working directory cannot be read, the path stays relative. Otherwise data/c1 under
    // /srv gives /srv/data/c1/messages.jsonl.
    if (!ec) path = cwd / path;
  }
  return unicode::to_valid_utf8_lossy(path.string());
}

void capture_replay_anchor(runtime::chat::PreprocessState& state,
                           const std::vector<nlohmann::json>& messages) {
  state.persisted_replay_anchor = runtime::chat::last_non_summary_message_id(messages);
  // Set even when no anchor was found, so that an empty anchor can be told from one not captured
  // yet.
  state.replay_anchor_captured = true;
}

Result<std::optional<std::string>> active_persona_id(const std::filesystem::path& store_root) {
  // The store's reader treats a missing index as an empty one; here a missing index is a read failure.
  const auto path = store_root / "personas" / "index.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return fail("Failed to read persona index: " + path.string() + " does not exist");
  auto index = storage::file_store::read_persona_index(store_root);
  if (index) {
    if (index->active.empty()) return std::optional<std::string>{};
    return std::optional<std::string>{index->active};
  }
  // The store's record wants every member; an index without "active" simply names no active persona.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Parsing without exceptions turns broken text into a value that is not an object, which falls
  // through to the reader's error. {"order":[]} names no persona, while {"order":5} or an index
  // that does have "active" keeps the error.
  auto value = nlohmann::json::parse(text.str(), nullptr, false);
  if (value.is_object() && !value.contains("active")) {
    auto order = value.find("order");
    if (order == value.end() || order->is_array()) return std::optional<std::string>{};
  }
  return fail(index.error().message());
}

}  // namespace tarvo::server::turn_host
