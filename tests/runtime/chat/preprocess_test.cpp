/*
 * Runs the whole preprocessing pipeline on complete histories and checks the returned messages
 * together with the stages, state and log lines. The first tests settle which part of a history is
 * looked at: all of it when nothing follows the last compaction, otherwise a view cut at a
 * boundary found in the messages or loaded from storage. The later ones show how decisions taken
 * early in a run keep Microcompact and Collapse away from the same results. Each run goes through
 * a Turn, whose state carries over when the same Turn is used again.
 */
#include "runtime/chat/preprocess.h"

#include <gtest/gtest.h>

#include "runtime/chat/preprocess_messages.h"
#include "support/log_capture.h"

namespace tarvo::runtime::chat {
namespace {

using namespace testing;

// The tail id names the message at which the preserved part of the history begins; the tests vary
// it to place the boundary in different spots.
json boundary_message(const std::string& id, const std::string& tail) {
  return json{{"id", id},
              {"role", "system"},
              {"subtype", "compact_boundary"},
              {"content", "Conversation compacted"},
              {"compactMetadata", {{"tailMessageId", tail}}}};
}
// Carries both signs of a summary, the isCompactSummary flag and the context element in its text.
// The loaded-boundary test relies on the difference between this and a message with the text
// alone.
json summary_message(const std::string& id) {
  return json{
      {"id", id}, {"role", "user"}, {"isCompactSummary", true}, {"content", "<context>\ns\n</context>"}};
}

std::vector<std::string> ids_of(const Messages& messages) {
  std::vector<std::string> out;
  // A message without an id shows as "?". Each entry must be a JSON object, since value() throws
  // on other kinds.
  for (const auto& m : messages) out.push_back(m.value("id", std::string("?")));
  return out;
}

TEST(PreprocessPipeline, AHistoryAtItsCompactionTailIsReturnedUnchangedForEveryTrigger) {
  // Nothing follows the tail message u3, so compacting again would only summarise the summary. The
  // list comes back whole, including u0 from before the boundary, instead of being cut at b1.
  const Messages at_tail = {user("u0", "old"), boundary_message("b1", "u3"), summary_message("s1"),
                            user("u3", "kept tail")};
  for (auto trigger : {PreprocessTrigger::Normal, PreprocessTrigger::ManualCompact,
                       PreprocessTrigger::PromptTooLongRecovery}) {
    Turn turn;
    // Stores the fingerprint of this very list as if a prompt of this content had already been too
    // long. The outcome must be the same skip for each trigger regardless.
    turn.state->prompt_too_long_fingerprint = history_fingerprint(at_tail);
    tarvo::testing::ProcessLog log("app_lib::runtime::chat");
    auto out = turn.run_ok(at_tail, trigger);
    EXPECT_EQ(out.messages, at_tail);
    EXPECT_TRUE(out.stages.empty());
    EXPECT_FALSE(out.boundary);
    const auto records = log.records();
    // Exactly one line may appear, so a run that skips and then goes on to log a decision would
    // fail here.
    ASSERT_EQ(records.size(), 1u) << trigger_name(trigger);
    EXPECT_EQ(records[0].level, logging::Level::info);
    EXPECT_EQ(records[0].message,
              "[auto-compact][skip] conv=conv-1 trigger=" + std::string(trigger_name(trigger)) +
                  " reason=existing_artifacts_at_preserved_tail input_messages=4 input_chars=" +
                  std::to_string(json_chars(at_tail)) +
                  " threshold_chars=668000 context_window=200000 failures=0/3");
    // The skip still records an outcome, with an empty stage list and the fingerprint of the full
    // input.
    ASSERT_TRUE(turn.state->last_outcome);
    EXPECT_EQ(turn.state->last_outcome->stage_ids, "");
    EXPECT_EQ(turn.state->last_outcome->fingerprint, history_fingerprint(at_tail));
    EXPECT_EQ(turn.state->last_outcome->trigger, trigger);
  }
}

TEST(PreprocessPipeline, ActiveListStartsAtTheLastBoundaryMessage) {
  Turn turn;
  // Two compactions in one history: the later boundary b2 wins, and the four messages before it
  // drop out, including the first summary. u2 comes after the tail u1, so this is not the skip
  // case. The log keeps the two counts apart, 7 messages received and 3 active.
  const Messages history = {user("u0", "old"), boundary_message("b1", "u0"), summary_message("s1"),
                            user("u1", "x"),   boundary_message("b2", "u1"), summary_message("s2"),
                            user("u2", "new")};
  tarvo::testing::ProcessLog log("app_lib::runtime::chat");
  auto out = turn.run_ok(history);
  EXPECT_EQ(ids_of(out.messages), (std::vector<std::string>{"b2", "s2", "u2"}));
  auto lines = log.messages_with("[auto-compact][decision-v2]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" input_messages=7 "), std::string::npos);
  EXPECT_NE(lines[0].find(" active_messages=3 "), std::string::npos);
  EXPECT_NE(lines[0].find(" boundary_view_messages=3 "), std::string::npos);
  EXPECT_NE(lines[0].find(" input_has_compact_artifacts=true loaded_boundary=false stages=[]"),
            std::string::npos);
}

TEST(PreprocessPipeline, LoadedBoundaryCutsTheView) {
  // Positions 0..7; position 3 reads as a summary by its "<context>" text only, so that the history itself
  // has no compaction marker.
  Messages history;
  for (int i = 0; i < 8; ++i) history.push_back(user("m" + std::to_string(i), "text " + std::to_string(i)));
  history[3]["content"] = "<context>\nolder summary\n</context>";
  struct Case {
    const char* name;
    std::optional<storage::file_store::PreservedSegment> segment;
    std::optional<std::string> tail;
    bool replay_after_tail;
    std::size_t view_start;
  };
  // A preserved segment takes precedence over the tail id. In the first two rows the tail alone
  // would start the view at 2 or 7, but the segment leads back to the summary at 3. Without a
  // segment, replay_after_tail decides whether the tail message itself is left out: m5 gives 6
  // with it and 5 without. An unknown id cuts nothing, as dropping messages on a failed lookup
  // would lose history.
  const Case cases[] = {
      {"a preserved segment starts at the summary before its first message",
       storage::file_store::PreservedSegment{"m5", "m4", "m5", 0}, "m1", true, 3},
      {"a preserved segment with an empty first id searches the tail",
       storage::file_store::PreservedSegment{"", "m4", "m5", 0}, "m6", true, 3},
      {"the tail with replay after it", std::nullopt, "m5", true, 6},
      {"the tail without replay", std::nullopt, "m5", false, 5},
      {"the last message with replay leaves an empty view", std::nullopt, "m7", true, 8},
      {"an id not found leaves the list whole", std::nullopt, "zz", true, 0},
      {"no id at all", std::nullopt, std::nullopt, true, 0},
  };
  for (const auto& c : cases) {
    auto settings = Turn::default_settings();
    storage::file_store::CompactBoundaryRecord b;
    b.id = "b";
    b.preserved_segment = c.segment;
    b.tail_message_id = c.tail;
    b.replay_after_tail = c.replay_after_tail;
    settings.loaded_boundary = b;
    // A new Turn for each row, so that no decision or outcome from one boundary reaches the next.
    Turn turn(settings);
    auto out = turn.run_ok(history);
    EXPECT_EQ(out.messages,
              Messages(history.begin() + static_cast<std::ptrdiff_t>(c.view_start), history.end()))
        << c.name;
  }

  // A history that carries its own summary ignores the loaded boundary.
  auto settings = Turn::default_settings();
  storage::file_store::CompactBoundaryRecord b;
  b.tail_message_id = "m5";
  settings.loaded_boundary = b;
  Turn turn(settings);
  auto own = history;
  // The flag on m1 is enough to make the history count as already compacted. Were the loaded
  // boundary applied as well, the view would begin near m5 and lose the messages before it.
  own[1] = summary_message("m1");
  EXPECT_EQ(turn.run_ok(own).messages, own);
}

TEST(PreprocessPipeline, DecidedResultsLeaveMicrocompactAndCollapseNothing) {
  Turn turn;
  tarvo::testing::ProcessLog log("app_lib::runtime::chat");
  // Above the microcompact minimum, with duplicates and long results, but every result has an id.
  Messages history = {user("u1", bytes(130000, 'p')), assistant("a1", {"c1", "c2", "c3", "c4"})};
  // Four times 9000 is 36000, well inside the round budget, so the results are all decided full.
  // They are equal and above the 8000 limit for long results, so Collapse would fold the earlier
  // ones if the decisions did not hold it back.
  for (const char* id : {"c1", "c2", "c3", "c4"}) history.push_back(tool(id, bytes(9000, 'd')));
  auto out = turn.run_ok(history);
  EXPECT_TRUE(out.stages.empty());
  EXPECT_EQ(out.messages, history);
  EXPECT_EQ(log.messages_with("[tool-result-projection][decided] conv=conv-1 new_decisions=4 replacements=0 "
                              "new_full=4 frozen_full=4 known_decisions=4")
                .size(),
            1u);

  // No new decision, no projection line; a result whose call-id key is empty is still microcompacted.
  log.clear();
  // An empty call id cannot carry a decision, so this result is not protected. Four results follow
  // it, which puts it outside the two most recent ones that Microcompact spares.
  history.insert(history.begin() + 2,
                 json{{"role", "tool"}, {"toolCallId", ""}, {"content", bytes(3000, 'e')}});
  auto again = turn.run_ok(history);
  EXPECT_TRUE(log.messages_with("[tool-result-projection]").empty());
  EXPECT_EQ(again.stages, std::vector<PreprocessStage>{PreprocessStage::Microcompact});
  EXPECT_TRUE(content_of(again.messages, 2).starts_with("[microcompacted]\n"));
  for (std::size_t i = 3; i < history.size(); ++i) EXPECT_EQ(again.messages[i], history[i]) << i;
}

TEST(PreprocessPipeline, OddMessagesPassThrough) {
  Turn turn;
  // Messages that are not objects, or whose content is absent or not text, must neither throw nor
  // be altered, and none of them may leave a decision behind.
  const Messages odd = {json("plain text"),
                        json(42),
                        json{{"role", "tool"}},
                        json{{"role", "tool"}, {"content", 5}},
                        json{{"role", "user"}, {"content", nullptr}},
                        json::array({1, 2})};
  auto out = turn.run_ok(odd);
  EXPECT_EQ(out.messages, odd);
  EXPECT_TRUE(turn.state->projection_decisions.empty());
}

}  // namespace
}  // namespace tarvo::runtime::chat
