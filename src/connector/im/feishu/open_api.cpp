#include "connector/im/feishu/open_api.h"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/json.h"
#include "common/unicode.h"
#include "connector/im/feishu/answer_classes.h"
#include "connector/im/shared/answer_classes.h"
#include "connector/im/shared/service_base_url.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "net/http_status.h"

namespace tarvo::connector::im::feishu {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::feishu";

im::shared::ServiceBaseUrl& api_base() {
  static im::shared::ServiceBaseUrl base("TARVO_FEISHU_API_BASE_URL", kFeishuDefaultApiBaseUrl);
  return base;
}

// The reaction's id, or the error that the answer is; the caller logs it.
async::Task<im::shared::ConnectorResult<std::string>> post_typing_reaction(std::string api_base,
                                                                           std::string token,
                                                                           std::string message_id) {
  auto request = net::HttpRequest::post(api_base + "/open-apis/im/v1/messages/" + message_id + "/reactions");
  request.bearer(token);
  request.json(nlohmann::json{{"reaction_type", {{"emoji_type", "Typing"}}}}.dump());
  net::HttpClient http;
  auto answer = co_await net::async_send(http, std::move(request));
  if (!answer)
    co_return tl::unexpected(
        im::shared::ConnectorError::transient("feishu typing reaction http: " + answer.error().full_text()));
  const std::string body = answer->text();
  if (auto classified = classify_feishu_response(answer->status(), body); !classified)
    co_return tl::unexpected(classified.error());
  auto id = extract_reaction_id(answer->body);
  if (!id)
    co_return tl::unexpected(
        im::shared::ConnectorError::transient("feishu typing reaction returned no reaction_id: " + body));
  co_return std::move(*id);
}

}  // namespace

std::string feishu_api_base_url() { return api_base().get(); }

void set_feishu_api_base_url(std::string base) { api_base().set(std::move(base)); }

async::Task<Result<TenantToken>> fetch_tenant_access_token(std::string app_id, std::string app_secret,
                                                           std::string api_base, net::HttpClient http) {
  auto request = net::HttpRequest::post(api_base + "/open-apis/auth/v3/tenant_access_token/internal");
  request.json(nlohmann::json{{"app_id", app_id}, {"app_secret", app_secret}}.dump());
  auto answer = co_await net::async_send(std::move(http), std::move(request));
  if (!answer) co_return fail(Error("Failed to request feishu tenant_access_token", answer.error()));
  if (!answer->is_success())
    co_return fail("feishu tenant_access_token http: " + net::status_text(answer->status()) + " " +
                   answer->text());
  auto parsed = parse_json(answer->body);
  if (!parsed) co_return fail(Error("parse feishu token resp", parsed.error()));
  const auto code = parsed->find("code");
  const auto token = parsed->find("tenant_access_token");
  const auto expire = parsed->find("expire");
  const auto msg = parsed->find("msg");
  if (!parsed->is_object() || code == parsed->end() || !code->is_number_integer() || token == parsed->end() ||
      !token->is_string() || expire == parsed->end() || !expire->is_number_unsigned() ||
      (msg != parsed->end() && !msg->is_null() && !msg->is_string()))
    co_return fail(Error("parse feishu token resp", Error("the answer is not a token reply")));
  if (code->get<std::int64_t>() != 0)
    co_return fail(fmt::format("feishu tenant_access_token errcode={} msg={}", code->get<std::int64_t>(),
                               msg != parsed->end() && msg->is_string() ? msg->get<std::string>() : ""));
  co_return TenantToken{token->get<std::string>(), expire->get<std::uint64_t>()};
}

