/*
 * Checks parse_im_platform against a table that pairs each input text with the platform constant
 * its connector defines, or with nullopt when the text must not match.
 */
#include "web_api/channels/im_platform.h"
#include "connector/im/dingtalk/platform_id.h"
#include "connector/im/feishu/platform_id.h"
#include "connector/im/telegram/platform_id.h"
#include "connector/im/wechat/platform_id.h"
#include "connector/im/wecom/platform_id.h"
#include "connector/im/whatsapp/platform_id.h"

#include <gtest/gtest.h>

namespace tarvo::web_api {
namespace {

TEST(ImPlatformName, TrimmedAsciiCaseFoldedExactNames) {
  using P = runtime::events::ImPlatform;
  struct Row {
    const char* text;
    std::optional<P> platform;
  };
  // Outer blanks go, the ideographic space U+3000 included, and ASCII case folds; an inner space,
  // a trailing digit or full-width letters still make the name unknown.
  const Row rows[] = {
      {" Telegram ", connector::im::telegram::kTelegramPlatform}, {"WECOM", connector::im::wecom::kWecomPlatform},         {"wechat", connector::im::wechat::kWechatPlatform},
      {"DingTalk", connector::im::dingtalk::kDingtalkPlatform},   {"\u3000feishu", connector::im::feishu::kFeishuPlatform}, {"WhatsApp", connector::im::whatsapp::kWhatsappPlatform},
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
