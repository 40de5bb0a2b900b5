#pragma once
// Installing a package on this platform: the package is a tar.gz of the program folder's content; it is
// unpacked with libarchive into a staging folder beside the installed folder and then swapped in with
// renames, the old folder kept as "<folder>.old" until the next start. An entry that would land outside
// the staging folder (an absolute name, "..", a symbolic or hard link pointing out), or that is neither a
// regular file, a folder nor a link (a device, a FIFO, a socket), fails the install before the swap, and the
// staging folder is removed. A link is judged by where it leads through the links already laid, and the
// finished tree once more, so no chain of links leaves the folder. Files and folders are unpacked 0755 or
// 0644: no setuid, setgid or sticky bit. A package without the program at its top is refused.
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace tarvo::updater {

// The program file every package holds at its top: the desktop program.
inline constexpr const char* kProgramFileName = "tarvo";

std::filesystem::path staging_dir_for(const std::filesystem::path& install_dir);
std::filesystem::path old_dir_for(const std::filesystem::path& install_dir);

// Unpacks `package` into `staging` (which must not exist yet).
Status extract_package(std::string_view package, const std::filesystem::path& staging);

// Unpacks beside `install_dir` and swaps the new folder in; the installed folder is unchanged on failure.
Status install_package(std::string_view package, const std::filesystem::path& install_dir);

// Removes what the previous install left ("<folder>.old", only when an update marked it); for the start of
// the program.
void remove_previous_install(const std::filesystem::path& install_dir);

}  // namespace tarvo::updater
