// The WeCom scan registration against a loopback registration service: the begin answer and its failures,
// and the poll's answers (the code percent-encoded on the wire, a non-2xx answer as waiting, no secret in
// a parse error).
#include "connector/im/wecom/registration.h"

#include <gtest/gtest.h>

#include "connector/im/shared/im_test_support.h"
#include "support/im/wecom_registration_fixture.h"

namespace tarvo::connector::im::wecom {
namespace {

// A new fixture object is built for each test, so answers and recorded requests of one test do not
// reach the next.
class WecomRegistration : public connector::im_test::RuntimeHomeTest {
 protected:
  Result<nlohmann::json> begin() { return run(begin_wecom_scan_registration(service_.base_url())); }
  test::WecomRegistrationFixture service_;
};
using WecomQrPoll = WecomRegistration;

TEST_F(WecomRegistration, BeginAnswerAndFailures) {
  // The additional members extra and more are there to show that unknown ones are tolerated.
  service_.set_generate(200, R"({"data":{"scode":"a&b","auth_url":"https://auth/x","extra":1},"more":true})");
  auto got = begin();
  ASSERT_TRUE(got) << got.error().full_text();
  // Comparing dumped text is stricter than comparing values: 3 and 3.0 are equal as JSON numbers
  // but differ as text.
  EXPECT_EQ(got->dump(),
            nlohmann::json({{"authUrl", "https://auth/x"},
                            {"expiresInSeconds", 300},
                            {"fallbackUrl", service_.base_url() + "/ai/qc/gen?source=wecom-cli&scode=a&b"},
                            {"intervalSeconds", 3},
                            {"scode", "a&b"},
                            {"source", "WECOM_QR_SCAN"}})
                .dump());
  EXPECT_EQ(got->dump().find("\"intervalSeconds\":3"), got->dump().find("\"intervalSeconds\":"));
  EXPECT_EQ(service_.requests().back().target, "/ai/qc/generate?source=wecom-cli&plat=2");

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // A null data member and an absent one give the same error. Data that lacks auth_url is a parse
  // error, like text that is not JSON at all. A refused request reports status, reason and body
  // together.
  const Case cases[] = {
      {200, R"({"data":null})", "wecom qr generate: missing data field"},
      {200, R"({})", "wecom qr generate: missing data field"},
      {200, R"({"data":{"scode":"s"}})", "parse wecom qr generate response"},
      {200, "not json", "parse wecom qr generate response"},
      {403, "denied", "wecom qr generate failed: 403 Forbidden denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    service_.set_generate(c.status, c.body);
    auto failed = begin();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.error);
  }
  // Nothing is expected to listen on port 1, so the connection fails before any HTTP answer. The
  // message names the failed step.
  auto unreachable = run(begin_wecom_scan_registration("http://127.0.0.1:1"));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "Failed to GET wecom qr generate endpoint");
}

TEST_F(WecomQrPoll, Answers) {
  // The blank in the code "a b" must reach the service as %20, not as a plus sign.
  service_.push_query(200, R"({"data":{"status":"success","bot_info":{"botid":"b","secret":"s"}}})");
  auto success = run(poll_wecom_scan_registration(service_.base_url(), "a b"));
  ASSERT_TRUE(success) << success.error().full_text();
  EXPECT_EQ(success->dump(), R"({"state":"success","botId":"b","secret":"s"})");
  EXPECT_EQ(service_.requests().back().query, "scode=a%20b");

  struct Case {
    int status;
    std::string body;
    std::string answer;  // empty: the error below
    std::string error;
  };
  // The unused members are present as null, so a waiting answer has the same three members as a
  // successful one.
  const std::string waiting = R"({"state":"waiting","botId":null,"secret":null})";
  // A server error, another status and a missing status all mean that polling goes on. Once the
  // status is success, bot_info becomes mandatory: an absent secret counts as empty, while one of
  // the wrong type is a parse error that quotes the body with the secret replaced.
  const Case cases[] = {
      {500, "oops", waiting, ""},
      {200, R"({"data":{"status":"scanning"}})", waiting, ""},
      {200, R"({"data":{}})", waiting, ""},
      {200, R"({"data":{"status":"success"}})", "", "wecom qr poll: status=success but bot_info missing"},
      {200, R"({"data":{"status":"success","bot_info":{"botid":"b"}}})", "",
       "wecom qr poll: bot_info has empty botid or secret"},
      {200, R"({"data":{"status":"success","bot_info":{"botid":"b","secret":7}}})", "",
       R"(parse wecom qr poll response: {"data":{"bot_info":{"botid":"b","secret":"<redacted>"},"status":"success"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    service_.push_query(c.status, c.body);
    // Letters, digits and the marks ~ - _ . pass unchanged, and only the slash is encoded, as %2F.
    auto got = run(poll_wecom_scan_registration(service_.base_url(), "~a-Z_.9/"));
    if (c.answer.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->dump(), c.answer);
    }
    // Checked for failing rows too, since the request went out before the answer was judged.
    EXPECT_EQ(service_.requests().back().query, "scode=~a-Z_.9%2F");
  }
  // A connection that fails is an error, unlike the 500 above, which counts as waiting.
  auto unreachable = run(poll_wecom_scan_registration("http://127.0.0.1:1", "x"));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "Failed to GET wecom qr query_result endpoint");
}

}  // namespace
}  // namespace tarvo::connector::im::wecom