std::shared_ptr<FeishuTokenManager> make_feishu_token_manager(std::string app_id, std::string app_secret,
                                                              std::string api_base) {
  auto manager = std::make_shared<FeishuTokenManager>();
  manager->app_id = std::move(app_id);
  manager->app_secret = std::move(app_secret);
  manager->api_base = std::move(api_base);
  // The fetch reads the manager's record; a weak handle keeps the two from owning each other.
  std::weak_ptr<FeishuTokenManager> weak = manager;
  auto fetch = [weak]() -> async::Task<Result<im::shared::FetchedToken>> {
    auto self = weak.lock();
    if (!self) co_return fail("feishu token manager is gone");
    auto got = co_await fetch_tenant_access_token(self->app_id, self->app_secret, self->api_base, self->http);
    if (!got) co_return fail(got.error());
    co_return im::shared::FetchedToken{std::move(got->token), got->lifetime_seconds};
  };
  manager->cache = std::make_shared<im::shared::TokenCache>(std::move(fetch));
  return manager;
}

async::Task<Result<std::string>> get_feishu_access_token(std::shared_ptr<FeishuTokenManager> manager) {
  co_return co_await im::shared::get_or_refresh_token(manager->cache);
}

im::shared::ConnectorResult<void> classify_feishu_response(int status, const std::string& body) {
  std::optional<std::int64_t> code;
  if (auto parsed = parse_json(body); parsed && parsed->is_object()) {
    auto it = parsed->find("code");
    if (it != parsed->end() && it->is_number_integer() &&
        (it->is_number_unsigned() ? it->get<std::uint64_t>() <= INT64_MAX : true))
      code = it->get<std::int64_t>();
  }
  const std::string status_text = net::status_text(status);
  const std::string code_text = code ? fmt::format("Some({})", *code) : std::string("None");
  const auto cardkit = [&] {
    return fmt::format("feishu cardkit error code={} status={} body={}", code_text, status_text, body);
  };
  switch (feishu_answer_class(status, code)) {
    case im::shared::AnswerClass::Taken:
      return {};
    case im::shared::AnswerClass::RefusedChannel: {
      // Kept transient: the chat refusing is its own mark, read before any retry.
      auto error = im::shared::ConnectorError::transient(cardkit());
      error.chat_refuses = true;
      return tl::unexpected(std::move(error));
    }
    case im::shared::AnswerClass::RefusedMessage:
      return tl::unexpected(im::shared::ConnectorError::fatal(
          fmt::format("feishu request error code={} status={} body={}", code_text, status_text, body)));
    case im::shared::AnswerClass::SignInAgain:
      if (code == 99991668)
        return tl::unexpected(im::shared::ConnectorError::auth_expired(
            fmt::format("feishu token invalid: status={} body={}", status_text, body)));
      return tl::unexpected(im::shared::ConnectorError::auth_expired("feishu HTTP 401: body=" + body));
    default:
      break;
  }
  if (code == 230005) return tl::unexpected(im::shared::ConnectorError::transient(cardkit()));
  if (code == 99991663)
    return tl::unexpected(im::shared::ConnectorError::transient(
        fmt::format("feishu tenant_access_token expired: status={} body={}", status_text, body)));
  return tl::unexpected(
      im::shared::ConnectorError::transient(fmt::format("feishu send failed: status={} body={}", status_text, body)));
}

bool feishu_refuses_chat(const Error& error) {
  // The refusal's text carries its code; the table says whether that code refuses the chat.
  const std::string text = error.full_text();
  constexpr std::string_view kMark = "feishu cardkit error code=Some(";
  const auto at = text.find(kMark);
  if (at == std::string::npos) return false;
  const auto end = text.find(')', at + kMark.size());
  if (end == std::string::npos) return false;
  const std::string digits = text.substr(at + kMark.size(), end - at - kMark.size());
  return shared::classify_answer(feishu_answer_table(), "code=" + digits) == shared::AnswerClass::RefusedChannel;
}

bool feishu_answered_with_code(const Error& error) {
  return error.full_text().find("feishu cardkit error code=Some(") != std::string::npos;
}

std::string feishu_turn_key(const std::string& session_id, const std::string& run_id) {
  return session_id + "/" + run_id;
}

async::Task<std::shared_ptr<FeishuTokenManager>> feishu_token_manager(
    std::shared_ptr<FeishuSharedState> state, FeishuSessionReplyRecord record) {
  auto guard = co_await state->managers_lock.lock();
  auto& entry = state->token_managers[record.app_id + "::" + record.app_secret];
  if (!entry) entry = make_feishu_token_manager(record.app_id, record.app_secret, feishu_api_base_url());
  co_return entry;
}

