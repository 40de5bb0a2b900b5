#include "server/cloud_sync/generated_artifact_scan.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "server/cloud_sync/artifact_roots.h"
#include "server/cloud_sync/kinds/kinds.h"
#include "server/projects/memory_entry_file.h"
#include "storage/file_store/conversation_listing.h"
#include "storage/file_store/file_records.h"
#include "storage/file_store/file_store.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kSegmentChars = 80;
constexpr std::string_view kLegacyArtifactPrefix = "legacy-artifact-";

struct FileFacts {
  std::uint64_t size = 0;
  std::string sha256;
};

// Size and hash of the file that was checked, read through the same handle.
Result<FileFacts> read_file_facts(const platform::ResolvedFile& file) {
  auto fd = file.open_for_reading();
  if (!fd) return fail(Error("read " + file.final_path().string(), fd.error()));
  auto hash = projects::sha256_fd_hex(*fd, file.size());
  ::close(*fd);
  if (!hash) return fail(hash.error());
  return FileFacts{file.size(), std::move(*hash)};
}

const std::string* stored_path_of(const json& view) {
  return view.contains("storedPath") ? json_text_member(view, "storedPath")
                                     : json_text_member(view, "filePath");
}

// The file a stored path names inside its root: the recorded workspace root for workspace files, else the
// conversation folder.
std::optional<platform::ResolvedFile> resolve_stored_file(bool workspace_scope,
                                                          const std::string* workspace_root,
                                                          const std::string& stored_path,
                                                          const fs::path& conversation_dir,
                                                          CanonicalRoots& roots) {
  if (workspace_scope && workspace_root == nullptr) return std::nullopt;
  const auto canonical_root = roots.of(workspace_scope ? fs::path(*workspace_root) : conversation_dir);
  if (!canonical_root) return std::nullopt;
  return resolve_file_inside_root(*canonical_root, stored_path);
}

std::optional<platform::ResolvedFile> resolve_view_file(const json& view, const fs::path& conversation_dir,
                                                        CanonicalRoots& roots) {
  const std::string* stored_path = stored_path_of(view);
  if (stored_path == nullptr) return std::nullopt;
  const std::string* scope = json_text_member(view, "storageScope");
  const std::string* workspace_root = nullptr;
  const json::json_pointer pointer("/storageRoot/path");
  if (view.contains(pointer) && view.at(pointer).is_string())
    workspace_root = &view.at(pointer).get_ref<const std::string&>();
  return resolve_stored_file(scope != nullptr && *scope == "workspace", workspace_root, *stored_path,
                             conversation_dir, roots);
}

// The latest generated entries newest first, as the generated-file listing orders its views.
std::vector<const storage::file_store::FileEntry*> latest_generated_entries(
    const std::vector<storage::file_store::FileEntry>& entries) {
  std::vector<const storage::file_store::FileEntry*> out;
  for (const auto& e : entries)
    if (e.source == "generated" && e.is_latest) out.push_back(&e);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto* a, const auto* b) { return a->created_at > b->created_at; });
  return out;
}

}  // namespace

std::optional<fs::path> generated_view_local_file(const json& view, const fs::path& conversation_dir) {
  CanonicalRoots roots;
  auto file = resolve_view_file(view, conversation_dir, roots);
  if (!file) return std::nullopt;
  return file->final_path();
}

std::string default_artifact_key(std::string_view conversation_id, std::string_view entry_id,
                                 std::string_view file_name) {
  return "generated/" + sanitize_name_segment(conversation_id, kSegmentChars) + "/" +
         sanitize_name_segment(entry_id, kSegmentChars) + "/" +
         sanitize_name_segment(file_name, kSegmentChars);
}

