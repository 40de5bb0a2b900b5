/*
 * Finds preserved copies of skill files under the skills folder and appends them to the caller's
 * list as sync items of the skill category. Older copies sit beside the originals with a marker
 * and an item id in their file name; they are first moved into a hidden copy folder, or reported
 * where they lie if that fails. A successful move reports nothing, so the copy folders have to be
 * scanned afterwards for the moved files to be listed. Each scan applies the key filter before
 * hashing a file, and an error may leave items already appended.
 */
#include "server/cloud_sync/skill_copies.h"

#include "common/base64.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/folder_file_items.h"
#include "server/cloud_sync/kinds/kinds.h"
#include "server/projects/cloud_item_paths.h"
#include "server/projects/memory_entry_file.h"
#include "server/projects/memory_project_link.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "app_lib::server::cloud_sync";

// Ties the text inside an old copy's file name to the hidden folder such copies are moved to.
struct CopyMarker {
  std::string_view marker;
  std::string_view folder;
};
constexpr CopyMarker kMarkers[] = {{"@conflict:", ".cloud-legacy-conflicts"},
                                   {"@restored:", ".cloud-legacy-restored"}};

Status append_file_item(const FolderEntry& file, std::string logical_key, std::string display_name,
                        std::string original_key, std::vector<LocalSyncItem>& items) {
  // Hashed first, so a file that cannot be read adds no item; the error goes to the caller and
  // ends its walk.
  auto hash = projects::sha256_file_hex(file.path);
  if (!hash) return fail(hash.error());
  LocalSyncItem item;
  item.category = std::string(kinds::skill_kind().category);
  item.logical_key = std::move(logical_key);
  // Cut by Unicode scalars, not bytes, so a long name is never split inside a character.
  item.display_name = unicode::first_scalars(display_name, kMaxDisplayNameChars);
  item.content_sha256 = std::move(*hash);
  item.local_path = file.path;
  item.original_logical_key = std::move(original_key);
  item.size_bytes = file.size;
  items.push_back(std::move(item));
  return {};
}

// The path of a legacy copy's isolation target relative to its skill-name folder: D / B.
std::string isolated_relative(const fs::path& relative, const LegacyCopyName& parsed) {
  // "docs/a.md@conflict:ID" gives "docs/a.md"; without a folder the result is just "a.md", with no
  // leading slash.
  const std::string folder = slash_path_text(relative.parent_path());
  return folder.empty() ? parsed.base : folder + "/" + parsed.base;
}

Status report_legacy_copies_in_place(const fs::path& skill_dir, std::string_view skill_name,
                                     std::vector<LocalSyncItem>& items, const KeyFilter& filter) {
  return walk_regular_files(skill_dir, [&](const FolderEntry& file, const fs::path& relative) -> Status {
    auto parsed = parse_legacy_copy_name(file.name);
    if (!parsed) return {};
    // For skill "writer" the key is "writer/docs/a.md@conflict:ID", the same one
    // scan_skill_copy_folders builds once the file has been moved. Keep both in step, or the
    // item's identity would depend on whether the move worked.
    std::string logical_key = shorten_with_hash(std::string(skill_name) + "/" + slash_path_text(relative));
    if (!key_filter_allows(filter, kinds::skill_kind().category, logical_key)) return {};
    // The path the file would have after a move, such as
    // ".cloud-legacy-conflicts/ID/writer/docs/a.md", although it still lies in the skill folder.
    std::string original = std::string(parsed->isolation_folder) + "/" + parsed->item_id + "/" +
                           std::string(skill_name) + "/" + isolated_relative(relative, *parsed);
    return append_file_item(file, std::move(logical_key), file.name, std::move(original), items);
  });
}

// symlink_status does not follow links, so a link to a folder answers false, as does a missing
// path.
bool is_plain_folder(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && fs::is_directory(status);
}

// The item-id folders of a copy folder (other entries are not copies).
Result<std::vector<FolderEntry>> item_folders(const fs::path& folder) {
  auto entries = list_folder(folder);
  if (!entries) return fail(entries.error());
  std::vector<FolderEntry> out;
  for (auto& entry : *entries)
    if (entry.is_directory && !entry.is_link && projects::is_cloud_item_id(entry.name))
      out.push_back(std::move(entry));
  return out;
}

// Every regular file below each item-id folder of a copy folder, given with that folder; nothing when the
// copy folder is not a plain folder. The first error ends the walk.
Status walk_copy_folder(const fs::path& folder,
                        const std::function<Status(const FolderEntry& id, const FolderEntry& file,
                                                   const fs::path& relative)>& visit) {
  // A copy folder that does not exist is the normal empty case, not an error.
  if (!is_plain_folder(folder)) return {};
  auto ids = item_folders(folder);
  if (!ids) return fail(ids.error());
  for (const auto& id : *ids) {
    auto walked = walk_regular_files(id.path, [&](const FolderEntry& file, const fs::path& relative) {
      return visit(id, file, relative);
    });
    if (!walked) return walked;
  }
  return {};
}

