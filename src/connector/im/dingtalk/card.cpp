#include "connector/im/dingtalk/card.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "connector/im/dingtalk/answer_classes.h"
#include "connector/im/dingtalk/token.h"
#include "connector/im/shared/answer_classes.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "net/http_status.h"

namespace tarvo::connector::im::dingtalk {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::dingtalk::card";
constexpr const char* kConfigParam = "{\"autoLayout\":true}";
constexpr const char* kFullJsonParam = "{\"order\":[\"msgContent\"]}";

using nlohmann::json;

// One request of a card operation, with the app's token and a JSON body.
async::Task<net::HttpResult<net::HttpResponse>> send_json(net::HttpClient http, net::HttpMethod method,
                                                          std::string path, std::string token, json body) {
  auto request = net::HttpRequest::make(method, dingtalk_api_base_url() + path);
  with_dingtalk_token_header(request, token);
  request.json(body.dump());
  co_return co_await net::async_send(std::move(http), std::move(request));
}

std::string status_and_body(const net::HttpResponse& answer) {
  return net::status_text(answer.status()) + " " + answer.text();
}

// The refusal's text: the marker first, then what the platform answered.
std::string refused_chat_text(const net::HttpResponse& answer) {
  return std::string(kDingtalkChatRefusesText) + ": " + status_and_body(answer);
}

// What refuses inside a 2xx answer: an errcode other than the taken one, "success": false, or a delivery
// result that did not reach its space. None for an answer that took it (or says nothing either way).
std::optional<std::string> refused_inside_success(const net::HttpResponse& answer) {
  const auto body = json::parse(answer.text(), nullptr, false);
  if (!body.is_object()) return std::nullopt;
  if (auto code = body.find("errcode"); code != body.end() && code->is_number_integer() &&
                                        dingtalk_errcode_class(code->get<long long>()) != shared::AnswerClass::Taken)
    return "errcode " + std::to_string(code->get<long long>()) + " " + answer.text();
  if (auto success = body.find("success"); success != body.end() && success->is_boolean() && !success->get<bool>())
    return answer.text();
  const json::json_pointer results("/result/deliverResults");
  if (body.contains(results) && body.at(results).is_array())
    for (const auto& result : body.at(results))
      if (result.is_object() && result.value("success", true) == false) return answer.text();
  return std::nullopt;
}

json card_params(const std::string& flow_status, const std::string& content) {
  return json{{"config", kConfigParam},
              {"flowStatus", flow_status},
              {"msgContent", content},
              {"staticMsgContent", ""},
              {"sys_full_json_obj", kFullJsonParam}};
}

// Create, then deliver; the delivery settles a create whose outcome is uncertain.
async::Task<Status> create_then_deliver(TokenOverrideSlot source, std::string key, std::string secret,
                                        std::string robot, DingtalkCardTarget to, std::string id) {
  auto token = co_await get_dingtalk_access_token(std::move(source), std::move(key), std::move(secret));
  if (!token) co_return fail(token.error());
  net::HttpClient http;
  json create = {{"callbackType", "STREAM"},
                 {"cardData", {{"cardParamMap", {{"config", kConfigParam}}}}},
                 {"cardTemplateId", kDingtalkCardTemplateId},
                 {"imGroupOpenSpaceModel", {{"supportForward", true}}},
                 {"imRobotOpenSpaceModel", {{"supportForward", true}}},
                 {"outTrackId", id}};
  auto created = co_await send_json(http, net::HttpMethod::post, "/v1.0/card/instances", *token, create);
  std::optional<std::string> create_error;
  if (!created)
    create_error = "Failed to create AI card: " + created.error().full_text();
  else if (!created->is_success())
    create_error = "AI card create failed: " + status_and_body(*created);
  if (create_error)
    TLOG_WARN(kTarget, "[dingtalk-card] create result uncertain for {}; reconciling via deliver: {}", id,
              *create_error);
  json deliver = {{"outTrackId", id}, {"userIdType", 1}};
  if (to.kind == DingtalkCardTarget::Kind::Private) {
    deliver["imRobotOpenDeliverModel"] = {
        {"extension", {{"dynamicSummary", "true"}}}, {"robotCode", robot}, {"spaceType", "IM_ROBOT"}};
    deliver["openSpaceId"] = "dtv1.card//IM_ROBOT." + to.id;
  } else {
    deliver["imGroupOpenDeliverModel"] = {{"robotCode", robot}};
    deliver["openSpaceId"] = "dtv1.card//IM_GROUP." + to.id;
  }
  auto delivered =
      co_await send_json(http, net::HttpMethod::post, "/v1.0/card/instances/deliver", *token, deliver);
  if (!delivered) {
    if (create_error)
      co_return fail(*create_error +
                     "; Failed to deliver AI card during reconciliation: " + delivered.error().full_text());
    co_return fail(Error("Failed to deliver AI card", delivered.error()));
  }
  if (delivered->is_success()) {
    // A 200 can still refuse: an errcode of the answer table, or a space the delivery did not reach.
    if (auto refusal = refused_inside_success(*delivered)) co_return fail("AI card deliver refused: " + *refusal);
  }
  if (!delivered->is_success()) {
    if (dingtalk_robot_not_in_chat(*delivered)) co_return fail(refused_chat_text(*delivered));
    if (create_error)
      co_return fail(*create_error +
                     "; AI card deliver failed during reconciliation: " + status_and_body(*delivered));
    co_return fail("AI card deliver failed: " + status_and_body(*delivered));
  }
  co_return Status{};
}

}  // namespace

