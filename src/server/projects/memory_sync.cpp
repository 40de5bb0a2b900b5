#include "server/projects/memory_sync.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "common/sha256.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "runtime/memory/project_memory.h"
#include "server/cloud_sync/kinds/kinds.h"
#include "server/projects/memory_entry_file.h"
#include "storage/fs_atomic.h"

namespace tarvo::server::projects {

namespace fs = std::filesystem;
using cloud_sync::shorten_with_hash;
using runtime::memory::is_valid_memory_id;

namespace {

constexpr const char* kTarget = "app_lib::server::cloud_sync";
constexpr std::size_t kDisplayNameLimit = 255;

// The first 255 scalar values of a name.
std::string display_name(std::string_view name) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < kDisplayNameLimit && pos < name.size(); ++count)
    unicode::next_scalar(name, pos);
  return std::string(name.substr(0, pos));
}

std::string lossy(const fs::path& path) { return unicode::to_valid_utf8_lossy(path.string()); }

std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// A plain file (not a folder, not a link) whose extension is exactly "md".
bool is_entry_file(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  if (ec || fs::is_symlink(status) || fs::is_directory(status)) return false;
  return entry.path().extension() == ".md";
}

bool is_plain_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  return !ec && fs::is_directory(status);
}

Result<std::vector<fs::directory_entry>> list_folder(const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()).context("Failed to read '" + lossy(folder) + "'"));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      return fail(Error::os(ec.message(), ec.value()).context("Failed to read '" + lossy(folder) + "'"));
    out.push_back(*it);
  }
  if (ec) return fail(Error::os(ec.message(), ec.value()).context("Failed to read '" + lossy(folder) + "'"));
  return out;
}

// The front matter of one entry as the id repair sees it.
struct EntryLines {
  int id_lines = 0;
  bool invalid_id = false;
  std::optional<std::string> first_valid_id;
  std::optional<std::string> name;
  std::vector<std::string_view> kept;  // every line that is not an id line, CR removed
  std::string_view body;
};

// None when the text has no front matter.
std::optional<EntryLines> read_entry_lines(std::string_view text) {
  auto parts = split_front_matter(text);
  if (!parts) return std::nullopt;
  EntryLines out;
  out.body = parts->second;
  for (std::string_view line : split_lines(parts->first)) {
    const std::size_t colon = line.find(':');
    const std::string_view key =
        colon == std::string_view::npos ? std::string_view() : unicode::trim(line.substr(0, colon));
    if (colon != std::string_view::npos && key == "id") {
      ++out.id_lines;
      const std::string_view value = unicode::trim(line.substr(colon + 1));
      if (is_valid_memory_id(value)) {
        if (!out.first_valid_id) out.first_valid_id = std::string(value);
      } else {
        out.invalid_id = true;
      }
      continue;
    }
    if (colon != std::string_view::npos && key == "name") {
      const std::string_view value = strip_quotes(unicode::trim(line.substr(colon + 1)));
      out.name = value.empty() ? std::nullopt : std::optional<std::string>(std::string(value));
    }
    out.kept.push_back(line);
  }
  return out;
}

std::string render_with_id(const EntryLines& lines, std::string_view id) {
  std::string text = "---\nid: " + std::string(id) + "\n";
  for (std::string_view line : lines.kept) {
    text += line;
    text += '\n';
  }
  text += "---\n";
  text += lines.body;
  return text;
}

struct EntryIdentity {
  std::string id;
  std::string name;
};

// Step one under the lock: read, check and, when the id lines are not exactly one valid line, rewrite.
// None: skip the entry (the warning, if any, is logged).
std::optional<EntryIdentity> settle_entry_id(const fs::path& path) {
  std::lock_guard lock(runtime::memory::project_memory_lock());
  auto text = read_project_memory_file(path);
  if (!text) {
    TLOG_WARN(kTarget, "[cloud-sync] skipped unreadable project memory entry: path={}, error={}", lossy(path),
              text.error().full_text());
    return std::nullopt;
  }
  auto lines = read_entry_lines(*text);
  if (!lines || !lines->name) return std::nullopt;
  EntryIdentity identity{lines->first_valid_id.value_or(runtime::memory::derived_memory_id(path)),
                         *lines->name};
  if (lines->id_lines != 1 || lines->invalid_id) {
    if (auto written = storage::write_atomic(path, render_with_id(*lines, identity.id)); !written) {
      TLOG_WARN(kTarget, "[project-memory] failed to persist derived memory id: path={}, id={}, error={}",
                lossy(path), identity.id, written.error().full_text());
    }
  }
  return identity;
}

// Rewrites the entry with `candidate` as its id. Success: true; nothing to repair (no front matter or name):
// false; a read or write failure: the error.
Result<bool> write_repaired_id(const fs::path& path, std::string_view candidate) {
  std::lock_guard lock(runtime::memory::project_memory_lock());
  auto text = read_project_memory_file(path);
  if (!text) return fail(text.error());
  auto lines = read_entry_lines(*text);
  if (!lines || !lines->name) return false;
  if (auto written = storage::write_atomic(path, render_with_id(*lines, candidate)); !written)
    return fail(written.error());
  return true;
}

bool selected(const ItemSelection& selection, std::string_view logical_key) {
  return !selection || selection->contains("memory\n" + std::string(logical_key));
}

