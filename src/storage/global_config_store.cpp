/*
 * Keeps text settings in one JSON object that set and remove read whole, change in memory and
 * write back whole, while one key bypasses it and has a plain text file of its own. Stores opened
 * on the same folder share a lock, which the two writers hold from before the read until after the
 * write, so neither loses the other's key. get takes no lock.
 */
#include "storage/global_config_store.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/shared_per_key.h"
#include "platform/files.h"
#include "storage/fs_atomic.h"
#include "storage/fs_checks.h"
#include "storage/private_files.h"
#include "storage/text_io.h"

#include "common/async/poison_mutex.h"

namespace tarvo::storage {

namespace fs = std::filesystem;

namespace detail {
// A named type over the mutex lets the header get by with a forward declaration; the monostate
// means that the lock carries no value of its own.
class ConfigFolderLock : public async::PoisonMutex<std::monostate> {};
}  // namespace detail

namespace {

constexpr std::string_view kCloudAuthKey = "cloud_auth";
const std::string kPoisoned = "global config lock poisoned";

// The lock is found by the folder's absolute, normalized text without trailing slashes, so
// "/a/b/../c/" and "/a/c" lead to the same one. Only the text is compared; links are not resolved.
std::shared_ptr<detail::ConfigFolderLock> folder_lock(const fs::path& root) {
  static SharedPerKey<detail::ConfigFolderLock> locks;
  std::error_code ec;
  fs::path key = fs::absolute(root, ec);
  if (ec) key = root;
  key = key.lexically_normal();
  std::string text = key.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return locks.get(text);
}

using Map = std::map<std::string, std::string>;

// A missing file, text that does not parse and JSON other than an object read as an empty map;
// only a failed read is an error. One value that is not a string empties the whole result:
// {"a":"x","b":1} gives no keys.
Result<Map> read_map(const fs::path& file) {
  Map map;
  if (!exists_following(file)) return map;
  auto text = read_text_file(file);
  if (!text) return fail(text.error());
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return map;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_string()) return Map{};
    map[it.key()] = it.value().get<std::string>();
  }
  return map;
}

Status write_map(const fs::path& root, const Map& map) {
  std::string bytes;
  // dump throws on a string that is not valid UTF-8; caught here, it becomes an error before the
  // file is touched.
  try {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, v] : map) obj[k] = v;
    bytes = obj.dump(2);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return write_private_replacing(root / "config.json", root / "config.json.tmp", bytes);
}

}  // namespace

GlobalConfigStore GlobalConfigStore::open(fs::path root) {
  (void)make_private_folder(root / "auth");  // a failure is reported by the first write
  // Fetched ahead of the return, which moves root away.
  auto lock = folder_lock(root);
  return GlobalConfigStore(std::move(root), std::move(lock));
}

Result<std::optional<std::string>> GlobalConfigStore::get(std::string_view key) const {
  if (key == kCloudAuthKey) {
    fs::path file = root_ / "auth" / "cloud_auth";
    if (!exists_following(file)) return std::optional<std::string>();
    auto text = read_text_file(file);
    if (!text) return fail(text.error());
    return std::optional<std::string>(std::move(*text));
  }
  auto map = read_map(root_ / "config.json");
  if (!map) return fail(map.error());
  auto it = map->find(std::string(key));
  if (it == map->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status GlobalConfigStore::set(std::string_view key, std::string_view value) {
  auto guard = lock_->lock(kPoisoned);
  if (!guard) return fail(guard.error());
  if (key == kCloudAuthKey) {
    // The sign-in record: the owner's alone, in a folder of the owner's alone.
    fs::path dir = root_ / "auth";
    return write_private_replacing(dir / "cloud_auth", dir / "cloud_auth.tmp", value);
  }
  auto map = read_map(root_ / "config.json");
  if (!map) return fail(map.error());
  (*map)[std::string(key)] = std::string(value);
  return write_map(root_, *map);
}

Status GlobalConfigStore::remove(std::string_view key) {
  auto guard = lock_->lock(kPoisoned);
  if (!guard) return fail(guard.error());
  if (key == kCloudAuthKey) {
    fs::path file = root_ / "auth" / "cloud_auth";
    std::error_code ec;
    // Looks at the link itself, so a dangling link is removed too and not taken for an absent
    // record.
    if (!fs::exists(fs::symlink_status(file, ec))) return {};
    // remove also returns false, with no error set, when the file vanished since the check; only a
    // set code is a failure.
    if (!fs::remove(file, ec) && ec) return fail(platform::os_error(ec.value()));
    return {};
  }
  auto map = read_map(root_ / "config.json");
  if (!map) return fail(map.error());
  map->erase(std::string(key));
  return write_map(root_, *map);
}

}  // namespace tarvo::storage
