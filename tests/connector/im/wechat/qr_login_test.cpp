// The QR code fetch against the loopback iLink service: the URL and headers it sends, its log lines, and
// each failure as the user sees it.
#include "connector/im/wechat/qr_login.h"

#include <fstream>

#include <gtest/gtest.h>

#include "common/json_record.h"
#include "connector/im/shared/im_test_support.h"
#include "connector/im/wechat/ilink_request.h"
#include "storage/global_config_store.h"
#include "support/http_test_server.h"
#include "support/im/ilink_fixture.h"
#include "support/log_capture.h"

namespace tarvo::connector::im::wechat {
namespace {

using Fault = test::IlinkFixture::Fault;

class WechatQrFetch : public connector::im_test::RuntimeHomeTest {
 protected:
  WechatLoginResult<QrCodeResponse> fetch(std::string base, std::string app_id = "abc") {
    return run_boxed(
        fetch_qrcode(client_, std::move(base), std::move(app_id), std::string(kIlinkClientVersion)));
  }
  std::vector<std::string> lines() const { return log_.messages_with("[wechat] fetch_qrcode"); }

  net::HttpClient client_{wechat_registration_user_agent({})};
  test::IlinkFixture ilink_;
  tarvo::testing::ProcessLog log_{"app_lib::connector::im::wechat"};
};

TEST_F(WechatQrFetch, TrailingSlashesAndTheHeaderSet) {
  auto got = fetch(ilink_.base_url() + "///");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, (QrCodeResponse{"qr-1", "https://liteapp.weixin.qq.com/q/qr-1"}));
  const auto requests = ilink_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/ilink/bot/get_bot_qrcode?bot_type=3");
  EXPECT_EQ(requests[0].header("iLink-App-Id"), "abc");
  EXPECT_EQ(requests[0].header("iLink-App-ClientVersion"), "65542");
  EXPECT_EQ(requests[0].header("AuthorizationType"), "ilink_bot_token");
  EXPECT_FALSE(requests[0].headers.contains("Authorization"));
  EXPECT_FALSE(requests[0].header("X-WECHAT-UIN").empty());
  EXPECT_EQ(requests[0].header("User-Agent"), std::string(kWechatUserAgent));
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0],
            "[wechat] fetch_qrcode GET " + ilink_.base_url() + "/ilink/bot/get_bot_qrcode?bot_type=3");
  EXPECT_EQ(logged[1].rfind("[wechat] fetch_qrcode OK http=200 OK body_len=", 0), 0u) << logged[1];
}

TEST_F(WechatQrFetch, Status500IsAnInvalidResponseWithOneWarning) {
  ilink_.set_fault(Fault::Status500);
  auto got = fetch(ilink_.base_url());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "invalid response: get_bot_qrcode HTTP 500 Internal Server Error");
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].rfind("[wechat] fetch_qrcode HTTP 500 Internal Server Error after ", 0), 0u)
      << logged[1];
  EXPECT_EQ(log_.messages_with("fetch_qrcode OK").size(), 0u);
}

TEST_F(WechatQrFetch, UnreadableBodiesEndWithTheRawBody) {
  struct Row {
    Fault fault;
    std::string body;
    std::string message_part;
  };
  const Row rows[] = {
      {Fault::MissingMember, R"({"qrcode":"qr-1"})", "missing field `qrcode_img_content`"},
      {Fault::BadJson, "<html>not json</html>", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    ilink_.set_fault(row.fault);
    auto got = fetch(ilink_.base_url());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, WechatLoginError::Kind::InvalidResponse);
    const std::string suffix = "; raw=" + row.body;
    const auto& message = got.error().message;
    ASSERT_GE(message.size(), suffix.size());
    EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix);
    EXPECT_NE(message.find(row.message_part), std::string::npos) << message;
  }
}

TEST_F(WechatQrFetch, UnreachableServiceIsANetworkErrorWithTheElapsedTime) {
  std::string base;
  {
    test::HttpTestServer gone;
    base = gone.url("");
  }  // nothing listens there any more
  auto got = fetch(base);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, WechatLoginError::Kind::Network);
  EXPECT_EQ(got.error().display().rfind("network error: ", 0), 0u);
  const auto warnings = log_.messages_with("fetch_qrcode network error after ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("s: "), std::string::npos) << warnings[0];  // "...after 1.2ms: ..."
}

TEST_F(WechatQrFetch, ClosedSocketIsANetworkError) {
  ilink_.set_fault(Fault::Close);
  auto got = fetch(ilink_.base_url());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, WechatLoginError::Kind::Network);
}

TEST_F(WechatQrFetch, OverrideFileReachesTheWire) {
  const auto home = tarvo::testing::program_test_home().tarvo_home();
  std::filesystem::create_directories(home / "global");
  std::ofstream(wechat_override_path(home)) << R"({"wechat":{"ilink_app_id":"  abc  "}})";
  std::ofstream(home / "global" / "config.json") << R"({"language":"zh"})";
  auto got = fetch(ilink_.base_url(), resolve_ilink_app_id(wechat_override_path(home)));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(ilink_.requests().at(0).header("iLink-App-Id"), "abc");
  EXPECT_EQ(log_.messages_with("(len=3)").size(), 1u);
  EXPECT_EQ(log_.messages_with("abc").size(), 0u);
  // The override has a file of its own: the global settings beside it still read.
  auto language = storage::GlobalConfigStore::open(home / "global").get("language");
  ASSERT_TRUE(language) << language.error().message();
  EXPECT_EQ(*language, "zh");
}

TEST_F(WechatQrFetch, BodiesReadStrictly) {
  auto spaced =
      read_qrcode_response(" \n{\"extra\":[1],\"qrcode_img_content\":\"img\",\"qrcode\":\"q\"}\r\n ");
  ASSERT_TRUE(spaced) << spaced.error().message();
  EXPECT_EQ(*spaced, (QrCodeResponse{"q", "img"}));
  EXPECT_FALSE(read_qrcode_response(R"({"qrcode":"q","qrcode_img_content":"i"} {})"));
  EXPECT_FALSE(read_qrcode_response(R"({"qrcode":"q","qrcode":"q","qrcode_img_content":"i"})"));

  auto status = read_qr_status_response(R"({"status":"wait","bot_token":null})");
  ASSERT_TRUE(status) << status.error().message();
  QrStatusResponse only_status;
  only_status.status = "wait";
  EXPECT_EQ(*status, only_status);
  EXPECT_FALSE(read_qr_status_response(R"({"bot_token":"t"})"));
  EXPECT_FALSE(read_qr_status_response(R"({"status":"wait","baseurl":7})"));
}

}  // namespace
}  // namespace tarvo::connector::im::wechat
