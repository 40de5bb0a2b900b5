/*
 * Updates one member of the state file by read, change and write. The first step that fails ends
 * the call under the shared prefix, so a state that could not be read is never written over.
 */
#include "storage/global_skills_state.h"

#include <utility>

#include "storage/migration_state.h"

namespace tarvo::storage {

Status write_global_skills_state(const std::filesystem::path& state_path, nlohmann::json global_skills) {
  const std::string prefix = "write global skills state: ";
  auto guard = migration_state_lock().lock(kPoisonedLockText);
  if (!guard) return fail(prefix + guard.error().message());
  auto state = read_migration_state(state_path);
  if (!state) return fail(prefix + state.error().full_text());
  (*state)["globalSkills"] = std::move(global_skills);
  if (auto st = write_migration_state(state_path, *state); !st)
    return fail(prefix + st.error().full_text());
  return {};
}

}  // namespace tarvo::storage
