/*
 * Keeps previewable files in folders named by a content hash and hands out capability URLs for
 * them. cache_preview_copy derives the key, copies the source in unless its target already exists,
 * then prunes the cache with its own entry protected. Warnings lie beside a converted file as
 * JSON, written by write_preview_metadata and read back leniently, so a problem there gives an
 * empty list instead of an error. Temporary files get a unique name inside the entry's own folder,
 * which keeps the final rename within one file system.
 */
#include "documents/preview_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "platform/files.h"
#include "documents/preview_capabilities.h"

namespace tarvo::documents {

namespace fs = std::filesystem;

namespace {

std::string cause_of(const std::error_code& ec) { return platform::os_error(ec.value()).message(); }
// Call this before anything else that may set errno, such as close.
std::string cause_of_errno() { return platform::os_error(errno).message(); }

// Tests by subtraction, as the sum itself could wrap. Two sizes that together pass the 64-bit
// maximum give that maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

struct EntryUsage {
  std::uint64_t size = 0;
  std::int64_t latest = 0;  // nanoseconds since 1970, never earlier
};

// Sizes and newest times below `folder`, links neither followed nor counted; unreadable parts count
// nothing.
void measure(const fs::path& folder, EntryUsage& usage) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path item = it->path();
    struct stat st {};
    if (::lstat(item.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    // A subfolder's own time counts, but not its size; `folder` itself adds neither.
    usage.latest = std::max(usage.latest, mtime_ns(st));
    if (S_ISDIR(st.st_mode))
      measure(item, usage);
    else
      usage.size = saturating_add(usage.size, static_cast<std::uint64_t>(st.st_size));
  }
}

Status write_whole_file(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(cause_of_errno());
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may change errno.
      std::string cause = cause_of_errno();
      ::close(fd);
      return fail(cause);
    }
    // write may accept fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // close can be the first call to report a failed write, so its result counts as well.
  if (::close(fd) != 0) return fail(cause_of_errno());
  return {};
}

}  // namespace

// One wrong element rejects the whole list: ["a", 1] gives none, while [] gives an empty list.
std::optional<std::vector<std::string>> json_string_list(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool is_regular_entry_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Streams the file through the hash in chunks, so its size does not matter for memory. Changing
// the order or text of what is hashed changes every key, and existing entries are then no longer
// found.
Result<std::string> preview_cache_key(const fs::path& source, std::string_view tag) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Cannot read file: " + cause_of_errno());
  Sha256 hasher;
  hasher.update(tag);
  hasher.update(kPreviewCachePlatform);
  std::vector<char> buffer(kPreviewHashChunk);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      if (errno == EINTR) continue;
      std::string cause = cause_of_errno();
      ::close(fd);
      return fail("Cannot hash file: " + cause);
    }
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hasher.finish_hex();
}

// For "conv" and "7.1" this gives "conv-7.1-ooxml-layout-v8". A new converter version or layout
// revision thus leads to new keys instead of reusing old results.
std::string office_preview_tag(std::string_view converter_name, std::string_view converter_version) {
  std::string tag(converter_name);
  tag += '-';
  tag += converter_version;
  tag += "-ooxml-layout-v8";
  return tag;
}

Result<fs::path> cache_preview_copy(const fs::path& source, const fs::path& cache_root, std::string_view tag,
                                    std::string_view entry_file, std::string_view kind_label) {
  auto key = preview_cache_key(source, tag);
  if (!key) return tl::unexpected(key.error());
  const fs::path cache_folder = cache_root / kPreviewCacheFolder;
  const fs::path entry = cache_folder / *key;
  const fs::path target = entry / entry_file;
  // The key covers the content, so an existing file needs no comparison of dates or sizes.
  if (!is_regular_entry_file(target)) {
    std::error_code ec;
    fs::create_directories(entry, ec);
    if (ec) return fail("Cannot create preview cache: " + cause_of(ec));
    // The random name keeps two simultaneous fills of the same entry from writing into one file.
    const fs::path temporary = entry / (".preview-" + new_uuid_v4_text() + ".tmp");
    fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("Cannot cache " + std::string(kind_label) + " preview: " + cause_of(ec));
    fs::rename(temporary, target, ec);
    if (ec) return fail("Cannot finalize " + std::string(kind_label) + " preview: " + cause_of(ec));
  }
  // Runs on a cache hit too, so the budget is applied at each use.
  prune_preview_cache(cache_folder, entry);
  return target;
}

