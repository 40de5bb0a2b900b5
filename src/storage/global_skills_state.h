#pragma once
// The global skill sync's record in the global state file: written under the same process-wide lock as
// the storage migrations, so neither loses the other's member.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo::storage {

// Reads the state file, sets its "globalSkills" member to `global_skills` (every other member kept) and
// writes it back, all while holding the state-file lock. Errors: "write global skills state: " + the
// read, write or poisoned-lock error.
Status write_global_skills_state(const std::filesystem::path& state_path, nlohmann::json global_skills);

}  // namespace tarvo::storage
