// The Feishu registration link's decoration and the DingTalk verification link.
#include "connector/im/feishu/registration.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "common/base64.h"

namespace tarvo::connector::im::feishu {
namespace {

// The query pairs after the link's own "?" as written.
std::string query_of(const std::string& url) { return url.substr(url.find('?') + 1); }

std::string gunzip(const std::vector<std::uint8_t>& bytes) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  std::string out(1024, '\0');
  s.next_in = const_cast<Bytef*>(bytes.data());
  s.avail_in = static_cast<uInt>(bytes.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

TEST(FeishuRegistrationLink, PairsFollowTheLinksOwnInTheirOrder) {
  auto addons = feishu_registration_addons();
  ASSERT_TRUE(addons);
  struct Row {
    std::string link;
    std::optional<std::string> client;
    std::string query;
  };
  const std::string tail = "from=sdk&source=node-sdk%2Ftarvo&tp=sdk&addons=" + *addons;
  const Row rows[] = {
      {"https://open.feishu.cn/page?user_code=AB-12", std::nullopt,
       "user_code=AB-12&" + tail + "&createOnly=true"},
      {"https://open.feishu.cn/page", std::string("   "), tail + "&createOnly=true"},
      {"https://open.feishu.cn/page?user_code=X", std::string(" cli_a "),
       "user_code=X&" + tail + "&clientID=+cli_a+"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link);
    auto got = begin_feishu_registration(row.link, row.client);
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_EQ(got->substr(0, got->find('?')), "https://open.feishu.cn/page");
    EXPECT_EQ(query_of(*got), row.query);
  }
  for (const std::string bad : {"", "/relative/path?user_code=1"}) {
    auto got = begin_feishu_registration(bad, std::nullopt);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "parse feishu registration URL");
  }
}

TEST(FeishuRegistrationLink, AddonsDecodeToTheCallbackDocumentWithAFixedHeader) {
  auto addons = feishu_registration_addons();
  ASSERT_TRUE(addons);
  EXPECT_EQ(addons->find_first_of("+/="), std::string::npos) << "URL-safe, unpadded";
  auto bytes = base64_decode(*addons, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
  ASSERT_TRUE(bytes);
  ASSERT_GE(bytes->size(), 10u);
  const std::vector<std::uint8_t> header(bytes->begin(), bytes->begin() + 10);
  EXPECT_EQ(header, (std::vector<std::uint8_t>{0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff}));
  EXPECT_EQ(gunzip(*bytes), R"({"callbacks":{"items":["card.action.trigger"]}})");
  EXPECT_EQ(*feishu_registration_addons(), *addons) << "the same for every call";
}

TEST(FeishuRegistrationLink, DingtalkVerificationLinkEncodesCodeAndSource) {
  const std::string page = registration_verification_url("", std::nullopt);
  const std::string base = page.substr(0, page.find('?'));
  EXPECT_EQ(registration_verification_url("AB C~_.-", std::nullopt), base + "?user_code=AB%20C~_.-");
  EXPECT_EQ(registration_verification_url("a", std::string_view("  RERI ROVE ")),
            base + "?user_code=a&source=RERI%20ROVE");
  EXPECT_EQ(registration_verification_url("a", std::string_view("   ")), base + "?user_code=a");
  EXPECT_EQ(base.rfind("https://", 0), 0u);
}

TEST(FeishuRegistrationLink, PollErrorsClassify) {
  EXPECT_EQ(classify_feishu_poll_error("authorization_pending"), shared::RegistrationState::Waiting);
  EXPECT_EQ(classify_feishu_poll_error("slow_down"), shared::RegistrationState::Waiting);
  EXPECT_EQ(classify_feishu_poll_error("access_denied"), shared::RegistrationState::Fail);
  EXPECT_EQ(classify_feishu_poll_error("expired_token"), shared::RegistrationState::Expired);
  EXPECT_EQ(classify_feishu_poll_error("Expired_Token"), shared::RegistrationState::Unknown);
}

}  // namespace
}  // namespace tarvo::connector::im::feishu
