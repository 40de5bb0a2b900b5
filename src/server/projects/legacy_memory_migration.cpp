/*
 * Decides what becomes of each legacy memory item: replaced, held back or left without a target.
 * One pass over the inventory notes which projects claim each memory key, and a second collects
 * the legacy items. Each of those is then settled from the cloud's current items if the key has
 * some and the item is an index or a plain entry, otherwise from the local folder. Ambiguity
 * belongs to the memory key, not to the single item, so a last pass can overturn decisions already
 * made. Helper structures point into the inventory, which must stay unchanged while they live.
 */
#include "server/projects/legacy_memory_migration.h"

#include <algorithm>
#include <system_error>

#include "common/sha256.h"
#include "common/unicode.h"
#include "runtime/memory/project_memory.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/cloud_sync/sync_item_rules.h"
#include "server/projects/memory_entry_file.h"
#include "server/projects/project_bindings.h"

namespace tarvo::server::projects {

namespace fs = std::filesystem;
using cloud_sync::LegacyMemoryHeldBack;
using cloud_sync::LegacyMemoryNoTarget;
using cloud_sync::LegacyMemoryReplace;
using cloud_sync::RemoteItem;

namespace {

// No key can match both prefixes: "project-v2/" has a hyphen where "project/" has its slash, so an
// item is never current and legacy at once.
constexpr std::string_view kCurrentPrefix = "project-v2/";
constexpr std::string_view kLegacyPrefix = "project/";

bool plain_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// Sorting makes the list independent of folder and inventory order; b, a, b becomes a, b.
std::vector<std::string> sorted_distinct(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Project p1 and memory m1 give "memory", a newline, then "project-v2/p1/m1.md". These keys fill
// the same field as item keys taken from the inventory, so both forms have to agree.
std::string memory_item_key(std::string_view project_id, std::string_view memory_id) {
  return "memory\n" + std::string(kCurrentPrefix) + std::string(project_id) + "/" + std::string(memory_id) +
         ".md";
}

// The two pointers refer to the caller's inventory, while the strings are copies:
// "project/abc/entries/n.md" yields memory key "abc" and rest "entries/n.md".
struct LegacyItem {
  const std::string* item_key;
  const RemoteItem* item;
  std::string memory_key;
  std::string rest;
};

// The local side of one legacy item, when no current-form item in the cloud stands for it.
Result<server::cloud_sync::LegacyMemoryMigration> migrate_locally(const ProjectRoots& roots,
                                                                  const CloudProjectBindings& bindings,
                                                                  const CloudMemoryProjectMappings& mappings,
                                                                  const LegacyItem& legacy) {
  const std::string& key = legacy.memory_key;
  std::string project_id;
  // The first match wins: the default folder, then a binding, then a mapping. A binding therefore
  // outranks a mapping for the same key.
  if (key == runtime::memory::project_memory_key(roots.home_root / "defaultFolder")) {
    project_id = "default";
  } else if (auto bound = bound_project_for_memory_key(bindings, key)) {
    project_id = *bound;
  } else if (auto it = mappings.buckets.find(key); it != mappings.buckets.end()) {
    project_id = it->second;
  } else {
    // Hashing the key gives the same project id on every run and for every item under that key, so
    // an index and its entries stay together.
    project_id = "legacy_" + sha256_hex(key);
  }
  // The key was cut at its first slash and may not begin with a dot, so it can't be "..". A folder
  // named after the key takes precedence; the project's own location is resolved only when that
  // folder isn't there.
  fs::path dir = roots.user_root / "project_memories" / key;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    auto location = resolve_project_memory_location(roots, project_id);
    if (!location) return fail(location.error());
    dir = location->memory_dir;
  }
  const fs::path entries = dir / "entries";
  // An index is replaced by all entries found beside it, without comparing content. With no
  // entries folder the answer is still a replacement, with an empty key list.
  if (legacy.rest == "MEMORY.md") {
    std::vector<std::string> keys;
    if (fs::is_directory(entries, ec)) {
      fs::directory_iterator it(entries, ec);
      if (ec) return fail(Error::os(ec.message(), ec.value()));
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(Error::os(ec.message(), ec.value()));
        // symlink_status doesn't follow links, so a symlink ending in .md is not a regular file
        // and is skipped.
        const auto status = it->symlink_status(ec);
        if (ec) return fail(Error::os(ec.message(), ec.value()));
        if (!fs::is_regular_file(status) || it->path().extension() != ".md") continue;
        auto header = read_project_memory_header(it->path());
        if (!header) return fail(header.error());
        // The key is built from the header's id, not the file name: notes.md with id m1 becomes
        // "m1.md". A file that yields no header is passed over without an error.
        if (*header) keys.push_back(memory_item_key(project_id, (*header)->id));
      }
      // A failed increment turns the iterator into the end iterator and so leaves the loop;
      // without this check a partial list would pass for a complete one.
      if (ec) return fail(Error::os(ec.message(), ec.value()));
    }
    return server::cloud_sync::LegacyMemoryMigration(
        LegacyMemoryReplace{sorted_distinct(std::move(keys)), std::nullopt, true});
  }
  // The prefix is 8 characters long, so "entries/a.md" leaves "a.md". A nested "entries/sub/a.md"
  // fails the name test and ends up with no target.
  if (legacy.rest.starts_with("entries/") && plain_file_name(legacy.rest.substr(8))) {
    const std::string name = legacy.rest.substr(8);
    // The name comes from the cloud: "." and ".." would name a folder, never an entry.
    if (name == "." || name == "..") return server::cloud_sync::LegacyMemoryMigration(LegacyMemoryNoTarget{});
    const fs::path file = entries / name;
    auto header = read_project_memory_header(file);
    if (!header) return fail(header.error());
    if (!*header) return server::cloud_sync::LegacyMemoryMigration(LegacyMemoryNoTarget{});
    auto hash = memory_file_sha256_without_id(file);
    if (!hash) return fail(hash.error());
    return server::cloud_sync::LegacyMemoryMigration(
        LegacyMemoryReplace{{memory_item_key(project_id, (*header)->id)}, std::move(*hash), false});
  }
  return server::cloud_sync::LegacyMemoryMigration(LegacyMemoryNoTarget{});
}

}  // namespace

