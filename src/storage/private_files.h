#pragma once
// Files that hold secrets or a user's words (sign-in records, channel configurations and pairings,
// conversations' messages) are readable by their owner only: 0600 files in 0700 folders, whatever the
// process's umask.
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace tarvo::storage {

inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;

// Creates `folder` (and missing parents) and makes `folder` itself 0700, also when it was there already.
Status make_private_folder(const std::filesystem::path& folder);

// write_replacing (a fixed temporary name) for a private file: the new file is 0600 before a byte is
// written, its folder 0700.
Status write_private_replacing(const std::filesystem::path& destination, const std::filesystem::path& temporary,
                               std::string_view content);

// Makes an open file 0600 (a file made by an earlier version keeps no wider mode once written again).
Status make_private_file(int native_handle);

}  // namespace tarvo::storage
