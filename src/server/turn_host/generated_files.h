#pragma once
// The files an answer produced: registering each reported file in the conversation's file index where it
// really lies (importing an authorised outside file into the conversation), and finding the entries of the
// answer's file ids again as the "generatedFiles" items of its content. Problems with one file are logged
// and skipped; they never fail the message.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "storage/file_store/file_records.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server::turn_host {

struct ChatRuntime;

// Files larger than this are not copied into a conversation.
inline constexpr std::uint64_t kGeneratedFileImportLimit = 536'870'912;

// The first key, in order, that holds a text decides: blank after trimming counts as absent; a value that is
// not a text is passed over. The text comes back trimmed.
std::optional<std::string> file_meta_text(const nlohmann::json& meta, std::initializer_list<const char*> keys);
// "fileSize", else "file_size": an integer from 0 to the largest signed 64-bit number.
std::optional<std::uint64_t> file_meta_size(const nlohmann::json& meta);

// Where the conversation's workspace files lie: its work folder ("defaultFolder" for a default folder,
// "authorizedWorkspace" for another one), else the file manager's workspace root ("workspacePath", no
// display name).
storage::file_store::FileStorageRoot conversation_storage_root(const ChatRuntime& runtime,
                                                               const std::string& conversation_id);

void register_generated_files(storage::file_store::FileStore& store, const ChatRuntime& runtime,
                              const std::string& conversation_id, const std::string& message_id,
                              const std::vector<nlohmann::json>& file_metas);

// The generated entries of the ids across the store's conversations, oldest "createdAt" first, as items.
// No conversations folder gives none; an unlistable folder or an unreadable file index fails.
Result<std::vector<nlohmann::json>> load_generated_files(storage::file_store::FileStore& store,
                                                         const std::vector<std::string>& generated_file_ids,
                                                         const std::vector<nlohmann::json>& file_metas);

// One item per entry view, in order: the view's card keys and the reported file's format details.
std::vector<nlohmann::json> generated_file_items_from_views(const std::vector<nlohmann::json>& views,
                                                            const std::vector<nlohmann::json>& file_metas);

}  // namespace tarvo::server::turn_host
