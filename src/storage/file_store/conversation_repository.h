#pragma once
// The conversation operations the web API's conversation routes, the conversation service and the
// employee routes hold a store by. The file store implements it itself; the store bundle hands out an
// adapter over one.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace tarvo::storage::file_store {

struct CompactBoundaryRecord;

class ConversationRepository {
 public:
  virtual ~ConversationRepository() = default;

  virtual Status ensure_conversation(std::string_view id, std::string_view title) = 0;
  virtual Status ensure_labeled_conversation(std::string_view id, std::string_view title,
                                             std::string_view platform) = 0;
  virtual Status migrate_im_source(std::string_view id) = 0;
  // Ids of the listed (unarchived) conversations, pinned first, then the most recently updated.
  virtual Result<std::vector<std::string>> list_conversation_ids() = 0;
  virtual Result<std::vector<nlohmann::json>> list_conversation_summaries() = 0;
  virtual Status delete_conversation(std::string_view id) = 0;
  virtual Status update_conversation_title(std::string_view id, std::string_view title) = 0;
  // The title set only while it is still `expected`, checked under the store's lock; false, with nothing
  // written, when it is another (a rename that came first stays).
  virtual Result<bool> replace_conversation_title(std::string_view id, std::string_view expected,
                                                  std::string_view title) = 0;
  virtual Status write_run_lock(std::string_view id) = 0;
  virtual Status release_run_lock(std::string_view id) = 0;
  // The conversation's messages in their client form.
  virtual Result<std::vector<nlohmann::json>> load_conversation_messages_json(std::string_view id) = 0;
  virtual Status append_compact_boundary(CompactBoundaryRecord record) = 0;
  virtual Result<std::vector<CompactBoundaryRecord>> read_compact_boundaries(std::string_view id) = 0;
  virtual Status archive_conversation(std::string_view id) = 0;
  virtual Status restore_conversation(std::string_view id) = 0;
  virtual Result<std::vector<nlohmann::json>> list_archived_conversations() = 0;
  virtual Status set_conversation_pinned(std::string_view id, bool pinned) = 0;
};

// The conversation's stored messages, each in its client form. Read failures are returned.
Result<std::vector<nlohmann::json>> load_conversation_messages_json(const std::filesystem::path& root,
                                                                    std::string_view conversation_id);

}  // namespace tarvo::storage::file_store
