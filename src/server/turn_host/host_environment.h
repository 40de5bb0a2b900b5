#pragma once
// Facts of the user's machine and memory that a turn's prompt is fed with.
#include <filesystem>
#include <string>

namespace tarvo::server::turn_host {

// The managed runtime's current folder: the Python path up to and including the part after the first
// part named "versions"; without such a pair, the Python path's parent (the path itself without one).
std::filesystem::path managed_runtime_current_folder(const std::filesystem::path& python);

// shared/cognitive/mem.md under the store root as stored; empty when missing or unreadable.
std::string load_shared_memory(const std::filesystem::path& store_root);

}  // namespace tarvo::server::turn_host
