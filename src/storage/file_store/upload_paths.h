#pragma once
// Where the files a user attaches lie and how a conversation's file index names them. The page hands a
// picked, dropped or pasted file to the data home's "uploads" (one folder per upload), and a chat image's
// smaller copy to its "chat_attachments"; a file picked from a workspace stays where it is. An index entry
// names a file of those two folders by its path relative to the data home ("uploads/<id>/<name>"), which
// the start's clean-up of orphaned uploads reads back, and any other file by its absolute path.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::storage::file_store {

inline constexpr const char* kUploadsFolder = "uploads";
inline constexpr const char* kChatAttachmentsFolder = "chat_attachments";

// The stored path of an attached file: "uploads/..." or "chat_attachments/..." (generic separators) for a
// file inside one of those folders of the data home, compared after resolving links where the path exists;
// otherwise the path as given.
std::string attachment_stored_path(const std::filesystem::path& data_home, std::string_view file_path);

// The path below the uploads folder that a stored path names: its components after a leading "uploads"
// one, or the rest of an absolute path inside <data home>/uploads; none for anything else.
std::optional<std::string> upload_reference(const std::filesystem::path& data_home,
                                            std::string_view stored_path);

// The regular file a stored path of the data-home form names, confined to its folder ("uploads/../x" is
// refused); an error for any other stored path.
Result<std::filesystem::path> resolve_data_home_attachment(const std::filesystem::path& data_home,
                                                           std::string_view stored_path);

// Held while the file indexes record attached files and while the start's clean-up reads the references
// and deletes what none names, so that a file recorded meanwhile is never taken.
std::mutex& upload_records_mutex();

}  // namespace tarvo::storage::file_store
