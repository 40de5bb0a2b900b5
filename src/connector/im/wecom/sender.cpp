#include "connector/im/wecom/sender.h"

#include "common/async/task.h"

namespace tarvo::connector::im::wecom {

async::Task<Status> wecom_send_markdown(WecomSender sender, runtime::events::ImReplyTarget target, std::string text) {
  std::optional<std::string> answer_to;
  {
    auto guard = co_await sender.reply_windows->lock.read();
    const auto now = sender.client->clock->now();
    if (target.reply_to_message_id) {
      // A callback of an earlier life (or too old) cannot be answered: the reply goes as an active message.
      auto it = sender.reply_windows->by_req.find(*target.reply_to_message_id);
      if (it != sender.reply_windows->by_req.end() && now - it->second <= sender.reply_window)
        answer_to = *target.reply_to_message_id;
    } else if (auto it = sender.reply_windows->by_chat.find(target.external_conversation_key);
               it != sender.reply_windows->by_chat.end() && now - it->second.arrived <= sender.reply_window) {
      answer_to = it->second.req_id;
    }
  }
  if (answer_to) {
    auto body = respond_markdown_body(text);
    co_return co_await aibot_respond(sender.client, std::move(*answer_to), std::move(body));
  }
  auto body = send_markdown_body(target.external_conversation_key, text);
  co_return co_await aibot_send(sender.client, std::move(body));
}

}  // namespace tarvo::connector::im::wecom
