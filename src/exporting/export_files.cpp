/*
 * Gives the export its file helpers: writing a file whole, walking the staging folder in a
 * repeatable order, and turning paths and times into text. The walk lists each folder sorted, goes
 * down into sub-folders where they fall in that order, and hands the visitor each remaining path
 * with its name relative to the staging root. Failures come back as values that name the path
 * concerned, and the first one stops the walk.
 */
#include "exporting/export_files.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "common/local_zone.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "platform/file_times.h"

namespace tarvo::exporting {

namespace fs = std::filesystem;

Status write_file_creating_parents(const fs::path& path, std::string_view content) {
  std::error_code ec;
  // A bare file name has an empty parent, which create_directories would reject.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(path.parent_path().string() + ": " + ec.message());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("create " + path.string() + ": " + std::generic_category().message(errno));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffered bytes, so the stream is tested only afterwards; a full disk may
  // not show before that.
  out.close();
  if (!out) return fail("write " + path.string() + ": " + std::generic_category().message(errno));
  return {};
}

Result<std::vector<fs::path>> sorted_folder_entries(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> entries;
  // ec is tested before each step, so a failed open or increment ends the loop and the partial
  // list is dropped below. The iterator's own order is unspecified, hence the sort.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  if (ec) return fail(folder.string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end());
  return entries;
}

Result<std::string> staged_entry_name(const fs::path& staging, const fs::path& path) {
  // Purely textual, without touching the disk: for staging "/x/a", "/x/a/raw/gate.log" gives
  // "raw/gate.log", while "/x/b" gives "../b" and is refused.
  const fs::path relative = path.lexically_relative(staging);
  if (relative.empty() || *relative.begin() == "..")
    return fail(path.string() + " is not inside " + staging.string());
  std::string name = relative.generic_string();
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

namespace {

Status walk_folder(const fs::path& staging, const fs::path& folder,
                   const std::function<Status(const fs::path&, const std::string&)>& visit) {
  auto entries = sorted_folder_entries(folder);
  if (!entries) return tl::unexpected(entries.error());
  for (const fs::path& path : *entries) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is handed to the visitor instead
    // of being walked, and the recursion cannot loop through links.
    if (fs::is_directory(fs::symlink_status(path, ec))) {
      if (auto walked = walk_folder(staging, path, visit); !walked) return walked;
      continue;
    }
    auto name = staged_entry_name(staging, path);
    if (!name) return tl::unexpected(name.error());
    if (auto visited = visit(path, *name); !visited) return visited;
  }
  return {};
}

}  // namespace

Status for_each_staged_file(const fs::path& staging,
                            const std::function<Status(const fs::path&, const std::string&)>& visit) {
  return walk_folder(staging, staging, visit);
}

std::string path_text(const fs::path& path) { return unicode::to_valid_utf8_lossy(path.string()); }

std::optional<std::chrono::system_clock::time_point> file_modified_at(const fs::path& path) {
  return platform::last_write_time(path);
}

std::string local_rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  const std::chrono::seconds offset = local_utc_offset(now);
  // The wall clock of the zone written as UTC, then the zone's offset in place of "+00:00".
  std::string text = format_rfc3339(now + offset);
  // Cuts off the six characters of "+00:00".
  text.resize(text.size() - 6);
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(offset).count();
  // The sign is split off first so that division and remainder work on a positive number: -210
  // minutes becomes "-03:30".
  const auto magnitude = minutes < 0 ? -minutes : minutes;
  return text + fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

}  // namespace tarvo::exporting
