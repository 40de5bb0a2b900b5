/*
 * Turns the bindings JSON into a map keyed by project id and back, and holds the identity and path
 * comparisons that callers apply to it. Loading checks only shape: one malformed binding fails the
 * whole load, while an entry with an unacceptable id or name stays in the map and is passed over
 * by the folder lookup. Saving builds the complete text first and then hands it to the atomic
 * write. Path comparisons share one lexical split, and only the same-directory test asks the file
 * system. Nothing is cached, so a caller loads, changes the map and saves all of it.
 */
#include "server/projects/project_bindings.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/json_read_options.h"
#include "common/unicode.h"
#include "server/projects/state_file_read.h"
#include "storage/fs_atomic.h"

namespace tarvo::server::projects {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxProjectNameChars = 100;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool is_id_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

// Whether the path starts at a root, and its components: "/" and "\" both separate; empty and "." parts go.
struct LexicalPath {
  bool rooted = false;
  // Views into the text given to split_lexically, so that text must outlive this struct.
  std::vector<std::string_view> parts;
};

// "/a//b/./c/" gives rooted with parts a, b, c. A ".." stays an ordinary part, so "/a/../b" and
// "/b" differ here; only canonical paths resolve it.
LexicalPath split_lexically(std::string_view text) {
  LexicalPath out;
  out.rooted = !text.empty() && (text.front() == '/' || text.front() == '\\');
  std::size_t pos = 0;
  // The bound includes text.size() so that text ending in a separator gets one last, empty part,
  // which is dropped; pos then becomes size + 1 and the loop ends before substr could throw.
  while (pos <= text.size()) {
    std::size_t end = text.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") out.parts.push_back(part);
    pos = end + 1;
  }
  return out;
}

// All three fields must be present and be strings. Other fields are ignored, and the serializer
// writes only these three.
Result<CloudProjectBinding> read_binding(const nlohmann::json& value) {
  if (!value.is_object()) return fail("binding is not an object");
  CloudProjectBinding binding;
  const char* const keys[] = {"projectName", "rootPath", "linkedAt"};
  std::string texts[3];
  for (int i = 0; i < 3; ++i) {
    auto it = value.find(keys[i]);
    if (it == value.end()) return fail(std::string("missing field `") + keys[i] + "`");
    if (!it->is_string()) return fail(std::string("field `") + keys[i] + "` is not a string");
    texts[i] = it->get<std::string>();
  }
  binding.project_name = std::move(texts[0]);
  binding.root_path = fs::path(texts[1]);
  binding.linked_at = std::move(texts[2]);
  return binding;
}

Result<CloudProjectBindings> parse_bindings(std::string_view text) {
  // A project id given twice keeps its later binding; any other repeated key refuses the file.
  JsonReadOptions options;
  options.last_wins_objects = {{"projects"}};
  auto value = parse_json(text, options);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail("bindings file is not an object");
  CloudProjectBindings bindings;
  auto projects = value->find("projects");
  // An object without `projects` counts as no bindings, but a `projects` of another type, null
  // included, is an error.
  if (projects == value->end()) return bindings;
  if (!projects->is_object()) return fail("`projects` is not an object");
  for (const auto& [id, entry] : projects->items()) {
    auto binding = read_binding(entry);
    // Stops at the first bad entry and names its id, so a caller never receives a partly filled
    // map that it could save back.
    if (!binding) return fail(binding.error().context("project " + id));
    bindings.projects.insert_or_assign(id, std::move(*binding));
  }
  return bindings;
}

}  // namespace

fs::path project_bindings_path(const fs::path& user_root) {
  return user_root / "cloud-storage" / "project-bindings.json";
}

Result<CloudProjectBindings> load_project_bindings(const fs::path& user_root) {
  const fs::path path = project_bindings_path(user_root);
  return read_state_file<CloudProjectBindings>(
      path, "读取云端项目本机关联失败: " + unicode::to_valid_utf8_lossy(path.string()), parse_bindings);
}

