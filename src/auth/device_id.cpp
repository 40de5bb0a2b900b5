/*
 * Finds the installation's id in the data home or makes one, and goes on with an unsaved id when
 * the file system refuses. load_or_create_device_id tries a plain read, then an exclusive create,
 * then, when the file already exists, repeated reads and at last an atomic overwrite. The same
 * fresh id serves every fallback, so one call makes at most one UUID. The rereads sleep on the
 * calling thread, at least 20 ms for a full round.
 */
#include "auth/device_id.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "common/unicode.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "storage/fs_atomic.h"

namespace tarvo::auth {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_lib::auth::device_id";
constexpr int kRereads = 20;

std::optional<std::string> read_valid_id(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text(unicode::trim(unicode::to_valid_utf8_lossy(raw)));
  // The 64-byte limit applies after conversion and trimming, so a trailing newline in the file
  // does no harm.
  if (text.empty() || text.size() > 64) return std::nullopt;
  return text;
}

std::optional<std::string> reread_valid_id(const fs::path& file) {
  for (int i = 0; i < kRereads; ++i) {
    if (auto id = read_valid_id(file)) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

}  // namespace

std::string load_or_create_device_id(const fs::path& data_home) {
  const fs::path file = data_home / "device_id";
  if (auto id = read_valid_id(file)) return *id;

  std::string fresh = new_uuid_v4_text();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);

  auto created = platform::File::create_new(file);
  if (created) {
    Status written = created->write_all(fresh);
    if (written) written = created->sync();
    created->close();
    if (!written) {
      // A partly written file must go: its first 10 bytes, say, would pass read_valid_id as a
      // complete id on the next run.
      fs::remove(file, ec);
      TLOG_WARN(kTarget, "[device_id] failed to persist {}: {} \xE2\x80\x94 using ephemeral id this session",
                file.string(), written.error().full_text());
    }
    return fresh;
  }
  if (created.error().os_code() != EEXIST) {
    TLOG_WARN(kTarget, "[device_id] failed to persist {}: {} \xE2\x80\x94 using ephemeral id this session",
              file.string(), created.error().full_text());
    return fresh;
  }

  // Another process is creating it at this moment: its id wins once it is written.
  if (auto id = reread_valid_id(file)) return *id;
  TLOG_WARN(kTarget, "[device_id] {} exists but contains no valid id \xE2\x80\x94 repairing it",
            file.string());
  if (auto repaired = storage::write_atomic(file, fresh); repaired) {
    // Another process may have repaired the file too, so the id now on disk is returned, not
    // necessarily the one written here.
    if (auto id = read_valid_id(file)) return *id;
    return fresh;
  } else {
    if (auto id = reread_valid_id(file)) return *id;
    TLOG_WARN(kTarget, "[device_id] failed to repair {}: {} \xE2\x80\x94 using ephemeral id this session",
              file.string(), repaired.error().full_text());
    return fresh;
  }
}

}  // namespace tarvo::auth