// The result refers into the item, so string views taken from it are valid only while the item
// lives.
const std::string& effective_logical_key(const RemoteItem& item) {
  return item.original_logical_key ? *item.original_logical_key : item.logical_key;
}

std::optional<ProjectMemoryItemKey> parse_project_memory_item_key(const RemoteItem& item) {
  const std::string_view key = effective_logical_key(item);
  if (key.size() < kCurrentPrefix.size() || !key.starts_with(kCurrentPrefix)) return std::nullopt;
  const std::string_view rest = key.substr(kCurrentPrefix.size());
  // The split is at the first slash: "project-v2/p1/a/b.md" gives id "p1" and file "a/b.md", which
  // the plain-name test then refuses.
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view id = rest.substr(0, slash);
  const std::string_view file = rest.substr(slash + 1);
  if (!runtime::memory::is_valid_memory_id(id) || !plain_file_name(file)) return std::nullopt;
  return ProjectMemoryItemKey{std::string(id), std::string(file)};
}

namespace {

bool is_project_memory(const RemoteItem& item) {
  const cloud_sync::SyncItemKind* kind = cloud_sync::find_sync_item_kind(item.category);
  return kind != nullptr && kind->project_memory;
}

}  // namespace

std::optional<std::string> legacy_project_memory_key(const RemoteItem& item) {
  if (!is_project_memory(item)) return std::nullopt;
  const std::string_view key = effective_logical_key(item);
  if (key.size() < kLegacyPrefix.size() || !key.starts_with(kLegacyPrefix)) return std::nullopt;
  const std::string_view rest = key.substr(kLegacyPrefix.size());
  const std::size_t slash = rest.find('/');
  // Refuses "project/abc" (no rest), "project//x" (empty key) and "project/.x/y" (dotted key). The
  // local migration relies on this when it uses the key as a folder name.
  if (slash == std::string_view::npos || slash == 0 || rest.starts_with('.')) return std::nullopt;
  return std::string(rest.substr(0, slash));
}

std::vector<std::string> named_memory_keys(const RemoteItem& item) {
  // The same key may appear twice here; the claims count projects in a set, so a repeat changes
  // nothing.
  std::vector<std::string> keys = item.legacy_memory_buckets;
  if (item.parent_category == "legacy-memory-project" && item.parent_logical_key)
    keys.push_back(*item.parent_logical_key);
  return keys;
}

// Callers dereference the parse result without a check once this returns true, so the parse test
// has to remain part of it.
bool is_current_memory_item(const RemoteItem& item) {
  return is_project_memory(item) && !item.has_conflict && !cloud_sync::is_conflict_or_restore_copy(item) &&
         parse_project_memory_item_key(item).has_value();
}

std::vector<MemoryReplacement> remote_replacements_for_legacy_key(const RemoteInventory& remote,
                                                                  std::string_view memory_key) {
  std::vector<MemoryReplacement> out;
  for (const auto& [key, item] : remote) {
    if (!is_current_memory_item(item) || !cloud_sync::is_legacy_memory_project_item(item, memory_key))
      continue;
    out.push_back(MemoryReplacement{key, *parse_project_memory_item_key(item), &item});
  }
  return out;
}

