// What a stored message keeps of its queued message's metadata, for each kind of message the queue holds:
// a chat's message keeps its source (and DingTalk's kind of chat), never where its answers go.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/pending/pending_chat_request.h"
#include "support/im_platform_ids.h"

namespace tarvo::runtime::pending_test {
namespace {

using json = nlohmann::json;

// The chat rows all share this origin, so the DingTalk and Telegram rows also run with Feishu as
// the origin's platform; only the keys inside their metadata differ.
events::TurnOrigin chat_origin() {
  events::turn_origin::Im im;
  im.platform = tarvo::testing::im_ids::feishu;
  im.external_conversation_key = "oc_1";
  return im;
}

TEST(StoredMessageMetadata, AChatsMessageKeepsItsSourceOnly) {
  const json feishu_source = {{"kind", "im"}, {"platform", "feishu"}, {"messageId", "om_1"}, {"createdAtMs", 5}};
  // Expected to vanish when the origin is a chat and to survive unchanged when it is the App
  // origin, so the same value appears on both sides of the table.
  const json feishu_target = {
      {"receiveIdType", "open_id"}, {"receiveId", "ou_1"}, {"senderOpenId", "ou_1"}, {"messageId", "om_1"}};
  struct Case {
    const char* what;
    events::TurnOrigin origin;
    std::optional<json> metadata;
    // Empty means that nothing is stored at all, which is not the same as an empty JSON object:
    // the row holding only imOutcomeSent expects std::nullopt, not {}.
    std::optional<json> stored;
  };
  // In the DingTalk row source passes whole, dingtalkReplyTarget shrinks to its conversationType,
  // so the webhook and its expiry are lost, and dingtalkCard goes entirely. The last two rows have
  // other origins and must come back as they went in, even with a reply target or an unknown key.
  const Case cases[] = {
      {"Feishu with its reply target and card", chat_origin(),
       json{{"source", feishu_source},
            {"feishuReplyTarget", feishu_target},
            {"feishuCard", {{"messageId", "om_c"}, {"cardId", "c1"}, {"sequence", 3}}}},
       json{{"source", feishu_source}}},
      {"DingTalk with its session webhook", chat_origin(),
       json{{"source", {{"platform", "dingtalk"}, {"messageId", "dt-1"}}},
            {"dingtalkReplyTarget",
             {{"conversationType", "private"},
              {"sessionWebhook", "https://oapi.test/robot/send?session=secret"},
              {"sessionWebhookExpiresAt", 1767225600000}}},
            {"dingtalkCard", {{"runId", "im-run-1"}}}},
       json{{"source", {{"platform", "dingtalk"}, {"messageId", "dt-1"}}},
            {"dingtalkReplyTarget", {{"conversationType", "private"}}}}},
      {"Telegram with a noted preview", chat_origin(),
       json{{"source", {{"platform", "telegram"}, {"messageId", "42:7"}}}, {"telegramPreview", {{"messageId", 9}}}},
       json{{"source", {{"platform", "telegram"}, {"messageId", "42:7"}}}}},
      {"the queue's own notes only", chat_origin(), json{{"imOutcomeSent", true}}, std::nullopt},
      {"no metadata", chat_origin(), std::nullopt, std::nullopt},
      {"a message typed here keeps what it came with", events::turn_origin::App{},
       json{{"source", {{"kind", "user"}}}, {"feishuReplyTarget", feishu_target}},
       json{{"source", {{"kind", "user"}}}, {"feishuReplyTarget", feishu_target}}},
      {"remote web alike", events::turn_origin::RemoteWeb{}, json{{"draft", 1}}, json{{"draft", 1}}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and what names the row
  // that failed.
  for (const auto& c : cases) EXPECT_EQ(pending::stored_message_metadata(c.metadata, c.origin), c.stored) << c.what;
}

}  // namespace
}  // namespace tarvo::runtime::pending_test
