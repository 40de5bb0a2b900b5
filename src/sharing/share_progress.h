#pragma once
// Progress of a share creation as the browsers see it: one report per stage change, and during the upload
// one more each time the whole-number percentage rises.
#include <cstdint>
#include <functional>
#include <string>

#include "common/json_record_decl.h"

namespace tarvo::sharing {

struct ConversationShareProgress {
  std::string request_id;
  std::string conversation_id;
  std::string stage;  // "packaging", "uploading", "publishing"
  std::uint64_t bytes_sent = 0;
  std::uint64_t total_bytes = 0;

  static auto json_record() {
    using tarvo::field;
    using P = ConversationShareProgress;
    return tarvo::record("ConversationShareProgress", field("requestId", &P::request_id),
                         field("conversationId", &P::conversation_id), field("stage", &P::stage),
                         field("bytesSent", &P::bytes_sent), field("totalBytes", &P::total_bytes));
  }
};

// Hands one report on; never fails (a report nobody receives is dropped).
using ShareProgressEmitter = std::function<void(const ConversationShareProgress&)>;

void emit_share_progress(const ShareProgressEmitter& emitter, const std::string& request_id,
                         const std::string& conversation_id, const std::string& stage,
                         std::uint64_t bytes_sent, std::uint64_t total_bytes);

// The "uploading" reports of one upload: the first at 0 bytes, then one whenever bytes sent x 100 / size,
// rounded down and capped at 100 (100 for an empty package), rises above every percentage reported before.
class UploadProgress {
 public:
  UploadProgress(ShareProgressEmitter emitter, std::string request_id, std::string conversation_id,
                 std::uint64_t total_bytes);
  // The report at 0 bytes.
  void start();
  // A chunk of `bytes` was handed to the network.
  void sent(std::uint64_t bytes);
  std::uint64_t bytes_sent() const { return sent_; }

 private:
  ShareProgressEmitter emitter_;
  std::string request_id_, conversation_id_;
  std::uint64_t total_ = 0;
  std::uint64_t sent_ = 0;
  int reported_ = -1;
};

}  // namespace tarvo::sharing
