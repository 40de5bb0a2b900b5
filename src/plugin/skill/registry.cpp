/*
 * Builds skill indexes and the registry snapshot that joins a workspace's own skills to the shared
 * ones. Records become a map in list order, so a later record wins a shared id; the snapshot
 * relies on this by appending workspace skills after the copied ones. Workspace skills are read
 * from disk on each call, and a candidate that fails a check is dropped without an error. The
 * registry mutex guards the shared index and is held just for the swap or the copy, not during
 * file reads.
 */
#include "plugin/skill/registry.h"

#include <algorithm>
#include <system_error>

#include "common/unicode.h"
#include "platform/files.h"

namespace tarvo::plugin::skill {

namespace fs = std::filesystem;

namespace {

// Counted before the candidates are checked, so one that is later rejected still uses up a place.
constexpr std::size_t kWorkspaceCandidateCap = 12;

// Component-wise prefix: "/a/b" holds "/a/b/c" but not "/a/bc".
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  // Reaching the end of `outer` means each of its components matched; equal paths therefore count
  // as inside.
  return o == outer.end();
}

}  // namespace

SkillIndex build_skill_index(std::vector<LoadedSkill> skills) {
  SkillIndex index;
  for (auto& skill : skills) {
    // The id is copied first because the record that owns it is moved in the same call.
    std::string id = skill.id;
    index.insert_or_assign(std::move(id), std::move(skill));
  }
  return index;
}

void replace_skills(SkillRegistry& registry, std::vector<LoadedSkill> skills) {
  // Built before the lock is taken, so other holders wait only for the assignment.
  SkillIndex index = build_skill_index(std::move(skills));
  std::lock_guard lock(registry.mutex);
  registry.index = std::move(index);
}

std::vector<std::string> sorted_skill_ids(const SkillIndex& index) {
  std::vector<std::string> ids;
  ids.reserve(index.size());
  // The index is a std::map ordered by std::string's own comparison (unsigned bytes, a shorter prefix
  // first), which is the order wanted: no sort needed.
  for (const auto& [id, skill] : index) ids.push_back(id);
  return ids;
}

std::vector<SkillRoot> standard_skill_roots(const std::optional<fs::path>& user_root,
                                            const fs::path& data_home,
                                            const std::optional<fs::path>& agents_skills_dir) {
  std::vector<SkillRoot> roots;
  if (user_root) roots.push_back({*user_root / "skills", SkillScope::User});
  roots.push_back({data_home / "skills", SkillScope::Global});
  if (agents_skills_dir) roots.push_back({*agents_skills_dir, SkillScope::AgentGlobal});
  return roots;
}

std::vector<LoadedSkill> load_workspace_skills(const fs::path& workspace) {
  auto root = platform::final_path(workspace);
  if (!root) return {};
  std::vector<fs::path> candidates{*root / "SKILL.md"};
  for (const fs::path& folder : {*root / ".agents" / "skills", *root / "skills"}) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      const auto status = it->symlink_status(type_ec);
      if (type_ec || !fs::is_directory(status)) continue;
      candidates.push_back(it->path() / "SKILL.md");
    }
  }
  // Listing order is unspecified, so sorting before the cut keeps the same 12 from run to run.
  // With 15 candidates, the last three in path order are never opened.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.size() > kWorkspaceCandidateCap) candidates.resize(kWorkspaceCandidateCap);

  std::vector<LoadedSkill> skills;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // The status is taken without following links, so a SKILL.md that is itself a link is skipped,
    // as is a missing one.
    if (!fs::is_regular_file(fs::symlink_status(candidate, ec))) continue;
    auto resolved = platform::final_path(candidate);
    // Resolving also exposes links higher up: if `.agents` is a link to a folder elsewhere, its
    // files resolve outside the root and are dropped.
    if (!resolved || !lies_inside(*resolved, *root)) continue;
    auto text = read_utf8_file(*resolved);
    if (!text) continue;
    auto doc = parse_skill_frontmatter(*text);
    if (!doc) continue;
    const fs::path folder = resolved->parent_path();
    auto id = canonicalize_skill_dir(folder);
    if (!id) continue;
    std::string name = folder.filename().string();
    if (!unicode::is_valid_utf8(name)) name = doc->frontmatter.name;
    skills.push_back(LoadedSkill{*id, std::move(name), folder, std::move(doc->frontmatter),
                                 std::move(doc->body), SkillScope::Workspace});
  }
  return skills;
}

SharedSkillRegistry load_skill_registry_snapshot(const SkillRegistry& registry, const fs::path& workspace) {
  std::vector<LoadedSkill> skills;
  {
    std::lock_guard lock(registry.mutex);
    skills.reserve(registry.index.size());
    for (const auto& [id, skill] : registry.index) skills.push_back(skill);
  }
  auto own = load_workspace_skills(workspace);
  // Appended last so that a workspace skill replaces a copied one with the same id.
  skills.insert(skills.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  auto snapshot = std::make_shared<SkillRegistry>();
  snapshot->index = build_skill_index(std::move(skills));
  return snapshot;
}

}  // namespace tarvo::plugin::skill
