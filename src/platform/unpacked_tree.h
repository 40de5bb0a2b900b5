#pragma once
// The rules for unpacking outside archives (update packages, managed runtimes) into a folder: which kinds of
// entry may be laid, the modes they get, and where links inside the tree really lead, each link on the way
// read from the disk as laid so far. A link is judged by
// what its target resolves to through the links already there, so a chain such as `s -> .` then
// `a -> s/..` is seen to leave the folder although each text alone stays inside. `root` must be a real
// path (no link in it); every path given here is relative to it.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tarvo::platform {

// Why an entry of this file type (the S_IFMT bits) may not be laid, empty for a regular file, a folder or a
// link: a device, FIFO or socket from an archive (made as they are when the program runs as root) has no
// business in a program's folder.
std::string refused_entry_kind(mode_t file_type);

// The mode an unpacked file or folder gets, whatever the archive says: 0755 for folders and files with any
// execute bit, else 0644; no setuid, setgid or sticky bit, nothing writable by others.
mode_t unpacked_mode(mode_t archive_perm, bool is_folder);

// The real path, relative to `root`, that `relative` leads to when each link on the way is followed: none
// when any step leaves the root, a link is absolute, or links nest deeper than the system follows (a
// loop). A component not on disk yet is taken as a plain name.
std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& root,
                                                    const std::filesystem::path& relative);

// Whether a link at `link` whose target is `target` leads inside `root` when followed.
bool link_stays_within(const std::filesystem::path& root, const std::filesystem::path& link,
                       const std::filesystem::path& target);

// The first symbolic link under `root` (relative to it) that now leads out of it, none when every link
// stays inside. Links laid later can turn an earlier one outwards, so a finished tree is checked as a whole.
std::optional<std::filesystem::path> first_link_leading_out(const std::filesystem::path& root);

}  // namespace tarvo::platform
