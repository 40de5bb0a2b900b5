#pragma once
// The identity of this installation: the file `device_id` at the top of the data home.
#include <filesystem>
#include <string>

namespace tarvo::auth {

// The id in `device_id` (its content trimmed, when 1 to 64 bytes long); otherwise a new UUID written there
// with an exclusive create. A process that loses the create to another reads the winner's id (up to 20
// reads 1 ms apart) and repairs a file that stays unusable. Never fails: when nothing can be stored, the new
// id serves this run only (with a warning).
std::string load_or_create_device_id(const std::filesystem::path& data_home);

}  // namespace tarvo::auth
