#pragma once
// The global skill sync: brings the skills on this machine into line with the tenant's published skill
// package list. The global skills folder keeps the required global skills at the listed versions (and
// loses recorded or marketplace-marked extras); a skill the user already has a copy of is replaced when
// its version differs from the listed one. What the global folder holds is recorded in the global state
// file under "globalSkills".
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::plugin::skill {

// The record kept under "globalSkills": plugin id -> version installed in the global folder, and the time
// of the last completed run.
struct GlobalSkillsState {
  std::map<std::string, std::string> installed;
  std::uint64_t updated_at_unix_seconds = 0;

  static auto json_record() {
    using tarvo::field;
    using S = GlobalSkillsState;
    return tarvo::record("GlobalSkillsState", field("installed", &S::installed).or_default(),
                         field("updatedAtUnixSeconds", &S::updated_at_unix_seconds).or_default())
        .accept_array();
  }
};

// Writes `global_skills` as the "globalSkills" member of the global state file, keeping every other
// member, under the process's state-file lock. The skills' core cannot take that lock itself (it belongs
// to the storage layer above), so the caller hands the write in.
using GlobalSkillsStateWriter = std::function<Status(const std::filesystem::path& state_path, nlohmann::json global_skills)>;

struct SkillSyncConfig {
  std::filesystem::path state_path;
  std::filesystem::path downloads_dir;
  std::filesystem::path prepared_dir;
  std::filesystem::path global_skills_dir;
  std::vector<std::filesystem::path> skill_roots;  // carried along, not read
  std::optional<std::filesystem::path> user_skills_dir;
  GlobalSkillsStateWriter write_state;
};

// Each list sorted by bytes; `changed` without repeats.
struct SkillSyncResult {
  std::vector<std::string> installed;
  std::vector<std::string> updated;
  std::vector<std::string> skipped;
  std::vector<std::string> changed;
};

// The session key for the run's next request; a failure ends the run with that failure as it is (the
// run's account signed out: nothing more is sent for it).
using SessionKeyFetch = std::function<async::Task<Result<std::string>>()>;

// One run. The error's message is one of the run-ending texts ("fetch skill list '<url>'", "parse global
// state json", "write global skills state: ...", ...), with the underlying error as its cause, or the key's
// failure. Failures of one package into one place are logged and the run goes on.
async::Task<Result<SkillSyncResult>> sync_global_skills(SkillSyncConfig config, std::string base_url,
                                                        SessionKeyFetch session_key);

// 1.0 == 1.0.0, 1.10 > 1.9, 1.0-beta > 1.0, 01 < 1, anything > "" (trimmed first).
std::strong_ordering compare_skill_versions(std::string_view a, std::string_view b);

// Keeps A-Z a-z 0-9 - . _ and writes "_" for every other character (one per UTF-8 character).
std::string sanitize_artifact_name_part(std::string_view text);

// True when folder/name/SKILL.md is a regular file (not a link).
bool skill_dir_has_skill_md(const std::filesystem::path& folder, const std::string& name);

}  // namespace tarvo::plugin::skill
