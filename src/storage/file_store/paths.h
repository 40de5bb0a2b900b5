#pragma once
// Paths inside a store root. Pure path arithmetic on ids that were checked when they were built: nothing
// is created.
#include <filesystem>
#include <string_view>

#include "storage/path_ids.h"

namespace tarvo::storage::file_store {

// The sibling named after the whole file name plus "." and the suffix: index.json -> index.json.bak.
std::filesystem::path with_appended_extension(const std::filesystem::path& path, std::string_view suffix);

// root/conversations/<id>.
std::filesystem::path conversation_dir(const std::filesystem::path& root,
                                       const ConversationId& conversation_id);
std::filesystem::path conversation_meta_path(const std::filesystem::path& root,
                                             const ConversationId& conversation_id);
std::filesystem::path compact_boundaries_path(const std::filesystem::path& root,
                                              const ConversationId& conversation_id);
std::filesystem::path file_index_path(const std::filesystem::path& root,
                                      const ConversationId& conversation_id);
std::filesystem::path global_index_path(const std::filesystem::path& root);

}  // namespace tarvo::storage::file_store
