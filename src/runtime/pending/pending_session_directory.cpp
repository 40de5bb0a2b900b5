#include "runtime/pending/pending_session_directory.h"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/jsonl.h"

namespace tarvo::runtime::pending {

namespace {

class AccountPendingDirectory final : public PendingSessionDirectory {
 public:
  explicit AccountPendingDirectory(std::shared_ptr<const storage::ConversationDirResolver> resolver)
      : resolver_(std::move(resolver)) {}

  std::optional<std::filesystem::path> session_dir(const std::string& session_id) const override {
    return resolver_->ensure_conversation_dir(session_id);
  }
  bool is_archived(const std::string& session_id) const override {
    return storage::file_store::conversation_is_archived(*resolver_, session_id);
  }
  std::optional<std::string> unavailable() const override {
    if (storage::current_user_conversations_dir(*resolver_)) return std::nullopt;
    return "当前未登录，找不到账号的对话目录";
  }
  std::filesystem::path store_root() const override { return resolver_->conversations_dir(); }
  // Beside the conversations folder, in the account's own folder.
  std::optional<std::filesystem::path> queue_marks_dir() const override {
    return resolver_->conversations_dir().parent_path() / "pending_queues";
  }

 private:
  std::shared_ptr<const storage::ConversationDirResolver> resolver_;
};

}  // namespace

std::optional<std::filesystem::path> existing_session_dir(const PendingSessionDirectory& directory,
                                                          const std::string& session_id) {
  std::filesystem::path folder = directory.store_root() / session_id;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

std::set<std::string> stored_message_ids(const PendingSessionDirectory& directory, const std::string& session_id,
                                         const std::set<std::string>& wanted,
                                         std::optional<std::chrono::system_clock::time_point> since) {
  std::set<std::string> ids;
  if (wanted.empty()) return ids;
  const std::filesystem::path file = directory.store_root() / session_id / "messages.jsonl";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return ids;
  (void)storage::file_store::for_each_marked_line_newest_first(file, [&](std::string_view line) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object()) return true;
    auto id = record.find("id");
    if (id != record.end() && id->is_string() && wanted.contains(id->get<std::string>()))
      ids.insert(id->get<std::string>());
    if (ids.size() == wanted.size()) return false;
    auto created = record.find("createdAt");
    if (since && created != record.end() && created->is_string()) {
      auto at = parse_rfc3339(created->get<std::string>());
      if (at && *at < *since) return false;
    }
    return true;
  });
  return ids;
}

std::string stored_user_message_id(const std::string& item_id) { return "msg-" + item_id; }

std::shared_ptr<PendingSessionDirectory> account_pending_directory(
    std::shared_ptr<const storage::ConversationDirResolver> resolver) {
  return std::make_shared<AccountPendingDirectory>(std::move(resolver));
}

}  // namespace tarvo::runtime::pending
