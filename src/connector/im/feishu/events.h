#pragma once
// What the Feishu long connection does with each complete data frame: a message to the bot becomes an
// inbound message (after de-duplication), a card callback goes to the connector's card-action worker and
// its answer (or a default toast after 2.5 s) goes back in the frame's response, anything else is only
// acknowledged. Every data frame is answered exactly once. Also the flattening of message contents.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/channel.h"
#include "common/async/clock.h"
#include "common/async/oneshot_sender.h"
#include "common/async/task_fwd.h"
#include "common/cancel_token.h"
#include "connector/im/feishu/pbbp2.h"
#include "connector/im/shared/im_connector.h"
#include "connector/im/shared/inbound_helpers.h"
#include "net/ws_client.h"

namespace tarvo::connector::im::feishu {

// One card callback for the connector's worker; the responder carries its answer (a toast object, say).
struct FeishuCardActionJob {
  std::string message_id;
  nlohmann::json event;
  async::OneshotSender<nlohmann::json> responder;
};

// {"toast":{"content":"请求已收到，正在处理","type":"info"}}
nlohmann::json feishu_default_card_answer();
inline constexpr std::chrono::milliseconds kFeishuCardAnswerWait{2500};

// What every session of one connector start shares with the dispatch.
struct FeishuDispatchInputs {
  async::Sender<shared::ImInboundMessage> inbound;
  async::Sender<FeishuCardActionJob> card_actions;
  std::shared_ptr<shared::InboundDedup> dedup;
  async::Clock* clock = &async::system_clock();
  std::chrono::milliseconds card_answer_wait = kFeishuCardAnswerWait;
  // The start's token: a stop ends the wait for a message's receipt, which holds the connection's session.
  CancelToken cancel;
};

// Encodes and sends the response frame as one binary message; a failed send is only logged.
async::Task<void> send_feishu_ack(net::WsClient ws, Pbbp2Frame frame);

// Handles one complete data frame and its parsed event; every failure is logged inside.
async::Task<void> dispatch_feishu_event(Pbbp2Frame frame, nlohmann::json event, net::WsClient ws,
                                        std::shared_ptr<FeishuDispatchInputs> inputs);

// The text and the (at most one) attachment of a message's content, by its message type.
std::pair<std::string, std::vector<shared::ImInboundFile>> feishu_message_content_to_text(
    std::string_view message_type, const nlohmann::json& content, std::string_view message_id);

// The text one element of a rich-text paragraph contributes, or nothing.
std::optional<std::string> render_feishu_post_element(const nlohmann::json& element);
// A rich-text ("post") content flattened to lines; "[飞书富文本]" when it has none.
std::string feishu_post_text(const nlohmann::json& content);

}  // namespace tarvo::connector::im::feishu
