#pragma once
// The artifact step's second half: the latest generated files of every conversation as "artifact" items
// tied to their conversation and message; what cannot be reported now (a busy conversation, a file not on
// disk) is retained, so its absence is never taken for a deletion.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "server/cloud_sync/local_sync_item.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server::cloud_sync {

// "generated/<conv>/<entry>/<file>", each segment sanitised to 80 characters.
std::string default_artifact_key(std::string_view conversation_id, std::string_view entry_id,
                                 std::string_view file_name);

// The existing file a generated-file view names inside its root (the workspace root it records, else the
// conversation folder); none when it is missing or lies outside.
std::optional<std::filesystem::path> generated_view_local_file(const nlohmann::json& view,
                                                               const std::filesystem::path& conversation_dir);

Status scan_generated_artifacts(const storage::file_store::FileStore& store,
                                const std::set<std::string>& known_artifact_keys,
                                std::vector<LocalSyncItem>& items, std::set<std::string>& retained_keys,
                                std::set<std::string>& busy_keys,
                                const std::set<std::string>& busy_conversation_ids, const KeyFilter& filter);

}  // namespace tarvo::server::cloud_sync
