/*
 * Keeps one small JSON record per export archive, named after the archive, and reads it back. A
 * record is written under a temporary name and moved to its final name only when complete. The
 * reader treats whatever it cannot fully understand as no record, so callers never see a
 * half-filled owner.
 */
#include "web_api/conversations/export_owners.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/uuid.h"
#include "platform/files.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

namespace {

fs::path export_owners_dir(const fs::path& exports_dir) { return exports_dir / ".owners"; }

}  // namespace

Status record_export_owner(const fs::path& exports_dir, const std::string& file_name, const ExportOwner& owner) {
  const fs::path dir = export_owners_dir(exports_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create export owners folder " + dir.string() + ": " + ec.message());
  const std::string text =
      nlohmann::json{{"account", owner.account}, {"conversationId", owner.conversation_id}}.dump();
  // The random part keeps concurrent writers apart, and O_EXCL makes the open fail should the name
  // exist after all.
  const fs::path tmp = dir / (".tmp-" + Uuid::new_v4().to_string());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("create " + tmp.string() + ": " + std::error_code(errno, std::generic_category()).message());
  const int written = platform::write_fully(fd, text);
  ::close(fd);
  // The result is an error number, 0 for success. The temporary file is removed on both failure
  // paths.
  if (written != 0) {
    fs::remove(tmp, ec);
    return fail("write " + tmp.string() + ": " + std::error_code(written, std::generic_category()).message());
  }
  if (Status moved = platform::replace_file(tmp, dir / (file_name + ".json")); !moved) {
    fs::remove(tmp, ec);
    return moved;
  }
  return {};
}

std::optional<ExportOwner> read_export_owner(const fs::path& exports_dir, const std::string& file_name) {
  auto bytes = platform::read_file_bytes(export_owners_dir(exports_dir) / (file_name + ".json"), 64 * 1024);
  if (!bytes) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so ends as no record.
  auto value = nlohmann::json::parse(*bytes, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto account = value.find("account");
  auto conversation = value.find("conversationId");
  if (account == value.end() || !account->is_string() || conversation == value.end() || !conversation->is_string())
    return std::nullopt;
  return ExportOwner{account->get<std::string>(), conversation->get<std::string>()};
}

}  // namespace tarvo::web_api
