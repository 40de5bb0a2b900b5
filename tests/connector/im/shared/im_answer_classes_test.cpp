// Every class of answer a platform gives to a send, as the connectors read them against the loopback
// platforms: a 2xx that took the message, a 2xx whose code says the platform is busy or the bot sends too
// fast (tried again after a back-off), a code the platform gives as its final word (settled at once, the chat
// refusing), and a failure of the platform itself. Only the first counts as taken.
#include <algorithm>
#include <chrono>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/task.h"
#include "common/result.h"
#include "connector/im/dingtalk/answer_classes.h"
#include "connector/im/dingtalk/stream_client.h"
#include "connector/im/feishu/answer_classes.h"
#include "connector/im/feishu/open_api.h"
#include "connector/im/shared/im_test_support.h"
#include "connector/im/shared/whatsapp_wire.h"
#include "connector/im/telegram/answer_classes.h"
#include "connector/im/telegram/api.h"
#include "connector/im/wechat/answer_classes.h"
#include "connector/im/wechat/connector.h"
#include "connector/im/wechat/ilink_request.h"
#include "connector/im/wecom/answer_classes.h"
#include "connector/im/wecom/connector.h"
#include "connector/im/whatsapp/connector.h"
#include "connector/im/whatsapp/sender.h"
#include "connector/im/whatsapp/wa_client_standin.h"
#include "support/im/dingtalk_open_api_fixture.h"
#include "support/im/ilink_fixture.h"
#include "support/im/telegram_bot_fixture.h"
#include "support/im/wa_service_fixture.h"
#include "support/im/wecom_aibot_fixture.h"
#include "support/loopback_program.h"
#include "support/test_tls.h"
#include "support/wait.h"