Result<LegacyMigrationResult> migrate_legacy_memories(const ProjectRoots& roots,
                                                      const RemoteInventory& remote) {
  LegacyMigrationResult result;
  // Every project a memory key is claimed by; empty keys and dotted ones count here too.
  std::map<std::string, std::set<std::string>> claimed;
  for (const auto& [key, item] : remote) {
    if (!is_current_memory_item(item)) continue;
    const std::string project = parse_project_memory_item_key(item)->project_id;
    for (const auto& memory_key : named_memory_keys(item)) claimed[memory_key].insert(project);
  }
  // Several items of one project count as one claim; only a second, different project makes the
  // key ambiguous.
  for (const auto& [memory_key, projects] : claimed)
    if (projects.size() >= 2) result.ambiguous_keys.insert(memory_key);

  std::vector<LegacyItem> legacy;
  for (const auto& [key, item] : remote) {
    auto memory_key = legacy_project_memory_key(item);
    if (!memory_key) continue;
    const std::string_view full = effective_logical_key(item);
    legacy.push_back(LegacyItem{&key, &item, *memory_key,
                                std::string(full.substr(kLegacyPrefix.size() + memory_key->size() + 1))});
  }
  // Ambiguous keys are reported even when there is nothing to migrate, and the bindings and
  // mappings aren't read in that case.
  if (legacy.empty()) return result;

  auto bindings = load_project_bindings(roots.user_root);
  if (!bindings) return fail(bindings.error());
  auto mappings = read_memory_project_mappings(roots.user_root);
  if (!mappings) return fail(mappings.error());

  std::map<std::string, std::string> owner;  // legacy item key -> memory key
  for (const LegacyItem& item : legacy) {
    owner[*item.item_key] = item.memory_key;
    std::optional<server::cloud_sync::LegacyMemoryMigration> decision;
    if (result.ambiguous_keys.contains(item.memory_key)) {
      decision = LegacyMemoryHeldBack{};
    } else {
      const auto replacements = remote_replacements_for_legacy_key(remote, item.memory_key);
      const bool entry = item.rest.starts_with("entries/") && plain_file_name(item.rest.substr(8));
      if (!replacements.empty() && item.rest == "MEMORY.md") {
        // An index covers its whole memory key, so it can only be replaced when all the current
        // items belong to a single project.
        const bool one_project = std::all_of(replacements.begin(), replacements.end(), [&](const auto& r) {
          return r.key.project_id == replacements.front().key.project_id;
        });
        if (one_project) {
          std::vector<std::string> keys;
          for (const auto& r : replacements) keys.push_back(r.item_key);
          decision = LegacyMemoryReplace{sorted_distinct(std::move(keys)), std::nullopt, true};
        } else {
          decision = LegacyMemoryHeldBack{};
          result.ambiguous_keys.insert(item.memory_key);
        }
      } else if (!replacements.empty() && entry) {
        const std::string name = item.rest.substr(8);
        const std::string& hash = item.item->content_sha256;
        std::vector<const MemoryReplacement*> matching;
        for (const auto& r : replacements) {
          if (r.key.file_name != name) continue;
          // The legacy hash is compared as well as the present one, so an item whose content hash
          // has changed can still be recognised by its recorded legacy hash.
          if ((r.item->legacy_content_sha256 && *r.item->legacy_content_sha256 == hash) ||
              r.item->content_sha256 == hash)
            matching.push_back(&r);
        }
        // No match and several matches are treated alike: neither shows which item stands for this
        // entry, so the whole key becomes ambiguous.
        if (matching.size() == 1) {
          decision = LegacyMemoryReplace{{matching.front()->item_key}, hash, false};
        } else {
          decision = LegacyMemoryHeldBack{};
          result.ambiguous_keys.insert(item.memory_key);
        }
      } else {
        // Reached when the cloud has no current item for the key, or when the rest is neither the
        // index nor a plain entry. One failure here fails the whole migration, dropping the
        // decisions made so far.
        auto local = migrate_locally(roots, *bindings, *mappings, item);
        if (!local) return fail(local.error());
        decision = std::move(*local);
      }
    }
    result.decisions.insert_or_assign(*item.item_key, std::move(*decision));
  }
  // A key can become ambiguous after some of its items were decided. If MEMORY.md got a
  // replacement and entries/a.md then found no match, this pass holds MEMORY.md back too.
  for (auto& [key, decision] : result.decisions)
    if (result.ambiguous_keys.contains(owner[key])) decision = LegacyMemoryHeldBack{};
  return result;
}

}  // namespace tarvo::server::projects
