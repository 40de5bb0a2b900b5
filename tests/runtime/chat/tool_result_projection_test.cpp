/*
 * Checks how an update carrying a tool's full output turns a tool message into a short marker with
 * a preview, and how each failure puts the full output back. A test passes updates and messages
 * through apply(), then reads four places: the returned messages, the per-call decisions, the
 * scripted host's recorded calls and the captured log lines. The host and the log are shared
 * fixture state, so a test that runs several cases resets both between them.
 */
#include "runtime/chat/tool_result_projection.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/chat/tool_result_artifact.h"
#include "support/log_capture.h"
#include "turn_fixture.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;

class ToolResultProjection : public testing::TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    // The conversation id is part of the folder name, which keeps artifacts of different
    // conversations apart under the one home that the whole test program uses.
    folder_ = tarvo::testing::program_test_home().root() / ("conv-dir-" + conv_);
    std::filesystem::create_directories(folder_);
    host_->folder = folder_;
  }
  static json tool(std::string call_id, std::string content,
                   std::optional<std::string> msg_id = std::nullopt) {
    json m{{"content", std::move(content)}, {"role", "tool"}, {"toolCallId", std::move(call_id)}};
    if (msg_id) m["msgId"] = *msg_id;
    return m;
  }
  // The 3000 'f' characters stand for the full output and differ from the preview, so a test can
  // tell from the content alone which of the two ended up in the message.
  static ProjectionUpdate update(std::string call_id, std::optional<std::string> msg_id) {
    return ProjectionUpdate{std::move(call_id), std::move(msg_id), "Read", std::string(3000, 'f'),
                            "preview…"};
  }
  AppliedProjection apply(std::vector<ProjectionUpdate> updates, std::vector<json> messages) {
    auto out = runtime::testing::run_on(
        rt_, apply_tool_result_projection(host_, conv_, std::move(updates), std::move(messages), {}));
    // EXPECT is used because ASSERT cannot return from a function with a result; a failed run is
    // reported and the caller goes on with an empty projection.
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : AppliedProjection{};
  }
  // Gives one entry per captured projection line, so the size of the vector also tells how many
  // lines were logged.
  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    for (const auto& line : log_.messages_with("[tool-result-projection][")) {
      const auto at = line.find("reason=");
      // The value starts 7 characters after the match, past "reason=", and ends at the next space.
      // When the reason is the last word, the length computed from npos is huge and substr stops
      // at the end of the line.
      out.push_back(at == std::string::npos ? "ok" : line.substr(at + 7, line.find(' ', at) - at - 7));
    }
    return out;
  }
  std::filesystem::path folder_;
  tarvo::testing::ProcessLog log_{"app_lib::runtime::chat::chat_turn_driver"};
};