std::string dingtalk_generated_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return std::to_string(ms < 0 ? 0 : ms) + "_" + new_uuid_v4_text().substr(0, 8);
}

bool dingtalk_robot_not_in_chat(const net::HttpResponse& answer) {
  if (answer.status() < 400 || answer.status() >= 500) return false;
  const auto body = json::parse(answer.text(), nullptr, false);
  return body.is_object() && body.contains("code") && body["code"].is_string() &&
         dingtalk_code_class(body["code"].get<std::string>()) == shared::AnswerClass::RefusedChannel;
}

bool dingtalk_card_unanswered(const Error& error) {
  // The texts of a request that went and got no answer (a transport failure after it was sent).
  const std::string text = error.full_text();
  for (const char* unread : {"Failed to deliver AI card", "Failed to finish AI card", "Failed to stream card content",
                             "Failed to set INPUTING status"})
    if (text.find(unread) != std::string::npos) return true;
  return false;
}

bool dingtalk_chat_refuses(const Error& error) {
  return error.full_text().find(kDingtalkChatRefusesText) != std::string::npos;
}

async::Task<Result<DingtalkCardHandle>> dingtalk_create_and_deliver_card(
    TokenOverrideSlot token_source, std::string app_key, std::string app_secret, std::string robot_code,
    DingtalkCardTarget target, std::string out_track_id) {
  auto outcome =
      co_await create_then_deliver(token_source, app_key, app_secret, robot_code, target, out_track_id);
  if (!outcome) {
    TLOG_WARN(kTarget, "[dingtalk-card] create/deliver failed: {}", outcome.error().full_text());
    co_return fail(outcome.error());
  }
  TLOG_INFO(kTarget, "[dingtalk-card] card created and delivered: {}", out_track_id);
  co_return DingtalkCardHandle{out_track_id, false};
}

async::Task<Status> dingtalk_stream_card_content(TokenOverrideSlot token_source, std::string app_key,
                                                 std::string app_secret, std::string text,
                                                 DingtalkCardHandle& handle, bool is_final) {
  auto token =
      co_await get_dingtalk_access_token(std::move(token_source), std::move(app_key), std::move(app_secret));
  if (!token) co_return fail(token.error());
  const std::string content = normalize_card_markdown(text);
  net::HttpClient http;
  if (!handle.inputing_set) {
    json inputting = {{"cardData", {{"cardParamMap", card_params("2", content)}}},
                      {"outTrackId", handle.out_track_id}};
    auto answer = co_await send_json(http, net::HttpMethod::put, "/v1.0/card/instances", *token, inputting);
    if (!answer) co_return fail(Error("Failed to set INPUTING status", answer.error()));
    handle.inputing_set = true;
    if (!answer->is_success())
      TLOG_WARN(kTarget, "[dingtalk-card] INPUTING PUT returned {}", net::status_text(answer->status()));
  }
  json stream = {{"content", content},
                 {"guid", dingtalk_generated_id()},
                 {"isError", false},
                 {"isFinalize", is_final},
                 {"isFull", true},
                 {"key", "msgContent"},
                 {"outTrackId", handle.out_track_id}};
  auto answer = co_await send_json(http, net::HttpMethod::put, "/v1.0/card/streaming", *token, stream);
  if (!answer) co_return fail(Error("Failed to stream card content", answer.error()));
  if (!answer->is_success()) TLOG_WARN(kTarget, "[dingtalk-card] streaming PUT {}", status_and_body(*answer));
  co_return Status{};
}

