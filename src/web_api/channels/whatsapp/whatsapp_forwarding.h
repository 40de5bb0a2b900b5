#pragma once
// The reply forwarding task of a running WhatsApp channel: the host events of its conversations (text
// deltas, the end of the answer, a failure, permission requests and questions) become the WhatsApp
// connector's sends, one at a time and in order. Conversations the channel has no inbound message for are
// not its own and are skipped.
#include <memory>
#include <set>
#include <string>

#include "common/async/channel_fwd.h"
#include "common/async/poison_mutex.h"
#include "common/async/task_fwd.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::connector::im::whatsapp {
class WhatsappConnector;
}

namespace tarvo::web_api {

// A set of conversations (the ones the running channel follows).
using WhatsappStreamedSessions = async::PoisonMutex<std::set<std::string>>;

// Returns once every sender of `events` is gone and the queue is drained. A conversation whose answer goes
// out streamed is marked in `streamed`, the platform's suppression set: its IM turn then sends no final
// answer itself. With `running`, the stream of a turn that runs on another connector (an earlier start of
// the channel) is not shown: that turn tells its chat itself.
async::Task<void> forward_whatsapp_events(
    async::Receiver<HostEvent> events, std::shared_ptr<connector::im::whatsapp::WhatsappConnector> connector,
    std::shared_ptr<ReplySuppressionSet> streamed, std::shared_ptr<RunningImTurns> running = nullptr);

}  // namespace tarvo::web_api