std::optional<std::string> extract_reaction_id(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return std::nullopt;
  const nlohmann::json::json_pointer pointer("/data/reaction_id");
  if (!parsed->contains(pointer)) return std::nullopt;
  const auto& value = parsed->at(pointer);
  if (!value.is_string()) return std::nullopt;
  std::string id = value.get<std::string>();
  if (unicode::trim(id).empty()) return std::nullopt;
  return id;
}

async::Task<void> add_feishu_typing_reaction(std::shared_ptr<FeishuSharedState> state, std::string session_id,
                                             std::string run_id) {
  const std::string key = feishu_turn_key(session_id, run_id);
  {
    auto guard = co_await state->typing_lock.lock();
    if (state->typing.contains(key)) co_return;
  }
  std::optional<FeishuSessionReplyRecord> record;
  {
    auto guard = co_await state->records_lock.read();
    auto it = state->session_records.find(session_id);
    if (it != state->session_records.end()) record = it->second;
  }
  if (!record || unicode::trim(record->message_id).empty()) co_return;
  auto manager = co_await feishu_token_manager(state, *record);
  im::shared::ConnectorResult<std::string> reaction =
      tl::unexpected(im::shared::ConnectorError::transient(""));
  auto token = co_await get_feishu_access_token(manager);
  if (!token)
    reaction =
        tl::unexpected(im::shared::ConnectorError::transient("feishu token: " + token.error().full_text()));
  else
    reaction = co_await post_typing_reaction(manager->api_base, *token, record->message_id);
  if (!reaction) {
    TLOG_WARN(kTarget, "[feishu-thinking] add failed session={} run={}: {}", session_id, run_id,
              reaction.error().debug());
    co_return;
  }
  {
    auto guard = co_await state->typing_lock.lock();
    state->typing.insert_or_assign(key, FeishuTypingReaction{record->message_id, *reaction});
  }
  TLOG_INFO(kTarget, "[feishu-thinking] added session={} run={}", session_id, run_id);
}

async::Task<void> feishu_clear_thinking(std::shared_ptr<FeishuSharedState> state, std::string session_id,
                                        std::string run_id) {
  std::optional<FeishuTypingReaction> reaction;
  {
    auto guard = co_await state->typing_lock.lock();
    auto it = state->typing.find(feishu_turn_key(session_id, run_id));
    if (it == state->typing.end()) co_return;
    reaction = std::move(it->second);
    state->typing.erase(it);
  }
  FeishuSessionReplyRecord record;
  {
    auto guard = co_await state->records_lock.read();
    auto it = state->session_records.find(session_id);
    if (it != state->session_records.end()) record = it->second;
  }
  im::shared::ConnectorResult<void> outcome;
  auto manager = co_await feishu_token_manager(state, record);
  auto token = co_await get_feishu_access_token(manager);
  if (!token) {
    outcome = tl::unexpected(im::shared::ConnectorError::transient("feishu token: " + token.error().full_text()));
  } else {
    auto request = net::HttpRequest::del(manager->api_base + "/open-apis/im/v1/messages/" +
                                         reaction->message_id + "/reactions/" + reaction->reaction_id);
    request.bearer(*token);
    net::HttpClient http;
    auto answer = co_await net::async_send(http, std::move(request));
    if (!answer)
      outcome = tl::unexpected(
          im::shared::ConnectorError::transient("feishu typing reaction delete http: " + answer.error().full_text()));
    else
      outcome = classify_feishu_response(answer->status(), answer->text());
  }
  if (outcome)
    TLOG_INFO(kTarget, "[feishu-thinking] deleted session={} run={}", session_id, run_id);
  else
    TLOG_WARN(kTarget, "[feishu-thinking] delete failed session={} run={}: {}", session_id, run_id,
              outcome.error().debug());
}

}  // namespace tarvo::connector::im::feishu
