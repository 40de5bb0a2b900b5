/*
 * Checks how a sub-agent's result travels as text, namely a fixed prefix followed by compact JSON.
 * format_subagent_envelope writes that text and parse_subagent_envelope reads it back, while
 * project_subagent_envelope works on a whole message and swaps the text inside its content for a
 * shortened object. The projection has two outcomes: the short form stands in the message and the
 * other keys survive, or the message comes back exactly as it was.
 */
#include "runtime/events/subagent_envelope.h"

#include <string>

#include <gtest/gtest.h>

#include "common/json.h"

namespace tarvo::runtime {
namespace {

using nlohmann::json;

// The id and keep keys have nothing to do with envelopes; they are there to show whether the
// projection touches more than the text.
json message_with_text(const std::string& text) {
  return json{{"id", "m1"}, {"content", json{{"text", text}, {"keep", true}}}};
}

TEST(SubagentEnvelope, ReadableEnvelopeIsProjectedAndOtherKeysSurvive) {
  struct Case {
    const char* what;
    std::string body;
    std::string projection;
  };
  // The projection keeps schemaVersion, output, iterationsUsed, generatedFiles and a transcriptRef
  // that has a value. generatedFiles appears even when the envelope has none, as []. Tool results,
  // the transcript snapshot, the stop reason and the recovery count are accepted but not carried
  // over.
  const Case cases[] = {
      {"minimal", R"({"schemaVersion":1,"output":"done","iterationsUsed":3})",
       R"({"generatedFiles":[],"iterationsUsed":3,"output":"done","schemaVersion":1})"},
      {"white space around it", " \n{\"schemaVersion\":1,\"output\":\"o\",\"iterationsUsed\":0}\t ",
       R"({"generatedFiles":[],"iterationsUsed":0,"output":"o","schemaVersion":1})"},
      {"null transcript reference is left out",
       R"({"schemaVersion":1,"output":"o","iterationsUsed":1,"transcriptRef":null})",
       R"({"generatedFiles":[],"iterationsUsed":1,"output":"o","schemaVersion":1})"},
      {"files, reference and fields that are not projected",
       R"({"schemaVersion":2,"output":"o","iterationsUsed":9,"generatedFiles":["a.md","b.png"],)"
       R"("terminalToolResults":[{"toolCallId":"t","toolName":"Write","success":true,"summary":"s"}],)"
       R"("transcriptSnapshot":[{"role":"user","content":"c","toolName":null}],"transcriptRef":"ref-1",)"
       R"("terminalStopReason":"done","maxTokensRecoveryAttempts":2,"unknown":{"x":1}})",
       R"({"generatedFiles":["a.md","b.png"],"iterationsUsed":9,"output":"o","schemaVersion":2,)"
       R"("transcriptRef":"ref-1"})"},
  };
  for (const auto& c : cases) {
    auto projected =
        events::project_subagent_envelope(message_with_text(std::string(events::kSubagentEnvelopePrefix) + c.body));
    // The text key is gone and subagentEnvelope stands in its place beside keep. The order is that
    // of sorted json keys, which is why content precedes id.
    EXPECT_EQ(to_json_text(projected),
              R"({"content":{"keep":true,"subagentEnvelope":)" + c.projection + R"(},"id":"m1"})")
        << c.what;
  }
}

TEST(SubagentEnvelope, AnythingButAReadableEnvelopeLeavesTheMessageUnchanged) {
  const std::string p(events::kSubagentEnvelopePrefix);
  // Three kinds of input: messages without a text string in content, texts that do not start with
  // the exact prefix, and envelopes whose JSON breaks a rule. A bad value counts even in a field
  // that is not projected, such as "success":"yes", because the whole envelope must be readable
  // first. The version 4294967296 is 2^32, one more than an unsigned 32-bit number can hold.
  const json cases[] = {
      json{{"content", "subagent-envelope:v1:{}"}},
      json{{"content", json{{"text", 5}}}},
      json{{"content", json{{"other", "x"}}}},
      json("just a string"),
      json{{"content", nullptr}},
      message_with_text(p),
      message_with_text(p + "not json"),
      message_with_text("Subagent-envelope:v1:{\"schemaVersion\":1,\"output\":\"o\",\"iterationsUsed\":1}"),
      message_with_text("subagent-envelope:v1"),
      message_with_text(" " + p + R"({"schemaVersion":1,"output":"o","iterationsUsed":1})"),
      message_with_text(p + R"({"schemaVersion":1,"output":"done"})"),
      message_with_text(p + R"({"schemaVersion":1,"output":"o","iterationsUsed":-1})"),
      message_with_text(p + R"({"schemaVersion":1,"output":"o","iterationsUsed":2.5})"),
      message_with_text(p + R"({"schemaVersion":4294967296,"output":"o","iterationsUsed":1})"),
      message_with_text(p + R"({"schemaVersion":1,"output":"o","iterationsUsed":1,"output":"p"})"),
      message_with_text(p + R"({"schemaVersion":1,"output":7,"iterationsUsed":1})"),
      message_with_text(p + R"({"schemaVersion":1,"output":"o","iterationsUsed":1,"generatedFiles":null})"),
      message_with_text(
          p + R"({"schemaVersion":1,"output":"o","iterationsUsed":1,"maxTokensRecoveryAttempts":-2})"),
      message_with_text(
          p + R"({"schemaVersion":1,"output":"o","iterationsUsed":1,)"
              R"("terminalToolResults":[{"toolCallId":"t","toolName":"W","success":"yes","summary":"s"}]})"),
      message_with_text(p + R"({"schemaVersion":1,"output":"o","iterationsUsed":1,)"
                            R"("transcriptSnapshot":[{"role":"user"}]})"),
      message_with_text(p + R"({"schemaVersion":1,"output":"o","iterationsUsed":1} trailing)"),
  };
  // Compares the whole message, so a change made before the envelope turned out to be unreadable
  // would show.
  for (const auto& message : cases) EXPECT_EQ(events::project_subagent_envelope(message), message) << message.dump();
}

TEST(SubagentEnvelope, WriterUsesDeclaredOrderAndLeavesOutEmptyValues) {
  // No schema version is set here, yet 1 is written, so that is the struct's default. Empty lists
  // are left out of this form, while the projection writes generatedFiles as [].
  events::SubAgentResultEnvelope minimal;
  minimal.output = "done";
  minimal.iterations_used = 3;
  EXPECT_EQ(events::format_subagent_envelope(minimal),
            R"(subagent-envelope:v1:{"schemaVersion":1,"output":"done","iterationsUsed":3})");

  events::SubAgentResultEnvelope full;
  full.output = "o";
  full.iterations_used = 9;
  full.generated_files = {"a.md"};
  // Only the second result has files, so only t2 gets a generatedFiles key. Its success value
  // false is still written: a false value is not an empty one.
  full.terminal_tool_results = {{"t1", "Write", true, "wrote", {}}, {"t2", "Edit", false, "no", {"b.md"}}};
  full.transcript_snapshot = {{"user", "hi", std::nullopt, std::nullopt}, {"tool", "r", "t1", "Write"}};
  full.transcript_ref = "ref";
  full.terminal_stop_reason = "end_turn";
  full.max_tokens_recovery_attempts = 2;
  const std::string text = events::format_subagent_envelope(full);
  EXPECT_EQ(
      text,
      R"(subagent-envelope:v1:{"schemaVersion":1,"output":"o","iterationsUsed":9,"generatedFiles":["a.md"],)"
      R"("terminalToolResults":[{"toolCallId":"t1","toolName":"Write","success":true,"summary":"wrote"},)"
      R"({"toolCallId":"t2","toolName":"Edit","success":false,"summary":"no","generatedFiles":["b.md"]}],)"
      R"("transcriptSnapshot":[{"role":"user","content":"hi"},)"
      R"({"role":"tool","content":"r","toolCallId":"t1","toolName":"Write"}],"transcriptRef":"ref",)"
      R"("terminalStopReason":"end_turn","maxTokensRecoveryAttempts":2})");
  // The full text must parse back to an equal struct, so no field may be written in a form that
  // the reader takes differently.
  EXPECT_EQ(events::parse_subagent_envelope(text), full);
}

TEST(SubagentEnvelope, PrefixIsComparedAsBytes) {
  // The name is 17 bytes long and ":v1:" adds 4, which makes 21.
  EXPECT_EQ(events::kSubagentEnvelopePrefix.size(), 21u);
  EXPECT_TRUE(
      events::parse_subagent_envelope(R"(subagent-envelope:v1:{"schemaVersion":1,"output":"o","iterationsUsed":1})"));
  // The JSON after the prefix is fine in both refused texts. One changed byte, the version digit
  // or the underscore, is enough for refusal.
  EXPECT_FALSE(
      events::parse_subagent_envelope(R"(subagent-envelope:v2:{"schemaVersion":1,"output":"o","iterationsUsed":1})"));
  EXPECT_FALSE(
      events::parse_subagent_envelope(R"(subagent_envelope:v1:{"schemaVersion":1,"output":"o","iterationsUsed":1})"));
}

}  // namespace
}  // namespace tarvo::runtime
