/*
 * Converts between the path of an attached file and the form a file index stores.
 * attachment_stored_path produces the stored form; upload_reference and
 * resolve_data_home_attachment take it apart, one to the path below uploads, the other to a file
 * on disk. The first looks at the disk to resolve links, while upload_reference works on the path
 * text alone.
 */
#include "storage/file_store/upload_paths.h"

#include <system_error>

#include "storage/file_manager.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

namespace {

// The path as the disk has it where it exists, else as written with "." and ".." folded.
fs::path settled(const fs::path& path) {
  // With an error_code, a file system failure is reported rather than thrown, and the purely
  // textual form is used instead.
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

// The rest of `path` after `base` when it lies strictly inside it, else none.
std::optional<fs::path> below(const fs::path& path, const fs::path& base) {
  // Compared by component, not as text: with base /h/uploads, /h/uploads/ab/a.png gives ab/a.png
  // while /h/uploads2/a.png gives none.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  if (rest.empty()) return std::nullopt;
  return rest;
}

bool plain_relative(const fs::path& rest) {
  for (const auto& part : rest)
    if (part == ".." || part == "." || part.empty()) return false;
  return !rest.empty() && rest.is_relative();
}

}  // namespace

std::string attachment_stored_path(const fs::path& data_home, std::string_view file_path) {
  const fs::path given{std::string(file_path)};
  if (!given.is_absolute() || data_home.empty()) return std::string(file_path);
  const fs::path path = settled(given);
  // The home is settled too, since one reached through a link would not match the resolved file
  // path.
  const fs::path home = settled(data_home);
  for (const char* folder : {kUploadsFolder, kChatAttachmentsFolder})
    if (auto rest = below(path, home / folder)) return (fs::path(folder) / *rest).generic_string();
  return std::string(file_path);
}

std::optional<std::string> upload_reference(const fs::path& data_home, std::string_view stored_path) {
  const fs::path path{std::string(stored_path)};
  if (path.is_absolute()) {
    if (data_home.empty()) return std::nullopt;
    auto rest = below(path.lexically_normal(), (data_home / kUploadsFolder).lexically_normal());
    if (!rest || !plain_relative(*rest)) return std::nullopt;
    return rest->generic_string();
  }
  auto part = path.begin();
  if (part == path.end() || *part != kUploadsFolder) return std::nullopt;
  fs::path rest;
  for (++part; part != path.end(); ++part) rest /= *part;
  if (rest.empty()) return std::nullopt;
  return rest.generic_string();
}

Result<fs::path> resolve_data_home_attachment(const fs::path& data_home, std::string_view stored_path) {
  const fs::path path{std::string(stored_path)};
  auto part = path.begin();
  // The end test comes before *part is read, so an empty stored path is refused without
  // dereferencing the end iterator.
  if (data_home.empty() || path.is_absolute() || part == path.end() ||
      (*part != kUploadsFolder && *part != kChatAttachmentsFolder))
    return fail("not a data-home attachment: " + std::string(stored_path));
  // "uploads/ab/a.png" splits into the uploads folder of the data home and the rest "ab/a.png".
  const fs::path folder = data_home / *part;
  fs::path rest;
  for (++part; part != path.end(); ++part) rest /= *part;
  return resolve_stored_file(folder, rest.generic_string());
}

// One mutex for the whole process, made on first use; it is not recursive, so a holder must not
// lock it again.
std::mutex& upload_records_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace tarvo::storage::file_store
