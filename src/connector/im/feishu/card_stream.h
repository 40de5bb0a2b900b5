#pragma once
// The task of one streaming card, from its delivery to its final or failure state: it gathers the chunks
// of the answer into batches (100 ms from a batch's first chunk), keeps 100 ms between the card's updates,
// sends the whole text with every update, numbers every update of the card 1, 2, 3 … and at the end
// switches the card out of streaming mode. A card the platform reports gone (230005) ends the task.
#include <chrono>
#include <memory>
#include <string>

#include "common/async/channel.h"
#include "common/async/task_fwd.h"
#include "connector/im/feishu/card.h"

namespace tarvo::connector::im::feishu {

inline constexpr std::chrono::milliseconds kCardBatchWindow{100};
inline constexpr std::chrono::milliseconds kCardUpdateGap{100};
inline constexpr const char* kCardFailureText = "❌ 处理失败";
inline constexpr std::int64_t kCardGoneCode = 230005;

async::Task<void> feishu_cardkit_flush(std::shared_ptr<FeishuCardStreamer> streamer, std::string session_id,
                                       std::string card_id, async::Receiver<CardStreamMessage> queue);

// Starts the task detached on the caller's executor.
async::Task<void> spawn_card_stream(std::shared_ptr<FeishuCardStreamer> streamer, std::string session_id,
                                    std::string card_id, async::Receiver<CardStreamMessage> queue);

}  // namespace tarvo::connector::im::feishu