std::uint64_t listed_size(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto size = entry.file_size(ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

Status collect_project_memory_copies(const fs::path& memory_dir, std::string_view project_id,
                                     std::string_view copy_folder, std::string_view marker,
                                     std::vector<server::cloud_sync::LocalSyncItem>& items,
                                     const ItemSelection& selection) {
  const fs::path root = memory_dir / std::string(copy_folder);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return {};
  auto copies = list_folder(root);
  if (!copies) return fail(copies.error());
  const bool restore = copy_folder == ".cloud-restored";
  for (const auto& copy : *copies) {
    const std::string copy_name = unicode::to_valid_utf8_lossy(copy.path().filename().string());
    if (!is_plain_folder(copy) || !is_valid_memory_id(copy_name)) continue;
    const fs::path entries_dir = copy.path() / "entries";
    if (!fs::is_directory(entries_dir, ec)) continue;
    auto entries = list_folder(entries_dir);
    if (!entries) return fail(entries.error());
    for (const auto& entry : *entries) {
      if (!is_entry_file(entry)) continue;
      auto header = read_project_memory_header(entry.path());
      if (!header) return fail(header.error());
      if (!*header) continue;
      const std::string original = "project-v2/" + std::string(project_id) + "/" + (*header)->id + ".md";
      const std::string source_key = std::string(copy_folder) + "/" + copy_name + "/" + original;
      const std::string logical_key =
          restore ? shorten_with_hash(source_key) : original + std::string(marker) + copy_name;
      if (!selected(selection, logical_key)) continue;
      auto hash = sha256_file_hex(entry.path());
      if (!hash) return fail(hash.error());
      server::cloud_sync::LocalSyncItem item;
      item.category = std::string(cloud_sync::kinds::memory_kind().category);
      item.logical_key = logical_key;
      item.display_name = display_name((*header)->name);
      item.content_sha256 = std::move(*hash);
      item.local_path = entry.path();
      item.source_key = source_key;
      item.size_bytes = listed_size(entry);
      items.push_back(std::move(item));
    }
  }
  return {};
}

}  // namespace

std::string repaired_memory_id(std::string_view project_id, std::string_view file_name, std::uint64_t n) {
  std::string text(project_id);
  text += '\0';
  text += file_name;
  text += '\0';
  text += std::to_string(n);
  return "mem_" + sha256_hex(text).substr(0, 16);
}

Status sync_project_memories(const fs::path& memory_dir, std::string_view project_id,
                             const std::optional<std::string>& memory_key,
                             std::vector<server::cloud_sync::LocalSyncItem>& items,
                             const ItemSelection& selection) {
  const fs::path entries_dir = memory_dir / "entries";
  std::error_code ec;
  if (fs::is_directory(entries_dir, ec)) {
    auto entries = list_folder(entries_dir);
    if (!entries) return fail(entries.error());
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) {
      return a.path().filename().native() < b.path().filename().native();
    });
    std::set<std::string> ids_seen;
    for (const auto& entry : *entries) {
      if (!is_entry_file(entry)) continue;
      const fs::path& path = entry.path();
      const std::string file_name = unicode::to_valid_utf8_lossy(path.filename().string());
      auto identity = settle_entry_id(path);
      if (!identity) continue;
      if (ids_seen.contains(identity->id)) {
        std::string candidate;
        for (std::uint64_t n = 0;; ++n) {
          candidate = repaired_memory_id(project_id, file_name, n);
          if (!ids_seen.contains(candidate)) break;
        }
        auto repaired = write_repaired_id(path, candidate);
        if (!repaired) {
          TLOG_WARN(kTarget,
                    "[cloud-sync] skipped duplicate project memory id because it could not be repaired: "
                    "path={}, duplicate_id={}, error={}",
                    lossy(path), identity->id, repaired.error().full_text());
          continue;
        }
        if (!*repaired) continue;
        identity->id = candidate;
      }
      ids_seen.insert(identity->id);
      const std::string logical_key = "project-v2/" + std::string(project_id) + "/" + identity->id + ".md";
      if (!selected(selection, logical_key)) continue;
      auto hash = sha256_file_hex(path);
      if (!hash) return fail(hash.error());
      server::cloud_sync::LocalSyncItem item;
      item.category = std::string(cloud_sync::kinds::memory_kind().category);
      item.logical_key = logical_key;
      item.display_name = display_name(identity->name);
      item.content_sha256 = std::move(*hash);
      item.local_path = path;
      item.source_key = "project-v2/" + std::string(project_id) + "/" + file_name;
      if (memory_key) {
        auto legacy = memory_file_sha256_without_id(path);
        if (!legacy) return fail(legacy.error());
        item.legacy_memory_bucket = *memory_key;
        item.legacy_content_sha256 = std::move(*legacy);
      }
      item.size_bytes = listed_size(entry);
      items.push_back(std::move(item));
    }
  }
  if (auto conflicts = collect_project_memory_copies(memory_dir, project_id, ".cloud-conflicts", "-conflict-",
                                                     items, selection);
      !conflicts)
    return conflicts;
  return collect_project_memory_copies(memory_dir, project_id, ".cloud-restored", "-restored-", items,
                                       selection);
}

std::optional<std::string> unlinked_memory_bucket(const ProjectRoots& roots,
                                                  const CloudProjectBindings& bindings,
                                                  const CloudMemoryProjectMappings& mappings,
                                                  std::string_view project_id) {
  return memory_bucket_for_project(roots, bindings, mappings, project_id);
}

}  // namespace tarvo::server::projects