Status scan_generated_artifacts(const storage::file_store::FileStore& store,
                                const std::set<std::string>& known_artifact_keys,
                                std::vector<LocalSyncItem>& items, std::set<std::string>& retained_keys,
                                std::set<std::string>& busy_keys,
                                const std::set<std::string>& busy_conversation_ids, const KeyFilter& filter) {
  namespace file_store = storage::file_store;
  const fs::path& root = store.root();
  auto summaries = file_store::list_conversation_summaries(root);
  if (!summaries) return fail(summaries.error());
  CanonicalRoots roots;
  for (const auto& summary : *summaries) {
    const std::string* conversation = json_text_member(summary, "id");
    if (conversation == nullptr) continue;
    const std::string& conversation_id = *conversation;
    // One read of the index serves the views and every file's stored key and override flag.
    auto entries = file_store::FileStore::load_file_entries(root, conversation_id);
    if (!entries) return fail(entries.error().to_error());
    // The entries themselves, not their JSON views: the same members without building a document per file.
    const auto latest = latest_generated_entries(*entries);
    if (latest.empty()) continue;
    const auto generated_entry = [&](const std::string& id) -> const file_store::FileEntry* {
      for (const auto& entry : *entries)
        if (entry.id == id && entry.source == "generated") return &entry;
      return nullptr;
    };
    const fs::path conversation_dir = root / "conversations" / conversation_id;
    for (const file_store::FileEntry* listed : latest) {
      const std::string* entry_id = &listed->id;
      const std::string* stored = &listed->stored_path;
      const std::string& file_name = listed->file_name;
      const std::string default_key = default_artifact_key(conversation_id, *entry_id, file_name);
      const file_store::FileEntry* entry = generated_entry(*entry_id);
      const std::optional<std::string> stored_key = entry ? entry->cloud_sync_logical_key : std::nullopt;
      const bool from_stored = stored_key && !stored_key->empty();
      const std::string logical_key = shorten_with_hash(from_stored ? *stored_key : default_key);
      std::optional<std::string> original;
      if (!from_stored && logical_key != default_key) original = default_key;
      if (!key_filter_allows(filter, kinds::artifact_kind().category, logical_key)) continue;
      const std::string key = state_key(kinds::artifact_kind().category, logical_key);
      auto same_key = [&](const LocalSyncItem& item) {
        return item.category == kinds::artifact_kind().category && item.logical_key == logical_key;
      };
      if (busy_conversation_ids.contains(conversation_id)) {
        std::erase_if(items, same_key);
        retained_keys.insert(key);
        busy_keys.insert(key);
        continue;
      }
      const auto local = resolve_stored_file(listed->storage_scope == "workspace",
                                             listed->storage_root ? &listed->storage_root->path : nullptr,
                                             *stored, conversation_dir, roots);
      ArtifactPayload payload;
      payload.parent_logical_key = conversation_id;
      payload.artifact_id = *entry_id;
      payload.origin_type = std::string_view(*entry_id).starts_with(kLegacyArtifactPrefix)
                                ? "legacy_recovered"
                                : "tool_generated";
      if (listed->message_id) payload.source_message_id = *listed->message_id;
      if (local) payload.artifact_path = local->final_path();
      if (known_artifact_keys.contains(logical_key)) {
        const bool local_override = entry != nullptr && entry->cloud_sync_local_override;
        auto it = std::find_if(items.begin(), items.end(), same_key);
        if (it == items.end()) continue;
        if (!local_override) {
          it->artifact = std::move(payload);
        } else if (!local) {
          items.erase(it);
          retained_keys.insert(key);
        } else {
          auto facts = read_file_facts(*local);
          if (!facts) return fail(facts.error());
          it->display_name = unicode::first_scalars(file_name, kMaxDisplayNameChars);
          it->size_bytes = facts->size;
          it->content_sha256 = std::move(facts->sha256);
          it->content.clear();
          it->local_path = local->final_path();
          it->artifact = std::move(payload);
          it->original_logical_key = original;
        }
        continue;
      }
      if (!local) {
        retained_keys.insert(key);
        continue;
      }
      auto facts = read_file_facts(*local);
      if (!facts) return fail(facts.error());
      LocalSyncItem item;
      item.category = std::string(kinds::artifact_kind().category);
      item.logical_key = logical_key;
      item.display_name = unicode::first_scalars(file_name, kMaxDisplayNameChars);
      item.content_sha256 = std::move(facts->sha256);
      item.local_path = local->final_path();
      item.artifact = std::move(payload);
      item.original_logical_key = std::move(original);
      item.size_bytes = facts->size;
      items.push_back(std::move(item));
    }
  }
  return {};
}

}  // namespace tarvo::server::cloud_sync
