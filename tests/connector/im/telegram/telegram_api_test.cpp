// The Bot API wire: the envelope decides every answer, the update readers are strict, and the calls made
// against the loopback fixture carry the bodies and addresses of the Bot API without leaking the token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/im/shared/config_store.h"
#include "connector/im/shared/im_test_support.h"
#include "connector/im/telegram/api.h"
#include "connector/im/telegram/tg_types.h"
#include "net/http_client_async.h"
#include "support/child_process.h"
#include "support/im/telegram_bot_fixture.h"
#include "tarvo_build_paths.h"
#include "telegram_test_support.h"

namespace tarvo::connector::im::telegram {
namespace {

using K = TelegramApiErrorKind;

net::HttpResponse answer(int status, std::string body) {
  net::HttpResponse r;
  r.head.status = status;
  r.body = std::move(body);
  return r;
}

struct EnvelopeRow {
  const char* name;
  int status;
  const char* body;
  bool ok;
  K kind;
  std::string text;  // display text
};

class TelegramEnvelope : public im_test::RuntimeHomeTest {
 protected:
  std::shared_ptr<TelegramApi> api_for(const std::string& base, const std::string& token) {
    auto api = build_telegram_api_client(token, base);
    EXPECT_TRUE(api) << api.error().full_text();
    return *api;
  }
  test::TelegramBotFixture fixture_;
};

TEST_F(TelegramEnvelope, EnvelopeDecidesNeverTheStatus) {
  const std::vector<EnvelopeRow> rows = {
      {"ok true result", 200, R"({"ok":true,"result":true,"extra":{"x":[1]}})", true, K::BadRequest, ""},
      {"ok under 502", 502, R"({"ok":true,"result":true})", true, K::BadRequest, ""},
      {"no result", 200, R"({"ok":true})", false, K::TransportConnected,
       "http connected-then-broke: ok=true but result missing"},
      {"null result", 200, R"({"ok":true,"result":null})", false, K::TransportConnected,
       "http connected-then-broke: ok=true but result missing"},
      {"400", 200, R"({"ok":false,"error_code":400,"description":"Bad Request: can't parse entities"})",
       false, K::BadRequest, "bad request: Bad Request: can't parse entities"},
      {"401", 401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})", false, K::Unauthorized,
       "invalid token / unauthorized: Unauthorized"},
      {"403", 403, R"({"ok":false,"error_code":403,"description":"Forbidden: bot was blocked"})", false,
       K::Forbidden, "forbidden: Forbidden: bot was blocked"},
      {"429 seven", 429, R"({"ok":false,"error_code":429,"description":"x","parameters":{"retry_after":7}})",
       false, K::TooManyRequests, "rate limited; retry after 7s"},
      {"429 absent", 429, R"({"ok":false,"error_code":429,"description":"x"})", false, K::TooManyRequests,
       "rate limited; retry after 1s"},
      {"429 params empty", 429, R"({"ok":false,"error_code":429,"parameters":{"other":1}})", false,
       K::TooManyRequests, "rate limited; retry after 1s"},
      {"429 zero", 429, R"({"ok":false,"error_code":429,"parameters":{"retry_after":0}})", false,
       K::TooManyRequests, "rate limited; retry after 0ns"},
      {"404", 404, R"({"ok":false,"error_code":404,"description":"Not Found"})", false, K::TransportConnected,
       "http connected-then-broke: unknown error_code=404 desc=Not Found"},
      {"499", 200, R"({"ok":false,"error_code":499,"description":"d"})", false, K::TransportConnected,
       "http connected-then-broke: unknown error_code=499 desc=d"},
      {"500", 200, R"({"ok":false,"error_code":500,"description":"d"})", false, K::ServerError,
       "server error: d"},
      {"599", 200, R"({"ok":false,"error_code":599,"description":"d"})", false, K::ServerError,
       "server error: d"},
      {"600", 200, R"({"ok":false,"error_code":600,"description":"d"})", false, K::TransportConnected,
       "http connected-then-broke: unknown error_code=600 desc=d"},
      {"only ok false", 200, R"({"ok":false})", false, K::TransportConnected,
       "http connected-then-broke: unknown error_code=0 desc="},
      {"502 html", 502, "<html>bad gateway</html>", false, K::TransportConnected,
       "http connected-then-broke: parse telegram envelope status=502 Bad Gateway bytes=24"},
      {"ok missing", 200, R"({"result":true})", false, K::TransportConnected,
       "http connected-then-broke: parse telegram envelope status=200 OK bytes=15"},
      {"ok twice", 200, R"({"ok":true,"ok":true,"result":true})", false, K::TransportConnected,
       "http connected-then-broke: parse telegram envelope status=200 OK bytes=35"},
      {"negative retry", 429, R"({"ok":false,"error_code":429,"parameters":{"retry_after":-1}})", false,
       K::TransportConnected,
       "http connected-then-broke: parse telegram envelope status=429 Too Many Requests bytes=61"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = read_envelope<bool>(answer(row.status, row.body));
    ASSERT_EQ(r.has_value(), row.ok);
    if (row.ok) {
      EXPECT_TRUE(*r);
      continue;
    }
    EXPECT_EQ(r.error().kind, row.kind);
    EXPECT_EQ(telegram_api_error_text(r.error()), row.text);
  }
}

TEST_F(TelegramEnvelope, RetryAfterCarriesTheDuration) {
  auto r =
      read_envelope<bool>(answer(429, R"({"ok":false,"error_code":429,"parameters":{"retry_after":7}})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().retry_after, std::chrono::seconds(7));
}

TEST_F(TelegramEnvelope, ParseErrorWordsInAnyCaseInsideWords) {
  const std::vector<std::pair<std::string, bool>> rows = {{"Bad Request: can't parse entities", true},
                                                          {"unsupported start TAG", true},
                                                          {"wrong HTML", true},
                                                          {"Entity xyz", true},
                                                          {"unparseable", true},
                                                          {"message is not modified", false},
                                                          {"", false},
                                                          {"Replied message not found", false}};
  for (const auto& [text, expected] : rows) EXPECT_EQ(is_telegram_parse_error(text), expected) << text;
}

TEST_F(TelegramEnvelope, SendErrorKeepsOnlyUnauthorizedAndForbidden) {
  EXPECT_EQ(to_send_error({K::ServerError, "D"}).text, "server error: D");
  EXPECT_EQ(to_send_error({K::ServerError, "D"}).kind, TelegramSendErrorKind::Transport);
  EXPECT_EQ(to_send_error({K::Forbidden, "D"}).kind, TelegramSendErrorKind::Forbidden);
  EXPECT_EQ(to_send_error({K::Forbidden, "D"}).text, "D");
  EXPECT_EQ(to_send_error({K::Unauthorized, "U"}).kind, TelegramSendErrorKind::Unauthorized);
  TelegramApiError big{K::FileTooBig, ""};
  big.size = 62914560;
  big.limit = 52428800;
  EXPECT_EQ(to_send_error(big).text, "file too big: 62914560 bytes (limit 52428800)");
}

TEST_F(TelegramEnvelope, AddressesJoinBaseTokenAndMethod) {
  TelegramApi api;
  api.base_url = "http://b";
  api.bot_token = "T";
  EXPECT_EQ(api.method_url("sendMessage"), "http://b/botT/sendMessage");
  EXPECT_EQ(api.file_url("photos/p.jpg"), "http://b/file/botT/photos/p.jpg");
}

TEST_F(TelegramEnvelope, RequestBodiesAreCompactInTableOrder) {
  auto api = api_for(fixture_.base_url(), fixture_.token());
  ASSERT_TRUE(run(telegram_send_message(api, -1001234567890, "hi")));
  ASSERT_TRUE(run(telegram_send_message(api, 5, "<b>x</b>", "HTML", 77)));
  ASSERT_TRUE(run(telegram_edit_message_text(api, 5, 9, "t")));
  ASSERT_TRUE(run(telegram_send_chat_action(api, 5, "typing")));
  auto sends = fixture_.requests("sendMessage");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].body, R"({"chat_id":-1001234567890,"text":"hi"})");
  EXPECT_EQ(sends[1].body, R"({"chat_id":5,"text":"<b>x</b>","parse_mode":"HTML","reply_to_message_id":77})");
  EXPECT_EQ(sends[0].header("content-type"), "application/json");
  EXPECT_EQ(sends[0].method, "POST");
  EXPECT_EQ(fixture_.requests("editMessageText")[0].body, R"({"chat_id":5,"message_id":9,"text":"t"})");
  EXPECT_EQ(fixture_.requests("sendChatAction")[0].body, R"({"chat_id":5,"action":"typing"})");
}

TEST_F(TelegramEnvelope, NoErrorTextHoldsTheTokenOrAddress) {
  const std::string token = "999:SECRET-token-value";
  // A dropped connection (first, on a fresh connection: a reused one that dies is retried by the client),
  // a wrong token and a port where nothing listens.
  auto good = api_for(fixture_.base_url(), fixture_.token());
  fixture_.script("sendMessage", test::TelegramFault::of(test::TelegramFault::Kind::Drop));
  auto r3 = run(telegram_send_message(good, 1, "x"));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().kind, K::TransportConnected);
  auto wrong = api_for(fixture_.base_url(), token);
  auto r1 = run(telegram_send_message(wrong, 1, "x"));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().kind, K::Unauthorized);
  std::uint16_t dead_port = 0;
  {
    test::HttpTestServer gone;
    dead_port = gone.port();
  }
  auto refused = api_for("http://127.0.0.1:" + std::to_string(dead_port), token);
  auto r2 = run(telegram_send_message(refused, 1, "x"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, K::TransportConnect);
  for (const auto* e : {&r1.error(), &r2.error(), &r3.error()}) {
    auto text = telegram_api_error_text(*e);
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find(fixture_.token()), std::string::npos) << text;
    EXPECT_EQ(text.find("/bot"), std::string::npos) << text;
  }
}

