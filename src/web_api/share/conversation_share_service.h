#pragma once
// The conversation share service behind the seven share routes: capabilities, the draft, creation and its
// cancellation, the records, stopping a share and removing a record. Each operation yields the JSON answer
// (records keep their declared key order) or the ApiError the route answers with. The stand-in, for tables built without a server, refuses every
// call.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/json_record.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

// The body of a share creation.
struct CreateConversationShareRequest {
  std::string request_id;                           // "requestId"
  std::string title;                                // "title"
  std::vector<std::string> selected_message_ids;    // "selectedMessageIds"
  std::vector<std::string> selected_candidate_ids;  // "selectedCandidateIds"

  static auto json_record() {
    using tarvo::field;
    using R = CreateConversationShareRequest;
    return tarvo::record("CreateConversationShareRequest", field("requestId", &R::request_id),
                         field("title", &R::title), field("selectedMessageIds", &R::selected_message_ids),
                         field("selectedCandidateIds", &R::selected_candidate_ids));
  }
};

class ConversationShareService {
 public:
  virtual ~ConversationShareService() = default;
  virtual async::Task<ApiResult<nlohmann::ordered_json>> capabilities() = 0;
  virtual async::Task<ApiResult<nlohmann::ordered_json>> build_draft(std::string conversation_id) = 0;
  virtual async::Task<ApiResult<nlohmann::ordered_json>> create_share(std::string conversation_id,
                                                              CreateConversationShareRequest request) = 0;
  virtual async::Task<ApiResult<nlohmann::ordered_json>> cancel_share_request(std::string request_id) = 0;
  virtual async::Task<ApiResult<nlohmann::ordered_json>> list_shares(std::optional<std::string> conversation_id) = 0;
  virtual async::Task<ApiResult<nlohmann::ordered_json>> stop_share(std::string share_id) = 0;
  virtual async::Task<ApiResult<nlohmann::ordered_json>> remove_share_record(std::string share_id) = 0;
};

// The error every call of the stand-in yields: 501 "not implemented" with code "not_implemented".
ApiError share_service_unavailable_error();
// A service that refuses every call with that error.
std::shared_ptr<ConversationShareService> make_unavailable_share_service();

}  // namespace tarvo::web_api
