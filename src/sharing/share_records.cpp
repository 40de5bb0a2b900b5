/*
 * Checks ids byte by byte and decodes share records from JSON through the field list that the
 * record type declares.
 */
#include "sharing/share_records.h"

#include "common/json_record.h"

namespace tarvo::sharing {

bool is_valid_share_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<ConversationShareItem> deserialize_ConversationShareItem(const nlohmann::json& value) {
  return tarvo::decode<ConversationShareItem>(value);
}

const nlohmann::json& share_api_data_field(const nlohmann::json& answer) {
  if (answer.is_object()) {
    auto it = answer.find("data");
    // A "data" of null is returned as well; the reference points into `answer`, which must outlive
    // it.
    if (it != answer.end()) return *it;
  }
  return answer;
}

}  // namespace tarvo::sharing