TEST_F(TelegramEnvelope, SendWithRetryWaitsOutRateLimitsAndServerErrorsUntilTheAttemptsAreSpent) {
  auto api = api_for(fixture_.base_url(), fixture_.token());
  fixture_.script("sendMessage", test::TelegramFault::rate_limited(0));
  EXPECT_TRUE(run(telegram_send_with_retry(api, 1, "hello")));
  EXPECT_EQ(fixture_.requests("sendMessage").size(), 2u);

  // A rate limit is waited out past the attempts a 5xx gets, up to its own.
  for (std::size_t i = 0; i < kTelegramRateLimitedAttempts; ++i)
    fixture_.script("sendMessage", test::TelegramFault::rate_limited(0));
  auto spent = run(telegram_send_with_retry(api, 1, "hello"));
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().text, "rate limited; retry after 0ns");
  EXPECT_EQ(fixture_.requests("sendMessage").size(), 2u + kTelegramRateLimitedAttempts);

  fixture_.script("sendMessage", test::TelegramFault::of(test::TelegramFault::Kind::Forbidden,
                                                         "bot was blocked by the user"));
  auto forbidden = run(telegram_send_with_retry(api, 1, "hello"));
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().kind, TelegramSendErrorKind::Forbidden);
  EXPECT_EQ(forbidden.error().text, "Forbidden: bot was blocked by the user");
  EXPECT_EQ(fixture_.requests("sendMessage").size(), 3u + kTelegramRateLimitedAttempts);
}

