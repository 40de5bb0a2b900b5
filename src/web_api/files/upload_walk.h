#pragma once
// The listing behind the start-up clean-up of orphaned uploads: every regular file below a folder, at any
// depth, as paths relative to a base folder. Links to files count as files; links to folders are not
// followed, so a link back to a folder above cannot make the walk endless.
#include <filesystem>
#include <vector>

#include "common/result.h"

namespace tarvo::web_api {

// Appends to `out`, in the order the file system lists them (a subfolder's files where the subfolder was
// met), one path per regular file below `dir`: relative to `base`, or the full path when it does not lie
// under `base`. Folders are not listed; anything neither a folder nor a regular file (a dangling link, a
// socket) is skipped. The first folder that cannot be listed, or entry that cannot be read, ends the walk
// with the file system's error; what was appended before stays. Blocking.
Status collect_upload_files(const std::filesystem::path& dir, const std::filesystem::path& base,
                            std::vector<std::filesystem::path>& out);

}  // namespace tarvo::web_api
