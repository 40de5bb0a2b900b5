#pragma once
// A conversation's file, named by conversation id and file id, as the path of an existing regular file on
// the local disk: the file index says which entry it is, the entry says which folder its stored path is
// relative to, and the result never leaves that folder.
#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "web_api/http/api_error.h"

namespace tarvo::storage::file_store {
struct StoreBundle;
}
namespace tarvo::storage {
class FileManager;
}

namespace tarvo::web_api {

struct WebApiState;

// Uploads are looked up before generated files. Conversation-scope entries are tried in the conversation's
// folder, then under the file manager's root; workspace-scope entries in their storage root alone, or
// without one in the conversation's authorised workspace, then under the file manager's root. When several
// folders are tried, the failure of the last one is the answer. An id that cannot be one path component
// is refused with "缺少或无效的 conversationId 参数" before anything is read. A file the user attached is
// also looked for where the page put it, in the data home's "uploads" or "chat_attachments" (its stored
// path relative to `data_home`), before the file manager's root.
Result<std::filesystem::path> resolve_conversation_file(const storage::file_store::StoreBundle& bundle,
                                                        const storage::FileManager& file_manager,
                                                        std::string_view file_id,
                                                        std::string_view conversation_id,
                                                        const std::filesystem::path& data_home = {});

// The same over the active account's store (else the fallback store) and the state's file manager; every
// failure is a plain ApiError with the message.
ApiResult<std::filesystem::path> resolve_conversation_file(const WebApiState& state, std::string_view file_id,
                                                           std::string_view conversation_id);

}  // namespace tarvo::web_api
