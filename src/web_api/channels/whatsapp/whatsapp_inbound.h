#pragma once
// The WhatsApp chats' road into conversations: every admitted message finds (or opens) its chat's
// conversation through the session router, is listed and announced to the page, may answer what the
// conversation waits for, and otherwise becomes an item of the conversation's pending queue, on file before
// its turn runs, as every IM platform's message does. Its answer goes back once, streamed by the reply
// forwarding or sent at the turn's end.
#include <atomic>
#include <filesystem>
#include <memory>

#include "common/async/channel.h"
#include "common/async/task_fwd.h"
#include "connector/im/shared/im_connector.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/whatsapp/whatsapp_forwarding.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::connector::im::whatsapp {
class WhatsappConnector;
}

namespace tarvo::web_api {

struct WebApiState;

// Reads the stream to its end, one message after the other. Each message that becomes a turn goes into
// its conversation's pending queue; `streamed` is the set the reply forwarding marks a streamed answer in,
// so the turn does not send it again.
async::Task<void> route_whatsapp_inbound(
    std::filesystem::path sessions_path, std::weak_ptr<WebApiState> state,
    connector::im::shared::ImInboundStream stream,
    std::shared_ptr<connector::im::whatsapp::WhatsappConnector> connector, async::Sender<HostEvent> events,
    std::shared_ptr<ReplySuppressionSet> streamed,
    std::shared_ptr<WhatsappStreamedSessions> followed = nullptr,
    std::shared_ptr<const std::atomic<bool>> stopping = nullptr);

}  // namespace tarvo::web_api