async::Task<Status> dingtalk_finish_ai_card(TokenOverrideSlot token_source, std::string app_key,
                                            std::string app_secret, std::string text,
                                            DingtalkCardHandle& handle) {
  auto streamed =
      co_await dingtalk_stream_card_content(token_source, app_key, app_secret, text, handle, true);
  if (!streamed) co_return streamed;
  auto token =
      co_await get_dingtalk_access_token(std::move(token_source), std::move(app_key), std::move(app_secret));
  if (!token) co_return fail(token.error());
  json finished = {{"cardData", {{"cardParamMap", card_params("3", normalize_card_markdown(text))}}},
                   {"cardUpdateOptions", {{"updateCardDataByKey", true}}},
                   {"outTrackId", handle.out_track_id}};
  auto request = net::HttpRequest::put(dingtalk_api_base_url() + "/v1.0/card/instances");
  with_dingtalk_token_header(request, *token);
  request.json(finished.dump());
  net::HttpClient http;
  auto answer = co_await net::async_send(http, std::move(request));
  if (!answer) co_return fail(Error("Failed to finish AI card", answer.error()));
  // A refused finish leaves the card streaming in the chat: not finished, whatever the caller does next.
  if (!answer->is_success()) {
    TLOG_WARN(kTarget, "[dingtalk-card] FINISHED PUT {}", status_and_body(*answer));
    if (dingtalk_robot_not_in_chat(*answer)) co_return fail(refused_chat_text(*answer));
    // DingTalk's own failure (a 5xx) says nothing of the card: as a finish that got no answer, made again
    // in place once DingTalk takes it.
    if (answer->status() >= 500) co_return fail("Failed to finish AI card: " + net::status_text(answer->status()));
    co_return fail("AI card not finished: " + net::status_text(answer->status()));
  }
  TLOG_INFO(kTarget, "[dingtalk-card] card finished: {}", handle.out_track_id);
  co_return Status{};
}

std::string normalize_card_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_code = false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const bool had_feed = feed != std::string_view::npos;
    const std::string_view body = text.substr(start, had_feed ? feed - start : std::string_view::npos);
    start = had_feed ? feed + 1 : text.size();
    const std::string_view trimmed = unicode::trim(body);
    if (unicode::trim_start(body).starts_with("```")) {
      out += body;
      if (had_feed) out += '\n';
      in_code = !in_code;
    } else if (in_code) {
      out += body;
      if (had_feed) out += '\n';
    } else if (!trimmed.empty() && trimmed.front() == '|' && trimmed.back() == '|' &&
               std::count(trimmed.begin(), trimmed.end(), '|') >= 2) {
      for (char c : body)
        if (c != '`') out += c;
      if (had_feed) out += '\n';
    } else {
      out += body;
      if (had_feed) out += trimmed.empty() ? "\n" : "  \n";
    }
  }
  return out;
}

async::Task<bool> send_dingtalk_feedback_card(std::string text, std::shared_ptr<ReplyManager> manager,
                                              std::string session_id) {
  auto context = co_await reply_context(manager, session_id);
  if (!context) {
    TLOG_WARN(kTarget, "[reply-manager] no cached credentials for feedback card session={}", session_id);
    co_return false;
  }
  auto handle = co_await dingtalk_create_and_deliver_card(manager->token_override, context->client_id,
                                                          context->client_secret, context->robot_code,
                                                          context->target, "card_" + dingtalk_generated_id());
  co_await note_chat_refuses(manager, session_id, !handle && dingtalk_chat_refuses(handle.error()));
  if (!handle) co_return false;
  // The card stands once delivered; a failed close only leaves it showing what it can.
  auto closed = co_await dingtalk_finish_ai_card(manager->token_override, context->client_id,
                                                 context->client_secret, std::move(text), *handle);
  (void)closed;
  co_return true;
}

async::Task<Status> dingtalk_thinking_emotion(std::string robot_code, std::string action, std::string app_key,
                                              std::string app_secret, TokenOverrideSlot token_source,
                                              DingtalkThinkingMessage message) {
  auto token =
      co_await get_dingtalk_access_token(std::move(token_source), std::move(app_key), std::move(app_secret));
  if (!token) co_return fail(token.error());
  json body = {{"emotionName", kDingtalkThinkingText},
               {"emotionType", 2},
               {"openConversationId", message.open_conversation_id},
               {"openMsgId", message.open_msg_id},
               {"robotCode", robot_code},
               {"textEmotion",
                {{"backgroundId", "im_bg_1"},
                 {"emotionId", "2659900"},
                 {"emotionName", kDingtalkThinkingText},
                 {"text", kDingtalkThinkingText}}}};
  net::HttpClient http;
  const std::string path = "/v1.0/robot/emotion/" + action;
  auto answer = co_await send_json(http, net::HttpMethod::post, path, *token, body);
  if (!answer) co_return fail(Error("dingtalk thinking emotion " + action + " http", answer.error()));
  if (!answer->is_success())
    co_return fail("dingtalk thinking emotion " + action +
                   " failed status=" + net::status_text(answer->status()) + " body=" + answer->text());
  co_return Status{};
}

}  // namespace tarvo::connector::im::dingtalk
