/*
 * Turns the results of one tool round into chat messages and gathers what they mention: file ids,
 * written paths, generated files and meta messages. The results are walked in order, and the first
 * one for a call id wins while later ones are logged and dropped. Content is scanned in full
 * before it is cut to the result's byte limit, and error content is not scanned, though media
 * attached to an error still counts. The helpers build finished results with defaults, so each
 * case spells out only what matters to it.
 */
#include "runtime/chat/tool_result_collector.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/uuid.h"
#include "support/log_capture.h"

namespace tarvo::runtime {
namespace {

using nlohmann::json;

// Both ids are 36 characters long, just enough for the line scan, which wants more than 35.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUuid2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The default limit of 8000 keeps short contents uncut. The fixed message id lets a test see that
// a finished result keeps its own id instead of getting a new one.
chat::RoundToolResult done(std::string id, std::string name, std::string content, bool error = false,
                     std::uint64_t limit = 8000) {
  query_engine::outcome::Completed c;
  c.tool_call_id = std::move(id);
  c.tool_name = name;
  c.result.tool_name = std::move(name);
  c.result.content = std::move(content);
  c.result.is_error = error;
  c.message_id = "tool-own";
  c.result_size_limit = limit;
  return query_engine::ToolCallOutcome{std::move(c)};
}

bool is_new_message_id(const json& id) {
  const std::string text = id.get<std::string>();
  // The prefix test must come first: it ensures at least five characters, without which substr(5)
  // would throw.
  return text.rfind("tool-", 0) == 0 && Uuid::parse(text.substr(5)).has_value();
}

TEST(ToolResultCollector, EachKindBecomesOneMessageAndTheFirstResultPerIdWins) {
  query_engine::outcome::AskRequired ask;
  ask.tool_call_id = "ask";
  ask.tool_name = "Write";
  query_engine::outcome::InteractionRequired interaction;
  interaction.tool_call_id = "ia";
  interaction.tool_name = "AskUserQuestion";
  // Two entries share the id a under different tool names, so the surviving message shows which
  // one was kept. Six results thus become five messages.
  std::vector<chat::RoundToolResult> results{
      done("a", "Read", "first"),
      chat::SyntheticToolCompletion{"s", "Bash", "Cancelled because the turn was stopped.", "tool-synthetic"},
      query_engine::ToolCallOutcome{ask},
      query_engine::ToolCallOutcome{interaction},
      done("a", "Grep", "second result for a"),
      done("f", "Read", "failed", true),
  };
  // The capture has to exist before the call, or the warning about the duplicate would not be
  // recorded.
  tarvo::testing::ProcessLog log("app_lib::runtime::chat::tool_result_collector");
  auto out = chat::collect_tool_result_files(results);
  ASSERT_EQ(out.tool_messages.size(), 5u);
  EXPECT_EQ(out.tool_messages[0], (json{{"msgId", "tool-own"},
                                        {"role", "tool"},
                                        {"toolCallId", "a"},
                                        {"name", "Read"},
                                        {"content", "first"},
                                        {"isError", false}}));
  EXPECT_EQ(out.tool_messages[1], (json{{"msgId", "tool-synthetic"},
                                        {"role", "tool"},
                                        {"toolCallId", "s"},
                                        {"name", "Bash"},
                                        {"content", "Cancelled because the turn was stopped."},
                                        {"isError", true}}));
  struct Expect {
    const char* id;
    bool is_error;
  };
  // Neither kind brings any content, but a pending permission counts as an error and a pending
  // interaction does not.
  const Expect empty_ones[] = {{"ask", true}, {"ia", false}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& m = out.tool_messages[2 + i];
    EXPECT_EQ(m["toolCallId"], empty_ones[i].id);
    EXPECT_EQ(m["content"], "");
    EXPECT_EQ(m["isError"], empty_ones[i].is_error);
    EXPECT_TRUE(is_new_message_id(m["msgId"])) << m["msgId"];
  }
  // Both ids were made during the same call, so they must be generated per message and not once
  // per round.
  EXPECT_NE(out.tool_messages[2]["msgId"], out.tool_messages[3]["msgId"]);
  EXPECT_EQ(out.tool_messages[4]["toolCallId"], "f");
  // The successes are a and ia; the errors are s, ask and f. The dropped duplicate counts for
  // neither, so the two sums match the five messages.
  EXPECT_EQ(out.success_count, 2u);
  EXPECT_EQ(out.error_count, 3u);
  EXPECT_EQ(
      log.messages_with("[tool_result_collector] dropping duplicate tool_result for tool_call_id=a tool=Grep")
          .size(),
      1u);
}

TEST(ToolResultCollector, ContentIsScannedForFileIdsAndWrittenPathsUnlessItFailed) {
  const std::string uuid = kUuid;
  struct Case {
    std::string name;
    std::vector<chat::RoundToolResult> results;
    std::vector<std::string> file_ids;
    std::vector<std::string> paths;
  };
  // Paths come only from Write and Edit: a number under file_path falls through to filePath, a
  // blank path is skipped, and leading blanks are kept. JSON ids must be strings in an object that
  // runs to the end of the content, and repeats are appended. Ids found by the line scan are added
  // only once, and 1a2b is too short to count.
  const Case cases[] = {
      {"write and edit paths, each once",
       {done("1", "Write", R"({"file_path":"/w/a.txt"})"), done("2", "Write", R"({"file_path":"/w/a.txt"})"),
        done("3", "Edit", R"({"filePath":" /w/b.txt"})"),
        done("4", "Edit", R"({"file_path":7,"filePath":"/w/c"})"),
        done("5", "Read", R"({"file_path":"/w/read-only"})"), done("6", "Write", R"({"file_path":"  "})")},
       {},
       {"/w/a.txt", " /w/b.txt", "/w/c"}},
      {"a JSON fileId after a sentence, appended even when repeated",
       {done("1", "Read", "Saved it: {\"fileId\":\"abc\"}"), done("2", "Read", R"({"fileId":"abc"})"),
        done("3", "Read", R"({"fileId":5})"), done("4", "Read", "broken {\"fileId\":\"x\"} trailing")},
       {"abc", "abc"},
       {}},
      {"fileId: runs longer than 35 characters, once, first per line",
       {done("1", "Read",
             "fileId:" + uuid + "\r\nfileId: \t" + std::string(kUuid2) + " fileId:" + std::string(36, 'a')),
        done("2", "Read", "fileId: 1a2b\nid fileId:" + uuid + "\n"), done("3", "Read", "fileId:" + uuid)},
       {uuid, kUuid2},
       {}},
      {"errors are never scanned",
       {done("1", "Write", R"({"file_path":"/w/a","fileId":"x"})", true),
        done("2", "Read", "fileId:" + uuid, true),
        chat::SyntheticToolCompletion{"3", "Write", R"({"file_path":"/w/s"})", "tool-s"}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = chat::collect_tool_result_files(c.results);
    EXPECT_EQ(out.file_ids, c.file_ids);
    EXPECT_EQ(out.touched_paths, c.paths);
  }
}

TEST(ToolResultCollector, GeneratedFilesAndMetaMessagesAreGatheredAlsoFromErrors) {
  query_engine::outcome::Completed c;
  c.tool_call_id = "img";
  c.tool_name = "ImageTask";
  c.result.content = "fileId:" + std::string(kUuid);
  c.result.is_error = true;
  // The media carries the same id that the content names. Since the content of an error is not
  // scanned, this first result can contribute the id only through its media.
  c.result.media = tools::ToolResultMedia{kUuid, "cat.png", "png", "png", 1234, "/files/cat.png", "image"};
  c.message_id = "tool-own";
  c.context_modifier_message = tools::ContextModifierMessage{"user", "remember this", std::string("img")};
  // A copy with the same media under another call id, this time successful, so its content is
  // scanned as well. Its modifier message is cleared so that exactly one meta message is expected.
  query_engine::outcome::Completed dup_media = c;
  dup_media.tool_call_id = "img2";
  dup_media.result.is_error = false;
  dup_media.result.content = "fileId:" + std::string(kUuid) + "\n{\"fileId\":\"" + kUuid + "\"}";
  dup_media.context_modifier_message.reset();
  auto out = chat::collect_tool_result_files({query_engine::ToolCallOutcome{c}, query_engine::ToolCallOutcome{dup_media}});
  ASSERT_EQ(out.generated_files.size(), 2u);
  EXPECT_EQ(out.generated_files[0], (json{{"fileId", kUuid},
                                          {"fileName", "cat.png"},
                                          {"requestedFormat", "png"},
                                          {"actualFormat", "png"},
                                          {"fileSize", 1234},
                                          {"storedPath", "/files/cat.png"},
                                          {"category", "image"}}));
  // The media adds the id once; the JSON key of the second result repeats it, the line scan does not.
  EXPECT_EQ(out.file_ids, (std::vector<std::string>{kUuid, kUuid}));
  // Both results name the same stored path, which is listed once, while generated_files above
  // keeps an entry for each result.
  EXPECT_EQ(out.touched_paths, std::vector<std::string>{"/files/cat.png"});
  ASSERT_EQ(out.meta_messages.size(), 1u);
  EXPECT_EQ(out.meta_messages[0].content, "remember this");
}

TEST(ToolResultCollector, ContentIsCutOnACharacterBoundaryAtTheLimit) {
  const std::string note =
      "\n[Output truncated: exceeded 8000 char limit. Use a more specific query to get smaller "
      "results.]";
  const std::string ascii(8001, 'x');
  // 7999 bytes plus a three-byte character make 8002. A plain cut at 8000 would keep one byte of
  // that character and leave invalid UTF-8, so the cut moves back to 7999.
  std::string straddling(7999, 'x');
  straddling += "\xE2\x82\xAC";  // a three-byte character over byte 8000
  struct Case {
    std::string content;
    std::uint64_t limit;
    std::string expected;
  };
  // Content of exactly 8000 bytes is not cut, so the limit is inclusive. A limit of 0 drops all
  // the text and leaves only the notice, whereas empty content does not exceed 0 and gets no
  // notice.
  const Case cases[] = {
      {ascii, 8000, ascii.substr(0, 8000) + note},
      {std::string(8000, 'x'), 8000, std::string(8000, 'x')},
      {straddling, 8000, std::string(7999, 'x') + note},
      {"anything", 0,
       "\n[Output truncated: exceeded 0 char limit. Use a more specific query to get smaller results.]"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    auto out = chat::collect_tool_result_files({done("id", "Read", c.content, false, c.limit)});
    ASSERT_EQ(out.tool_messages.size(), 1u);
    EXPECT_EQ(out.tool_messages[0]["content"], c.expected) << c.content.size() << "/" << c.limit;
  }
  // Synthetic results carry the limit of 8000.
  auto synthetic = chat::collect_tool_result_files({chat::SyntheticToolCompletion{"s", "Bash", ascii, "tool-s"}});
  EXPECT_EQ(synthetic.tool_messages[0]["content"], ascii.substr(0, 8000) + note);
  // The scans see the whole content, also what the cut drops.
  auto scanned =
      chat::collect_tool_result_files({done("id", "Read", std::string(100, 'x') + "\nfileId:" + kUuid, false, 10)});
  EXPECT_EQ(scanned.file_ids, std::vector<std::string>{kUuid});
}

}  // namespace
}  // namespace tarvo::runtime
