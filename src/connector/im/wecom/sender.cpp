#include "connector/im/wecom/sender.h"

#include "common/async/task.h"

namespace tarvo::connector::im::wecom {

async::Task<Status> wecom_send_markdown(WecomSender sender, runtime::events::ImReplyTarget target, std::string text) {
  std::optional<std::string> answer_to;
  {
    auto guard = co_await sender.reply_windows->lock.read();
    auto it = sender.reply_windows->by_chat.find(target.external_conversation_key);
    if (it != sender.reply_windows->by_chat.end() &&
        sender.client->clock->now() - it->second.arrived <= sender.reply_window)
      answer_to = it->second.req_id;
  }
  if (answer_to) {
    auto body = respond_markdown_body(text);
    co_return co_await aibot_respond(sender.client, std::move(*answer_to), std::move(body));
  }
  auto body = send_markdown_body(target.external_conversation_key, text);
  co_return co_await aibot_send(sender.client, std::move(body));
}

}  // namespace tarvo::connector::im::wecom
