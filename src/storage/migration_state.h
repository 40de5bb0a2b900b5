#pragma once
// The migration state file `global/state.json`: a lenient reader, a sorted pretty writer, and the one
// process-wide lock under which every read-modify-write of it happens.
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include <variant>
#include "common/result.h"

#include "common/async/poison_mutex.h"

namespace tarvo::storage {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

// Always an object holding an object under "migrations"; a missing, damaged or non-object file reads
// as {"migrations":{}}. Only an unreadable file (I/O, not UTF-8) is an error.
Result<nlohmann::json> read_migration_state(const std::filesystem::path& path);
// Two-space indentation, keys sorted at every level, through `state.json.tmp` and a rename.
Status write_migration_state(const std::filesystem::path& path, const nlohmann::json& value);

async::PoisonMutex<std::monostate>& migration_state_lock();

}  // namespace tarvo::storage