TEST_F(ToolResultProjection, AttributesAreEscapedInOrderAndNothingElse) {
  struct Case {
    const char* in;
    // The "&lt;" case shows that an ampersand already in the input is escaped once and that the
    // entities produced for other characters are not escaped again.
    const char* out;
  } cases[] = {{"a&b", "a&amp;b"},   {"\"q\"", "&quot;q&quot;"}, {"<x>", "&lt;x&gt;"},
               {"&lt;", "&amp;lt;"}, {"it's", "it's"},           {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(escape_marker_attribute(c.in), c.out) << c.in;

  ToolResultArtifactRef artifact;
  artifact.tool_call_id = "c<1>";
  artifact.tool_name = "Re\"ad&";
  artifact.path = "/p/<raw>.txt";
  artifact.original_chars = 12;
  artifact.sha256 = "ab";
  artifact.preview = "P & <q>";
  const std::string marker = persisted_tool_result_marker(artifact);
  EXPECT_EQ(marker.substr(0, marker.find('\n')),
            "<persisted-tool-result tool_call_id=\"c&lt;1&gt;\" tool_name=\"Re&quot;ad&amp;\">");
  // Path and preview stand in the body of the marker and stay raw; escaping applies to the two
  // attributes in the opening tag.
  EXPECT_NE(marker.find("Full output saved to: /p/<raw>.txt\n"), std::string::npos);
  EXPECT_NE(marker.find("\nPreview:\nP & <q>\n</persisted-tool-result>"), std::string::npos);
  // The preview here has no line break, so seven breaks mean the marker itself spans eight lines.
  EXPECT_EQ(std::count(marker.begin(), marker.end(), '\n'), 7);
}

TEST_F(ToolResultProjection, EachFailureRestoresTheFullResult) {
  struct Case {
    const char* name;
    std::optional<std::string> msg_id;
    bool message_present;
    bool update_fails;
    const char* reason;
    bool artifact_written;
  } cases[] = {
      {"projected", "m1", true, false, "ok", true},
      {"no message id", std::nullopt, true, false, "missing_message_id", false},
      {"message not in the list", "m1", false, false, "projected_message_missing", true},
      {"store refuses", "m1", true, true, "projection_persist_failed", true},
  };
  for (const auto& c : cases) {
    // A new host per case drops the scripted failures and recorded calls of the case before; the
    // log is cleared for the same reason, as reasons() reads all captured lines.
    host_ = std::make_shared<testing::ScriptedHost>();
    host_->folder = folder_ / c.name;
    std::filesystem::create_directories(*host_->folder);
    if (c.update_fails) host_->failures["update_tool_result_message"] = {1};
    log_.clear();
    // The user message takes index 0, so the tool message, when present, is at index 1 below.
    std::vector<json> messages{json{{"content", "q"}, {"role", "user"}}};
    if (c.message_present) messages.push_back(tool("c1", "preview…", "stored-id"));
    AppliedProjection out = apply({update("c1", c.msg_id)}, std::move(messages));

    EXPECT_EQ(reasons(), std::vector<std::string>{c.reason}) << c.name;
    // A missing message id is noticed before anything is written, while the two later failures
    // leave the artifact on disk.
    EXPECT_EQ(std::filesystem::exists(*host_->folder / "tool-results"), c.artifact_written) << c.name;
    // A failed call still has its entry in the decisions, with no value in it. The assert keeps
    // operator[] from adding an entry and hiding its absence.
    ASSERT_TRUE(out.decisions.contains("c1")) << c.name;
    const bool projected = std::string(c.reason) == "ok";
    EXPECT_EQ(out.decisions["c1"].has_value(), projected) << c.name;
    if (!c.message_present) continue;
    const std::string content = out.messages[1]["content"];
    if (projected) {
      EXPECT_EQ(content, *out.decisions["c1"]) << c.name;
      // rfind with position 0 can match at the very start only, which makes it a prefix test.
      EXPECT_EQ(content.rfind("<persisted-tool-result tool_call_id=\"c1\" tool_name=\"Read\">", 0), 0u);
      EXPECT_NE(content.find("\nPreview:\npreview…\n"), std::string::npos);
      // The history keeps the message's own id; the stored copy carries the update's.
      EXPECT_EQ(out.messages[1]["msgId"], "stored-id");
      ASSERT_EQ(host_->updated_tool_messages().size(), 1u);
      EXPECT_EQ(host_->updated_tool_messages()[0]["msgId"], "m1");
      EXPECT_EQ(host_->updated_tool_messages()[0]["content"], content);
    } else {
      EXPECT_EQ(content, std::string(3000, 'f')) << c.name;
    }
  }
}

TEST_F(ToolResultProjection, OnlyTheFirstMessageOfACallIsTouched) {
  std::vector<json> messages{tool("c1", "short"), tool("c1", "short")};
  AppliedProjection out = apply({update("c1", std::string("m1"))}, std::move(messages));
  EXPECT_EQ(out.messages[0]["content"].get<std::string>().rfind("<persisted-tool-result", 0), 0u);
  // This message came without an id and takes the update's; one that already has an id keeps it.
  EXPECT_EQ(out.messages[0]["msgId"], "m1");
  EXPECT_EQ(out.messages[1]["content"], "short");
  EXPECT_FALSE(out.messages[1].contains("msgId"));
  // The snake-case key is found as well.
  std::vector<json> snake{json{{"content", "x"}, {"role", "tool"}, {"tool_call_id", "c2"}}};
  EXPECT_TRUE(set_tool_message_content(snake, "c2", std::nullopt, "y").has_value());
  EXPECT_EQ(snake[0]["content"], "y");
  EXPECT_FALSE(set_tool_message_content(snake, "c3", std::nullopt, "y").has_value());
}

TEST_F(ToolResultProjection, WithoutAFolderAllStayFullAndOneLineSaysSo) {
  host_->folder.reset();
  std::vector<json> messages{tool("c1", "p"), tool("c2", "p")};
  AppliedProjection out =
      apply({update("c1", std::string("m1")), update("c2", std::string("m2"))}, std::move(messages));
  EXPECT_EQ(out.messages[0]["content"], std::string(3000, 'f'));
  EXPECT_EQ(out.messages[1]["content"], std::string(3000, 'f'));
  // The update's id is set even though the content falls back to the full output.
  EXPECT_EQ(out.messages[0]["msgId"], "m1");
  EXPECT_EQ(reasons(), std::vector<std::string>{"conversation_dir_unavailable"});
  EXPECT_NE(log_.messages_with("updates=2 reason=conversation_dir_unavailable").size(), 0u);
  // Both calls get a decision although the missing folder is logged once for the pair.
  EXPECT_EQ(out.decisions.size(), 2u);
  EXPECT_FALSE(host_->called("update_tool_result_message"));
}

TEST_F(ToolResultProjection, NoUpdateNoHostCall) {
  AppliedProjection out = apply({}, {tool("c1", "p")});
  // An empty update list returns before the host is asked for anything, including the folder.
  EXPECT_TRUE(host_->calls().empty());
  EXPECT_TRUE(out.decisions.empty());
  EXPECT_TRUE(log_.messages_with("[tool-result-projection]").empty());
}

}  // namespace
}  // namespace tarvo::runtime::chat
