#pragma once
// The user's record of the skills they shared: skill-share-history.json in the user root, newest first.
// Each record's delete token is kept encrypted with the master key; plain tokens of older files are still
// read. The file is replaced whole through a ".tmp" sibling, with the previous content kept as ".bak".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"
#include "web_api/http/api_error.h"

namespace tarvo::storage {
class SecureStorage;
}

namespace tarvo::web_api {

inline constexpr std::string_view kSkillShareHistoryFile = "skill-share-history.json";

struct SkillShareHistoryItem {
  std::string storage_id;
  std::string share_url;
  std::string delete_token;
  std::string skill_id;
  std::string skill_name;
  std::string skill_version;
  std::int64_t package_size = 0;
  std::string created_at;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("SkillShareHistoryItem", field("storageId", &SkillShareHistoryItem::storage_id),
                         field("shareUrl", &SkillShareHistoryItem::share_url),
                         field("deleteToken", &SkillShareHistoryItem::delete_token),
                         field("skillId", &SkillShareHistoryItem::skill_id),
                         field("skillName", &SkillShareHistoryItem::skill_name),
                         field("skillVersion", &SkillShareHistoryItem::skill_version),
                         field("packageSize", &SkillShareHistoryItem::package_size).or_default(),
                         field("createdAt", &SkillShareHistoryItem::created_at))
        .accept_array();
  }
  bool operator==(const SkillShareHistoryItem&) const = default;
};

// No file, or only white space: no records. Tokens that decrypt with `key` are given back in plain text.
ApiResult<std::vector<SkillShareHistoryItem>> load_skill_share_history(const std::filesystem::path& path,
                                                                       const storage::SecureStorage* key);
// Without a key the tokens cannot be protected, so nothing is written.
ApiResult<void> save_skill_share_history(const std::filesystem::path& path,
                                         const std::vector<SkillShareHistoryItem>& items,
                                         const storage::SecureStorage* key);

const SkillShareHistoryItem* find_share_by_storage_id(const std::vector<SkillShareHistoryItem>& items,
                                                      std::string_view storage_id);
void remove_shares_by_storage_id(std::vector<SkillShareHistoryItem>& items, std::string_view storage_id);

// The records as the browser sees them: every delete token answered as "".
nlohmann::ordered_json share_history_view(const std::vector<SkillShareHistoryItem>& items);

}  // namespace tarvo::web_api
