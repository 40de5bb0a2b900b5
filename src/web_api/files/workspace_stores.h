#pragma once
// What the file and workspace routes take from the application state besides the store and the data home:
// the file manager and the folder a conversation's workspace files live in.
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "web_api/http/api_error.h"

namespace tarvo::storage {
class FileManager;
}

namespace tarvo::web_api {

struct WebApiState;

Result<std::shared_ptr<storage::FileManager>> state_file_manager(const WebApiState& state);

// The root path of the conversation's storage root (its bound folder, else its fallback folder, which is
// created), neither canonicalised nor checked for existence.
ApiResult<std::filesystem::path> resolve_conversation_workspace(const WebApiState& state,
                                                                std::string_view conversation_id);

}  // namespace tarvo::web_api
