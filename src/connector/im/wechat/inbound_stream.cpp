/*
 * next() parks each received message in current_, copies its context token into the two shared
 * tables under their locks, and only then gives it out.
 */
#include "connector/im/wechat/inbound_stream.h"

#include <utility>

#include "common/async/task.h"

namespace tarvo::connector::im::wechat {

WechatInboundStream::WechatInboundStream(async::Receiver<WechatInboundMessage> receiver,
                                         std::shared_ptr<UserContextTokens> users,
                                         std::shared_ptr<SessionTargets> sessions)
    : receiver_(std::move(receiver)), users_(std::move(users)), sessions_(std::move(sessions)) {}

async::Task<std::optional<WechatInboundMessage>> WechatInboundStream::next() {
  // Kept here until handed on: a wait for a lock that is abandoned takes the message to the next call.
  if (!current_) {
    current_ = co_await receiver_.receive();
    if (!current_) co_return std::nullopt;
  }
  const std::string sender = current_->message.sender_id;
  // A message without a token leaves the user's last one in place, while the loop below clears the
  // token of that user's sessions.
  if (current_->context_token) {
    auto guard = co_await users_->lock.write();
    users_->tokens[sender] = *current_->context_token;
  }
  {
    auto guard = co_await sessions_->lock.write();
    for (auto& [key, target] : sessions_->targets)
      if (target.user_id == sender) target.context_token = current_->context_token;
  }
  // A plain move would leave current_ engaged, and the next call would hand out the emptied
  // message again.
  co_return std::exchange(current_, std::nullopt);
}

}  // namespace tarvo::connector::im::wechat
