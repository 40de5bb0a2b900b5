// The real server program with a Feishu and a DingTalk channel on their loopback platforms: a chat's message
// is answered through what its queue item knows of the chat, and the conversation's messages.jsonl keeps of
// it only the message's source (and DingTalk's kind of chat), never the chat's reply target or webhook.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/file_store/jsonl.h"
#include "support/http_test_server.h"
#include "support/im/dingtalk_open_api_fixture.h"
#include "support/im/dingtalk_stream_fixture.h"
#include "support/im/feishu_fixture.h"
#include "support/wait.h"
#include "web_api/channels/channel_leave_rows.h"
#include "web_api/channels/stored_channel_configs.h"
#include "web_api/runs/crash_program.h"

namespace tarvo::web_api::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The metadata of every stored user message whose content holds `marker`, over all conversations.
std::vector<json> stored_metadata_with(const fs::path& conversations, const std::string& marker) {
  // An unreadable conversations directory leaves the list empty, which the caller's check for
  // exactly one entry reports.
  std::vector<json> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(conversations, ec)) {
    const fs::path file = entry.path() / "messages.jsonl";
    if (!fs::is_regular_file(file, ec)) continue;
    (void)storage::file_store::for_each_marked_line(file, [&](std::string_view line) {
      // With exceptions off, a malformed line parses to a discarded value, which is_object() turns
      // away.
      auto record = json::parse(line, nullptr, false);
      // The content is searched in its dumped form, so the marker is found whether it is a plain
      // string or nested parts. A match without metadata is still counted, as null.
      if (record.is_object() && record.value("role", "") == "user" &&
          record["content"].dump().find(marker) != std::string::npos)
        out.push_back(record.value("metadata", json()));
    });
  }
  return out;
}

// The payload goes into the frame as a JSON string inside JSON, hence the two dumps. Both ids come
// from `id`: "m1" gives msgId "dt-m1" and frame messageId "frame-m1", so building the frame again
// repeats the same message.
std::string dingtalk_frame(const std::string& id, const std::string& text, const std::string& webhook) {
  const json data = {{"msgtype", "text"},        {"text", {{"content", text}}},    {"msgId", "dt-" + id},
                     {"senderId", "$:m1"},       {"senderStaffId", "staff-m1"},    {"senderNick", "Mo"},
                     {"conversationType", "1"},  {"conversationId", "cidStored"}, {"robotCode", "robot-m"},
                     {"sessionWebhook", webhook}};
  return json{{"specVersion", "1.0"},
              {"type", "CALLBACK"},
              {"headers", {{"messageId", "frame-" + id}, {"topic", "/v1.0/im/bot/messages/get"}}},
              {"data", data.dump()}}
      .dump();
}

using ImStoredMetadata = tarvo::testing::FreshHomeTest;

