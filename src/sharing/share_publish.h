#pragma once
// A finished share package becomes a published share in three calls to the share service: init (the
// service reserves a share and says where to upload), the upload of the package (only to the tenant
// service's own origin, since it carries the session key) and the publish. Progress goes to the browsers,
// the request's cancellation is watched at every wait, the publish is retried once and re-checked when its
// outcome is uncertain, and a share created but not completed is deleted.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/cancel_token.h"
#include "common/json_record_decl.h"
#include "common/result.h"
#include "sharing/share_api.h"
#include "sharing/share_package.h"
#include "sharing/share_progress.h"
#include "sharing/share_records.h"

namespace tarvo::sharing {

// Init 30 s x 2, publish 120 s x 2, clean-up 5 s: the limits are ShareCallLimits' defaults.
inline constexpr int kShareInitAttempts = 2;
inline constexpr int kSharePublishAttempts = 2;

// The failure of one step. `share_may_exist`: the request may have been carried out although no valid
// answer came (a transport failure, a 5xx of the publish, an unreadable success answer).
struct ShareStepError {
  std::string message;
  bool share_may_exist = false;
};
template <class T>
using ShareStep = tl::expected<T, ShareStepError>;

struct InitShareResponse {
  std::string share_id;
  std::string upload_url;
  std::map<std::string, std::string> upload_headers;
  std::string upload_token;
  std::optional<ConversationShareItem> item;
};
// Read from the answer's "data" when it has one; `shareId` required, the rest optional.
Result<InitShareResponse> decode_init_share_response(const nlohmann::json& answer);

// What one share request tells the service at init (and again at a re-check or a settling).
struct ShareInitRequest {
  std::string request_id;
  std::string conversation_id;
  std::string title;
  std::uint64_t package_size_bytes = 0;
  std::string package_sha256;
  std::uint64_t message_count = 0;
  std::uint64_t asset_count = 0;
};
ShareInitRequest share_init_request(std::string request_id, std::string conversation_id, std::string title,
                                    const SharePackageResult& package);
// The JSON body, keys in the service's order.
std::string share_init_body(const ShareInitRequest& request);

// POST /v1/conversation-shares/init: two attempts, the second only after a transport failure or an
// unreadable answer; a status outside 2xx fails at once.
async::Task<ShareStep<InitShareResponse>> init_share_upload(ShareApiClient api, ShareInitRequest request,
                                                            CancelToken cancel);
// DELETE /v1/conversation-shares/{id} within 5 s; whatever happens is ignored.
async::Task<void> delete_share_quietly(ShareApiClient api, std::string share_id);
// Repeats the init with a token nothing cancels and deletes the share its answer names.
async::Task<void> settle_and_delete_share(ShareApiClient api, ShareInitRequest request);
async::Task<void> delete_share_in_background(ShareApiClient api, std::string share_id);

// The same scheme, host and effective port as the tenant base; else the refusal text.
Status is_trusted_upload_url(std::string_view upload_url, std::string_view base_url);
// "conversation_share_cancelled" once the token is set, else the record.
Result<ConversationShareItem> finish_unless_cancelled(ConversationShareItem item, const CancelToken& cancel);
ShareStepError publish_failed_error(bool share_may_exist);

// The counters of one upload body: bytes handed to the connection and the highest whole percentage
// reported, raised by compare-and-swap so each percentage is reported once whichever thread reads.
class ShareUploadBody {
 public:
  ShareUploadBody(std::uint64_t total, ShareProgressEmitter emitter, std::string request_id,
                  std::string conversation_id)
      : total_(total),
        emitter_(std::move(emitter)),
        request_id_(std::move(request_id)),
        conversation_id_(std::move(conversation_id)) {}
  // `bytes` more were handed over.
  void sent(std::uint64_t bytes);
  std::uint64_t bytes_sent() const { return sent_.load(); }
  static std::uint64_t percent(std::uint64_t sent, std::uint64_t total);

 private:
  std::uint64_t total_;
  ShareProgressEmitter emitter_;
  std::string request_id_, conversation_id_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::int64_t> highest_{0};  // the "uploading" at 0 is the start's own report
};

// The whole publication of one package; every failure ends in its text.
async::Task<Result<ConversationShareItem>> upload_and_publish_share(
    ShareApiClient api, SharePackageResult package, std::string request_id, std::string conversation_id,
    std::string title, ShareProgressEmitter progress, CancelToken cancel);

}  // namespace tarvo::sharing
