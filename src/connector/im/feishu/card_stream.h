#pragma once
// The task of one streaming card, from its delivery to its final or failure state: it gathers the chunks
// of the answer into batches (100 ms from a batch's first chunk), keeps 100 ms between the card's updates,
// sends the whole text with every update, numbers every update of the card 1, 2, 3 … and at the end
// switches the card out of streaming mode. A card the platform reports gone (230005) ends the task. A card
// kept on file is noted before its numbers pass the block on file, and once its end reached the chat.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/async/channel.h"
#include "common/async/task_fwd.h"
#include "connector/im/feishu/card.h"

namespace tarvo::connector::im::feishu {

inline constexpr std::chrono::milliseconds kCardBatchWindow{100};
inline constexpr std::chrono::milliseconds kCardUpdateGap{100};
// A refused end of a card's streaming mode is tried this many times in all, the first retry this long after
// the refusal and each later one twice as long.
inline constexpr int kFinalSettingsAttempts = 3;
inline constexpr std::chrono::milliseconds kFinalSettingsBackoff{1000};
inline constexpr const char* kCardFailureText = "❌ 处理失败";
inline constexpr std::int64_t kCardGoneCode = 230005;
// Feishu's frequency limits ("request trigger frequency limit", and a chat's message rate): they lift over
// seconds, so a card's reopen and its final text wait them out rather than giving the card up.
inline constexpr std::int64_t kFeishuFrequencyLimitCode = 99991400;
inline constexpr std::int64_t kFeishuChatRateLimitCode = 230020;
// How many times in all a call so limited is tried (1, 2, 4, 8 s apart).
inline constexpr int kFrequencyLimitAttempts = 5;
inline bool feishu_frequency_limited(const std::optional<std::int64_t>& code) {
  return code && (*code == kFeishuFrequencyLimitCode || *code == kFeishuChatRateLimitCode);
}

// Where a card's stream task begins. A card of this run starts at 0 with a block of numbers on file; a card
// taken over from an earlier run starts above the numbers that run had on file, keeps nothing on file itself
// (its finish is awaited by the one send that finishes it) and switches the card's streaming mode on again
// first (the platform ends it on its own after a while, or the earlier run had ended it unanswered).
struct CardStreamStart {
  std::string message_id;
  std::uint64_t sequence = 0;  // the last number used or reserved for the card
  std::uint64_t reserved = 0;  // numbers up to this one are on file
  bool on_file = false;        // the card is kept on file through the streamer's listener
  bool reopen = false;
  // The stream's key in the streamer (feishu_card_stream_key); empty: the session's own.
  std::string key;
};

async::Task<void> feishu_cardkit_flush(std::shared_ptr<FeishuCardStreamer> streamer, std::string session_id,
                                       std::string card_id, async::Receiver<CardStreamMessage> queue,
                                       CardStreamStart start = {});

// Starts the task detached on the caller's executor.
async::Task<void> spawn_card_stream(std::shared_ptr<FeishuCardStreamer> streamer, std::string session_id,
                                    std::string card_id, async::Receiver<CardStreamMessage> queue,
                                    CardStreamStart start = {});

}  // namespace tarvo::connector::im::feishu
