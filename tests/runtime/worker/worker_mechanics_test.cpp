// The pieces both workers share, the deliverable-reply guard and the result envelope's text.
#include "runtime/worker/worker_mechanics.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "runtime/agent/preparatory_reply.h"
#include "runtime/events/subagent_envelope.h"

namespace tarvo::runtime::agent {
namespace {

using nlohmann::json;

// Matching ignores case and finds a family name inside a longer one, as in "my-o1-thing". Order
// matters: "deepseek-chat-v4" also contains "deepseek-chat" but must give 384000, not 8192. An
// empty name gives 8192.
TEST(WorkerMechanics, OutputTokensFollowTheFirstModelFamilyFound) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"Claude-Opus-4", 64000},     {"claude-3-haiku", 8192},   {"deepseek-chat-v4", 384000},
      {"deepseek-chat", 8192},      {"glm-4.5-air", 96000},     {"my-o1-thing", 32768},
      {"", 8192},                   {"GPT-5-mini", 128000},     {"qwen-max-longcontext", 30000},
      {"qwen3-coder", 16384},       {"doubao-1.5-pro", 12288},  {"claude-sonnet-4", 64000},
  };
  for (const auto& [model, tokens] : cases) EXPECT_EQ(runtime::worker::max_output_tokens_for_model(model), tokens) << model;
}

TEST(WorkerMechanics, TheWhitelistHonoursListsFlagsAndTheNeverSet) {
  const std::vector<std::string> available = {"Agent", "AskUserQuestion", "Bash", "PowerShell", "Read",
                                              "SendMessage", "TaskList", "TaskStop", "Write"};
  struct Case {
    const char* name;
    std::vector<std::string> allowed, denied;
    bool restricted, team;
    std::vector<std::string> expected;
  };
  // An empty allowed list means no limit, not no tools. Agent, AskUserQuestion and TaskStop appear
  // in no result, even where Agent is allowed by name. Restricted mode leaves at most Bash, Read
  // and Write from this list, so PowerShell goes even when it is listed. The team flag then adds
  // SendMessage and TaskList past both the restriction and the denied list.
  const Case cases[] = {
      {"allowed Read and Agent", {"Read", "Agent"}, {}, false, false, {"Read"}},
      {"nothing listed", {}, {}, false, false, {"Bash", "PowerShell", "Read", "SendMessage", "TaskList", "Write"}},
      {"restricted drops PowerShell", {"PowerShell", "Read"}, {}, true, false, {"Read"}},
      {"restricted keeps the base set only", {}, {}, true, false, {"Bash", "Read", "Write"}},
      {"team tools appended even when denied", {"Read"}, {"SendMessage"}, true, true,
       {"Read", "SendMessage", "TaskList"}},
      {"denied", {}, {"Write", "Bash"}, false, false, {"PowerShell", "Read", "SendMessage", "TaskList"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runtime::worker::worker_tool_whitelist(available, c.allowed, c.denied, c.restricted, c.team), c.expected);
  }
  // The team flag cannot add a tool that is not available.
  EXPECT_TRUE(runtime::worker::worker_tool_whitelist({}, {}, {}, true, true).empty());
}

TEST(WorkerMechanics, StreamedToolNamesMustMatchThePattern) {
  // The length limit is tested on both sides, at 64 and 65. The accented letter fails because only
  // ASCII letters, digits, underscore and hyphen are allowed.
  const std::pair<std::string, bool> cases[] = {
      {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"Read file", false}, {"read.file", false},
      {"Lés", false},               {"", false},                   {"mcp__x_y-1", true},
  };
  for (const auto& [name, valid] : cases) {
    // The id has spaces around it to show that a valid call comes back with its id trimmed.
    auto checked = runtime::worker::validate_streamed_tool_call(llm::ToolCall{" id-1 ", name, json::object()});
    EXPECT_EQ(checked.has_value(), valid) << name;
    // For an empty name the test asks only for a failure, not for this message.
    if (!valid && !name.empty()) { EXPECT_EQ(checked.error(), "tool_call name does not match ^[A-Za-z0-9_-]{1,64}$"); }
    if (valid) { EXPECT_EQ(checked->id, "id-1"); }
  }
  // Name and id are fine here, so the array given as arguments is the only reason to refuse the
  // call.
  auto not_object = runtime::worker::validate_streamed_tool_call(llm::ToolCall{"c1", "Read", json::array()});
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), "tool_call arguments must be a JSON object for id c1 name Read");
  auto converted = runtime::worker::parse_runtime_tool_call(llm::ToolCall{"c1", "Read", {{"path", "a"}}}, "[label] Read");
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->text, "[label] Read");
}

