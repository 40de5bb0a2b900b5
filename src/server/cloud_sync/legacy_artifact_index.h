#pragma once
// Files an older assistant turn produced without recording them: the ones the conversation's messages link
// to that it can trust (the user asked for a file, the file was made while the turn ran, it lies inside a
// known root) get a file entry and an artifact record on the linking message.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sharing/share_candidates.h"

namespace tarvo::storage::file_store {
class FileStore;
struct StoredMessage;
}  // namespace tarvo::storage::file_store

namespace tarvo::server::cloud_sync {

// Whether a request asks for a file to be produced (output phrases; output verbs with a file or document
// noun; writing verbs with a document noun).
bool mentions_file_output(std::string_view text);

// "legacy-artifact-" + SHA-256 hex of conversation id, NUL, path text.
std::string legacy_artifact_id(std::string_view conversation_id, const std::filesystem::path& local_path);

// The number of file entries created; `resolved` turns false when a file could not be examined or placed.
Result<std::uint64_t> index_legacy_artifacts(storage::file_store::FileStore& store,
                                             std::string_view conversation_id,
                                             const std::vector<storage::file_store::StoredMessage>& messages,
                                             const std::map<std::string, std::size_t>& positions,
                                             const sharing::ResolvedConversationWorkspace& roots,
                                             const std::filesystem::path& conversation_dir, bool& resolved);

}  // namespace tarvo::server::cloud_sync
