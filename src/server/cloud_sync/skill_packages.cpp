/*
 * Walks the skills root, turns each skill folder the filter lets through into a zip named by the
 * SHA-256 of the skill's name, and appends an item carrying that zip's path, size and hash. A zip
 * is used again while the fingerprint stored beside it equals a fresh one over the folder's files.
 * The walk also collects the archive names to keep, and the prune at the end deletes by that set,
 * so an error on the way returns with the prune not run.
 */
#include "server/cloud_sync/skill_packages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <system_error>

#include "common/sha256.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "platform/files.h"
#include "plugin/skill/identity.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/folder_file_items.h"
#include "server/cloud_sync/kinds/kinds.h"
#include "server/cloud_sync/skill_copies.h"
#include "server/projects/memory_entry_file.h"
#include "storage/fs_atomic.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Shifts put the lowest byte first whatever the host's byte order: 258 goes in as 2, 1 and six
// zeros.
void update_u64(Sha256& hash, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hash.update(std::span<const std::uint8_t>(bytes));
}

// The length in front keeps neighbouring texts apart: "ab" then "c" hashes differently from "a"
// then "bc".
void update_text(Sha256& hash, std::string_view text) {
  update_u64(hash, text.size());
  hash.update(text);
}

// Owns the descriptor and closes it on every return path; the -1 of a failed open is left alone.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// True for 64 hex digits plus one of the two suffixes, the form in which the scan names its cache
// files; 4 and 12 are the suffix lengths. Files named otherwise are no business of the prune,
// temporaries aside.
bool is_hex_archive_name(std::string_view name) {
  std::string_view stem;
  if (name.ends_with(".zip"))
    stem = name.substr(0, name.size() - 4);
  else if (name.ends_with(".fingerprint"))
    stem = name.substr(0, name.size() - 12);
  else
    return false;
  if (stem.size() != 64) return false;
  for (char c : stem)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Present: readable attributes, neither a folder nor a link.
bool plain_file_present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

// No value (missing, unreadable or not UTF-8) means the caller repacks. Trimming lets a file that
// ends in a newline still match.
std::optional<std::string> stored_fingerprint(const fs::path& path) {
  if (!plain_file_present(path)) return std::nullopt;
  auto text = projects::read_project_memory_file(path);
  if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
  return std::string(unicode::trim(*text));
}

// The folder itself must not be a link, but fs::status follows one at SKILL.md, so a link to a
// regular file counts. A failed status is not a regular file and gives false.
bool is_skill_folder(const FolderEntry& entry) {
  if (!entry.is_directory || entry.is_link || !plugin::skill::is_valid_skill_dir_name(entry.name))
    return false;
  std::error_code ec;
  return fs::is_regular_file(fs::status(entry.path / "SKILL.md", ec));
}

// The fingerprint is written last. Stopping after the replace leaves a new zip beside the old
// fingerprint, which no longer matches and causes another repack; the reverse order could pair a
// new fingerprint with an old zip, and the scan would reuse it.
Status repack(const fs::path& skill_dir, const fs::path& packages_dir, const std::string& base,
              const fs::path& archive, const fs::path& fingerprint_file, std::string_view skill_name,
              const std::string& fingerprint) {
  // The leading dot and ".tmp" are what the prune looks for, so a temporary left by an interrupted
  // run goes later.
  const fs::path temporary = packages_dir / ("." + base + "." + Uuid::new_v4().to_string() + ".tmp");
  if (auto packed = storage::pack_skill_archive(skill_dir, temporary, skill_name); !packed) {
    std::error_code ec;
    fs::remove(temporary, ec);
    return fail(Error("打包技能目录失败: " + skill_dir.string(), packed.error()));
  }
  if (auto replaced = platform::replace_file(temporary, archive); !replaced) {
    std::error_code ec;
    fs::remove(temporary, ec);
    return replaced;
  }
  return storage::write_atomic(fingerprint_file, fingerprint);
}

}  // namespace

