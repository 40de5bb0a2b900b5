#include "runtime/tools/file/glob_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "common/unicode.h"
#include "runtime/tools/builtin/capability_root.h"
#include "runtime/tools/file/workspace.h"
#include "runtime/tools/path_access_policy.h"

namespace tarvo::runtime::tools::file {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Walk {
  std::string name_pattern;
  fs::path base;
  std::uint64_t maximum;
  json matches = json::array();
};

// The remainder of `path` below `base`, compared component by component as held; else the whole path.
// The walk's paths start with the base's own text: then the remainder is the text after it (building and
// walking the components of every match cost more than its stat).
std::string display_path(const std::string& whole, const fs::path& base) {
  const std::string& start = base.native();
  if (!start.empty() && start.back() != '/' && whole.size() > start.size() + 1 &&
      whole.compare(0, start.size(), start) == 0 && whole[start.size()] == '/' && whole[start.size() + 1] != '/' &&
      whole.find("//", start.size()) == std::string::npos)
    return unicode::to_valid_utf8_lossy(std::string_view(whole).substr(start.size() + 1));
  const fs::path path(whole);
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (p == path.end() || *p != *b) return unicode::to_valid_utf8_lossy(path.string());
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return unicode::to_valid_utf8_lossy(rest.string());
}

// Descends through an open folder with the kinds readdir reports, so only matches cost a stat; names
// are appended to one path buffer rather than built per entry.
void glob_walk_fd(int dir_fd, std::string& path, Walk& walk) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dir_fd), ::closedir);
  if (!dir) {
    ::close(dir_fd);
    return;
  }
  const std::size_t length = path.size();
  while (const dirent* entry = ::readdir(dir.get())) {
    if (walk.matches.size() >= walk.maximum) return;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    unsigned char type = entry->d_type;
    struct stat st {};
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(::dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) continue;
    path.resize(length);
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    if (type == DT_DIR) {
      const int child = ::openat(::dirfd(dir.get()), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) glob_walk_fd(child, path, walk);
      continue;
    }
    if (!glob_name_matches(walk.name_pattern, name)) continue;
    if (!have_stat && ::fstatat(::dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    // Filled in place: a braced list of pairs is built as arrays first and copied into the object.
    json& match = walk.matches.emplace_back(json::object());
    match["name"] = unicode::to_valid_utf8_lossy(name);
    match["path"] = display_path(path, walk.base);
    match["size"] = static_cast<std::uint64_t>(st.st_size);
  }
}

void glob_walk(const fs::path& folder, Walk& walk) {
  if (walk.matches.size() >= walk.maximum) return;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::string path = folder.string();
  glob_walk_fd(fd, path, walk);
}

}  // namespace

bool glob_name_matches(std::string_view pattern, std::string_view name) {
  const std::size_t first_star = pattern.find('*');
  if (first_star == std::string_view::npos) return pattern == name;
  const std::size_t last_star = pattern.rfind('*');
  const std::string_view head = pattern.substr(0, first_star);
  const std::string_view tail = pattern.substr(last_star + 1);
  if (name.size() < head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail))
    return false;
  std::string_view middle_text = name.substr(head.size(), name.size() - head.size() - tail.size());
  std::string_view middle =
      pattern.substr(first_star + 1, last_star > first_star ? last_star - first_star - 1 : 0);
  while (!middle.empty()) {
    const std::size_t star = middle.find('*');
    const std::string_view piece = middle.substr(0, star);
    if (!piece.empty()) {
      const std::size_t at = middle_text.find(piece);
      if (at == std::string_view::npos) return false;
      middle_text.remove_prefix(at + piece.size());
    }
    if (star == std::string_view::npos) break;
    middle.remove_prefix(star + 1);
  }
  return true;
}

std::string glob_name_pattern(std::string_view pattern) {
  const fs::path name = fs::path(std::string(pattern)).filename();
  if (name.empty() || name == "." || name == "..") return std::string(pattern);
  return name.string();
}

ToolCallResult run_glob(const json& input, const ToolExecutionContext& context) {
  if (!input.is_object() || !input.contains("pattern") || !input["pattern"].is_string()) {
    return tl::unexpected(execution_failed("Missing required: pattern"));
  }
  const std::string& pattern = input["pattern"].get_ref<const std::string&>();
  const std::string path_text = input.contains("path") && input["path"].is_string()
                                    ? input["path"].get<std::string>()
                                    : std::string(".");
  const std::uint64_t maximum = input_unsigned(input, "max_results").value_or(kGlobDefaultMaxResults);

  auto folder = check_workspace_path(path_text, context, false);
  if (!folder) return tl::unexpected(folder.error());
  auto base = builtin::require_capability_context(context.capability_context);
  if (!base) return tl::unexpected(base.error());

  Walk walk{glob_name_pattern(pattern), *base, maximum};
  glob_walk(*folder, walk);
  return workspace_tool_result("Glob", json{{"count", walk.matches.size()},
                                            {"matches", std::move(walk.matches)},
                                            {"path", path_text},
                                            {"pattern", pattern}});
}

GlobTool::GlobTool()
    : FileTool({.name = "Glob",
                .fallback_description = kGlobFallbackDescription,
                .body = &run_glob,
                .read_only = true}) {}

}  // namespace tarvo::runtime::tools::file
