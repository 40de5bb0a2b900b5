#pragma once
// The reply forwarding task of a running Feishu channel: the host events of its conversations become the
// connector's sends, one at a time and in order. Text deltas stream into the conversation's card (and mark
// the conversation as streamed, so the turn runner does not send the answer again), the end or failure of
// the stream closes the card, and a permission request or a question reaches the chat as its prompt text.
// Conversations without a Feishu session target are not the channel's and are skipped.
#include <memory>

#include "common/async/channel.h"
#include "common/async/task_fwd.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::connector::im::feishu {
class FeishuConnector;
struct FeishuSharedState;
}  // namespace tarvo::connector::im::feishu

namespace tarvo::web_api {

// One event to its end; failures are logged.
// `shared` (may be none) holds the turns' typing reactions, cleared by every event of a run.
async::Task<void> forward_feishu_event(HostEvent event,
                                       std::shared_ptr<connector::im::feishu::FeishuConnector> connector,
                                       std::shared_ptr<ReplySuppressionSet> streamed,
                                       std::shared_ptr<connector::im::feishu::FeishuSharedState> shared);

// Returns once every sender of `events` is gone and the queue is drained.
async::Task<void> run_feishu_forwarding(async::Receiver<HostEvent> events,
                                        std::shared_ptr<connector::im::feishu::FeishuConnector> connector,
                                        std::shared_ptr<ReplySuppressionSet> streamed,
                                        std::shared_ptr<connector::im::feishu::FeishuSharedState> shared);

}  // namespace tarvo::web_api