Result<std::string> serialize_project_bindings(const CloudProjectBindings& bindings) {
  // ordered_json keeps insertion order, which fixes the field order inside an entry. The entries
  // themselves follow the unordered_map, so their order is not defined.
  nlohmann::ordered_json projects = nlohmann::ordered_json::object();
  for (const auto& [id, binding] : bindings.projects) {
    const std::string root = binding.root_path.string();
    if (!unicode::is_valid_utf8(root)) return fail("path contains invalid UTF-8 characters");
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["projectName"] = binding.project_name;
    entry["rootPath"] = root;
    entry["linkedAt"] = binding.linked_at;
    projects[id] = std::move(entry);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["projects"] = std::move(projects);
  return to_json_pretty(doc);
}

Status save_project_bindings(const fs::path& user_root, const CloudProjectBindings& bindings) {
  auto text = serialize_project_bindings(bindings);
  if (!text) return fail(text.error());
  return storage::write_atomic(project_bindings_path(user_root), *text);
}

bool is_valid_project_identity(std::string_view id, std::string_view name) {
  const std::string_view trimmed_id = unicode::trim(id);
  // The limit counts bytes after trimming. The caller's id is not changed, so one with outer
  // spaces can pass and still carry them.
  if (trimmed_id.empty() || trimmed_id.size() > 128) return false;
  if (!std::all_of(trimmed_id.begin(), trimmed_id.end(),
                   [](char c) { return is_id_byte(static_cast<unsigned char>(c)); }))
    return false;
  const std::string_view trimmed_name = unicode::trim(name);
  if (trimmed_name.empty() || !unicode::is_valid_utf8(trimmed_name)) return false;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < trimmed_name.size();) {
    if (is_control(unicode::next_scalar(trimmed_name, pos))) return false;
    // Counts scalar values, not bytes: 100 three-byte characters (300 bytes) pass, and a 101st is
    // refused.
    if (++count > kMaxProjectNameChars) return false;
  }
  return true;
}

std::string sanitize_project_name(std::string_view display_name) {
  // Invalid bytes are replaced before decoding, so the loop below walks valid UTF-8 only.
  const std::string valid = unicode::to_valid_utf8_lossy(display_name);
  const std::string_view trimmed = unicode::trim(valid);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < trimmed.size() && kept < kMaxProjectNameChars;) {
    const char32_t c = unicode::next_scalar(trimmed, pos);
    // A dropped control does not use up the limit: 100 letters with 5 controls among them keep all
    // 100 letters.
    if (is_control(c)) continue;
    unicode::append_utf8(out, c);
    ++kept;
  }
  return out.empty() ? std::string("项目") : out;
}

bool paths_equal_lexically(const fs::path& a, const fs::path& b) {
  const LexicalPath la = split_lexically(a.native());
  const LexicalPath lb = split_lexically(b.native());
  return la.rooted == lb.rooted && la.parts == lb.parts;
}

bool is_same_directory(const fs::path& a, const fs::path& b) {
  // Besides sparing the file system calls, this lets a folder that no longer exists still match
  // its own path.
  if (paths_equal_lexically(a, b)) return true;
  std::error_code ec;
  const fs::path ca = fs::canonical(a, ec);
  // A path that cannot be resolved counts as a different directory, not as an error.
  if (ec) return false;
  const fs::path cb = fs::canonical(b, ec);
  if (ec) return false;
  return paths_equal_lexically(ca, cb);
}

std::optional<std::pair<std::string, CloudProjectBinding>> find_binding_for_directory(
    const CloudProjectBindings& bindings, const fs::path& folder) {
  const std::pair<const std::string, CloudProjectBinding>* best = nullptr;
  for (const auto& entry : bindings.projects) {
    const auto& [id, binding] = entry;
    // The identity test comes first because it needs no file system access, while the directory
    // test may resolve both paths.
    if (!is_valid_project_identity(id, binding.project_name) || !is_same_directory(binding.root_path, folder))
      continue;
    // The full ordering makes the result independent of the map's iteration order: with equal
    // linkedAt, ids "a" and "b" give "a".
    if (!best || binding.linked_at < best->second.linked_at ||
        (binding.linked_at == best->second.linked_at && id < best->first))
      best = &entry;
  }
  if (!best) return std::nullopt;
  // Returns copies, so the caller may change the map afterwards.
  return std::pair{best->first, best->second};
}

bool binding_differs(const CloudProjectBinding* current, const CloudProjectBinding& next) {
  return current == nullptr || current->project_name != next.project_name ||
         !paths_equal_lexically(current->root_path, next.root_path) || current->linked_at != next.linked_at;
}

}  // namespace tarvo::server::projects
