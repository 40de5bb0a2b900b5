// The markers that head a compaction's message list: boundary markers and summaries, matched exactly, up
// to the first other element, copied.
#include "runtime/chat/compaction_messages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;

// Both keys have to match exactly: rows below alter the role or the subtype by case, blank, value
// or type, and such a message is no longer a marker.
const json kBoundary = {{"role", "system"}, {"subtype", "compact_boundary"}};
// The flag has to be the boolean true. The role plays no part in this match, as the rows with an
// assistant role and with no role show.
const json kSummary = {{"role", "user"}, {"isCompactSummary", true}};
const json kUser = {{"role", "user"}, {"content", "hi"}};

TEST(CompactionMarkers, MarkerRows) {
  struct Row {
    const char* name;
    json message;
    bool marker;
  };
  // A message qualifies by either of two routes, so a false summary flag does not undo a valid
  // boundary. Values that are no object give false instead of failing, even an array that holds a
  // boundary.
  const std::vector<Row> rows = {
      {"boundary", kBoundary, true},
      {"summary of any role", {{"role", "assistant"}, {"isCompactSummary", true}}, true},
      {"summary without role", {{"isCompactSummary", true}}, true},
      {"boundary with summary false",
       {{"role", "system"}, {"subtype", "compact_boundary"}, {"isCompactSummary", false}},
       true},
      {"system without subtype", {{"role", "system"}}, false},
      {"system other subtype", {{"role", "system"}, {"subtype", "init"}}, false},
      {"user with boundary subtype", {{"role", "user"}, {"subtype", "compact_boundary"}}, false},
      {"role in another case", {{"role", "System"}, {"subtype", "compact_boundary"}}, false},
      {"role with a blank", {{"role", "system "}, {"subtype", "compact_boundary"}}, false},
      {"subtype in another case", {{"role", "system"}, {"subtype", "Compact_Boundary"}}, false},
      {"summary as text", {{"isCompactSummary", "true"}}, false},
      {"summary as number", {{"isCompactSummary", 1}}, false},
      {"role not a string", {{"role", 1}, {"subtype", "compact_boundary"}}, false},
      {"null", json(nullptr), false},
      {"string", json("x"), false},
      {"array", json::array({kBoundary}), false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_compaction_marker_message(r.message), r.marker) << r.name;
}

TEST(CompactionMarkers, OnlyTheLeadingRunIsTaken) {
  EXPECT_TRUE(leading_compaction_markers({}).empty());
  EXPECT_TRUE(leading_compaction_markers({kUser, kBoundary}).empty());
  // The second kBoundary stands behind kUser and is not picked up, so the result has two elements,
  // not three.
  EXPECT_EQ(leading_compaction_markers({kBoundary, kSummary, kUser, kBoundary}),
            (Messages{kBoundary, kSummary}));
  // The null ends the run just as a user message would, which leaves the summary behind it out.
  EXPECT_EQ(leading_compaction_markers({kBoundary, json(nullptr), kSummary}), (Messages{kBoundary}));
  // Copies: changing the result leaves the input alone.
  Messages input{kBoundary};
  Messages out = leading_compaction_markers(input);
  out[0]["role"] = "user";
  EXPECT_EQ(input[0], kBoundary);
}

}  // namespace
}  // namespace tarvo::runtime::chat
