// The iLink request pieces: the header set in its order, the encoded client version, "base_info" as the
// last body member and the application id with its override file.
#include "connector/im/wechat/ilink_request.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "connector/im/shared/im_test_support.h"
#include "support/log_capture.h"

namespace tarvo::connector::im::wechat {
namespace {

std::vector<std::string> names(const net::HttpHeaders& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers.fields()) out.push_back(name);
  return out;
}

bool is_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

class IlinkHeaders : public tarvo::testing::FreshHomeTest {
 protected:
  std::filesystem::path write(const std::string& text) {
    const auto path = wechat_override_path(home_);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path home_ = tarvo::testing::program_test_home().tarvo_home();
};

TEST_F(IlinkHeaders, ClientVersionEncoding) {
  struct Row {
    const char* version;
    std::uint32_t encoded;
  };
  const Row rows[] = {{"1.0.6", 65542},
                      {"1.2", 66048},
                      {"2.x.3", 131075},
                      {"1.0.300", 65580},
                      {"", 0},
                      {"1.2.3.4", 66051},
                      {"+1.+2.+3", 66051},
                      {"+.1.1", 257},
                      {"-1.0.1", 1},
                      {"1.4294967296.1", 65537},
                      {"1.4294967295.0", 65536 + 255 * 256},
                      {"1. 2.3", 65539},
                      {"1..3", 65539}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    EXPECT_EQ(encode_ilink_client_version(row.version), row.encoded);
  }
}

TEST_F(IlinkHeaders, SetInOrderWithInvalidValuesLeftOut) {
  struct Row {
    const char* label;
    std::string app_id;
    std::optional<std::string> token;
    std::optional<std::string> route;
    std::vector<std::string> names;
    std::optional<std::string> authorization;
  };
  const std::vector<std::string> all = {"Content-Type",      "iLink-App-Id",  "iLink-App-ClientVersion",
                                        "AuthorizationType", "Authorization", "X-WECHAT-UIN",
                                        "SKRouteTag"};
  const Row rows[] = {
      {"everything", "abc", "tok", "r1", all, "Bearer tok"},
      {"no token",
       "abc",
       std::nullopt,
       std::nullopt,
       {"Content-Type", "iLink-App-Id", "iLink-App-ClientVersion", "AuthorizationType", "X-WECHAT-UIN"},
       std::nullopt},
      {"blank token",
       "abc",
       " \t\u3000",
       "",
       {"Content-Type", "iLink-App-Id", "iLink-App-ClientVersion", "AuthorizationType", "X-WECHAT-UIN"},
       std::nullopt},
      {"trimmed token",
       "abc",
       "  tok \n",
       std::nullopt,
       {"Content-Type", "iLink-App-Id", "iLink-App-ClientVersion", "AuthorizationType", "Authorization",
        "X-WECHAT-UIN"},
       "Bearer tok"},
      {"line feed in id, DEL in token, tab in route",
       "a\nb",
       "t\x7Fk",
       "r\t2",
       {"Content-Type", "iLink-App-ClientVersion", "AuthorizationType", "X-WECHAT-UIN", "SKRouteTag"},
       std::nullopt},
      {"high bytes are valid",
       "\xC3\xA9",
       "t\xC3\xA9",
       "\x01",
       {"Content-Type", "iLink-App-Id", "iLink-App-ClientVersion", "AuthorizationType", "Authorization",
        "X-WECHAT-UIN"},
       "Bearer t\xC3\xA9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto headers = build_ilink_headers(row.app_id, "1.0.6", row.token, row.route);
    EXPECT_EQ(names(headers), row.names);
    EXPECT_EQ(headers.get("Content-Type"), "application/json");
    EXPECT_EQ(headers.get("iLink-App-ClientVersion"), "65542");
    EXPECT_EQ(headers.get("AuthorizationType"), "ilink_bot_token");
    EXPECT_EQ(headers.get("Authorization"), row.authorization);
  }
}

TEST_F(IlinkHeaders, UinIsBase64OfAFreshDecimal) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const auto headers = build_ilink_headers("abc", "1.0.6", std::nullopt, std::nullopt);
    const auto uin = headers.get("X-WECHAT-UIN");
    ASSERT_TRUE(uin);
    auto decoded = base64_decode_text(*uin);
    ASSERT_TRUE(decoded) << *uin;
    EXPECT_TRUE(is_decimal(*decoded)) << *decoded;
    EXPECT_LE(std::stoull(*decoded), 4294967295ull);
    seen.insert(*uin);
  }
  EXPECT_GT(seen.size(), 1u);
}

TEST_F(IlinkHeaders, BaseInfoIsTheLastCompactMember) {
  nlohmann::ordered_json body = {{"base_info", "stale"}, {"get_updates_buf", "b"}};
  EXPECT_EQ(ilink_json_body(body, "1.0.6"),
            R"({"get_updates_buf":"b","base_info":{"channel_version":"1.0.6"}})");
  EXPECT_EQ(ilink_json_body(nlohmann::ordered_json::object(), "1.0.6"),
            R"({"base_info":{"channel_version":"1.0.6"}})");
}

TEST_F(IlinkHeaders, OverrideTrimmedAndOnlyItsLengthLogged) {
  tarvo::testing::ProcessLog log("app_lib::connector::im::wechat");
  const auto path = write(R"({"other":1,"wechat":{"ilink_app_id":"  abcde  ","x":[1]}})");
  EXPECT_EQ(resolve_ilink_app_id(path), "abcde");
  const auto lines = log.messages_with("iLink-App-Id");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[wechat] iLink-App-Id from config override (len=5)");
  EXPECT_EQ(log.messages_with("abcde").size(), 0u);
}

TEST_F(IlinkHeaders, AnythingElseFallsBackToTheBuiltInId) {
  const char* files[] = {
      R"({"wechat":"abc"})",
      R"({"wechat":{"ilink_app_id":"   "}})",
      R"({"wechat":{"ilink_app_id":5}})",
      R"({"wechat":null})",
      R"({"wechat":{"ilink_app_id":null}})",
      R"({"wechat":{"ilink_app_id":"a","ilink_app_id":"b"}})",
      R"({"wechat":{"ilink_app_id":"abc"}} {})",
      "{\"wechat\":{\"ilink_app_id\":\"\xFF\"}}",
      "not json",
      "[]",
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    EXPECT_EQ(resolve_ilink_app_id(write(text)), default_ilink_app_id);
  }
  EXPECT_EQ(resolve_ilink_app_id(home_ / "global" / "missing.json"), default_ilink_app_id);
}

TEST_F(IlinkHeaders, FileIsReadAnewOnEveryCall) {
  const auto path = write(R"({"wechat":{"ilink_app_id":"one"}})");
  EXPECT_EQ(resolve_ilink_app_id(path), "one");
  write(R"({"wechat":{"ilink_app_id":"two"}})");
  EXPECT_EQ(resolve_ilink_app_id(path), "two");
}

TEST_F(IlinkHeaders, SharedClientAndScanTableAreCreatedOnce) {
  EXPECT_EQ(wechat_scan_sessions().get(), wechat_scan_sessions().get());
  EXPECT_EQ(wechat_registration_client().options().timeout, std::chrono::milliseconds(40000));
  EXPECT_EQ(wechat_registration_client().options().user_agent, std::string(kWechatUserAgent));
}

}  // namespace
}  // namespace tarvo::connector::im::wechat