// Works in two steps: measure every entry, then delete by age until the total fits. With a budget
// of 100, a protected entry of 60 and others of 30 (older) and 40, the total is 130; removing the
// 30 reaches 100 and stops.
void prune_preview_cache(const fs::path& cache_folder, const fs::path& protected_entry,
                         std::uint64_t budget) {
  struct Candidate {
    fs::path path;
    EntryUsage usage;
  };
  std::error_code ec;
  fs::directory_iterator it(cache_folder, ec);
  if (ec) return;
  std::uint64_t total = 0;
  std::vector<Candidate> candidates;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    // Only real folders: a link to an entry would count (and be removed) twice.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A folder with neither file is not counted or removed, which spares unrelated folders and
    // entries that are still being filled.
    if (!is_regular_entry_file(path / "preview.pdf") && !is_regular_entry_file(path / "preview.xlsx"))
      continue;
    EntryUsage usage;
    measure(path, usage);
    total = saturating_add(total, usage.size);
    // Comes after the sum: the protected entry uses up budget although it is never a candidate.
    // The paths are compared as normalized text, without resolving links.
    if (path.lexically_normal() == protected_entry.lexically_normal()) continue;
    candidates.push_back({path, usage});
  }
  if (total <= budget) return;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.usage.latest < b.usage.latest; });
  for (const auto& candidate : candidates) {
    if (total <= budget) break;
    std::error_code removed;
    fs::remove_all(candidate.path, removed);
    // The total stays as it was when a removal fails, so the next oldest entry is tried in its
    // place.
    if (removed) continue;
    // Stops at zero instead of wrapping around.
    total = total > candidate.usage.size ? total - candidate.usage.size : 0;
  }
}

std::vector<std::string> read_cached_preview_warnings(const fs::path& entry) {
  auto text = platform::read_file_bytes(entry / kPreviewMetadataFile);
  if (!text) return {};
  // The false turns exceptions off; broken JSON comes back as a discarded value.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return {};
  if (parsed.is_object()) {
    auto warnings = parsed.find("warnings");
    if (warnings == parsed.end()) return {};
    return json_string_list(*warnings).value_or(std::vector<std::string>{});
  }
  // The record written as a one-element tuple.
  if (parsed.is_array() && parsed.size() == 1)
    return json_string_list(parsed.front()).value_or(std::vector<std::string>{});
  return {};
}

Status write_preview_metadata(const fs::path& entry, const std::vector<std::string>& warnings) {
  std::error_code ec;
  fs::create_directories(entry, ec);
  if (ec) return fail("Cannot create preview metadata directory: " + cause_of(ec));
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8. Encoding first means that such a failure
    // leaves no temporary file behind.
    text = nlohmann::json{{"warnings", warnings}}.dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(std::string("Cannot encode preview metadata: ") + error.what());
  }
  const fs::path temporary = entry / (".preview-metadata-" + new_uuid_v4_text() + ".tmp");
  if (auto written = write_whole_file(temporary, text); !written)
    return fail("Cannot write preview metadata: " + written.error().message());
  const fs::path final_path = entry / kPreviewMetadataFile;
  if (is_regular_entry_file(final_path)) {
    fs::remove(final_path, ec);
    if (ec) return fail("Cannot replace preview metadata: " + cause_of(ec));
  }
  fs::rename(temporary, final_path, ec);
  if (ec) return fail("Cannot finalize preview metadata: " + cause_of(ec));
  return {};
}

Result<std::string> preview_resource_url(PreviewCapabilityRegistry& registry, const fs::path& file) {
  auto canonical = resolve_preview_file(file);
  if (!canonical) return tl::unexpected(canonical.error());
  // Taken from the resolved path, so the registered target and the URL carry the same name.
  const std::string name = canonical->filename().string();
  // Linux file names may hold arbitrary bytes, so the name is checked before it goes into the
  // capability and the URL.
  if (name.empty() || !unicode::is_valid_utf8(name)) return fail("Preview file name is not valid UTF-8");
  auto token = register_preview_capability(
      registry, PreviewCapabilityTarget{PreviewCapabilityTarget::File{*canonical, name}});
  if (!token) return tl::unexpected(token.error());
  return preview_capability_url(*token, name);
}

}  // namespace tarvo::documents
