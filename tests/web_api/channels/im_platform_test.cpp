#include "web_api/channels/im_platform.h"

#include <gtest/gtest.h>

namespace tarvo::web_api {
namespace {

TEST(ImPlatformName, TrimmedAsciiCaseFoldedExactNames) {
  using P = runtime::events::ImPlatform;
  struct Row {
    const char* text;
    std::optional<P> platform;
  };
  const Row rows[] = {
      {" Telegram ", P::Telegram}, {"WECOM", P::Wecom},         {"wechat", P::Wechat},
      {"DingTalk", P::Dingtalk},   {"\u3000feishu", P::Feishu}, {"WhatsApp", P::Whatsapp},
      {"we chat", std::nullopt},   {"", std::nullopt},          {"ｔｅｌｅｇｒａｍ", std::nullopt},
      {"telegram2", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_im_platform(row.text), row.platform);
  }
}

}  // namespace
}  // namespace tarvo::web_api
