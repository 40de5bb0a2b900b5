/*
 * Settles which cloud project each local memory folder belongs to, then builds the local scan
 * around that answer. Remote items are grouped by the memory keys they name, and each folder is
 * checked against the saved mappings, the sync state or its own files. Keys left unverified are
 * joined with the ambiguous ones from the legacy migration. Local and remote items tied to such a
 * key end up held and skipped, while excluded items are only skipped. Failures end the stage
 * early, though a mapping file already written stays written.
 */
#include "server/projects/local_scan_stage.h"

#include <map>
#include <system_error>
#include <vector>

#include "common/sha256.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/cloud_sync/sync_item_rules.h"
#include "server/projects/memory_entry_file.h"
#include "server/projects/project_bindings.h"
#include "storage/text_io.h"

namespace tarvo::server::projects {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::server::cloud_sync";

struct MemoryProjectCandidate {
  ProjectMemoryItemKey key;
  std::string item_key;
  std::string item_id;
  std::string content_sha256;
  std::optional<std::string> legacy_content_sha256;
};

// Both erases run before the results are combined; a direct `||` would leave the verified entry
// behind whenever the bucket entry existed.
bool erase_key(CloudMemoryProjectMappings& mappings, const std::string& key) {
  const bool a = mappings.buckets.erase(key) > 0;
  const bool b = mappings.verified_mappings.erase(key) > 0;
  return a || b;
}

// Returns true only when the map really changed, which lets the caller avoid rewriting the mapping
// file for nothing.
bool set_key(std::map<std::string, std::string>& map, const std::string& key, const std::string& value) {
  auto [it, inserted] = map.try_emplace(key, value);
  if (inserted) return true;
  if (it->second == value) return false;
  it->second = value;
  return true;
}

Error io_error(const std::error_code& ec, const fs::path& path) {
  return Error::os(ec.message(), ec.value())
      .context("Failed to read '" + unicode::to_valid_utf8_lossy(path.string()) + "'");
}

// Whether the folder's entries agree with the candidates of project `project`: no Markdown entry at all,
// or one entry named like a candidate (by its file name or by its id) with its content (or its content
// without the id line).
Result<bool> memory_folder_matches(const fs::path& folder, const std::string& project,
                                   const std::vector<MemoryProjectCandidate>& candidates) {
  const fs::path entries = folder / "entries";
  std::error_code ec;
  // Without an entries folder there is nothing local to contradict the cloud, so the folder counts
  // as matching.
  if (!fs::is_directory(entries, ec)) return true;
  fs::directory_iterator it(entries, ec);
  if (ec) return fail(io_error(ec, entries));
  // Stays true only while no Markdown entry has been seen. One mismatch turns it false, but the
  // loop goes on because a single later match is enough.
  bool verified = true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_error(ec, entries));
    const auto status = it->symlink_status(ec);
    if (ec) return fail(io_error(ec, it->path()));
    // Links are skipped, so a file outside the folder can't serve as proof of its project.
    if (fs::is_symlink(status) || fs::is_directory(status) || it->path().extension() != ".md") continue;
    auto bytes = storage::read_file_bytes(it->path());
    if (!bytes) {
      TLOG_WARN(kTarget,
                "[cloud-sync] cannot verify remote project mapping against local memory: path={}, error={}",
                unicode::to_valid_utf8_lossy(it->path().string()), bytes.error().full_text());
      // An unreadable entry makes the folder unverified instead of failing the whole stage.
      return false;
    }
    const std::string hash = sha256_hex(*bytes);
    const std::string without_id = memory_sha256_without_id(*bytes);
    const std::string name = unicode::to_valid_utf8_lossy(it->path().filename().string());
    // An entry keeps the file name it was made under on the device that made it; there the candidate's
    // key names it by the id in its front matter instead.
    std::string id_name;
    if (auto header = read_project_memory_header(it->path()); header && *header)
      id_name = (*header)->id + ".md";
    for (const auto& c : candidates) {
      // The name alone is not enough. The full hash must agree, or the candidate's legacy hash
      // must equal the local hash taken without the id line, which covers a copy that differs only
      // by that line.
      if (c.key.project_id == project && (c.key.file_name == name || c.key.file_name == id_name) &&
          (c.content_sha256 == hash || (c.legacy_content_sha256 && *c.legacy_content_sha256 == without_id)))
        return true;
    }
    verified = false;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check and the error has to be caught here.
  if (ec) return fail(io_error(ec, entries));
  return verified;
}

}  // namespace

