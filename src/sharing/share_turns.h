#pragma once
// What of a conversation can be shared: its turns (a user message, or an assistant turn anchored on its
// final answer), their preview text, and the file candidates (generated files, uploads, then the files
// its answers show as artifact images), merged by path and ordered.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sharing/share_candidates.h"

namespace tarvo::storage::file_store {
struct StoredMessage;
}

namespace tarvo::sharing {

// One selectable unit; the pointers point into the message list it was grouped from.
struct ShareTurn {
  std::vector<const storage::file_store::StoredMessage*> messages;
  std::size_t tail_begin = 0;  // `messages` from here on form the preview and the public text
  const storage::file_store::StoredMessage* anchor = nullptr;
};

std::optional<std::string> message_preview_text(const storage::file_store::StoredMessage& message);
bool has_visible_content(const storage::file_store::StoredMessage& message);
// The text without its artifact images (their whole source ranges).
std::string strip_artifact_images(std::string_view text);
std::vector<ShareTurn> group_share_turns(const std::vector<storage::file_store::StoredMessage>& messages);

// The candidates of a conversation: generated files, uploads, then linked artifacts; merged by local
// path, deduplicated by id and sorted stably. Fails with the store's first error.
Result<std::vector<ShareFileCandidate>> collect_share_content(const std::filesystem::path& storage_root,
                                                              const std::string& conversation_id,
                                                              const ResolvedConversationWorkspace& workspace);

}  // namespace tarvo::sharing