TEST(WorkerMechanics, CutsKeepWholeCharactersAndSayWhy) {
  const std::string chinese = "汉字汉字";  // 12 bytes
  // The limit is in bytes and each character takes three. Two characters use 6 of the 7 bytes and
  // a third would end at 9, so the cut falls back to 6. The notice comes on top of the limit.
  EXPECT_EQ(runtime::worker::truncate_tool_output(chinese, 7),
            "汉字\n[Output truncated: exceeded 7 char limit. Use a more specific query to get smaller results.]");
  EXPECT_EQ(runtime::worker::truncate_tool_output(chinese, 12), chinese) << "exactly at the limit: unchanged";
  // The dots are not counted either: one character fits into 4 bytes, and the result is 6 bytes
  // long. With a limit of 2 no character fits and only the dots remain.
  EXPECT_EQ(runtime::worker::truncate_with_ellipsis(chinese, 4), "汉...");
  EXPECT_EQ(runtime::worker::truncate_with_ellipsis(chinese, 2), "...");
  EXPECT_EQ(runtime::worker::truncate_with_ellipsis("abc", 3), "abc");
  EXPECT_EQ(runtime::worker::escaped_preview("a\tb\"c'\\\x01汉", 100), "a\\tb\\\"c\\'\\\\\\u{1}汉");
  // The limit applies to the escaped text. The newline becomes a backslash and an n, and a limit
  // of 3 keeps just the backslash.
  EXPECT_EQ(runtime::worker::escaped_preview("ab\ncd", 3), "ab\\") << "an escape sequence may be cut";
  EXPECT_EQ(runtime::worker::escaped_preview(std::string(200, 'x'), 128).size(), 128u);
}

TEST(ReplyGuard, RepliesAreClassifiedByPhrasesMarkersAndLength) {
  // Repeats a unit that is one character but three bytes, so lengths near the limits show that
  // characters are counted: 119 of them are 357 bytes and still too short.
  auto chars = [](std::size_t n, const char* unit = "字") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> reason;
  };
  // A preparatory phrase counts up to 240 characters, and the phrase check comes before the length
  // check: an 11-character promise is "preparatory", not "too_short". The phrase in the last cases
  // has 3 characters, so 3 + 237 = 240 is refused and 3 + 238 = 241 passes. A marker such as a
  // numbered line cancels the phrase, here at 151 characters, but does not lift the minimum of
  // 120: 3 + 97 = 100 is too short.
  const Case cases[] = {
      {"empty", "", "empty"},
      {"blank", "  \n\t ", "empty"},
      {"preparatory phrases", "让我先整理一下，稍后发", "preparatory"},
      {"english, any ASCII case", "Let me check the files first.", "preparatory"},
      {"marker beats the phrase", "我先整理" + chars(140) + "\n1. 第一点", std::nullopt},
      {"short with a marker", "结论：" + chars(97), "too_short"},
      {"long with a phrase", "稍后发" + chars(297), std::nullopt},
      {"exactly 120", chars(120), std::nullopt},
      {"119", chars(119), "too_short"},
      {"240 with a phrase", "稍后发" + chars(237), "preparatory"},
      {"241 with a phrase", "稍后发" + chars(238), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_preparatory_reply(c.text), c.reason);
  }
}

