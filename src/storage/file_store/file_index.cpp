// Writing a conversation's file_index.json, recording a generated file, and the path rules of entries.
#include "storage/file_store/file_index.h"

#include <chrono>
#include <vector>

#include "storage/file_store/file_store.h"
#include "storage/file_store/json_backup.h"
#include "storage/file_store/paths.h"
#include "storage/path_confinement.h"
#include "storage/store_clock.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A path taken apart the way both separators and a drive prefix read it.
struct PathParts {
  std::optional<char> drive;  // lower case
  bool rooted = false;
  std::vector<std::string_view> components;
  bool operator==(const PathParts&) const = default;
};

PathParts split_path(std::string_view path) {
  PathParts parts;
  std::size_t i = 0;
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    parts.drive = ascii_lower(path[0]);
    i = 2;
  }
  if (i < path.size() && is_separator(path[i])) parts.rooted = true;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    std::size_t end = i;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (end > i) {
      std::string_view component = path.substr(i, end - i);
      const bool leading = parts.components.empty() && !parts.drive && !parts.rooted;
      if (component != "." || leading) parts.components.push_back(component);
    }
    i = end;
  }
  return parts;
}

Result<ConversationId> check_id(std::string_view conversation_id) {
  auto checked = check_conversation_id(conversation_id);
  if (!checked) return fail(FileStoreError::invalid_structure(checked.error().message()).to_error());
  return checked;
}

}  // namespace

StoreResult<void> FileStore::write_file_index(const fs::path& root, std::string_view conversation_id,
                                              const std::vector<FileEntry>& entries) {
  auto checked = check_conversation_id(conversation_id);
  if (!checked) return fail(FileStoreError::io(checked.error()));
  // A root that cannot be written is refused before the disk is touched, with the serialiser's own text.
  for (const auto& entry : entries)
    if (entry.storage_root)
      if (auto root_json = serialize_file_storage_root(*entry.storage_root); !root_json)
        return fail(FileStoreError::io(invalid_data(root_json.error().message())));
  if (auto written = write_json_with_backup(file_index_path(root, *checked), FileIndex{entries}); !written)
    return fail(FileStoreError::io(written.error()));
  return {};
}

Result<bool> FileStore::change_file_entries(
    std::string_view conversation_id, const std::function<Result<bool>(std::vector<FileEntry>&)>& change) {
  if (auto checked = check_id(conversation_id); !checked) return fail(checked.error());
  auto guard = writer_mutex().lock("file store writer mutex poisoned");
  if (!guard) return fail(guard.error());
  auto entries = load_file_entries(root(), conversation_id);
  if (!entries) return fail(entries.error().to_error());
  auto changed = change(*entries);
  if (!changed || !*changed) return changed;
  if (auto written = write_file_index(root(), conversation_id, *entries); !written)
    return fail(written.error().to_error());
  return true;
}

Status FileStore::add_file_entry(NewGeneratedFile file, std::string storage_scope,
                                 std::optional<FileStorageRoot> storage_root) {
  auto added =
      change_file_entries(file.conversation_id, [&](std::vector<FileEntry>& entries) -> Result<bool> {
        FileEntry entry;
        entry.id = std::move(file.file_id);
        entry.source = "generated";
        entry.file_name = std::move(file.file_name);
        entry.stored_path = std::move(file.stored_path);
        entry.file_type = std::move(file.file_type);
        entry.file_size = file.file_size;
        entry.storage_scope = std::move(storage_scope);
        entry.storage_root = std::move(storage_root);
        entry.message_id = std::move(file.message_id);
        entry.category = std::move(file.category);
        entry.description = std::move(file.description);
        entry.version = file.version;
        entry.is_latest = file.is_latest;
        entry.superseded_by = std::move(file.superseded_by);
        entry.created_by_step = file.created_by_step;
        entry.created_at = stamp_now(clock());
        entry.expires_at = std::move(file.expires_at);
        entries.push_back(std::move(entry));
        return true;
      });
  if (!added) return fail(added.error());
  return {};
}

std::optional<std::string> changed_path(std::optional<std::string_view> new_path, std::string_view old_path) {
  if (!new_path) return std::nullopt;
  if (split_path(*new_path) == split_path(old_path)) return std::nullopt;
  return std::string(*new_path);
}

Result<fs::path> resolve_file_entry_path(const fs::path& root, std::string_view conversation_id,
                                         const FileEntry& entry) {
  auto checked = check_id(conversation_id);
  if (!checked) return fail(checked.error());
  const PathParts parts = split_path(entry.stored_path);
  bool inside = !parts.drive && !parts.rooted;
  bool names_file = false;
  for (auto component : parts.components) {
    if (component == "..") inside = false;
    if (component != ".") names_file = true;
  }
  inside = inside && names_file;
  if (!inside) return fail("stored path leaves its folder: " + entry.stored_path);

  // The stored texts become paths: a NUL would cut them at the kernel.
  if (auto checked = check_path_text(entry.stored_path); !checked)
    return fail("stored path leaves its folder: " + entry.stored_path);
  fs::path base;
  if (entry.storage_scope == "conversation") {
    base = conversation_dir(root, *checked);
  } else if (entry.storage_scope == "workspace") {
    if (!entry.storage_root || entry.storage_root->path.empty())
      return fail("workspace file without storage root: " + entry.id);
    if (auto checked = check_path_text(entry.storage_root->path); !checked)
      return fail(Error("invalid storage root of " + entry.id, checked.error()));
    base = fs::path(entry.storage_root->path);
  } else {
    return fail("unknown storage scope: " + entry.storage_scope);
  }
  fs::path candidate = base;
  for (auto component : parts.components)
    if (component != ".") candidate /= fs::path(std::string(component));
  // Lexically inside is not enough: a link in the folder, dangling or not, may lead out of it.
  return confine_to_root(base, candidate, "stored path leaves its folder: " + entry.stored_path);
}

}  // namespace tarvo::storage::file_store
