// The inbound helpers every IM platform shares: the chat list entry, the front end's message notice and
// the stored extension of a downloaded attachment.
#include "web_api/channels/inbound_helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/im/wechat/platform_id.h"
#include "connector/im/wecom/platform_id.h"
#include "web_api/api_core.h"
#include "web_api/http/host_event_broadcast.h"

namespace tarvo::web_api {
namespace {

using connector::im::shared::ChannelConversation;
using connector::im::shared::ChannelConversationList;
using runtime::events::ImPlatform;

std::vector<ChannelConversation> entries(const ChannelConversationList& list) {
  auto got = list.snapshot();
  EXPECT_TRUE(got);
  return got ? *got : std::vector<ChannelConversation>{};
}

TEST(ChannelInboundHelpers, UpsertTitlesNewChatsAndNeverChangesOne) {
  ChannelConversationList list;
  upsert_channel_conversation(list, connector::im::wecom::kWecomPlatform, "c1", false, "wrkABCDEFGHIJ", "alice", "bot1",
                              "企微群");
  upsert_channel_conversation(list, connector::im::wecom::kWecomPlatform, "c1", true, "other", "bob", "bot2", "企微群");
  upsert_channel_conversation(list, connector::im::wechat::kWechatPlatform, "c2", true, "u@im", "小明", "bot1", "微信群");
  upsert_channel_conversation(list, connector::im::wecom::kWecomPlatform, "c3", false, "short", "carol", "bot1", "企微群");
  const auto got = entries(list);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (ChannelConversation{"c1", connector::im::wecom::kWecomPlatform, true, "wrkABCDEFGHIJ", "企微群 wrkABCDE", 0,
                                         "bot1", true}));
  EXPECT_EQ(got[1], (ChannelConversation{"c2", connector::im::wechat::kWechatPlatform, false, "u@im", "小明", 0, "bot1", true}));
  EXPECT_EQ(got[2].display_name, "企微群 short");
}

TEST(ChannelInboundHelpers, GroupTitleCutNeverSplitsACharacter) {
  struct Row {
    const char* key;
    const char* title;
  };
  const Row rows[] = {
      {"ab群聊XYZ", "P ab群聊"},   // the 8 bytes end on a character boundary
      {"abcdefg群", "P abcdefg"},  // byte 8 is the second byte of "群"
      {"群聊天", "P 群聊"},        // 9 bytes, the cut at 8 lands inside the third character
      {"abcdefgh", "P abcdefgh"},  // exactly 8 bytes, whole
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    ChannelConversationList list;
    upsert_channel_conversation(list, connector::im::wecom::kWecomPlatform, "c", false, row.key, "s", "b", "P");
    const auto got = entries(list);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].display_name, row.title);
  }
}

TEST(ChannelInboundHelpers, PoisonedListIsLeftAlone) {
  ChannelConversationList list;
  list.poison();
  upsert_channel_conversation(list, connector::im::wecom::kWecomPlatform, "c1", true, "k", "s", "b", "P");
  EXPECT_FALSE(list.snapshot());
}

TEST(ChannelInboundHelpers, MessageEventCarriesExactlyFourMembersAndAPreview) {
  auto [events, first_rx] = make_host_event_broadcast();
  auto state = make_web_api_state(WebApiBootstrap{}, events);
  const std::string thirty(30, 'a');
  std::string chinese31;
  for (int i = 0; i < 31; ++i) chinese31 += "字";
  std::string chinese30;
  for (int i = 0; i < 30; ++i) chinese30 += "字";
  struct Row {
    std::string text;
    std::string preview;
  };
  const Row rows[] = {{"", ""},
                      {thirty, thirty},
                      {thirty + "b", thirty + "..."},
                      {chinese31, chinese30 + "..."},
                      {chinese30, chinese30}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    emit_channel_message_event(*state, "wecom", "c1", "alice", row.text);
    auto got = first_rx.try_recv();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->kind, HostEventRecv::Kind::event);
    EXPECT_EQ(got->event->name, "channel:message");
    EXPECT_EQ(got->event->payload, (nlohmann::json{{"platform", "wecom"},
                                                   {"sessionId", "c1"},
                                                   {"senderNick", "alice"},
                                                   {"textPreview", row.preview}}));
  }
}

TEST(ChannelInboundHelpers, MessageEventWithoutReceiversIsIgnored) {
  auto [events, rx] = make_host_event_broadcast();
  { auto gone = std::move(rx); }
  auto state = make_web_api_state(WebApiBootstrap{}, events);
  emit_channel_message_event(*state, "wechat", "c1", "s", "hello");  // no receiver: no throw, no crash
  EXPECT_EQ(events.receiver_count(), 0u);
}

TEST(ChannelInboundHelpers, DownloadFileExtension) {
  struct Row {
    const char* name;
    const char* ext;
  };
  const Row rows[] = {
      {"archive.tar.gz", "gz"},
      {"X.PDF", "pdf"},
      {".bashrc", "bin"},
      {"a", "bin"},
      {"a.", "bin"},
      {"a.   ", "bin"},
      {"dir/sub.d/file", "bin"},
      {"C:\\in\\Photo.JpG", "jpg"},
      {"a.\xE3\x80\x80", "bin"},
      {"a. x", " x"},
      {"a.\xFF", "bin"},
      {"dir.v2/.env", "bin"},
      {"报告.DOCX", "docx"},
      {"a.Ä", "Ä"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(download_file_extension(row.name), row.ext);
  }
}

}  // namespace
}  // namespace tarvo::web_api
