// The WeChat QR login against the loopback iLink service: the registration start's session, each status
// of a poll as the page sees it, the redirect and the three replacements of an expired code, and a
// confirmation that stores the bot and starts the channel.
#include <gtest/gtest.h>

#include "common/json.h"
#include "connector/im/wechat/ilink_request.h"
#include "connector/im/wechat/platform_id.h"
#include "storage/crypto.h"
#include "support/log_capture.h"
#include "web_api/api_core.h"
#include "web_api/channels/wechat/wechat_channel_support.h"
#include "web_api/channels/wechat/wechat_registration.h"

namespace tarvo::web_api::channels_test {
namespace {

namespace im = connector::im;
namespace wechat = connector::im::wechat;

// Plays a scripted loopback service against poll_qr_status, planting scan sessions straight into
// the shared table instead of starting a registration. A test queues the service's next status,
// polls, then checks both the returned JSON and what is left of the session in the table. The
// device code is the table's key, so a code that ended or was replaced shows as a missing entry.
// The helpers hold the table's lock only for their own scope, so it is free again when a poll
// runs.
class WechatQrPoll : public tarvo::testing::FreshHomeTest {
 protected:
  void open_session(const std::string& code, std::string base) {
    auto sessions = wechat::wechat_scan_sessions();
    auto guard = sessions->lock.try_lock();
    ASSERT_TRUE(guard);
    // The last value starts the replacement count at 0; a code that replaces this one carries 1.
    sessions->by_device_code[code] = wechat::WechatScanSession{code, "img-" + code, std::move(base), 0};
  }
  // Hands back a copy, so the caller can read it after the lock is released; nullopt means the
  // code has no session.
  std::optional<wechat::WechatScanSession> session(const std::string& code) {
    auto sessions = wechat::wechat_scan_sessions();
    auto guard = sessions->lock.try_lock();
    auto it = sessions->by_device_code.find(code);
    if (it == sessions->by_device_code.end()) return std::nullopt;
    return it->second;
  }
  ApiResult<nlohmann::json> poll(const std::string& code) {
    return w_.h.server().run(poll_qr_status(w_.h.api(), code));
  }
  // Compared as a whole object, so the null fields must be present too. failReason carries news as
  // JSON text inside a string, not as a nested object.
  static nlohmann::json waiting(nlohmann::json fail_reason = nullptr) {
    return {{"state", "waiting"}, {"clientId", nullptr},      {"robotCode", nullptr},
            {"config", nullptr},  {"platformState", nullptr}, {"failReason", std::move(fail_reason)}};
  }