// Decides all keys in memory and writes once at the end, so an error on one folder discards the
// changes decided for the others in this run.
Result<std::set<std::string>> map_remote_memory_projects(const LocalScanInput& input) {
  std::set<std::string> unverified;
  auto bindings = load_project_bindings(input.roots.user_root);
  if (!bindings) return fail(bindings.error());

  std::map<std::string, std::vector<MemoryProjectCandidate>> candidates;
  for (const auto& [item_key, item] : input.remote_items) {
    if (!is_current_memory_item(item)) continue;
    for (const auto& memory_key : named_memory_keys(item)) {
      // The key becomes a path component below. An empty one would name the memories root itself,
      // and a leading dot covers "." and "..".
      if (memory_key.empty() || memory_key.starts_with('.')) continue;
      // The dereference relies on is_current_memory_item letting through only items whose key
      // parses.
      candidates[memory_key].push_back(MemoryProjectCandidate{*parse_project_memory_item_key(item), item_key,
                                                              item.id, item.content_sha256,
                                                              item.legacy_content_sha256});
    }
  }
  if (candidates.empty()) return unverified;

  auto mappings = read_memory_project_mappings(input.roots.user_root);
  if (!mappings) return fail(mappings.error());
  bool changed = false;
  const fs::path memories = input.roots.user_root / "project_memories";
  for (const auto& [key, list] : candidates) {
    // An explicit binding outranks what the cloud suggests: the key's mapping is left alone and
    // the key is not reported as unverified.
    if (bound_project_for_memory_key(*bindings, key)) continue;
    const fs::path folder = memories / key;
    std::error_code ec;
    // No local folder means there is nothing to map, so a stale mapping is dropped.
    if (!fs::is_directory(folder, ec)) {
      changed |= erase_key(*mappings, key);
      continue;
    }
    std::set<std::string> projects;
    for (const auto& c : list) projects.insert(c.key.project_id);
    // With two or more projects claiming the key there is no single one to confirm. Its mapping
    // stays as it was and the key is not added to the unverified set.
    if (projects.size() != 1) continue;
    const std::string& project = *projects.begin();
    const auto bucket = mappings->buckets.find(key);
    if (bucket != mappings->buckets.end() && bucket->second == project) {
      const auto verified = mappings->verified_mappings.find(key);
      // Already verified for this same project, so the folder's files need not be read and hashed
      // again.
      if (verified != mappings->verified_mappings.end() && verified->second == project) continue;
      bool same_item = false;
      for (const auto& c : list) {
        const auto synced = input.synced_items.find(c.item_key);
        // A candidate whose item id equals the one in the sync state was synced from here before.
        // Together with the matching bucket that is proof enough, even if the local files have
        // been edited since.
        if (synced != input.synced_items.end() && synced->second.item_id == c.item_id) same_item = true;
      }
      if (same_item) {
        changed |= set_key(mappings->verified_mappings, key, project);
        continue;
      }
    }
    auto matches = memory_folder_matches(folder, project, list);
    if (!matches) return fail(matches.error());
    if (*matches) {
      changed |= set_key(mappings->buckets, key, project);
      changed |= set_key(mappings->verified_mappings, key, project);
    } else {
      // The old mapping goes as well, so a later run can't take the shortcuts above and has to
      // compare contents again.
      unverified.insert(key);
      changed |= erase_key(*mappings, key);
    }
  }
  if (changed) {
    if (auto written = write_memory_project_mappings(input.roots.user_root, *mappings); !written)
      return fail(written.error());
  }
  return unverified;
}

// `passes.local_items` must be set, as it is called without a test; `conversation_artifacts` may
// be empty.
Result<server::cloud_sync::LocalScan> prepare_local_scan(const LocalScanInput& input,
                                                         const LocalScanPasses& passes) {
  auto unverified = map_remote_memory_projects(input);
  if (!unverified) return fail(unverified.error());

  const auto indexes_message_files = [&input] {
    for (const cloud_sync::SyncItemKind* kind : cloud_sync::sync_item_kinds())
      if (kind->indexes_message_files && input.enabled_categories.contains(std::string(kind->category)))
        return true;
    return false;
  };
  if (input.index_artifacts && passes.conversation_artifacts && indexes_message_files()) {
    auto indexed = passes.conversation_artifacts(input);
    if (!indexed) return fail(indexed.error());
    if (*indexed > 0)
      TLOG_INFO(kTarget, "[cloud-sync] indexed {} trusted legacy message artifacts for upload", *indexed);
  }

  auto scanned = passes.local_items(input);
  if (!scanned) return fail(scanned.error());
  server::cloud_sync::LocalScan scan = std::move(*scanned);

  auto migration = migrate_legacy_memories(input.roots, input.remote_items);
  if (!migration) return fail(migration.error());

  // Both sources of doubt are treated alike from here on: keys the migration found ambiguous and
  // keys whose folder did not confirm its project.
  std::set<std::string> unsettled = std::move(migration->ambiguous_keys);
  unsettled.insert(unverified->begin(), unverified->end());

  scan.legacy_migrations = std::move(migration->decisions);
  // Decisions that hold a memory back also hold its key, in addition to keys the local pass may
  // have held already.
  for (const auto& [key, decision] : scan.legacy_migrations)
    if (std::holds_alternative<cloud_sync::LegacyMemoryHeldBack>(decision)) scan.held_keys.insert(key);

  // A remote item is held if its own legacy key is unsettled or if it is the legacy project item
  // of an unsettled key. Holding only the local side would let the merge act on the remote half
  // alone.
  for (const auto& [item_key, item] : input.remote_items) {
    bool held = false;
    if (auto key = legacy_project_memory_key(item); key && unsettled.contains(*key)) held = true;
    for (auto it = unsettled.begin(); !held && it != unsettled.end(); ++it)
      held = cloud_sync::is_legacy_memory_project_item(item, *it);
    if (held) scan.held_keys.insert(item_key);
  }

  std::vector<cloud_sync::LocalSyncItem> kept;
  kept.reserve(scan.items.size());
  for (auto& item : scan.items) {
    // Taken before the item may be moved into `kept`.
    const std::string key = cloud_sync::local_item_key(item);
    // Tested before the exclusions, so an item that is both unsettled and excluded is recorded as
    // held, not as excluded.
    if (item.legacy_memory_bucket && unsettled.contains(*item.legacy_memory_bucket)) {
      scan.held_keys.insert(key);
      scan.skipped_keys.insert(key);
    } else if (input.exclusions.contains(key)) {
      scan.skipped_keys.insert(key);
      scan.excluded_keys.insert(key);
    } else {
      kept.push_back(std::move(item));
    }
  }
  scan.items = std::move(kept);
  // Keeps the rule that every held key is also a skipped one, including keys held by the remote
  // loop or the migration.
  scan.skipped_keys.insert(scan.held_keys.begin(), scan.held_keys.end());
  return scan;
}

}  // namespace tarvo::server::projects
