#pragma once
// The repair the conversation list runs before it lists: expert-team conversations that lost their source
// get it back (every call), and once per activation of a signed-in user the portable project identity of
// the user's conversations is reconciled. Blocking: the list route runs it on the blocking pool.
#include <cstdint>
#include <memory>
#include <optional>

#include "common/result.h"
#include "storage/current_user_storage.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::web_api {

struct ConversationRepairReport {
  std::uint64_t expert_team_sources_restored = 0;
  std::uint64_t project_identities_reconciled = 0;  // 0 when the identity pass did not run
  bool operator==(const ConversationRepairReport&) const = default;
};

struct ConversationRepairInput {
  std::shared_ptr<storage::file_store::FileStore> list_store;
  std::shared_ptr<storage::file_store::FileStore> user_store;  // with user_paths, only when the pass is due
  std::optional<storage::UserPaths> user_paths;
  bool identity_pass = false;
};

// The rest of a title after the first of "专家团:", "专家团：", "Expert Team:", "Expert team:" it begins
// with, trimmed; none when no prefix matches or nothing but blanks follows.
std::optional<std::string> expert_team_title_label(std::string_view title);

// Ends with the first failure of the listing, of a source write or of the identity pass; a conversation
// whose team view cannot be built is skipped with a warning.
Result<ConversationRepairReport> run_conversation_repair(ConversationRepairInput input);

// Settles the project identity of every conversation with a workspace folder of its own (cloud sync's
// resolution over the account's folders); answers how many conversations it wrote.
Result<std::uint64_t> resolve_local_project_identity(storage::file_store::FileStore& store,
                                                     const storage::UserPaths& paths);

}  // namespace tarvo::web_api
