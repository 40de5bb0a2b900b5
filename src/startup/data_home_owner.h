#pragma once
// One serving process per data home: the console server, the desktop host and the try-out each hold the
// data home's lock (on the folder itself) for their whole life, taken before they write anything in it, so a
// second process on the same folder is turned away instead of writing over the first one's stores.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/folder_owner_lock.h"

namespace tarvo::startup {

// The name tag in the data home that names its holder for the refusal line (the lock is on the folder).
inline constexpr const char* kDataHomeLockFile = "data_home.lock";

// The one line a turned-away start shows, in Chinese and English, naming the folder and its holder and
// saying what to do.
std::string folder_in_use_text(const std::filesystem::path& folder, const platform::FolderOwner& holder);
// The one line of a start that cannot take the lock for another reason (`why`: the system's words).
std::string folder_unlockable_text(const std::filesystem::path& folder, const std::string& why);

// What a refused claim found: the holder when another process holds the folder, else none.
struct DataHomeClaimRefusal {
  std::optional<platform::FolderOwner> holder;
};

// Makes the data home when missing and holds its lock until the process ends; fails with one of the lines
// above when another process holds it or the folder cannot be locked (`refusal`, when given, gets the
// holder). A second claim in the same process is a no-op.
Status claim_data_home(const std::filesystem::path& data_home, DataHomeClaimRefusal* refusal = nullptr);

}  // namespace tarvo::startup
