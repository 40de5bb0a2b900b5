#include "server/projects/memory_projects.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/unicode.h"
#include "runtime/memory/project_memory.h"
#include "server/projects/state_file_read.h"
#include "storage/fs_atomic.h"
#include "storage/text_io.h"

namespace tarvo::server::projects {

namespace fs = std::filesystem;
using runtime::memory::is_valid_memory_id;
using runtime::memory::project_memory_key;

namespace {

Result<std::map<std::string, std::string>> read_text_map(const nlohmann::json& doc, const char* key) {
  std::map<std::string, std::string> out;
  auto it = doc.find(key);
  if (it == doc.end()) return out;
  if (!it->is_object()) return fail(std::string("`") + key + "` is not an object");
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return fail(std::string("`") + key + "." + k + "` is not a string");
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

Result<CloudMemoryProjectMappings> parse_mappings(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("mappings file is not an object");
  auto buckets = read_text_map(*doc, "buckets");
  if (!buckets) return fail(buckets.error());
  auto verified = read_text_map(*doc, "verifiedMappings");
  if (!verified) return fail(verified.error());
  return CloudMemoryProjectMappings{std::move(*buckets), std::move(*verified)};
}

}  // namespace

fs::path memory_project_mappings_path(const fs::path& user_root) {
  return user_root / "cloud-storage" / "memory-projects.json";
}

Result<CloudMemoryProjectMappings> read_memory_project_mappings(const fs::path& user_root) {
  const fs::path path = memory_project_mappings_path(user_root);
  return read_state_file<CloudMemoryProjectMappings>(
      path, "读取本机记忆项目映射失败: " + unicode::to_valid_utf8_lossy(path.string()), parse_mappings);
}

Status write_memory_project_mappings(const fs::path& user_root, const CloudMemoryProjectMappings& mappings) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["buckets"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : mappings.buckets) doc["buckets"][k] = v;
  doc["verifiedMappings"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : mappings.verified_mappings) doc["verifiedMappings"][k] = v;
  return storage::write_atomic(memory_project_mappings_path(user_root), to_json_pretty(doc));
}

std::optional<std::string> bound_project_for_memory_key(const CloudProjectBindings& bindings,
                                                        std::string_view key) {
  const std::pair<const std::string, CloudProjectBinding>* best = nullptr;
  for (const auto& entry : bindings.projects) {
    const auto& [id, binding] = entry;
    if (!is_valid_memory_id(id) || project_memory_key(binding.root_path) != key) continue;
    if (!best || binding.linked_at < best->second.linked_at ||
        (binding.linked_at == best->second.linked_at && id < best->first))
      best = &entry;
  }
  if (!best) return std::nullopt;
  return best->first;
}

std::optional<std::string> memory_bucket_for_project(const ProjectRoots& roots,
                                                     const CloudProjectBindings& bindings,
                                                     const CloudMemoryProjectMappings& mappings,
                                                     std::string_view project_id) {
  // The map is ordered, so the first key that qualifies is the smallest.
  for (const auto& [key, id] : mappings.buckets) {
    if (id != project_id || bound_project_for_memory_key(bindings, key)) continue;
    std::error_code ec;
    if (fs::is_directory(roots.user_root / "project_memories" / key, ec)) return key;
  }
  return std::nullopt;
}

std::optional<std::string> workspace_from_memory_index(std::string_view index_text) {
  constexpr std::string_view kOpen = "<!-- workspace: ";
  constexpr std::string_view kClose = " -->";
  std::size_t pos = 0;
  while (pos <= index_text.size()) {
    std::size_t end = index_text.find('\n', pos);
    if (end == std::string_view::npos) end = index_text.size();
    const std::string_view line = unicode::trim(index_text.substr(pos, end - pos));
    pos = end + 1;
    if (line.size() > 20 && line.starts_with(kOpen) && line.ends_with(kClose))
      return std::string(line.substr(kOpen.size(), line.size() - kOpen.size() - kClose.size()));
  }
  return std::nullopt;
}

Result<ProjectMemoryLocation> resolve_project_memory_location(const ProjectRoots& roots,
                                                              std::string_view project_id) {
  const fs::path memories = roots.user_root / "project_memories";
  if (project_id == "default") {
    const fs::path workspace = roots.home_root / "defaultFolder";
    return ProjectMemoryLocation{memories / project_memory_key(workspace), workspace};
  }
  if (!is_valid_memory_id(project_id)) return fail("云端项目标识无效");
  auto bindings = load_project_bindings(roots.user_root);
  if (!bindings) return fail(bindings.error());
  if (auto it = bindings->projects.find(std::string(project_id)); it != bindings->projects.end())
    return ProjectMemoryLocation{memories / project_memory_key(it->second.root_path), it->second.root_path};
  auto mappings = read_memory_project_mappings(roots.user_root);
  if (!mappings) return fail(mappings.error());
  if (auto key = memory_bucket_for_project(roots, *bindings, *mappings, project_id)) {
    const fs::path dir = memories / *key;
    fs::path workspace = dir;
    if (auto index = storage::read_file_bytes(dir / "MEMORY.md")) {
      if (auto named = workspace_from_memory_index(*index)) workspace = fs::path(*named);
    }
    return ProjectMemoryLocation{dir, workspace};
  }
  const fs::path parked = memories / ".cloud-unlinked" / std::string(project_id);
  return ProjectMemoryLocation{parked, parked};
}

}  // namespace tarvo::server::projects
