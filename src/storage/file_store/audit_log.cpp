/*
 * Appends audit entries as JSON lines and moves a full log aside under the next free number.
 * append holds the store's writer mutex from the time stamp through the size check, the rotation
 * and the write, so two appends through the same store cannot both rotate.
 */
#include "storage/file_store/audit_log.h"

#include <system_error>

#include "common/digits.h"
#include "common/json_record.h"
#include "common/path_text.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/json_backup.h"
#include "storage/file_store/jsonl.h"
#include "storage/store_clock.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

namespace {

// The number of "audit.<n>.jsonl", n an unsigned 32-bit decimal with an optional "+".
std::optional<std::uint32_t> rotated_number(const std::string& name) {
  constexpr std::string_view prefix = "audit.", suffix = ".jsonl";
  // "audit.jsonl" has 11 characters and would match both prefix and suffix, which share its dot;
  // without this check the middle's length would be 11 - 12 and wrap around. "audit.7.jsonl" has
  // 13 and leaves "7".
  if (name.size() <= prefix.size() + suffix.size()) return std::nullopt;
  if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
  std::string_view middle(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
  return parse_unsigned<std::uint32_t>(middle);
}

Status rotate(const fs::path& folder, const fs::path& current) {
  // Wider than the parsed 32-bit numbers, so adding 1 to 4294967295 does not wrap to 0.
  std::uint64_t highest = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto n = rotated_number(it->path().filename().string()))
      highest = std::max<std::uint64_t>(highest, *n);
  }
  // One above the highest, gaps ignored: files 1 and 5 give 6, and no rotated file gives 1.
  const fs::path next = folder / ("audit." + std::to_string(highest + 1) + ".jsonl");
  if (auto moved = platform::replace_file(current, next); !moved) return moved;
  TLOG_INFO(kIoLogTarget, "Rotated {} \u2192 {}", quoted_path(current), quoted_path(next));
  return {};
}

}  // namespace

Status AuditLog::append(std::string_view action, std::string_view detail) {
  auto guard = store_->writer_mutex().lock("file store writer mutex poisoned");
  if (!guard) return fail(guard.error());
  AuditEntry entry{std::string(action), std::string(detail), stamp_now(store_->clock())};

  const fs::path folder = store_->root() / "audit";
  const fs::path current = folder / "audit.jsonl";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(platform::os_error(ec.value()));
  const auto size = fs::file_size(current, ec);
  // An error from file_size, as before the first entry when no log exists, skips rotation. The
  // size is tested before the new line is added, so a log can pass the limit by its last line.
  if (!ec && size >= kAuditRotateBytes) {
    // When the move fails, the entry is not written and the caller gets the error.
    if (auto rotated = rotate(folder, current); !rotated) return rotated;
  }
  return append_marked_line(current, to_json_text(encode(entry)));
}

}  // namespace tarvo::storage::file_store
