#include "storage/file_store/deleted_conversations.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

namespace {

// One set per root, keyed like the writer mutexes so that every opening of a root shares it. The sets only
// grow by the deletions of one run of the program, less the ids installed again.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::set<std::string, std::less<>>> deleted;
  std::map<std::string, std::map<std::string, std::uint64_t, std::less<>>> reinstalled;
  std::map<std::string, std::string> keys;  // a root as given -> its key
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string root_key(const fs::path& root) {
  const std::string given = root.string();
  {
    std::lock_guard lock(registry().mutex);
    if (auto known = registry().keys.find(given); known != registry().keys.end()) return known->second;
  }
  std::error_code ec;
  fs::path key = fs::weakly_canonical(root, ec);
  if (ec) key = fs::absolute(root, ec).lexically_normal();
  // A relative root means another folder after a change of the working folder: it is not kept.
  if (!root.is_absolute()) return key.string();
  std::lock_guard lock(registry().mutex);
  return registry().keys.emplace(given, key.string()).first->second;
}

}  // namespace

void mark_conversation_deleted(const fs::path& root, std::string_view conversation_id) {
  const std::string key = root_key(root);
  std::lock_guard lock(registry().mutex);
  registry().deleted[key].emplace(conversation_id);
}

void unmark_conversation_deleted(const fs::path& root, std::string_view conversation_id) {
  const std::string key = root_key(root);
  std::lock_guard lock(registry().mutex);
  auto it = registry().deleted.find(key);
  if (it == registry().deleted.end()) return;
  auto found = it->second.find(conversation_id);
  if (found == it->second.end()) return;
  ++registry().reinstalled[key][std::string(conversation_id)];
  it->second.erase(found);
}

std::uint64_t conversation_reinstall_count(const fs::path& root, std::string_view conversation_id) {
  const std::string key = root_key(root);
  std::lock_guard lock(registry().mutex);
  auto it = registry().reinstalled.find(key);
  if (it == registry().reinstalled.end()) return 0;
  auto count = it->second.find(conversation_id);
  return count == it->second.end() ? 0 : count->second;
}

bool is_conversation_deleted(const fs::path& root, std::string_view conversation_id) {
  const std::string key = root_key(root);
  std::lock_guard lock(registry().mutex);
  auto it = registry().deleted.find(key);
  return it != registry().deleted.end() && it->second.find(conversation_id) != it->second.end();
}

}  // namespace tarvo::storage::file_store
