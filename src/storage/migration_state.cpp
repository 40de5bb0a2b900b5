/*
 * Loads and saves the JSON document that holds migration records. Neither function locks by
 * itself, so a caller that changes the document takes migration_state_lock first and holds it from
 * the read to the end of the write.
 */
#include "storage/migration_state.h"

#include <system_error>

#include "platform/files.h"
#include "storage/fs_atomic.h"
#include "storage/fs_checks.h"
#include "storage/text_io.h"

namespace tarvo::storage {

namespace fs = std::filesystem;

Result<nlohmann::json> read_migration_state(const fs::path& path) {
  if (!exists_following(path)) return nlohmann::json{{"migrations", nlohmann::json::object()}};
  auto text = read_text_file(path);
  if (!text) return fail(text.error());
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) value = nlohmann::json::object();
  auto it = value.find("migrations");
  // Callers index "migrations" without a check, so {"migrations":[1]} is turned into
  // {"migrations":{}}, while other top-level keys stay.
  if (it == value.end() || !it->is_object()) value["migrations"] = nlohmann::json::object();
  return value;
}

Status write_migration_state(const fs::path& path, const nlohmann::json& value) {
  std::string bytes;
  try {
    // dump throws when a string is not valid UTF-8; that becomes an error here, before the old
    // file is touched.
    bytes = value.dump(2);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  if (!path.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(platform::os_error(ec.value()));
  }
  return write_replacing(path, tmp, bytes);
}

async::PoisonMutex<std::monostate>& migration_state_lock() {
  static async::PoisonMutex<std::monostate> lock;
  return lock;
}

}  // namespace tarvo::storage
