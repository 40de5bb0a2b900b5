#include "runtime/agent/conversation_messages_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "runtime/events/subagent_envelope.h"
#include "storage/file_store/client_json.h"
#include "storage/file_store/jsonl.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/paths.h"
#include "storage/file_store/stored_message.h"
#include "support/test_home.h"

namespace tarvo::runtime {
namespace {

namespace fsx = storage::file_store;

fsx::StoredMessage message(std::string id, std::string role, nlohmann::json content) {
  fsx::StoredMessage m;
  m.id = std::move(id);
  m.conversation_id = "c1";
  m.role = std::move(role);
  m.content = std::move(content);
  m.created_at = "2025-03-01T08:15:42.118204700+00:00";
  m.schema_version = 2;
  return m;
}

// The text written message by message is the text of the array the values form, for every kind of message
// the route meets: tool results, assistant text with leaked markup, sub-agent envelopes, escapes, nothing, and
// a log that is not in its order.
TEST(ConversationMessagesText, IsTheTextOfTheProjectedClientValues) {
  const std::string envelope = std::string(events::kSubagentEnvelopePrefix) +
                               R"({"schemaVersion":1,"output":"o","iterationsUsed":2,"generatedFiles":["a.md"]})";
  const std::vector<std::vector<fsx::StoredMessage>> cases = {
      {},
      {message("m1", "user", {{"text", "第一条 \"quoted\" \\ and\ttab"}})},
      {message("m1", "user", {{"text", "hi"}}),
       message("m2", "assistant", {{"text", "ok <tool_call>{\"name\":\"x\"}</tool_call> done"}}),
       message("m3", "tool", {{"toolCallId", "t1"}, {"name", "Read"}, {"content", "file text"}, {"isError", false}}),
       message("m4", "assistant", {{"text", envelope}}),
       message("m5", "assistant", nlohmann::json("plain string content"))},
      // Out of order and edited: the text of the whole read's order, with the last line of each id.
      {message("m2", "assistant", {{"text", "first"}}), message("m1", "user", {{"text", "hi"}}),
       message("m2", "assistant", {{"text", "edited"}})},
  };
  int n = 0;
  for (const auto& messages : cases) {
    tarvo::testing::TempDir dir;
    for (auto m : messages) ASSERT_TRUE(fsx::append_json_line(fsx::messages_jsonl_path(dir.path(), "c1"), m));
    if (messages.empty()) {
      // A conversation without a messages file.
      std::filesystem::create_directories(fsx::messages_jsonl_path(dir.path(), "c1").parent_path());
    }
    auto loaded = fsx::load_conversation_messages(dir.path(), "c1");
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    nlohmann::json values = nlohmann::json::array();
    for (auto& v : fsx::message_to_client_json(std::move(*loaded))) values.push_back(events::project_subagent_envelope(std::move(v)));
    auto text = agent::conversation_messages_text(dir.path(), "c1");
    ASSERT_TRUE(text) << text.error().full_text();
    EXPECT_EQ(*text, to_json_text(values)) << "case " << n;
    ++n;
  }
}

TEST(ConversationMessagesText, ABadConversationIdFailsAsTheLoadDoes) {
  tarvo::testing::TempDir dir;
  EXPECT_FALSE(agent::conversation_messages_text(dir.path(), "../x"));
}

}  // namespace
}  // namespace tarvo::runtime
