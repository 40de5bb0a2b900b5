#include "runtime/pending/pending_session_directory.h"

#include <utility>

#include "storage/current_user_storage.h"
#include "storage/file_store/conversation_meta.h"

namespace tarvo::runtime {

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
  std::filesystem::path store_root() const override { return resolver_->conversations_dir(); }

 private:
  std::shared_ptr<const storage::ConversationDirResolver> resolver_;
};

}  // namespace

std::shared_ptr<PendingSessionDirectory> account_pending_directory(
    std::shared_ptr<const storage::ConversationDirResolver> resolver) {
  return std::make_shared<AccountPendingDirectory>(std::move(resolver));
}

}  // namespace tarvo::runtime