  WechatHarness w_;
};

TEST_F(WechatQrPoll, StatusesAsThePageSeesThem) {
  open_session("q1", w_.ilink.base_url());
  auto unknown = poll("zzz");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no active wechat scan session for device_code=zzz");

  // Queued statuses are used up in order, one for each poll.
  w_.ilink.push_qr_status(R"({"status":"wait"})");
  w_.ilink.push_qr_status(R"({"status":"scaned"})");
  // An error result becomes a null JSON here, so it fails the comparison instead of being
  // dereferenced.
  EXPECT_EQ(poll("q1").value_or(nullptr), waiting());
  EXPECT_EQ(poll("q1").value_or(nullptr), waiting(R"({"kind":"scanned"})"));
  const auto status = w_.ilink.requests_to("/ilink/bot/get_qrcode_status");
  EXPECT_EQ(status.back().query, "qrcode=q1");
  EXPECT_FALSE(status.back().headers.contains("Authorization"));

  // Without ilink_user_id and baseurl the login cannot be completed: the call itself succeeds, the
  // state is "failed" and the session is gone.
  w_.ilink.push_qr_status(R"({"status":"confirmed","bot_token":"SECRET","ilink_bot_id":"b"})");
  auto partial = poll("q1");
  ASSERT_TRUE(partial);
  EXPECT_EQ((*partial)["state"], "failed");
  EXPECT_EQ((*partial)["failReason"], "登录失败：服务器返回 confirmed 但缺字段");
  EXPECT_FALSE(session("q1"));

  open_session("q2", w_.ilink.base_url());
  w_.ilink.push_qr_status(R"({"status":"gone"})");
  EXPECT_EQ(poll("q2").value_or(nullptr)["failReason"], "未知 QR 状态：gone");

  open_session("q3", w_.ilink.base_url());
  w_.ilink.set_fault(tarvo::test::IlinkFixture::Fault::Status500);
  auto refused = poll("q3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "wechat poll_qr_status: get_qrcode_status HTTP 500 Internal Server Error");
  EXPECT_TRUE(session("q3"));  // the page may poll again
  w_.ilink.set_fault(tarvo::test::IlinkFixture::Fault::None);
  // The reply repeats the bot_token key and must be turned down as an error. The error text keeps
  // its prefix but may not quote the reply, which would put the token into a message.
  w_.ilink.push_qr_status(R"({"status":"confirmed","bot_token":"SECRET","bot_token":"x"})");
  auto unparsable = poll("q3");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message.rfind("wechat poll_qr_status: ", 0), 0u);
  EXPECT_EQ(unparsable.error().message.find("SECRET"), std::string::npos) << unparsable.error().message;

  open_session("q4", "http://127.0.0.1:1");  // nobody there: a network error counts as waiting
  EXPECT_EQ(poll("q4").value_or(nullptr), waiting());
}

TEST_F(WechatQrPoll, RedirectAndThreeReplacements) {
  open_session("q1", w_.ilink.base_url());
  // An empty redirect host must leave the session's base address as it was.
  w_.ilink.push_qr_status(R"({"status":"scaned_but_redirect","redirect_host":""})");
  EXPECT_EQ(poll("q1").value_or(nullptr), waiting());
  EXPECT_EQ(session("q1")->base_url, w_.ilink.base_url());

  std::string code = "q1";
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    // The replacement is set before the poll, because the poll that sees "expired" fetches the new
    // code in the same call.
    w_.ilink.set_qrcode("n" + std::to_string(i), "img-n" + std::to_string(i));
    w_.ilink.push_qr_status(R"({"status":"expired"})");
    auto got = poll(code);
    ASSERT_TRUE(got);
    const nlohmann::json refresh = {{"kind", "qr_refresh"},
                                    {"device_code", "n" + std::to_string(i)},
                                    {"qr_url", "img-n" + std::to_string(i)}};
    EXPECT_EQ(*got, waiting(refresh.dump()));
    EXPECT_FALSE(session(code));
    EXPECT_EQ(poll(code).error().message, "no active wechat scan session for device_code=" + code);
    // Follow the new code: q1 gives n1, then n2, then n3, and the count moves along as 1, 2, 3.
    code = "n" + std::to_string(i);
    EXPECT_EQ(session(code)->refresh_count, static_cast<std::uint32_t>(i));
  }
  // n3 already carries a count of 3, so this fourth expiry ends the login without another code.
  w_.ilink.push_qr_status(R"({"status":"expired"})");
  auto expired = poll(code);
  ASSERT_TRUE(expired);
  EXPECT_EQ((*expired)["state"], "expired");
  EXPECT_EQ((*expired)["failReason"], nullptr);
  EXPECT_FALSE(session(code));

  open_session("r1", w_.ilink.base_url());
  w_.ilink.push_qr_status(R"({"status":"scaned_but_redirect","redirect_host":"idc2.example"})");
  EXPECT_EQ(poll("r1").value_or(nullptr), waiting());
  EXPECT_EQ(session("r1")->base_url, "https://idc2.example");
}

TEST_F(WechatQrPoll, ConfirmationStoresStartsAndAnswersTheView) {
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  core(*w_.h.api()).boot.master_key = std::make_shared<const storage::SecureStorage>(key);
  open_session("q1", w_.ilink.base_url());
  w_.ilink.push_qr_status(nlohmann::json{
      {"status", "confirmed"},
      {"bot_token", "tok"},
      {"ilink_bot_id", "bot9"},
      {"ilink_user_id", "owner"},
      {"baseurl",
       w_.ilink.base_url()}}.dump());
  auto got = poll("q1");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)["state"], "success");
  EXPECT_EQ((*got)["clientId"], "owner");
  EXPECT_EQ((*got)["robotCode"], "bot9");
  // The exact comparison also proves that bot_token is not handed to the page.
  EXPECT_EQ(*parse_json((*got)["failReason"].get<std::string>()),
            (nlohmann::json{{"kind", "wechat_success"},
                            {"ilink_bot_id", "bot9"},
                            {"ilink_user_id", "owner"},
                            {"baseurl", w_.ilink.base_url()}}));
  EXPECT_EQ((*got)["platformState"]["connection"], "connecting");
  EXPECT_TRUE((*got)["config"].is_object());
  EXPECT_FALSE(session("q1"));
  ASSERT_TRUE(w_.ilink.wait_for("/ilink/bot/getupdates", 1));
  EXPECT_EQ(w_.ilink.requests_to("/ilink/bot/getupdates")[0].header("Authorization"), "Bearer tok");
  const auto stored =
      tarvo::testing::read_text_file(im::shared::channel_config_path(w_.channels(), connector::im::wechat::kWechatPlatform));
  // Searched with its quotes, since a bare tok would also match inside a word such as token.
  EXPECT_EQ(stored.find("\"tok\""), std::string::npos);
}

}  // namespace
}  // namespace tarvo::web_api::channels_test
