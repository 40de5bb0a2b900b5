#include "runtime/tools/file/glob_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/unicode.h"
#include "runtime/tools/builtin/capability_root.h"
#include "runtime/tools/file/folder_stack.h"
#include "runtime/tools/file/workspace.h"
#include "runtime/tools/path_access_policy.h"
#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::tools::file {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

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

struct Walk {
  std::string name_pattern;
  fs::path base;
  std::uint64_t maximum;
  json matches = json::array();
  // The matches as the answer's two-space text shows them, written as they are found (serializing
  // thousands of match objects afterwards walked each one's tree again, escaping byte by byte).
  std::string listing;
  WalkGaps gaps;
};

// A string as the JSON text shows it: most names need no escape and are copied; any other goes through
// the JSON library, so both forms of the answer agree byte for byte.
void append_json_string(std::string& out, const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
      out += json(text).dump();
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

void add_match(Walk& walk, const char* name, const std::string& path, std::uint64_t size) {
  std::string shown_name = unicode::to_valid_utf8_lossy(name);
  std::string shown_path = display_path(path, walk.base);
  // An element of the matches array at the answer's second level of indentation.
  if (!walk.listing.empty()) walk.listing += ",\n";
  walk.listing += "    {\n      \"name\": ";
  append_json_string(walk.listing, shown_name);
  walk.listing += ",\n      \"path\": ";
  append_json_string(walk.listing, shown_path);
  walk.listing += ",\n      \"size\": ";
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, size).ptr;
  walk.listing.append(digits, end);
  walk.listing += "\n    }";
  // Filled in place: a braced list of pairs is built as arrays first and copied into the object.
  json& match = walk.matches.emplace_back(json::object());
  match["name"] = std::move(shown_name);
  match["path"] = std::move(shown_path);
  match["size"] = size;
}

// Depth first without recursion (FolderStack), with the kinds the listing reports, so only matches cost a
// stat; a folder's entries in the order the platform lists them.
void glob_walk(const fs::path& folder, Walk& walk) {
  if (walk.matches.size() >= walk.maximum) return;
  FolderStack stack(folder.string(), false, walk.gaps);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int open_errno = errno;
  if (!stack.enter(fd, open_errno)) return;
  while (!stack.empty()) {
    const FolderStack::Entry* listed = stack.next();
    if (listed == nullptr) {
      stack.leave();
      continue;
    }
    if (walk.matches.size() >= walk.maximum) return;
    const int dir_fd = stack.fd();
    const char* name = listed->name;
    unsigned char type = listed->type;
    struct stat st;  // filled by the one stat an entry may cost
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) continue;
    if (type == DT_DIR) {
      const int child = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int child_errno = errno;
      stack.enter(child, child_errno);
      continue;
    }
    if (!glob_name_matches(walk.name_pattern, name)) continue;
    if (!have_stat && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    add_match(walk, name, stack.path(), static_cast<std::uint64_t>(st.st_size));
  }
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

  Walk walk{glob_name_pattern(pattern), *base, maximum, json::array(), std::string(), WalkGaps()};
  glob_walk(*folder, walk);
  // Folders that could not be opened are named, so that fewer matches are never read as all there are.
  std::string unsearched;
  if (walk.gaps.folders != 0) {
    std::vector<std::string> shown;
    for (const auto& gap : walk.gaps.first) {
      std::string text = display_path(gap, walk.base);
      shown.push_back(text.empty() ? std::string(".") : std::move(text));
    }
    unsearched = unsearched_folders_line(walk.gaps.folders, shown);
  }
  // The object's text as two-space JSON with its keys in order (count, [folders_not_searched,] matches,
  // [not_searched,] path, pattern).
  const std::size_t count = walk.matches.size();
  std::string text = "{\n  \"count\": " + std::to_string(count) + ",\n  ";
  if (!unsearched.empty()) text += "\"folders_not_searched\": " + std::to_string(walk.gaps.folders) + ",\n  ";
  text += "\"matches\": ";
  if (count == 0) {
    text += "[]";
  } else {
    text.reserve(text.size() + walk.listing.size() + path_text.size() + pattern.size() + 64);
    text += "[\n";
    text += walk.listing;
    text += "\n  ]";
  }
  walk.listing = std::string();
  if (!unsearched.empty()) {
    text += ",\n  \"not_searched\": ";
    append_json_string(text, unsearched);
  }
  text += ",\n  \"path\": ";
  append_json_string(text, path_text);
  text += ",\n  \"pattern\": ";
  append_json_string(text, pattern);
  text += "\n}";
  json data{{"count", count}, {"matches", std::move(walk.matches)}, {"path", path_text}, {"pattern", pattern}};
  if (!unsearched.empty()) {
    data["folders_not_searched"] = walk.gaps.folders;
    data["not_searched"] = unsearched;
  }
  return tool_result_ok("Glob", std::move(text), std::move(data));
}

GlobTool::GlobTool()
    : FileTool({.name = "Glob",
                .fallback_description = kGlobFallbackDescription,
                .body = &run_glob,
                .read_only = true}) {}

}  // namespace tarvo::runtime::tools::file