TEST_F(TelegramEnvelope, AllowListIsReadFromTheFileEachCall) {
  auto channels = home() / "channels";
  auto none = is_telegram_user_allowed(channels, 7);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  telegram_test::store_allowlist(channels, {7});
  EXPECT_TRUE(*is_telegram_user_allowed(channels, 7));
  EXPECT_FALSE(*is_telegram_user_allowed(channels, 8));
}

// The fixture held to the real wire: the platform's own npm client completes getMe, a long poll that
// receives the scripted message and a reply; the project's client then passes the same exchange.
TEST_F(TelegramEnvelope, PlatformClientAndOursPassTheSameScriptedExchange) {
#ifndef TARVO_TEST_TELEGRAM_NPM
  GTEST_SKIP() << "built without the npm Telegram client";
#else
  fixture_.push_text(5, "hello fixture");
  tarvo::testing::ChildRun child;
  child.args = {std::string(TARVO_SOURCE_DIR) + "/tests/fixtures/im/telegram/grammy_probe.mjs",
                (tarvo::testing::built_program("test-telegram-npm") / "node_modules").string(),
                fixture_.base_url(), fixture_.token()};
  auto ran = tarvo::testing::run_child("/usr/bin/node", child);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  auto out = nlohmann::json::parse(ran.out, nullptr, false);
  EXPECT_EQ(out["me"], "tarvo_test_bot") << ran.out;
  EXPECT_EQ(out["text"], "hello fixture") << ran.out;
  auto replies = fixture_.bodies("sendMessage");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["chat_id"], 5);
  EXPECT_EQ(replies[0]["text"], "pong: hello fixture");

  auto api = api_for(fixture_.base_url(), fixture_.token());
  auto me = run(telegram_call<nlohmann::json>(api, "getMe", nlohmann::ordered_json::object()));
  ASSERT_TRUE(me);
  EXPECT_EQ((*me)["username"], "tarvo_test_bot");
  auto client = run(api->client());
  auto polled = run(net::async_send(
      client, net::HttpRequest::get(api->method_url("getUpdates?offset=0&timeout=25&allowed_updates="
                                                    "%5B%22message%22%2C%22callback_query%22%5D"))));
  ASSERT_TRUE(polled);
  auto updates = read_envelope<std::vector<TgUpdate>>(*polled, true);
  ASSERT_TRUE(updates && updates->size() == 1);
  EXPECT_EQ((*updates)[0].message->text, "hello fixture");
  ASSERT_TRUE(run(telegram_send_message(api, (*updates)[0].message->chat.id, "pong: hello fixture")));
  EXPECT_EQ(fixture_.bodies("sendMessage").back(), replies[0]);
