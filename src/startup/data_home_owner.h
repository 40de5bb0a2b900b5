#pragma once
// One serving process per data home: the console server, the desktop host and the try-out each hold the
// data home's lock for their whole life, taken before they write anything in it, so a second process on
// the same folder is turned away instead of writing over the first one's stores.
#include <filesystem>
#include <string>

#include "common/result.h"
#include "platform/folder_owner_lock.h"

namespace tarvo::startup {

// The lock file's name in the data home.
inline constexpr const char* kDataHomeLockFile = "data_home.lock";

// The one line a turned-away start shows, in Chinese and English, naming the folder and its holder.
std::string folder_in_use_text(const std::filesystem::path& folder, const platform::FolderOwner& holder);

// Makes the data home when missing and holds its lock until the process ends; fails with
// folder_in_use_text when another process holds it. A second claim in the same process is a no-op.
Status claim_data_home(const std::filesystem::path& data_home);

}  // namespace tarvo::startup
