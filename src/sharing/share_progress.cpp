/*
 * Both ways of reporting end in emit_share_progress, which hands the emitter a freshly built
 * report; UploadProgress adds the running byte count and the last reported percentage, and expects
 * start() before the first sent().
 */
#include "sharing/share_progress.h"

#include <cstdint>
#include <utility>

namespace tarvo::sharing {

void emit_share_progress(const ShareProgressEmitter& emitter, const std::string& request_id,
                         const std::string& conversation_id, const std::string& stage,
                         std::uint64_t bytes_sent, std::uint64_t total_bytes) {
  if (!emitter) return;
  emitter(ConversationShareProgress{request_id, conversation_id, stage, bytes_sent, total_bytes});
}

UploadProgress::UploadProgress(ShareProgressEmitter emitter, std::string request_id,
                               std::string conversation_id, std::uint64_t total_bytes)
    : emitter_(std::move(emitter)),
      request_id_(std::move(request_id)),
      conversation_id_(std::move(conversation_id)),
      total_(total_bytes) {}

void UploadProgress::start() {
  emit_share_progress(emitter_, request_id_, conversation_id_, "uploading", 0, total_);
  // Marks 0% as already told; left at -1, a first chunk below 1% would repeat it.
  reported_ = 0;
}

void UploadProgress::sent(std::uint64_t bytes) {
  sent_ += bytes;
  int percent = 100;
  if (total_ > 0) {
    const std::uint64_t capped = sent_ > total_ ? total_ : sent_;
    // capped x 100 overflows only past 184 PB; such a size is judged in floating point.
    percent =
        capped < UINT64_MAX / 100
            ? static_cast<int>(capped * 100 / total_)
            : static_cast<int>(static_cast<long double>(capped) * 100 / static_cast<long double>(total_));
  }
  // Strictly greater, so a chunk within the same percent stays silent: of 300 bytes, 2 sent gives
  // 0 and no report, 3 gives 1 and one report.
  if (percent > reported_) {
    reported_ = percent;
    emit_share_progress(emitter_, request_id_, conversation_id_, "uploading", sent_, total_);
  }
}

}  // namespace tarvo::sharing