#endif
}

// ---- update records ----

TEST(TelegramUpdateReader, ReadsTheBatchOrFailsItWhole) {
  auto list = deserialize_TgUpdate_list(R"([
    {"update_id":1},
    {"update_id":2,"message":null},
    {"update_id":3,"message":{"message_id":12,"chat":{"id":-1001234567890,"type":"supergroup","Title":"x"},
      "from":{"id":5},"photo":[],"document":{"file_id":"d","file_size":5000000000},
      "voice":{"duration":4},"sticker":{},"entities":[{"type":"bold","offset":0}],"Text":"other case"}},
    {"update_id":4,"callback_query":{"id":"cb","from":{"id":9,"first_name":"Bo"},"data":"tarvo:ask:x:allow"}}
  ])");
  ASSERT_TRUE(list) << list.error().full_text();
  ASSERT_TRUE(*list);
  const auto& u = **list;
  ASSERT_EQ(u.size(), 4u);
  EXPECT_FALSE(u[0].message);
  EXPECT_FALSE(u[1].message);
  const auto& m = *u[2].message;
  EXPECT_EQ(m.chat.id, -1001234567890);
  EXPECT_EQ(m.chat.type, "supergroup");
  EXPECT_FALSE(m.from->is_bot);
  EXPECT_EQ(m.from->first_name, "");
  EXPECT_FALSE(m.from->username);
  EXPECT_FALSE(m.date);
  EXPECT_FALSE(m.text);  // "Text" differs in case: skipped
  ASSERT_TRUE(m.photo);
  EXPECT_TRUE(m.photo->empty());
  EXPECT_EQ(m.document->file_size, 5000000000ull);
  EXPECT_EQ(m.voice->duration, 4u);
  EXPECT_FALSE(m.sticker->emoji);
  EXPECT_EQ(u[3].callback_query->from.first_name, "Bo");
  EXPECT_EQ(u[3].callback_query->data, "tarvo:ask:x:allow");
}

TEST(TelegramUpdateReader, MalformedRecordsFail) {
  struct Row {
    const char* name;
    const char* text;
    const char* error_part;
  };
  const std::vector<Row> rows = {
      {"fraction id", R"([{"update_id":1,"message":{"message_id":12.0,"chat":{"id":1,"type":"private"}}}])",
       ""},
      {"five point zero", R"([{"update_id":5.0}])", ""},
      {"duplicate text",
       R"([{"update_id":1,"message":{"message_id":1,"chat":{"id":1,"type":"private"},"text":"a","text":"b"}}])",
       "duplicate field `text`"},
      {"null chat", R"([{"update_id":1,"message":{"message_id":1,"chat":null}}])", "invalid type"},
      {"missing chat", R"([{"update_id":1,"message":{"message_id":1}}])", "missing field `chat`"},
      {"null first_name",
       R"([{"update_id":1,"message":{"message_id":1,"chat":{"id":1,"type":"private"},"from":{"id":1,"first_name":null}}}])",
       "invalid type"},
      {"negative duration",
       R"([{"update_id":1,"message":{"message_id":1,"chat":{"id":1,"type":"private"},"voice":{"duration":-1}}}])",
       ""},
      {"photo object",
       R"([{"update_id":1,"message":{"message_id":1,"chat":{"id":1,"type":"private"},"photo":{}}}])", ""},
      {"no update_id beside a good one", R"([{"update_id":1},{"message":null}])",
       "missing field `update_id`"},
      {"callback without from", R"([{"update_id":1,"callback_query":{"id":"x","from":null}}])", ""},
      {"object result", R"({"update_id":1})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = deserialize_TgUpdate_list(row.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full_text().find(row.error_part), std::string::npos) << r.error().full_text();
  }
}

TEST(TelegramUpdateReader, NullAndEmptyResults) {
  auto null_list = deserialize_TgUpdate_list("null");
  ASSERT_TRUE(null_list);
  EXPECT_FALSE(*null_list);
  auto empty = deserialize_TgUpdate_list("[]");
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  auto file = deserialize_TgFile(R"({"file_id":"f","file_path":"documents/a.pdf","file_size":4294967296})");
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->file_path, "documents/a.pdf");
  EXPECT_EQ((*file)->file_size, 4294967296ull);
}

}  // namespace
}  // namespace tarvo::connector::im::telegram
