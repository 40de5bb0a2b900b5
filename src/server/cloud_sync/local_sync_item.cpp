/*
 * Builds the state keys, names and path texts that the steps of the local scan share, with a few
 * lookups and the clock beside them. A line feed joins category and logical key, and the key
 * filter tests for exactly that joined form. Paths held as plain text are split by Windows rules
 * on every platform, whereas std::filesystem paths are walked part by part.
 */
#include "server/cloud_sync/local_sync_item.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "server/cloud_sync/remote_item.h"
#include "storage/file_store/store_config.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;

std::string state_key(std::string_view category, std::string_view logical_key) {
  std::string key;
  key.reserve(category.size() + 1 + logical_key.size());
  key.append(category).push_back('\n');
  key.append(logical_key);
  return key;
}

bool key_filter_allows(const KeyFilter& filter, std::string_view category, std::string_view logical_key) {
  // An absent filter lets everything through, but a filter with an empty set lets nothing through.
  return !filter || filter->contains(state_key(category, logical_key));
}

std::string sanitize_name_segment(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t pos = 0;
  // The limit counts decoded characters while `pos` moves in bytes, so a multi-byte character is
  // not cut in half. With limit 2, "a/b" gives "a_".
  for (std::size_t count = 0; pos < text.size() && count < limit; ++count) {
    const std::size_t start = pos;
    const char32_t c = unicode::next_scalar(text, pos);
    if (c == 0 || c == U'/' || c == U'\\')
      out.push_back('_');
    else
      out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string lossy_path_text(const fs::path& path) { return unicode::to_valid_utf8_lossy(path.native()); }

std::string slash_path_text(const fs::path& relative) {
  std::string out;
  for (const auto& part : relative) {
    if (!out.empty()) out.push_back('/');
    out += lossy_path_text(part);
  }
  // Where a backslash is an ordinary file name character it sits inside a part, so it is turned
  // here, after joining, and the result holds none.
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

Result<std::optional<std::string>> default_folder_value(const fs::path& store_root, std::string_view key) {
  auto value = storage::file_store::get_store_config_value(store_root, key);
  if (!value) return fail(value.error());
  return std::move(*value);
}

std::int64_t now_unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return millis < 0 ? 0 : static_cast<std::int64_t>(millis);
}

fs::path artifact_relations_marker_path(const fs::path& store_root, std::string_view conversation_id) {
  return store_root / "conversations" / std::string(conversation_id) / ".cloud-artifact-relations-v1";
}

std::string_view copy_label(const RemoteItem& item) {
  return item.copy_kind == "restore" ? std::string_view("恢复副本") : std::string_view("保留副本");
}

std::string labelled_copy_name(std::string_view name, const RemoteItem& item) {
  std::string out(name);
  out += "（";
  out += copy_label(item);
  out += "）";
  return out;
}

namespace {

struct Component {
  std::string_view text;
  std::size_t begin = 0;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Windows rules: either separator; a leading separator is a component of its own; repeated and trailing
// separators add nothing.
std::vector<Component> split_windows_components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  // "/a//b/" splits into "/", "a" and "b", beginning at 0, 1 and 4.
  if (!path.empty() && is_separator(path[0])) {
    out.push_back({"/", 0});
    while (i < path.size() && is_separator(path[i])) ++i;
  }
  while (i < path.size()) {
    const std::size_t start = i;
    while (i < path.size() && !is_separator(path[i])) ++i;
    out.push_back({path.substr(start, i - start), start});
    while (i < path.size() && is_separator(path[i])) ++i;
  }
  return out;
}

}  // namespace

std::optional<std::string_view> relative_path_under(std::string_view path, std::string base) {
  const auto path_parts = split_windows_components(path);
  const auto base_parts = split_windows_components(base);
  if (base_parts.size() > path_parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < base_parts.size(); ++i)
    if (path_parts[i].text != base_parts[i].text) return std::nullopt;
  // An empty view at the end of `path`, not a default one, so the result still points into the
  // caller's text, which must outlive it.
  if (base_parts.size() == path_parts.size()) return path.substr(path.size(), 0);
  // Cuts at the start of the first component past the base, so the rest keeps its own separators:
  // "C:\x\\y\z\" under "C:/x" gives "y\z\".
  return path.substr(path_parts[base_parts.size()].begin);
}

const std::string* json_text_member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  // The pointer refers into `value` and holds only while that object lives and the member is
  // unchanged.
  return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace tarvo::server::cloud_sync
