// The repository slots the file store answers beyond its lifecycle operations: listings, client messages
// and compaction boundaries.
#include "storage/file_store/conversation_repository.h"

#include <nlohmann/json.hpp>

#include "storage/file_store/client_json.h"
#include "storage/file_store/compact_boundary.h"
#include "storage/file_store/compact_boundary_writer.h"
#include "storage/file_store/conversation_listing.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

// Reads the stored messages first and converts them in one go, so a failed read ends here and no
// partial list comes back.
Result<std::vector<nlohmann::json>> load_conversation_messages_json(const fs::path& root,
                                                                    std::string_view conversation_id) {
  auto messages = load_conversation_messages(root, conversation_id);
  if (!messages) return fail(messages.error());
  // The loaded messages are moved into the conversion, so nothing may use them after this line.
  return message_to_client_json(std::move(*messages));
}

// Takes the ids from the summaries and keeps their order. A summary that is not an object, or
// whose id is absent or not a string, is skipped without an error: {"id":"a"}, 7, {"id":3} gives
// just "a".
Result<std::vector<std::string>> FileStore::list_conversation_ids() {
  auto summaries = file_store::list_conversation_summaries(root_);
  if (!summaries) return fail(summaries.error());
  std::vector<std::string> ids;
  for (const auto& summary : *summaries) {
    if (!summary.is_object()) continue;
    auto id = summary.find("id");
    if (id != summary.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

Result<std::vector<nlohmann::json>> FileStore::list_conversation_summaries() {
  return file_store::list_conversation_summaries(root_);
}

// The file_store:: prefix is needed: inside the class the bare name finds this one-argument
// member, not the free function that takes the root.
Result<std::vector<nlohmann::json>> FileStore::load_conversation_messages_json(std::string_view id) {
  return file_store::load_conversation_messages_json(root_, id);
}

Status FileStore::append_compact_boundary(CompactBoundaryRecord record) {
  return file_store::append_compact_boundary(*this, record);
}

Result<std::vector<CompactBoundaryRecord>> FileStore::read_compact_boundaries(std::string_view id) {
  auto records = file_store::read_compact_boundaries(root_, id);
  // The reader fails with its own error type, which is turned into the general one here.
  if (!records) return fail(records.error().to_error());
  return std::move(*records);
}

Result<std::vector<nlohmann::json>> FileStore::list_archived_conversations() {
  return file_store::list_archived_conversations(root_);
}

}  // namespace tarvo::storage::file_store
