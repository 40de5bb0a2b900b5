#include "runtime/pending/pending_marks.h"

#include <system_error>

#include "common/path_text.h"
#include "platform/files.h"

namespace tarvo::runtime::pending {

namespace fs = std::filesystem;

namespace {

Status make_empty_file(const fs::path& path) {
  auto file = platform::File::create_truncate(path);
  if (!file) return fail(file.error());
  file->close();
  return {};
}

// The folder, made when missing; a folder made now is synced into its parent so that its names survive.
Status ensure_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  fs::create_directories(folder, ec);
  if (ec) return fail(platform::os_error("create " + quoted_path(folder), ec.value()));
  return platform::sync_file(folder.parent_path());
}

}  // namespace

Status mark_pending_session(const fs::path& folder, const std::string& session_id) {
  const fs::path name = folder / session_id;
  std::error_code ec;
  if (fs::exists(name, ec)) return {};
  if (auto made = ensure_folder(folder); !made) return made;
  if (auto made = make_empty_file(name); !made) return made;
  return platform::sync_file(folder);
}

void unmark_pending_session(const fs::path& folder, const std::string& session_id) {
  std::error_code ec;
  fs::remove(folder / session_id, ec);
}

bool pending_marks_complete(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / kPendingMarksScannedName, ec);
}

Status set_pending_marks_complete(const fs::path& folder) {
  if (auto made = ensure_folder(folder); !made) return made;
  if (auto made = make_empty_file(folder / kPendingMarksScannedName); !made) return made;
  return platform::sync_file(folder);
}

Result<std::vector<std::string>> marked_pending_sessions(const fs::path& folder) {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return ids;
  if (ec) return fail(platform::os_error("list " + quoted_path(folder), ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    ids.push_back(std::move(name));
  }
  if (ec) return fail(platform::os_error("list " + quoted_path(folder), ec.value()));
  return ids;
}

}  // namespace tarvo::runtime::pending
