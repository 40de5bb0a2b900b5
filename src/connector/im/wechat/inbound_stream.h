#pragma once
// The WeChat connector's two context-token tables and the stream every inbound message passes through on
// its way from the long poll to the inbound handling: it records the message's context token first, so a
// reply composed after the message was handed on answers with that token.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/async/channel.h"
#include "common/async/rw_lock.h"
#include "common/async/task_fwd.h"
#include "connector/im/shared/im_connector.h"

namespace tarvo::connector::im::wechat {

// What the long poll hands on: the message (its sender_id is the iLink "from_user_id", never empty) and
// the "context_token" it came with.
struct WechatInboundMessage {
  shared::ImInboundMessage message;
  std::optional<std::string> context_token;
  bool operator==(const WechatInboundMessage&) const = default;
};

// user id -> the latest context token that user sent.
struct UserContextTokens {
  async::RwLock lock;
  std::map<std::string, std::string> tokens;  // guarded by `lock`
};

struct SessionTarget {
  std::string user_id;
  std::optional<std::string> context_token;
  bool operator==(const SessionTarget&) const = default;
};
// session key -> the user a reply goes to and the token it carries.
struct SessionTargets {
  async::RwLock lock;
  std::map<std::string, SessionTarget> targets;  // guarded by `lock`
};

class WechatInboundStream {
 public:
  WechatInboundStream(async::Receiver<WechatInboundMessage> receiver,
                      std::shared_ptr<UserContextTokens> users, std::shared_ptr<SessionTargets> sessions);
  // The next message, in arrival order, after its token is recorded; none once the long poll is gone and
  // everything queued was handed on. The two locks are taken one after the other, never together.
  async::Task<std::optional<WechatInboundMessage>> next();

 private:
  async::Receiver<WechatInboundMessage> receiver_;
  std::shared_ptr<UserContextTokens> users_;
  std::shared_ptr<SessionTargets> sessions_;
  std::optional<WechatInboundMessage> current_;  // received, not yet handed on
};

}  // namespace tarvo::connector::im::wechat
