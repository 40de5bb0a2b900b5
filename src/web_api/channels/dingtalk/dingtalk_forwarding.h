#pragma once
// The reply forwarding task of a running DingTalk channel: the host events of its conversations' runs
// (text deltas, the end of the answer, a failure, permission requests and questions) become the reply
// manager's card operations, one at a time and in order; the thinking reaction comes down at the first.
#include <memory>
#include <set>
#include <string>

#include "common/async/channel.h"
#include "common/async/task_fwd.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::connector::im::dingtalk {
struct ReplyManager;
}

namespace tarvo::web_api {

// The conversations that received streamed reply text: the turn runner then sends no final answer itself
// (the channel's suppression set, channel_slots(state).suppression).
using DingtalkStreamedSessions = ReplySuppressionSet;

// Returns once every sender of `events` is gone and the queue is drained.
async::Task<void> forward_dingtalk_replies(async::Receiver<HostEvent> events,
                                           std::shared_ptr<connector::im::dingtalk::ReplyManager> manager,
                                           std::shared_ptr<DingtalkStreamedSessions> streamed);

}  // namespace tarvo::web_api