namespace tarvo::connector::im_test {
namespace {

namespace dingtalk = connector::im::dingtalk;
namespace wechat = connector::im::wechat;
namespace feishu = connector::im::feishu;
namespace shared = connector::im::shared;
namespace whatsapp = connector::im::whatsapp;
namespace telegram = connector::im::telegram;
namespace wecom = connector::im::wecom;

using ImAnswerClasses = RuntimeHomeTest;

// One scripted answer of the platform: its status and body.
struct Answer {
  int status;
  std::string body;
};

// The session webhook's answers, each row a sequence the webhook gives before it takes posts again: how many
// posts the reply cost, whether it went, and whether its failure is the platform's final refusal.
TEST_F(ImAnswerClasses, ADingtalkWebhookTriesABusyAnswerAgainAndSettlesOnlyAFinalOne) {
  struct Row {
    const char* what;
    std::vector<Answer> answers;
    bool sent;
    std::size_t posts;
    bool refused = false;
  };
  const Answer too_fast{200, R"({"errcode":130101,"errmsg":"send too fast"})"};
  const Answer busy{200, R"({"errcode":-1,"errmsg":"系统繁忙"})"};
  const std::vector<Row> rows = {
      {"taken at once", {}, true, 1},
      {"send too fast, then taken", {too_fast}, true, 2},
      {"system busy twice, then taken", {busy, busy}, true, 3},
      {"a 429, then taken", {{429, R"({"code":"Throttling"})"}}, true, 2},
      {"a 5xx, then taken", {{503, "unavailable"}}, true, 2},
      {"busy on every try", std::vector<Answer>(dingtalk::kWebhookAttempts, busy), false,
       static_cast<std::size_t>(dingtalk::kWebhookAttempts)},
      {"the webhook expired", {{200, R"({"errcode":300001,"errmsg":"session webhook expired"})"}}, false, 1, true},
      {"the robot left the group", {{200, R"({"errcode":400106,"errmsg":"机器人不存在"})"}}, false, 1, true},
      {"a 4xx", {{400, R"({"code":"invalidParameter"})"}}, false, 1},
      {"a code that only ends like busy", {{200, R"({"errcode":-10,"errmsg":"x"})"}}, false, 1, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test::DingtalkOpenApiFixture api;
    for (const Answer& a : row.answers) api.answer_next("POST", "/robot/sendBySession", a.status, a.body);
    const std::string hook = api.session_webhook("row" + std::to_string(n++));
    auto posted = run(dingtalk::post_session_webhook(hook, R"({"msgtype":"text","text":{"content":"x"}})",
                                                     std::chrono::milliseconds(5)));
    EXPECT_EQ(static_cast<bool>(posted), row.sent) << (posted ? "" : posted.error().full_text());
    EXPECT_EQ(api.requests("POST", "/robot/sendBySession").size(), row.posts);
    if (!posted) {
      EXPECT_EQ(dingtalk::session_webhook_refused(posted.error()), row.refused) << posted.error().full_text();
    }
  }
  EXPECT_FALSE(dingtalk::session_webhook_busy_errcode(0));
  EXPECT_TRUE(dingtalk::session_webhook_busy_errcode(130101));
  EXPECT_TRUE(dingtalk::session_webhook_busy_errcode(-1));
}

// The iLink sendmessage answers: a 2xx whose ret or errcode is 0 took the message; one that says the
// platform is busy is tried again (the same client_id, so a repeat is taken once); an expired session is the
// login's failure; any other code is the platform's final refusal of the message.
TEST_F(ImAnswerClasses, AWechatSendReadsRetAndErrcodeByClass) {
  using Kind = shared::ConnectorError::Kind;
  struct Row {
    const char* what;
    std::vector<Answer> answers;  // the last one stands for every later send
    std::optional<Kind> failure;  // none: taken
    std::size_t sends;
    bool chat_refuses = false;
  };
  const std::vector<Row> rows = {
      {"taken", {{200, R"({"ret":0})"}}, std::nullopt, 1},
      {"no members at all", {{200, "{}"}}, std::nullopt, 1},
      {"busy, then taken", {{200, R"({"ret":-1,"errmsg":"system busy"})"}, {200, R"({"ret":0})"}}, std::nullopt, 2},
      {"rate limited, then taken",
       {{200, R"({"ret":0,"errcode":45009,"errmsg":"freq limit"})"}, {200, R"({"ret":0})"}},
       std::nullopt,
       2},
      {"busy on every try", {{200, R"({"ret":-1})"}}, Kind::Transient,
       static_cast<std::size_t>(wechat::kWechatSendAttempts)},
      {"the session expired", {{200, R"({"ret":-14,"errmsg":"session timeout"})"}}, Kind::AuthExpired, 1},
      {"refused for good", {{200, R"({"ret":-2,"errmsg":"invalid param"})"}}, Kind::Fatal, 1, true},
      {"refused by errcode", {{200, R"({"ret":0,"errcode":40001})"}}, Kind::Fatal, 1, true},
      {"an expired session beside a busy ret", {{200, R"({"ret":-1,"errcode":-14})"}}, Kind::AuthExpired, 1},
      {"a code that only starts like busy", {{200, R"({"ret":-10})"}}, Kind::Fatal, 1, true},
      {"the user is out of the bot's reach", {{403, "forbidden"}}, Kind::Transient, 1, true},
      {"a server failure", {{502, "bad gateway"}}, Kind::Transient, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test::IlinkFixture ilink;
    for (const Answer& a : row.answers) ilink.push_send_reply(a.status, a.body);
    for (int i = 0; i < wechat::kWechatSendAttempts; ++i)
      ilink.push_send_reply(row.answers.back().status, row.answers.back().body);
    wechat::WechatConnectorSettings settings{"tok", "bot1", "self1", ilink.base_url(), "app", "1.0.6", {}};
    auto connector = std::make_shared<wechat::WechatConnector>(
        settings, net::HttpClient(wechat::wechat_registration_user_agent({})),
        [](shared::ChannelState, std::optional<std::string>) {});
    connector->session_targets()->targets = {{"s1", {"u1", "c1"}}};
    auto sent = run_boxed(connector->send(runtime::events::ImReplyTarget{"s1", ""}, shared::outbound::Text{"x"}));
    const auto requests = ilink.requests_to("/ilink/bot/sendmessage");
    EXPECT_EQ(requests.size(), row.sends);
    if (!row.failure) {
      EXPECT_TRUE(sent) << sent.error().display();
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().kind, *row.failure) << sent.error().display();
      EXPECT_EQ(sent.error().chat_refuses, row.chat_refuses) << sent.error().display();
    }
    // Every try is the same message.
    for (const auto& r : requests) EXPECT_EQ(r.body, requests.front().body);
  }
}

// What WeChat may show of a send that failed. The platform's answer (a status, a refusing or busy code) or a
// connection never made means nothing shows, and the send may go again; a connection that breaks after the
// platform read the request leaves it taken, and the error says it may have been (sent again, it would show
// twice: the send answer carries no key and nothing reads back what it took).
TEST_F(ImAnswerClasses, AWechatSendThatMayHaveBeenTakenSaysSoWhereARefusalSaysNothingShows) {
  using Outcome = shared::ConnectorError::Outcome;
  using Fault = test::IlinkFixture::Fault;
  struct Row {
    const char* what;
    std::optional<Answer> answer;  // none: the fixture's fault below
    Fault fault;
    bool listening;       // false: nothing takes the connection
    Outcome outcome;
    std::size_t shown;    // what the chat shows of it
  };
  const std::vector<Row> rows = {
      {"the connection drops after the request was read", std::nullopt, Fault::Close, true, Outcome::MayHaveTaken,
       1},
      {"a server failure", Answer{502, "bad gateway"}, Fault::None, true, Outcome::Refused, 0},
      {"busy on every try", Answer{200, R"({"ret":-1})"}, Fault::None, true, Outcome::Refused, 0},
      {"refused for good", Answer{200, R"({"ret":-2,"errmsg":"invalid param"})"}, Fault::None, true,
       Outcome::Refused, 0},
      {"the session expired", Answer{200, R"({"ret":-14})"}, Fault::None, true, Outcome::Refused, 0},
      {"nothing listens", std::nullopt, Fault::None, false, Outcome::Refused, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test::IlinkFixture ilink;
    test::ReservedPort nobody;
    ilink.set_fault(row.fault);
    if (row.answer)
      for (int i = 0; i < wechat::kWechatSendAttempts; ++i) ilink.push_send_reply(row.answer->status, row.answer->body);
    const std::string base = row.listening ? ilink.base_url() : "http://127.0.0.1:" + std::to_string(nobody.port());
    wechat::WechatConnectorSettings settings{"tok", "bot1", "self1", base, "app", "1.0.6", {}};
    auto connector = std::make_shared<wechat::WechatConnector>(
        settings, net::HttpClient(wechat::wechat_registration_user_agent({})),
        [](shared::ChannelState, std::optional<std::string>) {});
    connector->session_targets()->targets = {{"s1", {"u1", "c1"}}};
    auto sent = run_boxed(connector->send(runtime::events::ImReplyTarget{"s1", ""}, shared::outbound::Text{"x"}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().outcome, row.outcome) << sent.error().display();
    EXPECT_EQ(ilink.texts_to("u1").size(), row.shown);
  }
}

// What WeCom may show of a reply that failed: one the platform acknowledged with a refusal, or one that never
// went (no connection, or queued behind another when the connection dropped), shows nothing; one written
// whose acknowledgement the dropped connection or the wait took with it may show (the acknowledgement names
// only its req_id, and nothing reads back what the chat shows).
TEST_F(ImAnswerClasses, AWecomReplyThatMayHaveBeenTakenSaysSoWhereARefusalOrAnUnsentOneSaysNothingShows) {
  using Outcome = shared::ConnectorError::Outcome;
  enum class Fault { Refused, Dropped, NoAcknowledgement, NotConnected };
  struct Row {
    const char* what;
    Fault fault;
    std::vector<Outcome> outcomes;  // of notices sent at once to the same callback, in order
  };
  const std::vector<Row> rows = {
      {"acknowledged with a refusal", Fault::Refused, {Outcome::Refused}},
      {"the connection drops after the first was written, the second waiting behind it", Fault::Dropped,
       {Outcome::MayHaveTaken, Outcome::Refused}},
      {"the acknowledgement never comes", Fault::NoAcknowledgement, {Outcome::MayHaveTaken}},
      {"no connection", Fault::NotConnected, {Outcome::Refused}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test::WecomAibotFixture service;
    service.set_answer_pings(true);
    service.set_auto_ack(false);
    auto client = std::make_shared<wecom::AibotClient>();
    client->bot_id = "b1";
    client->secret = "s1";
    client->ws_url = service.url();
    client->ack_timeout = std::chrono::milliseconds(300);
    client->reconnect_base_delay = std::chrono::minutes(5);  // no second connection within the row
    auto connector = std::make_shared<wecom::WecomConnector>("b1", client,
                                                             [](shared::ChannelState, std::optional<std::string>) {});
    CancelToken cancel;
    std::optional<shared::ImInboundStream> stream;
    if (row.fault != Fault::NotConnected) {
      shared::ConnectorStartContext context;
      context.cancel = cancel;
      auto started = run_boxed(connector->start(std::move(context)));
      ASSERT_TRUE(started);
      stream.emplace(std::move(*started));
      ASSERT_TRUE(service.wait_for_cmd("aibot_subscribe", 1));
      service.push_message_callback("cb1", test::wecom_callback_body("m1", "u1", "text", {{"content", "hi"}}));
      ASSERT_TRUE(run_boxed(stream->next()));
      if (row.fault == Fault::Refused) service.refuse_replies(test::WecomAibotFixture::Refusal{40058, "denied"});
    }
    std::vector<std::future<shared::ConnectorResult<void>>> sends;
    for (std::size_t i = 0; i < row.outcomes.size(); ++i) {
      sends.push_back(std::async(std::launch::async, [&, i] {
        return run_boxed(connector->send(runtime::events::ImReplyTarget{"s1", "u1"},
                                         shared::outbound::Text{"notice " + std::to_string(i)}));
      }));
      if (i == 0 && row.fault != Fault::NotConnected) {
        ASSERT_TRUE(service.wait_for_cmd("aibot_respond_msg", 1));
      }
    }
    if (row.fault == Fault::Dropped) {
      // The second is queued behind the first (one request per req_id at a time) when the connection goes.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      service.drop();
    }
    for (std::size_t i = 0; i < sends.size(); ++i) {
      auto sent = sends[i].get();
      ASSERT_FALSE(sent) << i;
      EXPECT_EQ(sent.error().outcome, row.outcomes[i]) << i << ": " << sent.error().display();
    }
    EXPECT_LE(service.received_with_cmd("aibot_respond_msg").size(), 1u) << "the second was never written";
    cancel.cancel();
    if (stream)
      while (run_boxed(stream->next())) {
      }
  }
}

// Feishu's answers to a send or a card call: only a 2xx with code 0 took it; the chat's final refusals
// (the bot not in the chat, its bot ability off, the user out of its reach) say so; a frequency limit or an
// expired token is tried again; an invalid token is the login's failure.
TEST_F(ImAnswerClasses, AFeishuAnswerIsReadByItsCode) {
  using Kind = shared::ConnectorError::Kind;
  struct Row {
    const char* what;
    int status;
    std::string body;
    std::optional<Kind> failure;
    bool chat_refuses = false;
  };
  const std::vector<Row> rows = {
      {"taken", 200, R"({"code":0,"msg":"ok"})", std::nullopt},
      {"a 2xx with a code", 200, R"({"code":99991400,"msg":"request trigger frequency limit"})", Kind::Transient},
      {"the bot is not in the chat", 400, R"({"code":230002,"msg":"Bot/User can NOT be out of the chat."})",
       Kind::Transient, true},
      {"the bot ability is off", 400, R"({"code":230006,"msg":"Bot ability is not activated."})", Kind::Transient,
       true},
      {"the user is out of the bot's reach", 400, R"({"code":230013,"msg":"Bot has NO availability to this user."})",
       Kind::Transient, true},
      {"the token expired", 400, R"({"code":99991663,"msg":"token expired"})", Kind::Transient},
      {"the token is invalid", 400, R"({"code":99991668,"msg":"invalid token"})", Kind::AuthExpired},
      {"a server failure", 503, "unavailable", Kind::Transient},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto got = feishu::classify_feishu_response(row.status, row.body);
    if (!row.failure) {
      EXPECT_TRUE(got) << got.error().display();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, *row.failure) << got.error().display();
    EXPECT_EQ(got.error().chat_refuses, row.chat_refuses) << got.error().display();
    EXPECT_EQ(feishu::feishu_refuses_chat(Error(got.error().text)), row.chat_refuses);
  }
}


// Each platform's table read where codes look alike: a code is matched whole, a code another rule names wins
// over a taken one beside it, and an answer no rule names takes the platform's own default.
TEST_F(ImAnswerClasses, EachPlatformsTableReadsItsCodesWhole) {
  using C = shared::AnswerClass;
  struct Row {
    const char* what;
    C got;
    C want;
  };
  const std::vector<Row> rows = {
      {"dingtalk taken", dingtalk::dingtalk_errcode_class(0), C::Taken},
      {"dingtalk system busy", dingtalk::dingtalk_errcode_class(-1), C::RetryLater},
      {"dingtalk -14 is no busy answer", dingtalk::dingtalk_errcode_class(-14), C::RefusedChannel},
      {"dingtalk 1301010 is no rate limit", dingtalk::dingtalk_errcode_class(1301010), C::RefusedChannel},
      {"dingtalk 429", dingtalk::dingtalk_status_class(429), C::RetryLater},
      {"dingtalk 503", dingtalk::dingtalk_status_class(503), C::RetryLater},
      {"dingtalk 404", dingtalk::dingtalk_status_class(404), C::RefusedMessage},
      {"dingtalk robot not in the chat", dingtalk::dingtalk_code_class("chatbotNotInstall"), C::RefusedChannel},
      {"dingtalk another card code", dingtalk::dingtalk_code_class("invalidParameter"), C::RefusedMessage},
      {"wechat taken", wechat::wechat_codes_class(0, std::nullopt), C::Taken},
      {"wechat rate limit beside ret 0", wechat::wechat_codes_class(0, 45009), C::RetryLater},
      {"wechat expired beside busy", wechat::wechat_codes_class(-1, -14), C::SignInAgain},
      {"wechat -140 is no expiry", wechat::wechat_codes_class(-140, std::nullopt), C::RefusedChannel},
      {"wechat 403", wechat::wechat_status_class(403), C::RefusedChannel},
      {"wechat 500", wechat::wechat_status_class(500), C::Unknown},
      {"feishu taken", feishu::feishu_answer_class(200, 0), C::Taken},
      {"feishu code 0 in a 5xx", feishu::feishu_answer_class(503, 0), C::RetryLater},
      {"feishu a 2xx with no code", feishu::feishu_answer_class(200, std::nullopt), C::RetryLater},
      {"feishu bot not in the chat", feishu::feishu_answer_class(400, 230002), C::RefusedChannel},
      {"feishu 2300020 is no refusal", feishu::feishu_answer_class(400, 2300020), C::RetryLater},
      {"feishu invalid token", feishu::feishu_answer_class(400, 99991668), C::SignInAgain},
      {"feishu a 401", feishu::feishu_answer_class(401, std::nullopt), C::SignInAgain},
      {"telegram malformed", telegram::telegram_error_code_class(400), C::RefusedMessage},
      {"telegram token revoked", telegram::telegram_error_code_class(401), C::SignInAgain},
      {"telegram blocked", telegram::telegram_error_code_class(403), C::RefusedChannel},
      {"telegram too many", telegram::telegram_error_code_class(429), C::RetryLater},
      {"telegram server", telegram::telegram_error_code_class(502), C::RetryLater},
      {"telegram 4290 is no rate limit", telegram::telegram_error_code_class(4290), C::Unknown},
      {"wecom taken", wecom::wecom_ack_class(0), C::Taken},
      {"wecom refused", wecom::wecom_ack_class(40058), C::RefusedMessage},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
  // The whole-code rule and the first-match order of a table of words.
  const shared::AnswerRule rules[] = {{"-1", C::RetryLater, true}, {"limit", C::RetryLater}};
  const shared::AnswerTable table{rules, 3, std::chrono::milliseconds(1), std::chrono::milliseconds(2),
                                  C::RefusedMessage};
  EXPECT_EQ(shared::classify_answer(table, "-1"), C::RetryLater);
  EXPECT_EQ(shared::classify_answer(table, "-12"), C::RefusedMessage);
  EXPECT_EQ(shared::classify_answer(table, "Frequency LIMIT"), C::RetryLater);
  EXPECT_EQ(shared::classify_codes(table, {}), C::RefusedMessage);
}

// The Bot API's refusals on the wire, each read by the one table: a call that meets each fault once is
// refused with the kind its code names, and only a rate limit carries a wait.
TEST_F(ImAnswerClasses, ATelegramCallReadsTheEnvelopesCodeFromItsTable) {
  using K = telegram::TelegramApiErrorKind;
  using F = test::TelegramFault;
  struct Row {
    const char* what;
    F fault;
    K kind;
  };
  const std::vector<Row> rows = {
      {"a malformed request", F::of(F::Kind::BadRequest, "Bad Request: message text is empty"), K::BadRequest},
      {"the bot was blocked", F::of(F::Kind::Forbidden, "Forbidden: bot was blocked by the user"), K::Forbidden},
      {"the token was revoked", F::of(F::Kind::Unauthorized, "Unauthorized"), K::Unauthorized},
      {"too many requests", F::rate_limited(3), K::TooManyRequests},
      {"the server failed", F::of(F::Kind::ServerError, "Internal Server Error"), K::ServerError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test::TelegramBotFixture bot;
    auto api = telegram::build_telegram_api_client(bot.token(), bot.base_url());
    ASSERT_TRUE(api) << api.error().full_text();
    bot.script("sendMessage", row.fault);
    nlohmann::ordered_json body = {{"chat_id", 5}, {"text", "x"}};
    auto sent = run(telegram::telegram_call<nlohmann::json>(*api, "sendMessage", body));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, row.kind) << sent.error().text;
    EXPECT_EQ(sent.error().retry_after.count(), row.kind == K::TooManyRequests ? 3 : 0);
    EXPECT_EQ(bot.requests("sendMessage").size(), 1u);
  }
}

// WhatsApp's answers read from its one table by every send: the service's rate limit ("rate-overlimit",
// none of the generic rate-limit words) is waited out a few times with growing waits, and the message shows
// once; "not-authorized" refuses the channel: one call, told once, and no piece of a reply after it asks the
// service again.
TEST_F(ImAnswerClasses, AWhatsappSendReadsTheServicesAnswersFromItsTable) {
  using Kind = shared::ConnectorError::Kind;
  struct Row {
    const char* what;
    std::vector<std::string> answers;  // the service's refusals before it takes sends again
    std::optional<Kind> failure;
    bool refuses_channel;
    std::size_t commands;  // the sends the message and the reply after it cost
    int shown;             // how often the chat shows the message
  };
  const std::string rate = test::kWaRateOverlimitError;
  const std::vector<Row> rows = {
      {"taken", {}, std::nullopt, false, 3, 1},
      {"rate-overlimit twice, then taken", {rate, rate}, std::nullopt, false, 5, 1},
      {"rate-overlimit beyond the tries", {rate, rate, rate, rate, rate}, Kind::Transient, false, 7, 0},
      {"not-authorized", {test::kWaNotAuthorizedError}, Kind::Fatal, true, 1, 0},
  };
  ASSERT_EQ(shared::classify_answer(whatsapp::whatsapp_answer_table(), "ack error: rate-overlimit"),
            shared::AnswerClass::RetryLater);
  ASSERT_EQ(shared::classify_answer(whatsapp::whatsapp_answer_table(), "Not-Authorized"),
            shared::AnswerClass::RefusedChannel);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WhatsappOnTheWire wire(runtime_, std::to_string(n++));
    ASSERT_TRUE(wire.connector) << "the client did not start";
    // Paired: a send is answered by the service, not by a client still connecting.
    ASSERT_TRUE(test::wait_until([&] { return wire.connected->load(); }, std::chrono::seconds(30)));
    const std::size_t before = wire.commands();
    wire.service->answer_next(row.answers);
    const runtime::events::ImReplyTarget target{"c1", WhatsappOnTheWire::kChat};
    auto sent = run(wire.connector->send(target, shared::outbound::Text{"hello"}));
    // A reply after it: a placeholder, a piece, the whole answer.
    for (auto [text, final] : {std::pair{"A", false}, std::pair{"B", false}, std::pair{"AB", true}})
      (void)run(wire.connector->send(target, shared::outbound::AiCardChunk{text, final}));
    const auto shown = wire.service->chat_texts(WhatsappOnTheWire::kChat);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "hello"), row.shown);
    if (!row.failure) {
      EXPECT_TRUE(sent) << sent.error().display();
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().kind, *row.failure) << sent.error().display();
      EXPECT_EQ(sent.error().chat_refuses, row.refuses_channel) << sent.error().display();
    }
    EXPECT_EQ(wire.commands() - before, row.commands);
    EXPECT_EQ(wire.reported.size(), row.refuses_channel ? 1u : 0u);
    EXPECT_TRUE(wire.service->foreign_edits().empty());
  }
}

}  // namespace
}  // namespace tarvo::connector::im_test