// Files are hashed in the order given, so the same files in another order give another
// fingerprint.
Result<std::string> skill_content_fingerprint(std::string_view skill_name,
                                              const std::vector<storage::SkillArchiveFile>& files) {
  Sha256 hash;
  update_text(hash, skill_name);
  std::string buffer(kReadChunk, '\0');
  for (const auto& file : files) {
    std::string relative = file.relative;
    // Separators become "/", so "a\b" and "a/b" hash alike.
    for (char& c : relative)
      if (c == '\\') c = '/';
    update_text(hash, unicode::to_valid_utf8_lossy(relative));
    Fd in{::open(file.absolute.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return fail(Error("read " + file.absolute.string(), platform::os_error(errno)));
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return fail(platform::os_error(errno));
    // The size marks where this file's bytes end and the next path begins.
    update_u64(hash, static_cast<std::uint64_t>(st.st_size));
    if (auto read = projects::update_hash_from_fd(hash, in.fd, std::span<char>(buffer.data(), buffer.size()));
        !read)
      return fail(read.error());
  }
  return hash.finish_hex();
}

Status prune_skill_package_archives(const fs::path& packages_dir, const std::set<std::string>& keep) {
  std::error_code ec;
  // symlink_status does not follow links: a link in the folder's place, like a missing folder,
  // ends the prune with success and nothing deleted.
  if (!fs::is_directory(fs::symlink_status(packages_dir, ec))) return {};
  auto entries = list_folder(packages_dir);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    if (entry.is_directory || entry.is_link) continue;
    const bool temporary = entry.name.starts_with(".") && entry.name.ends_with(".tmp");
    if (temporary || (is_hex_archive_name(entry.name) && !keep.contains(entry.name)))
      if (auto removed = remove_file_if_exists(entry.path); !removed) return removed;
  }
  return {};
}

Status scan_skill_packages(const fs::path& skills_root, const fs::path& packages_dir,
                           std::vector<LocalSyncItem>& items, const KeyFilter& filter) {
  std::set<std::string> keep;
  std::error_code ec;
  const auto root_status = fs::status(skills_root, ec);
  // Without a skills root the keep set is still empty, so the prune drops the cached archives of
  // all skills.
  if (ec || !fs::exists(root_status)) return prune_skill_package_archives(packages_dir, keep);
  auto entries = list_folder(skills_root);
  if (!entries) return fail(entries.error());
  bool packages_dir_ready = false;
  for (const auto& entry : *entries) {
    if (!is_skill_folder(entry)) continue;
    const std::string& skill_name = entry.name;
    // Runs before the fingerprint and the packing, so that copies moved out are in neither, and
    // before the filter, so a skill the filter leaves out is tidied too.
    if (auto isolated = isolate_legacy_skill_copies(skills_root, entry.path, skill_name, items, filter);
        !isolated)
      return isolated;
    const std::string base = sha256_hex(skill_name);
    // Kept before the filter is asked: a skill left out of this pass still exists, and its archive
    // must survive the prune.
    keep.insert(base + ".zip");
    keep.insert(base + ".fingerprint");
    std::string logical_key = shorten_with_hash(skill_name);
    if (!key_filter_allows(filter, kinds::skill_kind().category, logical_key)) continue;
    // Created at the first skill that passes the filter; a pass with none creates no folder.
    if (!packages_dir_ready) {
      fs::create_directories(packages_dir, ec);
      if (ec) return fail(Error::os(ec.message(), ec.value()));
      packages_dir_ready = true;
    }
    auto files = storage::validate_skill_archive_root(entry.path, skill_name);
    if (!files) return fail(files.error());
    auto fingerprint = skill_content_fingerprint(skill_name, *files);
    if (!fingerprint) return fail(fingerprint.error());
    const fs::path archive = packages_dir / (base + ".zip");
    const fs::path fingerprint_file = packages_dir / (base + ".fingerprint");
    const auto stored = stored_fingerprint(fingerprint_file);
    // Both files must be there and the fingerprints equal; a deleted zip is rebuilt even if its
    // fingerprint still matches.
    const bool reuse = plain_file_present(archive) && stored && *stored == *fingerprint;
    if (!reuse)
      if (auto packed =
              repack(entry.path, packages_dir, base, archive, fingerprint_file, skill_name, *fingerprint);
          !packed)
        return packed;
    // Size and hash from one open of the archive.
    Fd packed{::open(archive.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (packed.fd < 0 || ::fstat(packed.fd, &st) != 0)
      return fail(Error("read " + archive.string(), platform::os_error(errno)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto hash = projects::sha256_fd_hex(packed.fd, size);
    if (!hash) return fail(hash.error());
    LocalSyncItem item;
    item.category = std::string(kinds::skill_kind().category);
    item.display_name = unicode::first_scalars(skill_name, kMaxDisplayNameChars);
    item.content_sha256 = std::move(*hash);
    item.local_path = archive;
    // The full name is recorded only where the key differs from it. The comparison has to come
    // before the next line moves the key away.
    if (logical_key != skill_name) item.original_logical_key = skill_name;
    item.logical_key = std::move(logical_key);
    item.size_bytes = size;
    items.push_back(std::move(item));
  }
  if (auto copies = scan_skill_copy_folders(skills_root, items, filter); !copies) return copies;
  if (auto c = scan_legacy_package_copies(skills_root, ".cloud-legacy-package-conflicts", "-conflict-", items,
                                          filter);
      !c)
    return c;
  if (auto r = scan_legacy_package_copies(skills_root, ".cloud-legacy-package-restored", "-restored-", items,
                                          filter);
      !r)
    return r;
  // Correct only after the whole walk: run earlier, it would delete the archives of skills not yet
  // reached.
  return prune_skill_package_archives(packages_dir, keep);
}

}  // namespace tarvo::server::cloud_sync
