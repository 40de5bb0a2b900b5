#pragma once
// The records of the cloud's conversation-share API as the system reads and writes them: one share record,
// the tenant's share limits and one progress report of a share creation. Also the id rule every share id,
// request id and conversation id of the share calls follows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::sharing {

// 1 to 128 bytes, each an ASCII letter, digit, "_" or "-".
bool is_valid_share_id(std::string_view id);

struct ConversationShareItem {
  std::string id;
  std::string client_conversation_id;
  std::string title;
  std::string share_url;
  std::string status;
  std::uint64_t message_count = 0;
  std::uint64_t asset_count = 0;
  std::uint64_t size_bytes = 0;
  std::string created_at;
  std::optional<std::string> revoked_at;

  static auto json_record() {
    using tarvo::field;
    using I = ConversationShareItem;
    return tarvo::record("ConversationShareItem", field("id", &I::id),
                         field("clientConversationId", &I::client_conversation_id), field("title", &I::title),
                         field("shareUrl", &I::share_url), field("status", &I::status),
                         field("messageCount", &I::message_count).or_default(),
                         field("assetCount", &I::asset_count).or_default(),
                         field("sizeBytes", &I::size_bytes).or_default(), field("createdAt", &I::created_at),
                         field("revokedAt", &I::revoked_at));
  }
};

struct ConversationShareCapabilities {
  bool enabled = false;
  std::uint64_t total_limit_bytes = 0;
  std::uint64_t single_file_limit_bytes = 0;
  std::uint64_t max_files = 0;

  static auto json_record() {
    using tarvo::field;
    using C = ConversationShareCapabilities;
    return tarvo::record("ConversationShareCapabilities", field("enabled", &C::enabled),
                         field("totalLimitBytes", &C::total_limit_bytes),
                         field("singleFileLimitBytes", &C::single_file_limit_bytes),
                         field("maxFiles", &C::max_files));
  }
};

// One share record read from a cloud value: the six texts are required, the three counts default to 0 and
// "revokedAt" to null; unknown members are skipped. (A member named twice never reaches a value: the strict
// text reader refuses it.)
Result<ConversationShareItem> deserialize_ConversationShareItem(const nlohmann::json& value);

// The member "data" when `answer` is an object that has it, else the whole answer.
const nlohmann::json& share_api_data_field(const nlohmann::json& answer);

}  // namespace tarvo::sharing