TEST(ReplyGuard, TheNudgeNamesTheReasonAndTheTarget) {
  EXPECT_EQ(deliverable_reply_nudge("too_short", "team-lead"),
            "<system-reminder>\n你刚才输出的内容太短，不足以作为正式回复。请立刻给出完整的专业回复正文，目标读者是 "
            "team-lead。\n本轮不要调用任何工具，不要调用 SendMessage；只在 assistant "
            "正文中直接输出可转发的完整内容，系统会自动把正文送达。\n不要只说“我先整理”“稍后发送”“让我检查”之类的准备语。\n"
            "</system-reminder>");
  // The full text is compared once above. For the other reasons it is enough to check the part
  // that changes, the opening sentence or the target.
  EXPECT_NE(deliverable_reply_nudge("preparatory", "analyst").find("你刚才只输出了准备语，没有给出正式回复"),
            std::string::npos);
  EXPECT_NE(deliverable_reply_nudge("empty", "analyst").find("目标读者是 analyst。"), std::string::npos);
}

// Returns the top-level keys in the order they were written. The ordered parser is needed for
// that, since a plain nlohmann json object sorts its keys and would hide a wrong order.
std::vector<std::string> envelope_keys(const events::SubAgentResultEnvelope& e) {
  const std::string text = events::format_subagent_envelope(e);
  // rfind with position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(text.rfind(events::kSubagentEnvelopePrefix, 0), 0u);
  auto j = parse_json_ordered(text.substr(events::kSubagentEnvelopePrefix.size()));
  std::vector<std::string> keys;
  // Text that does not parse gives an empty list, which then fails the comparison in the caller.
  if (j)
    for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(EnvelopeWriter, KeysFollowTheirOrderAndConditions) {
  events::SubAgentResultEnvelope plain;
  plain.output = "x";
  plain.iterations_used = 1;
  // The two empty optionals must leave no trace in the entry: it is written with role and content
  // only, as checked near the end of this test.
  plain.transcript_snapshot = {{"user", "q", std::nullopt, std::nullopt}};
  plain.transcript_ref = "subagent://sub-1";
  plain.terminal_stop_reason = "end_turn";
  // Starts from plain, so the three fields set below are the only cause of the three extra keys.
  events::SubAgentResultEnvelope full = plain;
  full.generated_files = {"/a"};
  full.terminal_tool_results = {{"c1", "Read", true, "ok", {"/a"}}};
  full.max_tokens_recovery_attempts = 1;
  // Leaves iterations_used at its default. The key is still written, unlike the optional ones.
  events::SubAgentResultEnvelope bare;
  bare.output = "Sub-agent reached iteration limit.";
  struct Case {
    const char* name;
    events::SubAgentResultEnvelope envelope;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"answered at once", plain,
       {"schemaVersion", "output", "iterationsUsed", "transcriptSnapshot", "transcriptRef", "terminalStopReason"}},
      {"everything", full,
       {"schemaVersion", "output", "iterationsUsed", "generatedFiles", "terminalToolResults", "transcriptSnapshot",
        "transcriptRef", "terminalStopReason", "maxTokensRecoveryAttempts"}},
      {"nothing optional", bare, {"schemaVersion", "output", "iterationsUsed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(envelope_keys(c.envelope), c.keys);
    // Reading back must restore the whole envelope, so a key left out by the writer has to come
    // back as the field's default value.
    auto back = events::parse_subagent_envelope(events::format_subagent_envelope(c.envelope));
    ASSERT_TRUE(back) << "the runtime events reader reads it back";
    EXPECT_EQ(*back, c.envelope);
  }
  const std::string text = events::format_subagent_envelope(plain);
  EXPECT_NE(text.find(R"({"role":"user","content":"q"})"), std::string::npos) << "no tool keys on a user entry";
  const std::string tool_result = events::format_subagent_envelope(full);
  EXPECT_NE(tool_result.find(R"({"toolCallId":"c1","toolName":"Read","success":true,"summary":"ok","generatedFiles":["/a"]})"),
            std::string::npos);
}

TEST(EnvelopeWriter, TextIsOneEscapedLine) {
  events::SubAgentResultEnvelope e;
  // Holds a quote, a newline and a backslash, the characters that JSON must escape. The newline
  // turns into a backslash and an n, which keeps the envelope on one line.
  e.output = "line \"one\"\nback\\slash";
  const std::string text = events::format_subagent_envelope(e);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text, R"(subagent-envelope:v1:{"schemaVersion":1,"output":"line \"one\"\nback\\slash","iterationsUsed":0})");
}

}  // namespace
}  // namespace tarvo::runtime::agent
