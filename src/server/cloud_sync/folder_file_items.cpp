#include "server/cloud_sync/folder_file_items.h"

#include <system_error>

#include "common/unicode.h"
#include "platform/files.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/projects/memory_entry_file.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSyncTemporarySuffix = ".cloud-sync.tmp";

Error os_failure(const std::error_code& ec) { return Error::os(ec.message(), ec.value()); }

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> front_matter_name(std::string_view text) {
  if (!text.starts_with("---\n")) return std::nullopt;
  const std::string_view rest = text.substr(4);
  const std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  for (std::string_view line : projects::split_lines(rest.substr(0, close))) {
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      if (unicode::trim(line.substr(0, colon)) == "name") {
        const std::string_view value = strip_quotes(unicode::trim(line.substr(colon + 1)));
        if (!value.empty()) return std::string(value);
      }
    }
  }
  return std::nullopt;
}

Result<std::vector<FolderEntry>> list_folder(const fs::path& folder) {
  std::vector<FolderEntry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(os_failure(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_failure(ec));
    FolderEntry entry;
    entry.path = it->path();
    entry.name = lossy_path_text(entry.path.filename());
    // The type the listing itself reports: a look-up of its own only where the file system gives none.
    entry.is_link = it->is_symlink(ec);
    if (ec) return fail(os_failure(ec));
    if (!entry.is_link) {
      entry.is_directory = it->is_directory(ec);
      if (!ec) entry.is_regular = it->is_regular_file(ec);
      if (ec) return fail(os_failure(ec));
    }
    if (entry.is_regular) {
      entry.size = it->file_size(ec);
      if (ec) return fail(os_failure(ec));
    }
    out.push_back(std::move(entry));
  }
  if (ec) return fail(os_failure(ec));
  return out;
}

Status walk_regular_files(const fs::path& root,
                          const std::function<Status(const FolderEntry&, const fs::path&)>& visit) {
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    auto entries = list_folder(folder);
    if (!entries) return fail(entries.error());
    for (const auto& entry : *entries) {
      if (entry.is_link) continue;
      if (entry.is_directory) {
        stack.push_back(entry.path);
      } else if (entry.is_regular) {
        if (auto visited = visit(entry, entry.path.lexically_relative(root)); !visited) return visited;
      }
    }
  }
  return {};
}

Status collect_folder_file_items(std::string_view category, std::string_view prefix, const fs::path& folder,
                                 std::vector<LocalSyncItem>& items, const KeyFilter& filter) {
  std::error_code ec;
  const auto status = fs::status(folder, ec);
  if (ec || !fs::exists(status)) return {};
  const SyncItemKind* kind = find_sync_item_kind(category);
  auto (*const display_name)(const fs::path&, const std::string&) =
      kind != nullptr ? kind->file_display_name : nullptr;
  return walk_regular_files(folder, [&](const FolderEntry& entry, const fs::path& relative) -> Status {
    if (entry.name.ends_with(kSyncTemporarySuffix)) return {};
    const std::string full_key = std::string(prefix) + slash_path_text(relative);
    std::string logical_key = shorten_with_hash(full_key);
    if (!key_filter_allows(filter, category, logical_key)) return {};
    auto hash = projects::sha256_file_hex(entry.path);
    if (!hash) return fail(hash.error());
    LocalSyncItem item;
    item.category = std::string(category);
    item.display_name = unicode::first_scalars(
        display_name != nullptr ? display_name(entry.path, entry.name) : entry.name,
        kMaxDisplayNameChars);
    item.content_sha256 = std::move(*hash);
    item.local_path = entry.path;
    if (logical_key != full_key) item.original_logical_key = full_key;
    item.logical_key = std::move(logical_key);
    item.size_bytes = entry.size;
    items.push_back(std::move(item));
    return {};
  });
}

}  // namespace tarvo::server::cloud_sync
