#pragma once
// When a generated file moves, the Markdown links to it in a conversation's stored messages follow.
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server::turn_host {

// Every stored message of the conversation, whatever its role, whose content links to `old_path` gets that
// link pointing at `new_path`; only changed messages are written. Logs nothing: the link roots, an unreadable
// log, a content that cannot be written or a failed update ("Message not found: <id>") are returned, and the
// walk stops there, keeping what it already changed.
Status rewrite_file_links_in_messages(storage::file_store::FileStore& store, const std::filesystem::path& data_home,
                                      std::string_view conversation_id, const std::filesystem::path& old_path,
                                      const std::filesystem::path& new_path);

}  // namespace tarvo::server::turn_host
