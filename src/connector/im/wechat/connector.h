#pragma once
// The WeChat connector: its start launches the long poll and hands back the inbound stream; its send
// delivers one text to the WeChat user of a conversation through "ilink/bot/sendmessage", with the latest
// context token of that chat. Streamed pieces are not sent: a reply goes out once, as the final answer.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/async/clock.h"
#include "connector/im/shared/im_connector.h"
#include "connector/im/wechat/inbound_stream.h"
#include "connector/im/wechat/platform_id.h"
#include "connector/im/wechat/runtime.h"
#include "net/http_client.h"

namespace tarvo::connector::im::wechat {

inline constexpr const char* kWechatFailureReply = "❌ 处理失败，请重试";
inline constexpr std::size_t kWechatInboundQueueCapacity = 256;

struct WechatConnectorSettings {
  std::string bot_token;
  std::string bot_id;
  std::string self_user_id;
  std::string base_url;
  std::string app_id;
  std::string client_version;
  // Where the long poll keeps its cursor and the ids it handed on across lives (none: memory only).
  std::optional<std::filesystem::path> poll_state_file;
};

// The sendmessage body: "tarvo-" + a fresh UUID as client_id, "context_token" only when there is one.
std::string wechat_send_body(const std::string& to_user_id, const std::string& text,
                             const std::optional<std::string>& context_token,
                             std::string_view client_version);

// What a 2xx answer of sendmessage says of the message: taken (ret and errcode 0 or absent); the bot's
// session expired (kSessionExpiredCode: nothing goes until the channel is logged in again); the platform
// busy or the bot sending too fast (tried again after a back-off); or any other code, the platform's final
// refusal of this message.
enum class WechatSendAnswer { taken, session_expired, busy, refused };
inline constexpr std::int64_t kWechatSystemBusy = -1;
inline constexpr std::int64_t kWechatRateLimited = 45009;
inline constexpr int kWechatSendAttempts = 4;
inline constexpr std::chrono::milliseconds kWechatSendBackoff{1000};
WechatSendAnswer classify_wechat_send_answer(std::optional<std::int64_t> ret, std::optional<std::int64_t> errcode);

class WechatConnector final : public shared::ImConnector {
 public:
  WechatConnector(WechatConnectorSettings settings, net::HttpClient client, WechatStateReporter reporter,
                  async::Clock* clock = &async::system_clock());

  runtime::events::ImPlatform platform() const override { return kWechatPlatform; }
  // The long poll runs until the context's token is cancelled.
  async::Task<shared::ConnectorResult<shared::ImInboundStream>> start(
      shared::ConnectorStartContext context) override;
  // The channel's own start: the stream that records each message's context token as it hands it on.
  async::Task<shared::ConnectorResult<WechatInboundStream>> launch(CancelToken cancel);
  async::Task<shared::ConnectorResult<void>> send(runtime::events::ImReplyTarget target,
                                                  shared::OutboundMessage message) override;
  async::Task<shared::ConnectorResult<shared::RegistrationStart>> begin_registration() override;
  async::Task<shared::ConnectorResult<shared::RegistrationStatus>> poll_registration(
      std::string device_code) override;

  const WechatConnectorSettings& settings() const { return settings_; }
  const std::shared_ptr<SessionTargets>& session_targets() const { return targets_; }
  const std::shared_ptr<UserContextTokens>& context_tokens() const { return tokens_; }

 private:
  WechatConnectorSettings settings_;
  net::HttpClient client_;
  WechatStateReporter reporter_;
  async::Clock* clock_;
  std::shared_ptr<SessionTargets> targets_ = std::make_shared<SessionTargets>();
  std::shared_ptr<UserContextTokens> tokens_ = std::make_shared<UserContextTokens>();
};

}  // namespace tarvo::connector::im::wechat
