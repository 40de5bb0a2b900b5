#include "connector/im/wechat/connector.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

#include "common/async/clock.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "connector/im/shared/answer_classes.h"
#include "connector/im/wechat/answer_classes.h"
#include "connector/im/wechat/ilink_request.h"
#include "net/http_client_async.h"

namespace tarvo::connector::im::wechat {
namespace {

constexpr std::chrono::seconds kSendTimeout{15};

// The integer member, when the body is an object that has one.
std::optional<std::int64_t> integer_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::string code_text(const std::optional<std::int64_t>& code) {
  return code ? std::to_string(*code) : "none";
}

// Copies the stream into the interface's stream (what a caller that does not know WeChat gets).
async::Task<void> relay(WechatInboundStream stream, async::Sender<shared::ImInboundMessage> out) {
  while (auto next = co_await stream.next())
    if (!co_await out.send(std::move(next->message))) co_return;
}

}  // namespace

std::string wechat_send_body(const std::string& to_user_id, const std::string& text,
                             const std::optional<std::string>& context_token,
                             std::string_view client_version) {
  nlohmann::ordered_json msg;
  msg["from_user_id"] = "";
  msg["to_user_id"] = to_user_id;
  msg["client_id"] = "tarvo-" + new_uuid_v4_text();
  msg["message_type"] = 2;
  msg["message_state"] = 2;
  nlohmann::ordered_json item;
  item["type"] = 1;
  item["text_item"] = nlohmann::ordered_json{{"text", text}};
  msg["item_list"] = nlohmann::ordered_json::array({item});
  if (context_token) msg["context_token"] = *context_token;
  nlohmann::ordered_json body;
  body["msg"] = std::move(msg);
  return ilink_json_body(std::move(body), client_version);
}

WechatConnector::WechatConnector(WechatConnectorSettings settings, net::HttpClient client,
                                 WechatStateReporter reporter, async::Clock* clock)
    : settings_(std::move(settings)),
      client_(std::move(client)),
      reporter_(std::move(reporter)),
      clock_(clock) {
  while (!settings_.base_url.empty() && settings_.base_url.back() == '/') settings_.base_url.pop_back();
}

async::Task<shared::ConnectorResult<WechatInboundStream>> WechatConnector::launch(CancelToken cancel) {
  auto [tx, rx] = async::make_channel<WechatInboundMessage>(kWechatInboundQueueCapacity);
  WechatRuntimeConfig config{settings_.base_url,       settings_.bot_token, settings_.app_id,
                             settings_.client_version, settings_.bot_id,    settings_.self_user_id};
  WechatLongPollInputs inputs{std::move(config), std::move(tx), reporter_,
                              std::move(cancel), clock_,        settings_.poll_state_file};
  // The tokens the platform issued to each user before this life, for replies to messages of then; a
  // token this life already has is newer.
  if (settings_.poll_state_file) {
    auto load = [file = *settings_.poll_state_file] { return load_wechat_poll_state(file); };
    auto loaded = co_await async::run_blocking(std::move(load));
    if (loaded && *loaded && (*loaded)->bot_id == settings_.bot_id && !(*loaded)->context_tokens.empty()) {
      auto guard = co_await tokens_->lock.write();
      for (auto& [user, token] : (*loaded)->context_tokens) tokens_->tokens.try_emplace(user, std::move(token));
    }
  }
  auto executor = co_await boost::asio::this_coro::executor;
  (void)async::spawn(executor, wechat_long_poll_loop(std::move(inputs)));  // ends by itself
  co_return WechatInboundStream(std::move(rx), tokens_, targets_);
}

async::Task<shared::ConnectorResult<shared::ImInboundStream>> WechatConnector::start(
    shared::ConnectorStartContext context) {
  auto self = shared_from_this();
  auto launched = co_await launch(context.cancel);
  if (!launched) co_return tl::unexpected(launched.error());
  auto [tx, stream] = shared::make_inbound_stream();
  auto executor = co_await boost::asio::this_coro::executor;
  (void)async::spawn(executor, relay(std::move(*launched), std::move(tx)));
  co_return std::move(stream);
}

async::Task<shared::ConnectorResult<void>> WechatConnector::send(runtime::events::ImReplyTarget target,
                                                                 shared::OutboundMessage message) {
  auto self = shared_from_this();
  std::string chat = target.external_conversation_key;
  if (chat.empty()) {
    auto guard = co_await targets_->lock.read();
    auto it = targets_->targets.find(target.session_id);
    if (it != targets_->targets.end()) chat = it->second.user_id;
  }
  if (chat.empty())
    co_return tl::unexpected(
        shared::ConnectorError::fatal("WechatConnector::send no session target for " + target.session_id));

  std::string text;
  if (auto* t = std::get_if<shared::outbound::Text>(&message)) {
    text = std::move(t->text);
  } else if (auto* m = std::get_if<shared::outbound::Markdown>(&message)) {
    text = std::move(m->text);
  } else if (std::holds_alternative<shared::outbound::AiCardFail>(message)) {
    text = kWechatFailureReply;
  } else {
    co_return shared::ConnectorResult<void>{};  // streamed pieces: the final answer comes as one message
  }
  if (unicode::trim(text).empty()) co_return shared::ConnectorResult<void>{};

  std::optional<std::string> context_token;
  bool session_known = false;
  {
    auto guard = co_await targets_->lock.read();
    auto it = targets_->targets.find(target.session_id);
    if (it != targets_->targets.end()) {
      session_known = true;
      context_token = it->second.context_token;
    }
  }
  // A session this life has not seen a message of (a reply after a restart or a switch) answers with the
  // user's latest token: the platform takes a reply only under a token it issued to that user.
  if (!session_known) {
    auto guard = co_await tokens_->lock.read();
    if (auto it = tokens_->tokens.find(chat); it != tokens_->tokens.end()) context_token = it->second;
  }

  // One body for every try: its client_id lets the platform take a repeat once.
  const std::string body_text = wechat_send_body(chat, text, context_token, settings_.client_version);
  shared::ConnectorError last = shared::ConnectorError::transient("wechat send: not tried");
  const shared::AnswerTable& table = wechat_answer_table();
  for (int attempt = 1; attempt <= table.tries; ++attempt) {
    if (attempt > 1) co_await clock_->sleep_for(shared::answer_retry_wait(table, attempt));
    auto request = net::HttpRequest::post(settings_.base_url + "/ilink/bot/sendmessage");
    request.headers =
        build_ilink_headers(settings_.app_id, settings_.client_version, settings_.bot_token, std::nullopt);
    request.body = net::BytesBody{body_text, ""};
    request.timeout = kSendTimeout;
    auto response = co_await net::async_send(client_, std::move(request));
    if (!response) {
      // Whether the platform took it is unknown: the caller keeps the message for the next start.
      co_return tl::unexpected(shared::ConnectorError::transient("wechat send: wechat sendMessage: network: " +
                                                                 response.error().full_text()));
    }
    if (!response->is_success()) {
      auto error = shared::ConnectorError::transient("wechat send: wechat sendMessage HTTP " +
                                                     response->status_text() + ": " + response->text());
      // 403: the platform will not let the bot message this user; a notice would be refused the same way, so
      // nobody waits to tell them.
      error.chat_refuses = wechat_status_class(response->status()) == shared::AnswerClass::RefusedChannel;
      co_return tl::unexpected(std::move(error));
    }
    // A 2xx answer can still refuse the message in its body; that is not a delivery.
    const auto body = nlohmann::json::parse(response->body, nullptr, false);
    const auto ret = integer_member(body, "ret");
    const auto errcode = integer_member(body, "errcode");
    const WechatSendAnswer answer = classify_wechat_send_answer(ret, errcode);
    if (answer == WechatSendAnswer::taken) co_return shared::ConnectorResult<void>{};
    std::string errmsg;
    if (body.is_object() && body.contains("errmsg") && body["errmsg"].is_string())
      errmsg = body["errmsg"].get<std::string>();
    const std::string why = "wechat send: wechat sendMessage ret=" + code_text(ret) +
                            " errcode=" + code_text(errcode) + (errmsg.empty() ? "" : ": " + errmsg);
    if (answer == WechatSendAnswer::session_expired)
      co_return tl::unexpected(shared::ConnectorError::auth_expired(why));
    if (answer == WechatSendAnswer::refused) {
      // The platform's final word on this message: a notice would meet the same refusal, so none is owed.
      auto refused = shared::ConnectorError::fatal(why);
      refused.chat_refuses = true;
      co_return tl::unexpected(std::move(refused));
    }
    last = shared::ConnectorError::transient(why);
  }
  co_return tl::unexpected(std::move(last));
}

WechatSendAnswer classify_wechat_send_answer(std::optional<std::int64_t> ret, std::optional<std::int64_t> errcode) {
  switch (wechat_codes_class(ret, errcode)) {
    case shared::AnswerClass::Taken:
      return WechatSendAnswer::taken;
    case shared::AnswerClass::SignInAgain:
      return WechatSendAnswer::session_expired;
    case shared::AnswerClass::RetryLater:
      return WechatSendAnswer::busy;
    default:
      return WechatSendAnswer::refused;
  }
}

async::Task<shared::ConnectorResult<shared::RegistrationStart>> WechatConnector::begin_registration() {
  co_return tl::unexpected(shared::ConnectorError::not_supported(
      "wechat trait-level begin_registration (use manager.begin_wechat_registration)"));
}

async::Task<shared::ConnectorResult<shared::RegistrationStatus>> WechatConnector::poll_registration(
    std::string) {
  co_return tl::unexpected(shared::ConnectorError::not_supported(
      "wechat trait-level poll_registration (use manager.poll_wechat_registration)"));
}

}  // namespace tarvo::connector::im::wechat
