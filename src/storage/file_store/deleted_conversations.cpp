#include "storage/file_store/deleted_conversations.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

namespace {

// One set per root, keyed like the writer mutexes so that every opening of a root shares it. Ids are UUIDs
// that are never handed out again, so the sets only grow by the deletions of one run of the program.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::set<std::string, std::less<>>> deleted;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string root_key(const fs::path& root) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(root, ec);
  if (ec) key = fs::absolute(root, ec).lexically_normal();
  return key.string();
}

}  // namespace

void mark_conversation_deleted(const fs::path& root, std::string_view conversation_id) {
  const std::string key = root_key(root);
  std::lock_guard lock(registry().mutex);
  registry().deleted[key].emplace(conversation_id);
}

bool is_conversation_deleted(const fs::path& root, std::string_view conversation_id) {
  const std::string key = root_key(root);
  std::lock_guard lock(registry().mutex);
  auto it = registry().deleted.find(key);
  return it != registry().deleted.end() && it->second.find(conversation_id) != it->second.end();
}

}  // namespace tarvo::storage::file_store
