#pragma once
// The WhatsApp chats' road into conversations: every admitted message finds (or opens) its chat's
// conversation through the session router, is listed and announced to the page, may answer what the
// conversation waits for, and otherwise becomes one WhatsApp turn. A turn runs one at a time per
// conversation; its answer goes back once, streamed by the reply forwarding or sent at its end.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/async/channel.h"
#include "common/async/task_fwd.h"
#include "connector/im/shared/im_connector.h"
#include "runtime/pending/chat_attachment_ref.h"
#include "web_api/channels/whatsapp_forwarding.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::connector::im::whatsapp {
class WhatsappConnector;
}

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kWhatsappBusyText = "上一条消息还在处理中，请稍后再发。";

// Reads the stream to its end, one message after the other.
async::Task<void> route_whatsapp_inbound(
    std::filesystem::path sessions_path, std::weak_ptr<WebApiState> state,
    connector::im::ImInboundStream stream,
    std::shared_ptr<connector::im::whatsapp::WhatsappConnector> connector, async::Sender<HostEvent> events,
    std::shared_ptr<WhatsappStreamedSessions> streamed,
    std::shared_ptr<WhatsappStreamedSessions> followed = nullptr);

struct WhatsappTurn {
  std::string conversation_id;
  std::string chat_id;
  std::string sender_id;
  std::string sender_name;
  std::string turn_text;
  std::vector<runtime::ChatAttachmentRef> attachments;
};
async::Task<void> run_whatsapp_turn(WhatsappTurn turn, std::shared_ptr<WebApiState> state,
                                    std::shared_ptr<connector::im::ImConnector> connector,
                                    std::shared_ptr<WhatsappStreamedSessions> streamed);

}  // namespace tarvo::web_api
