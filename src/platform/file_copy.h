#pragma once
// Copying a file the way a sparse file wants it copied.
#include <filesystem>

#include "common/result.h"

namespace tarvo::platform {

// Copies a regular file to a new file (which must not exist), keeping its holes: only the data extents are
// copied, so a sparse file's copy takes no more disk than the file. The new file has the source's
// permission bits without setuid, setgid or sticky.
Status copy_file_keeping_holes(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace tarvo::platform
