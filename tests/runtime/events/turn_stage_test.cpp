/*
 * Pins the JSON form of a turn's stage, a variant whose active alternative is named by a "kind"
 * key that sits beside that alternative's own fields. The first test writes each stage in
 * declaration order and in sorted order and reads the first form back. The second feeds
 * hand-written text to the reader and, for some cases, compares the full error message with its
 * position.
 */
#include "runtime/events/turn_stage.h"

#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/json_record.h"
#include "runtime/events/event_projection.h"

namespace tarvo::runtime {
namespace {

using nlohmann::json;

TEST(PendingRecords, TurnStagesWriteKindFirstAndSortedInPayloads) {
  struct Case {
    events::TurnStage stage;
    const char* file_form;  // "kind" first, then the fields in declaration order
    const char* payload;    // sorted keys
  };
  // The tools stage appears once with calls running and none completed, and once the other way
  // round. Both times all its keys are written, so an empty running list or a zero count never
  // makes a key vanish.
  const Case cases[] = {
      {events::turn_stage::Submitted{}, R"({"kind":"submitted"})", R"({"kind":"submitted"})"},
      {events::turn_stage::WaitingLlm{2}, R"({"kind":"waitingLlm","iteration":2})",
       R"({"iteration":2,"kind":"waitingLlm"})"},
      {events::turn_stage::Streaming{0}, R"({"kind":"streaming","iteration":0})",
       R"({"iteration":0,"kind":"streaming"})"},
      {events::turn_stage::Tools{1, {{"Read", "c1", 1700000000000}, {"Grep", "c2", 1700000000000}}, 0},
       R"({"kind":"tools","iteration":1,"running":[{"toolName":"Read","toolCallId":"c1","startedAtMs":1700000000000},)"
       R"({"toolName":"Grep","toolCallId":"c2","startedAtMs":1700000000000}],"completedInBatch":0})",
       R"({"completedInBatch":0,"iteration":1,"kind":"tools","running":[{"startedAtMs":1700000000000,)"
       R"("toolCallId":"c1","toolName":"Read"},{"startedAtMs":1700000000000,"toolCallId":"c2","toolName":"Grep"}]})"},
      {events::turn_stage::Tools{3, {}, 2}, R"({"kind":"tools","iteration":3,"running":[],"completedInBatch":2})",
       R"({"completedInBatch":2,"iteration":3,"kind":"tools","running":[]})"},
      {events::turn_stage::WaitingPermission{"Write", "c9"},
       R"({"kind":"waitingPermission","toolName":"Write","toolCallId":"c9"})",
       R"({"kind":"waitingPermission","toolCallId":"c9","toolName":"Write"})"},
      {events::turn_stage::WaitingInteraction{"askUserQuestion", "i1"},
       R"({"kind":"waitingInteraction","interactionKind":"askUserQuestion","interactionId":"i1"})",
       R"({"interactionId":"i1","interactionKind":"askUserQuestion","kind":"waitingInteraction"})"},
      {events::turn_stage::Compacting{}, R"({"kind":"compacting"})", R"({"kind":"compacting"})"},
      {events::turn_stage::Completing{}, R"({"kind":"completing"})", R"({"kind":"completing"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(c.stage), c.file_form);
    EXPECT_EQ(to_json_text(events::serialize_TurnStage(c.stage)), c.payload);
    auto back = from_json_text<events::TurnStage>(c.file_form);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.stage) << c.file_form;
  }
}

TEST(PendingRecords, TurnStageReadingFindsTheKindAnywhereAndNeedsEveryField) {
  struct Case {
    const char* text;
    // Null is a third state: reading must fail, but the wording of the error is left open.
    const char* error;  // empty: readable
  };
  // The kind may come after the fields it governs, so the reader cannot rely on seeing it first. A
  // missing field is noticed at the closing brace: {"iteration":1} is 15 characters long, hence
  // column 15. An unknown kind is reported at the end of its value, column 16 for "paused". An
  // iteration must fit an unsigned 32-bit number, so -1 and 4294967296 fail, and so does a
  // repeated key.
  const Case cases[] = {
      {R"({"toolName":"W","toolCallId":"c","kind":"waitingPermission"})", ""},
      {R"({"iteration":1,"kind":"waitingLlm","extra":true})", ""},
      {R"({"kind":"waitingPermission","toolName":"W"})", "missing field `toolCallId` at line 1 column 43"},
      {R"({"kind":"tools","iteration":1,"running":[]})",
       "missing field `completedInBatch` at line 1 column 43"},
      {R"({"kind":"paused"})",
       "unknown variant `paused`, expected one of `submitted`, `waitingLlm`, `streaming`, "
       "`tools`, `waitingPermission`, `waitingInteraction`, `compacting`, `completing` at line 1 "
       "column 16"},
      {R"({"kind":"Submitted"})", nullptr},
      {R"({"iteration":1})", "missing field `kind` at line 1 column 15"},
      {R"({"kind":"waitingLlm","iteration":-1})", nullptr},
      {R"({"kind":"waitingLlm","iteration":4294967296})", nullptr},
      {R"({"kind":"waitingLlm","iteration":1,"iteration":2})", nullptr},
  };
  for (const auto& c : cases) {
    auto stage = from_json_text<events::TurnStage>(c.text);
    // The null check has to come first, since building a std::string from a null pointer is
    // undefined behaviour.
    if (c.error != nullptr && std::string(c.error).empty()) {
      EXPECT_TRUE(stage) << c.text << ": " << stage.error().message();
    } else {
      ASSERT_FALSE(stage) << c.text;
      if (c.error != nullptr) {
        EXPECT_EQ(stage.error().message(), c.error) << c.text;
      }
    }
  }
  // The name follows from the alternative held, not from its contents, so a default-built one with
  // empty fields is enough.
  EXPECT_EQ(events::turn_stage_kind(events::turn_stage::WaitingInteraction{}), "waitingInteraction");
}

}  // namespace
}  // namespace tarvo::runtime
