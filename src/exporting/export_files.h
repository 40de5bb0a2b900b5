#pragma once
// The file steps the export's parts share: staged files written whole, a folder's entries in path order, a
// staged file's name inside the archive, and file times as the archive writes them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tarvo::exporting {

// Creates the parent folders, then writes the whole content (creating or truncating the file).
Status write_file_creating_parents(const std::filesystem::path& path, std::string_view content);

// The folder's entries sorted by path; an unreadable folder is the file system's error.
Result<std::vector<std::filesystem::path>> sorted_folder_entries(const std::filesystem::path& folder);

// Every file under `staging` in sorted-path walk order (a sub-folder's files where the walk reaches it), with
// its name inside the archive; folders give none. The first failure of the walk or of `visit` ends it.
Status for_each_staged_file(
    const std::filesystem::path& staging,
    const std::function<Status(const std::filesystem::path&, const std::string&)>& visit);

// `path` relative to `staging`, every "\" turned into "/".
Result<std::string> staged_entry_name(const std::filesystem::path& staging,
                                      const std::filesystem::path& path);

// A path as text, with anything that is not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A file's last modification as a point of the system clock; none when it cannot be read.
std::optional<std::chrono::system_clock::time_point> file_modified_at(const std::filesystem::path& path);

// The current local time as RFC 3339 with the zone's offset, fractions only when not zero.
std::string local_rfc3339_now();

}  // namespace tarvo::exporting
