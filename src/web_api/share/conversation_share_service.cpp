/*
 * Answers each share operation with the same 501 failure, which lets the share routes be built and
 * reply in the usual way when no real service is given to them.
 */
#include "web_api/share/conversation_share_service.h"

#include "common/async/task.h"
namespace tarvo::web_api {

namespace {

class UnavailableShareService final : public ConversationShareService {
 public:
  async::Task<ApiResult<nlohmann::ordered_json>> capabilities() override { co_return refuse(); }
  async::Task<ApiResult<nlohmann::ordered_json>> build_draft(std::string) override { co_return refuse(); }
  async::Task<ApiResult<nlohmann::ordered_json>> create_share(std::string, CreateConversationShareRequest) override {
    co_return refuse();
  }
  async::Task<ApiResult<nlohmann::ordered_json>> cancel_share_request(std::string) override { co_return refuse(); }
  async::Task<ApiResult<nlohmann::ordered_json>> list_shares(std::optional<std::string>) override {
    co_return refuse();
  }
  async::Task<ApiResult<nlohmann::ordered_json>> stop_share(std::string) override { co_return refuse(); }
  async::Task<ApiResult<nlohmann::ordered_json>> remove_share_record(std::string) override { co_return refuse(); }

 private:
  // All the overrides end here, so the status and code clients see are decided in one place. The
  // error is made afresh per call, and nothing is kept between calls, so one instance can serve
  // many requests.
  static ApiResult<nlohmann::ordered_json> refuse() { return tl::unexpected(share_service_unavailable_error()); }
};

}  // namespace

ApiError share_service_unavailable_error() {
  return ApiError::with_status("not implemented", "not_implemented", 501);
}

// Handed out as the interface type, since the class itself is local to this source; the result is
// never null.
std::shared_ptr<ConversationShareService> make_unavailable_share_service() {
  return std::make_shared<UnavailableShareService>();
}

}  // namespace tarvo::web_api