// Stores both channels, restarts the program so that it restores them, then takes each chat in
// turn through push, answer and empty queue before reading what was written. The platform fixtures
// are declared before the server, so they outlive it when the test ends.
TEST_F(ImStoredMetadata, AChatsStoredMessageKeepsItsSourceAndNoReplyTarget) {
  tarvo::test::FeishuFixture feishu;
  tarvo::test::DingtalkOpenApiFixture dingtalk_api;
  tarvo::test::DingtalkStreamFixture dingtalk_stream;
  tarvo::test::HttpTestServer dingtalk_chat;
  // The program is given only the API's base URL, so the stream's address has to come from that
  // API.
  dingtalk_api.set_stream_endpoint(dingtalk_stream.url());
  dingtalk_chat.route("POST", "/hook", tarvo::test::HttpTestServer::text(200, R"({"errcode":0})"));
  LoopbackCloudProgram cloud;
  ServerLives lives(cloud);
  lives.extra_env = {{"TARVO_FEISHU_API_BASE_URL", feishu.api_base()},
                     {"TARVO_DINGTALK_API_BASE_URL", dingtalk_api.url()}};
  lives.start();
  lives.sign_in();
  const auto conversations = lives.conversations_dir();
  ASSERT_TRUE(conversations);
  ASSERT_NO_FATAL_FAILURE(store_feishu_channel(*conversations, "cli_stored"));
  ASSERT_NO_FATAL_FAILURE(store_dingtalk_channel(*conversations, "stored-key", "robot-m"));
  // The configurations were written beside the running server; the new start is what picks them
  // up.
  lives.kill();
  lives.start();
  lives.sign_in();
  ASSERT_TRUE(feishu.wait_for_ws_connections(1, 60s)) << "the Feishu channel was not restored";
  ASSERT_TRUE(dingtalk_stream.wait_for_connections(1)) << "the DingTalk channel was not restored";
  echo_unscripted_markers(cloud, kEchoEndWord);

  struct Chat {
    const char* what;
    std::string marker;
    std::function<void(const std::string&)> push;
    std::function<bool(const std::string&)> answered;
    const char* platform;  // the stored source's platform
    json rest;             // what the stored metadata holds beside its source
  };
  const std::string webhook = dingtalk_chat.url("/hook");
  std::vector<Chat> chats;
  // Each chat has its own marker, "soak-fsa1-1" for p2p and "soak-fsb1-1" for group, because the
  // fixtures keep earlier traffic and the stored messages are searched across all conversations.
  for (const char* type : {"p2p", "group"})
    chats.push_back(Chat{
        type, std::string("soak-fs") + (type[0] == 'p' ? "a" : "b") + "1-1",
        [&feishu, type](const std::string& marker) {
          const std::string id = "om_" + marker;
          // Both Feishu markers are 11 characters long, so the added 1 keeps the sequence numbers
          // apart: 311 for p2p, 312 for group. The message id depends on the marker alone and
          // stays the same on a repeated push.
          feishu.push_frame(tarvo::test::feishu_message_frame(
              static_cast<std::uint64_t>(300 + marker.size() + (type[0] == 'p' ? 0 : 1)),
              tarvo::test::feishu_message_event(id, type, std::string("oc_") + type, "ou_stored", "text",
                                                {{"text", marker}}),
              id));
        },
        [&feishu](const std::string& marker) {
          for (const auto& m : feishu.sent_messages())
            if (m.dump().find(marker) != std::string::npos) return true;
          // A card is updated while the answer streams, so it counts only once the end word is
          // there too.
          for (const auto& r : feishu.card_requests())
            if (r.body.find(marker) != std::string::npos && r.body.find(kEchoEndWord) != std::string::npos)
              return true;
          return false;
        },
        "feishu", json::object()});
  // The frame's conversationType "1" is expected back as "private", the one part of the reply
  // target that may stay in the stored metadata.
  chats.push_back(Chat{
      "DingTalk", "soak-dta1-1",
      [&](const std::string& marker) { dingtalk_stream.push_text(dingtalk_frame("m1", marker, webhook)); },
      [&](const std::string& marker) {
        // The answer may arrive through the open API or through the session webhook; either one
        // counts.
        for (const auto& r : dingtalk_api.requests())
          if (r.body.find(marker) != std::string::npos && r.body.find(kEchoEndWord) != std::string::npos) return true;
        for (const auto& r : dingtalk_chat.requests())
          if (r.body.find(marker) != std::string::npos && r.body.find(kEchoEndWord) != std::string::npos) return true;
        return false;
      },
      "dingtalk", json{{"dingtalkReplyTarget", {{"conversationType", "private"}}}}});

  for (const Chat& chat : chats) {
    SCOPED_TRACE(chat.what);
    ASSERT_TRUE(push_until_asked(cloud, [&] { chat.push(chat.marker); })) << "the model was never asked";
    ASSERT_TRUE(tarvo::test::wait_until([&] { return chat.answered(chat.marker); }, 60s))
        << "the chat was not answered";
    // The history is read only after the queue has drained, so the message's turn is no longer
    // pending.
    ASSERT_NO_FATAL_FAILURE(wait_nothing_queued(lives, *conversations));
    const auto stored = stored_metadata_with(*conversations, chat.marker);
    // Exactly one match also shows that the message was not stored twice.
    ASSERT_EQ(stored.size(), 1u) << json(stored).dump();
    json rest = stored[0];
    ASSERT_TRUE(rest.is_object() && rest.contains("source")) << rest.dump();
    EXPECT_EQ(rest["source"].value("platform", ""), chat.platform) << rest.dump();
    EXPECT_NE(rest["source"].value("messageId", ""), "") << rest.dump();
    // With the source checked and removed, the remainder must equal the expected object exactly,
    // so any additional key fails the test. For Feishu that remainder is {}.
    rest.erase("source");
    EXPECT_EQ(rest, chat.rest);
    // Nor does any stored line of the data home name the chat's webhook or reply target.
    for (const auto& entry : fs::recursive_directory_iterator(*conversations))
      if (entry.path().filename() == "messages.jsonl") {
        // The raw text is searched, so a key is caught at any depth and in lines of any role,
        // including those of chats handled earlier in the loop.
        const std::string text = tarvo::testing::read_text_file(entry.path());
        EXPECT_EQ(text.find("feishuReplyTarget"), std::string::npos) << entry.path();
        EXPECT_EQ(text.find("sessionWebhook"), std::string::npos) << entry.path();
      }
  }
}

}  // namespace
}  // namespace tarvo::web_api::test
