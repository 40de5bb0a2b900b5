// DingTalk bot messages as the stream delivers them: each message type's outcome, the sender and chat
// rules, the attachment names, the rich-text flattening, the document-link answer, and payloads that are
// ignored without a word.
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "connector/im/dingtalk/bot_message.h"
#include "support/log_capture.h"

namespace tarvo::connector::im_test {
namespace {

namespace dingtalk = tarvo::connector::im::dingtalk;
using dingtalk::DingtalkBotMessageOutcome;

// Gives the message inside a Forward outcome, or null for the other outcomes. The pointer refers
// into the outcome, so a caller must keep that outcome alive while using it.
const im::shared::ImInboundMessage* forwarded(const DingtalkBotMessageOutcome& outcome) {
  const auto* f = std::get_if<dingtalk::bot_outcome::Forward>(&outcome);
  return f ? &f->message : nullptr;
}

TEST(DingtalkBotMessage, TypesSendersAndChats) {
  // Members of a JSON object without braces. A row puts them last and closes the object itself.
  const std::string sender = R"("senderUserId":"u1","senderStaffId":"s1","senderId":"i1","msgId":"m1")";
  struct Case {
    const char* what;
    std::string payload;
    // When false, the row's text and files are not compared.
    bool forward;
    std::string text;
    std::vector<im::shared::ImInboundFile> files;
  };
  // Blankness decides whether a message is dropped, yet typed text, file names and download codes
  // are passed on untrimmed; only recognised speech and rich text are trimmed. In the rich text
  // row " a ", " " and "b" give "a b": segments are trimmed, blank ones skipped and the rest
  // joined by one space. Picture names count positions among the segments of any type, so p1 at 1
  // and p2 at 4 give image_m1_1.jpg and image_m1_4.jpg. A segment without a type, or a key given
  // twice, drops the whole message.
  const Case cases[] = {
      {"text keeps its spaces",
       R"({"msgtype":"text","text":{"content":" hi "},)" + sender + "}",
       true,
       " hi ",
       {}},
      {"blank text", R"({"msgtype":"text","text":{"content":"　"},)" + sender + "}", false, "", {}},
      {"text null", R"({"msgtype":"text","text":null,)" + sender + "}", false, "", {}},
      {"text without content", R"({"msgtype":"text","text":{},)" + sender + "}", false, "", {}},
      {"picture without msgId",
       R"({"msgtype":"picture","content":{"downloadCode":" dc "},"senderId":"i1"})",
       true,
       "",
       {{" dc ", "image_unknown_0.jpg", false}}},
      {"file with a blank name",
       R"({"msgtype":"file","content":{"downloadCode":"dc","fileName":" "},)" + sender + "}",
       true,
       "",
       {{"dc", "file_m1.bin", true}}},
      {"file keeps its name",
       R"({"msgtype":"file","content":{"downloadCode":"dc","fileName":" a.pdf "},)" + sender + "}",
       true,
       "",
       {{"dc", " a.pdf ", true}}},
      {"blank download code",
       R"({"msgtype":"file","content":{"downloadCode":"  "},)" + sender + "}",
       false,
       "",
       {}},
      {"audio trimmed",
       R"({"msgtype":"audio","content":{"recognition":" 你好 "},)" + sender + "}",
       true,
       "你好",
       {}},
      {"audio without text", R"({"msgtype":"audio","content":{},)" + sender + "}", false, "", {}},
      {"rich text",
       R"({"msgtype":"richText","content":{"richText":[{"type":"text","text":" a "},{"type":"picture","downloadCode":"p1"},)"
       R"({"type":"text","text":" "},{"type":"at","x":1},{"type":"picture","downloadCode":"p2"},{"type":"text","text":"b"}]},)" +
           sender + "}",
       true,
       "a b",
       {{"p1", "image_m1_1.jpg", false}, {"p2", "image_m1_4.jpg", false}}},
      {"rich text blank only",
       R"({"msgtype":"richText","content":{"richText":[{"type":"text","text":" "}]},)" + sender + "}",
       false,
       "",
       {}},
      {"rich segment without type",
       R"({"msgtype":"richText","content":{"richText":[{"text":"a"}]},)" + sender + "}",
       false,
       "",
       {}},
      {"no sender", R"({"msgtype":"text","text":{"content":"x"}})", false, "", {}},
      {"key twice",
       R"({"msgtype":"text","msgtype":"text","text":{"content":"x"},)" + sender + "}",
       false,
       "",
       {}},
      {"bare string", R"("text")", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto outcome = dingtalk::parse_dingtalk_bot_message("robot-default", c.payload);
    const auto* m = forwarded(outcome);
    // Compares whether a message came out at all, so that the pointer is read only in rows that
    // expect one.
    ASSERT_EQ(m != nullptr, c.forward);
    if (!m) continue;
    EXPECT_EQ(m->text, c.text);
    EXPECT_EQ(m->files, c.files);
  }

  // Builds a text message from a fixed start plus extra members, which must begin with a comma. It
  // returns a copy, because the outcome that owns the message ends with the lambda.
  auto chat = [](const std::string& extra) {
    auto outcome = dingtalk::parse_dingtalk_bot_message(
        "robot-default",
        R"({"msgtype":"text","text":{"content":"x"},"senderUserId":"","senderStaffId":"s1")" + extra + "}");
    const auto* m = forwarded(outcome);
    return m ? std::optional<im::shared::ImInboundMessage>(*m) : std::nullopt;
  };
  // The type "2 " with its trailing space does not equal "2", so the chat counts as one to one and
  // its conversation id lands in extra2 instead of chat_id.
  auto private_chat = chat(R"(,"conversationType":"2 ","conversationId":"cid","robotCode":"")");
  ASSERT_TRUE(private_chat);
  // The fixed start also holds senderStaffId "s1", which would be used if empty ids were passed
  // over.
  EXPECT_EQ(private_chat->sender_id, "") << "an empty senderUserId counts";
  EXPECT_EQ(private_chat->chat_id, "");
  EXPECT_TRUE(private_chat->one_to_one);
  EXPECT_EQ(private_chat->extra2, std::optional<std::string>("cid"));
  EXPECT_EQ(private_chat->account, "") << "an empty robot code stays empty";
  auto group = chat(
      R"(,"conversationType":"2","conversationId":"cid","senderNick":"Ann","sessionWebhook":"https://w")");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->chat_id, "cid");
  EXPECT_EQ(group->reply_key, "cid");
  EXPECT_FALSE(group->one_to_one);
  // This payload has no robotCode member, so the code passed as first argument is used. An empty
  // member, as in the private chat above, does not fall back on it.
  EXPECT_EQ(group->account, "robot-default");
  EXPECT_EQ(group->sender_name, "Ann");
  EXPECT_EQ(group->extra3, std::optional<std::string>("https://w"));
  EXPECT_FALSE(chat(R"(,"conversationType":"2")")) << "a group without its id";
}

TEST(DingtalkBotMessage, DocumentLinksAndUnknownTypes) {
  // Ends inside the open string of the URL, so each use below adds the rest of the address, the
  // closing quote and the braces.
  const std::string card = R"({"msgtype":"interactiveCard","content":{"biz_custom_action_url":")";
  auto reply =
      dingtalk::parse_dingtalk_bot_message("r", card + R"(https://x/doc/1"},"sessionWebhook":"https://w"})");
  // Stops on another outcome, because std::get below would throw.
  ASSERT_TRUE(std::holds_alternative<dingtalk::bot_outcome::Reply>(reply));
  EXPECT_EQ(std::get<dingtalk::bot_outcome::Reply>(reply),
            (dingtalk::bot_outcome::Reply{"https://w", dingtalk::kDocumentLinkAnswer}));
  // Both payloads have a webhook, so the URL alone decides here. Upper-case YUNPAN is not taken
  // for a document link, so letter case matters.
  for (const char* url : {"https://x/YUNPAN", "https://x/page"})
    EXPECT_TRUE(std::holds_alternative<dingtalk::bot_outcome::Ignore>(
        dingtalk::parse_dingtalk_bot_message("r", card + url + R"("},"sessionWebhook":"https://w"})")))
        << url;
  EXPECT_TRUE(std::holds_alternative<dingtalk::bot_outcome::Ignore>(
      dingtalk::parse_dingtalk_bot_message("r", card + R"(https://x/yunpan"}})")))
      << "no webhook to answer through";

  testing::ProcessLog log("app_lib::connector::im::dingtalk");
  (void)dingtalk::parse_dingtalk_bot_message("r", R"({"msgtype":"video","msgId":"a\"b","senderId":"i"})");
  (void)dingtalk::parse_dingtalk_bot_message("r", R"({"msgtype":"Text","senderId":"i"})");
  // The id is logged in quotes with its inner quote escaped, wrapped in Some, and a missing id is
  // logged as None.
  EXPECT_EQ(log.messages_with(R"([dingtalk-stream] drop unknown msgtype=video msgId=Some("a\"b"))").size(),
            1u);
  // "Text" counts as unknown although "text" is handled, so type names are matched by exact case.
  EXPECT_EQ(log.messages_with("[dingtalk-stream] drop unknown msgtype=Text msgId=None").size(), 1u);
}

}  // namespace
}  // namespace tarvo::connector::im_test