// The encoded key may be spread over nested folders, so their names are joined before decoding:
// "ab/cd" is read as "abcd". None is answered for an empty key, a padded one, or one that does not
// decode to UTF-8.
std::optional<std::string> decode_package_key(const fs::path& relative_folder) {
  std::string encoded;
  for (const auto& part : relative_folder) {
    const std::string& name = part.native();
    if (unicode::is_valid_utf8(name)) encoded += name;
  }
  if (encoded.empty() || encoded.find('=') != std::string::npos) return std::nullopt;
  auto decoded = base64_decode_text(encoded, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
  if (!decoded || !unicode::is_valid_utf8(*decoded)) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

// Splits at the last occurrence of a marker: "a.md@conflict:ID" gives base "a.md" and id "ID". A
// marker at position 0 leaves no base name and a tail that is not an item id is no copy, so in
// both cases the next marker is tried.
std::optional<LegacyCopyName> parse_legacy_copy_name(std::string_view file_name) {
  for (const auto& [marker, folder] : kMarkers) {
    const auto at = file_name.rfind(marker);
    if (at == std::string_view::npos || at == 0) continue;
    const std::string_view tail = file_name.substr(at + marker.size());
    if (!projects::is_cloud_item_id(tail)) continue;
    return LegacyCopyName{std::string(file_name.substr(0, at)), std::string(tail), marker, folder};
  }
  return std::nullopt;
}

Status isolate_legacy_skill_copies(const fs::path& skills_root, const fs::path& skill_dir,
                                   std::string_view skill_name, std::vector<LocalSyncItem>& items,
                                   const KeyFilter& filter) {
  auto moved =
      walk_regular_files(skill_dir, [&](const FolderEntry& file, const fs::path& relative) -> Status {
        auto parsed = parse_legacy_copy_name(file.name);
        if (!parsed) return {};
        // The marker and id leave the file name and become folders, so the copy gets its plain
        // base name back.
        const fs::path target = skills_root / std::string(parsed->isolation_folder) / parsed->item_id /
                                std::string(skill_name) / relative.parent_path() / parsed->base;
        // Copy first, remove second: a failed copy leaves the old file where it was.
        if (auto copied = projects::replace_into_target_dir(file.path, target); !copied) return copied;
        return remove_file_if_exists(file.path);
      });
  // The first failure ends the walk, but files moved before it stay moved. The second walk below
  // therefore reports those still lying in the skill folder, and the caller sees an error only if
  // that walk fails too.
  if (moved) return {};
  TLOG_WARN(kLogTarget, "[cloud-sync] failed to isolate legacy skill copies: skill_id={}, error={}",
            skill_name, moved.error().full_text());
  return report_legacy_copies_in_place(skill_dir, skill_name, items, filter);
}

Status scan_skill_copy_folders(const fs::path& skills_root, std::vector<LocalSyncItem>& items,
                               const KeyFilter& filter) {
  const std::pair<std::string_view, std::string_view> folders[] = {{".cloud-conflicts", ""},
                                                                   {".cloud-restored", ""},
                                                                   {".cloud-legacy-conflicts", "@conflict:"},
                                                                   {".cloud-legacy-restored", "@restored:"}};
  for (const auto& folder : folders) {
    // Plain names, not structured bindings: the lambda below captures them (clang before 16 refuses those).
    const std::string_view copy_folder = folder.first;
    const std::string_view marker = folder.second;
    auto walked = walk_copy_folder(
        skills_root / std::string(copy_folder),
        [&](const FolderEntry& id, const FolderEntry& file, const fs::path& relative) -> Status {
          // Leftover temporaries of write_bytes_into_target are unfinished content and must not be
          // uploaded as copies.
          if (file.name.ends_with(".cloud-sync.tmp")) return {};
          const std::string inside = slash_path_text(relative);
          std::string base_key = std::string(copy_folder) + "/" + id.name + "/" + inside;
          // Without a marker the key is the path below the skills folder. With "@conflict:",
          // "writer/a.md" under folder "ID" becomes "writer/a.md@conflict:ID". Shortening affects
          // only this key; the original key keeps the full path.
          std::string logical_key =
              shorten_with_hash(marker.empty() ? base_key : inside + std::string(marker) + id.name);
          if (!key_filter_allows(filter, kinds::skill_kind().category, logical_key)) return {};
          return append_file_item(file, std::move(logical_key), file.name, std::move(base_key), items);
        });
    if (!walked) return walked;
  }
  return {};
}

Status scan_legacy_package_copies(const fs::path& skills_root, std::string_view copy_folder,
                                  std::string_view marker, std::vector<LocalSyncItem>& items,
                                  const KeyFilter& filter) {
  return walk_copy_folder(
      skills_root / std::string(copy_folder),
      [&](const FolderEntry& id, const FolderEntry& file, const fs::path& relative) -> Status {
        // In this layout the folders carry the encoded key, and the package itself has this one
        // fixed name.
        if (file.name != "archive.zip") return {};
        auto key = decode_package_key(relative.parent_path());
        if (!key) return {};
        const auto at = key->rfind(marker);
        // The decoded key must end in the marker and the id of the folder it was found under. For
        // "writer@conflict:ID" the marker is at 6, the tail starts at 16 and must equal "ID";
        // anything else is skipped without an error.
        if (at == std::string::npos || at == 0 || key->substr(at + marker.size()) != id.name) return {};
        if (!key_filter_allows(filter, kinds::skill_kind().category, *key)) return {};
        // The display name is the part before the marker, here "writer", as the file name would be
        // the same for every package.
        std::string display = key->substr(0, at);
        std::string original = slash_path_text(file.path.lexically_relative(skills_root));
        return append_file_item(file, *key, std::move(display), std::move(original), items);
      });
}

}  // namespace tarvo::server::cloud_sync
