#pragma once
// The data home: the one folder under which all persistent state lives, how it is found, the
// process-wide registration of it, and the preparation of its global part at every start.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace tarvo::storage {

// `TARVO_HOME` unchanged when set and valid UTF-8 (also when empty), else `.vostrand` in the user's
// profile folder; an error when the profile folder cannot be determined.
Result<std::filesystem::path> try_data_home_dir();
// The same for a given value of TARVO_HOME (none: unset).
Result<std::filesystem::path> try_data_home_dir(const std::optional<std::string>& tarvo_home);
// As try_data_home_dir, but stops the process with "Cannot determine home directory" on failure.
std::filesystem::path data_home_dir();

// Fills the process-wide slot once; later registrations are dropped.
void register_data_home_dir(std::filesystem::path path);
// The registered data home, or "." before any registration.
std::filesystem::path registered_data_home_dir();
// The registered data home, none before any registration.
std::optional<std::filesystem::path> registered_data_home_dir_if_any();

// When ensure_data_home sweeps the stale temporaries of interrupted writes: at once, or by the caller
// later (a server sweeps once it answers, since the sweep lists every conversation folder).
enum class TemporarySweep { Now, Later };

// Creates `dir` with its parents when missing and takes every right of the group and of others from it
// (0700 for a new folder): a folder of the user's own data.
Status make_private_dir(const std::filesystem::path& dir);

// Makes the data home itself, `global`, `global/auth`, `users` and `logs` private folders (make_private_dir),
// sweeps the stale temporaries of interrupted atomic writes
// (unless told the caller does it later), then removes legacy `brand.json` files from the account folders
// (only the folder creation can fail).
Status ensure_data_home(const std::filesystem::path& data_home, TemporarySweep sweep = TemporarySweep::Now);

std::filesystem::path global_auth_dir(const std::filesystem::path& data_home);

// Where the managed language runtimes are cached: "vostrand-runtimes" in the user's local application data,
// else `cache/vostrand-runtimes` in the data home when that folder cannot be determined.
std::filesystem::path managed_runtimes_cache_dir(const std::filesystem::path& data_home);

// `.agents/skills` in the profile folder when `folder` is the data home or lies inside it.
std::optional<std::filesystem::path> home_agents_skills_dir(const std::filesystem::path& folder);
// The same for a given value of TARVO_HOME (none: unset; its bytes name the folder, UTF-8 or not).
std::optional<std::filesystem::path> home_agents_skills_dir(const std::filesystem::path& folder,
                                                            const std::optional<std::string>& tarvo_home);

// True when `path` equals `base` or lies below it, compared by path components.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace tarvo::storage
