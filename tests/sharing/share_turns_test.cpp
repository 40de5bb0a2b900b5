/*
 * Checks how a conversation becomes share material: first the grouping of messages into turns and
 * the text previewed from them, on messages built in memory, then the collection of files that can
 * be shared. The ShareCandidates fixture opens a real file store in a fresh home, and its tests
 * write files, an index and an answer there before they call collect_share_content. That call
 * joins the index entries with the images the answers name, so one file may be reached by both
 * ways.
 */
#include "sharing/share_turns.h"

#include <fstream>

#include <gtest/gtest.h>

#include "sharing/share_test_messages.h"

#include "sharing/share_image_support.h"
#include "storage/file_store/file_records.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/stored_message.h"
#include "support/test_home.h"

namespace tarvo::sharing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Takes the message by value and returns the changed copy, so it can wrap msg() inside a table
// row.
storage::file_store::StoredMessage with_tools(storage::file_store::StoredMessage m) {
  m.tool_calls = std::vector<json>{json{{"id", "call"}}};
  return m;
}

TEST(ShareDraftTurns, GroupingRows) {
  storage::file_store::StoredMessage summary = msg("s", "assistant", "summary");
  // The role stays "assistant"; this flag alone sets the summary apart from an ordinary answer.
  summary.is_compact_summary = true;
  storage::file_store::StoredMessage boundary = msg("b", "system", "");
  boundary.subtype = "compact_boundary";
  storage::file_store::StoredMessage failed = msg("e", "assistant", "");
  // The content is empty, so the error is what makes this message visible and lets it form a turn.
  failed.error =
      storage::file_store::MessageError{storage::file_store::MessageErrorKind::Network, "断网", {}};
  struct Row {
    std::string name;
    std::vector<storage::file_store::StoredMessage> messages;
    // per turn: anchor, the ids of its messages, the first id of its tail
    std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> turns;
  };
  // A user message is a turn of its own; assistant messages gather into one whose anchor is the
  // last of them. The tail starts after the last tool call: a1 with a call, then a2, gives a2. If
  // the turn ends on a tool call, as with a3, the tail falls back to the first message, a1.
  // Injected user messages open no turn and do not split one, but the answer right after them is
  // not a final one, so the tail is a3 and not a2.
  const std::vector<Row> rows{
      {"empty", {}, {}},
      {"assistant before the first user",
       {msg("a1", "assistant"), msg("u1", "user")},
       {{"a1", {"a1"}, "a1"}, {"u1", {"u1"}, "u1"}}},
      {"two users", {msg("u1", "user"), msg("u2", "user")}, {{"u1", {"u1"}, "u1"}, {"u2", {"u2"}, "u2"}}},
      {"tool call then text",
       {msg("u1", "user"), with_tools(msg("a1", "assistant")), msg("a2", "assistant")},
       {{"u1", {"u1"}, "u1"}, {"a2", {"a1", "a2"}, "a2"}}},
      {"text then tool call resets",
       {with_tools(msg("a1", "assistant")), msg("a2", "assistant"), with_tools(msg("a3", "assistant"))},
       {{"a3", {"a1", "a2", "a3"}, "a1"}}},
      {"injected peer messages",
       {msg("u1", "user"), msg("a1", "assistant"), msg("p", "user", "  <peer-messages>hi</peer-messages> "),
        msg("a2", "assistant"), msg("a3", "assistant")},
       {{"u1", {"u1"}, "u1"}, {"a3", {"a1", "a2", "a3"}, "a3"}}},
      {"first after injected is no final",
       {msg("n", "user", "<task-notification>x</task-notification>"), msg("a1", "assistant")},
       {{"a1", {"a1"}, "a1"}}},
      {"boundary closes",
       {msg("a1", "assistant"), boundary, msg("a2", "assistant")},
       {{"a1", {"a1"}, "a1"}, {"a2", {"a2"}, "a2"}}},
      {"summary closes and joins nothing",
       {msg("a1", "assistant"), summary, msg("a2", "assistant")},
       {{"a1", {"a1"}, "a1"}, {"a2", {"a2"}, "a2"}}},
      {"invisible assistant joins nothing",
       {msg("u1", "user"), msg("a0", "assistant", "  "), failed},
       {{"u1", {"u1"}, "u1"}, {"e", {"e"}, "e"}}},
      {"other roles skipped", {msg("t", "tool"), msg("sys", "system")}, {}},
  };
  for (const auto& row : rows) {
    auto turns = group_share_turns(row.messages);
    // Must stop the test on a mismatch, since the loop uses the same index in both lists.
    ASSERT_EQ(turns.size(), row.turns.size()) << row.name;
    for (std::size_t i = 0; i < turns.size(); ++i) {
      const auto& [anchor, ids, tail] = row.turns[i];
      EXPECT_EQ(turns[i].anchor->id, anchor) << row.name;
      std::vector<std::string> got;
      for (const auto* m : turns[i].messages) got.push_back(m->id);
      EXPECT_EQ(got, ids) << row.name;
      // A fatal check, because the next line indexes messages with tail_begin.
      ASSERT_LT(turns[i].tail_begin, turns[i].messages.size()) << row.name;
      EXPECT_EQ(turns[i].messages[turns[i].tail_begin]->id, tail) << row.name;
    }
  }
}

TEST(ShareDraftTurns, PreviewTextAndVisibility) {
  storage::file_store::StoredMessage failed = msg("e", "assistant", "text");
  failed.error =
      storage::file_store::MessageError{storage::file_store::MessageErrorKind::Network, "断网", {}};
  // The message has both a text and an error, and the error is the one shown.
  EXPECT_EQ(message_preview_text(failed), std::optional<std::string>("断网"));
  // A text of blanks counts as absent, so the preview goes on to the command text.
  EXPECT_EQ(message_preview_text(msg("c", "user", json{{"text", " "}, {"commandText", "/run"}})),
            std::optional<std::string>("/run"));
  EXPECT_EQ(message_preview_text(msg("s", "assistant", json{{"subagentEnvelope", json{{"output", "done"}}}})),
            std::optional<std::string>("done"));
  // With nothing to show the result is no value, not an empty string.
  EXPECT_EQ(message_preview_text(msg("n", "assistant", json{{"text", ""}})), std::nullopt);
  // One table is enough to be visible, even an empty object; an empty array is not.
  EXPECT_TRUE(has_visible_content(msg("t", "assistant", json{{"tables", json::array({json::object()})}})));
  EXPECT_FALSE(has_visible_content(msg("t", "assistant", json{{"tables", json::array()}})));
  // A null or a value of the wrong type is treated as absent content and raises no error.
  EXPECT_FALSE(
      has_visible_content(msg("t", "assistant", json{{"tables", nullptr}, {"subagentEnvelope", 1}})));
  // Only images whose alt text is "artifact" are cut. The blanks on both sides stay, hence the two
  // spaces after "a".
  EXPECT_EQ(strip_artifact_images("a ![artifact](x.png) b ![other](y.png)"), "a  b ![other](y.png)");
}

// A conversation written by the store: generated files, an upload and the files its answers show.
class ShareCandidates : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    // Must come first: it makes the fresh home that tarvo_home() points to below.
    FreshHomeTest::SetUp();
    auto opened = storage::file_store::FileStore::open(tarvo_home());
    // A fatal failure in SetUp makes the test framework skip the test body, so no test goes on
    // without a store.
    ASSERT_TRUE(opened);
    store_ = *opened;
    ASSERT_TRUE(store_->ensure_conversation("c1", "t"));
    // The stored paths of the index entries are relative to this folder.
    folder_ = store_->root() / "conversations" / "c1";
    fs::create_directories(folder_ / "out");
    fs::create_directories(tarvo_home() / "defaultFolder");
    fs::create_directories(tarvo_home() / "private");
    workspace_ = resolve_conversation_workspace_path(tarvo_home(), tarvo_home() / "defaultFolder",
                                                     tarvo_home() / "defaultFolder", std::nullopt);
  }

  void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  storage::file_store::FileEntry entry(std::string id, std::string source, std::string name,
                                       std::string stored) {
    return file_entry(std::move(id), std::move(source), std::move(name), std::move(stored));
  }

  std::shared_ptr<storage::file_store::FileStore> store_;
  fs::path folder_;
  ResolvedConversationWorkspace workspace_;
};

TEST_F(ShareCandidates, CandidateIdBytes) {
  // The expected ids are written out in full, so a change in what is hashed, or in how the parts
  // are joined, shows up here.
  EXPECT_EQ(share_candidate_id("generated", "g1", "conversation", "out/a.png", "/w/out/a.png"),
            "file:generated:g1:49578642ea52ae14ed4ee41a9f0e30f880cac170a6c77aacb7eb8dd67dcc7d11");
  // An empty entry id keeps its place between the colons, and a missing resolved path is accepted.
  EXPECT_EQ(share_candidate_id("upload", "", "conversation", "", std::nullopt),
            "file:upload::1ba907e696ae46928c0b5f299294176035a59ecb51e5a7a86417a81e9641be1b");
}

TEST_F(ShareCandidates, CollectsChecksMergesAndOrders) {
  // The content is JPEG although the name says png; the candidate keeps its name and gets
  // "chart.jpg" as its normalized one.
  make_test_image("jpeg", 1000, 800, folder_ / "out" / "chart.png");
  write(folder_ / "out" / "notes.exe", "MZ");
  write(folder_ / "out" / "empty.txt", "");
  write(folder_ / "in.txt", "hello");
  write(tarvo_home() / "private" / "secret.txt", "do not share");
  // The link lies inside the conversation folder but leads out of it, so a check of the path's
  // text alone would let it through.
  fs::create_symlink(tarvo_home() / "private" / "secret.txt", folder_ / "out" / "escape.txt");
  write(tarvo_home() / "defaultFolder" / "linked.md", "# linked");
  auto gone = entry("g4", "generated", "gone.pdf", "out/gone.pdf");
  // The file itself is not written, so this recorded size is the only one available; it comes back
  // in the candidate.
  gone.file_size = 1234;
  ASSERT_TRUE(storage::file_store::FileStore::write_file_index(
      store_->root(), "c1",
      {entry("g1", "generated", "chart.png", "out/chart.png"),
       entry("g2", "generated", "notes.exe", "out/notes.exe"),
       entry("g3", "generated", "empty.txt", "out/empty.txt"), gone,
       entry("g5", "generated", "escape.txt", "out/escape.txt"), entry("u1", "upload", "in.txt", "in.txt")}));
  // The three images take different ways: the chart is already in the index, linked.md is found in
  // the workspace folder, and the last climbs out of the conversation folder and gives no
  // candidate.
  const json answer{
      {"text", "![artifact](out/chart.png) ![artifact](linked.md) ![artifact](../../../private/secret.txt)"}};
  ASSERT_TRUE(store_->insert_message("a1", "c1", "assistant", answer.dump(), std::nullopt));

  auto candidates = collect_share_content(store_->root(), "c1", workspace_);
  ASSERT_TRUE(candidates) << candidates.error().full_text();
  struct Want {
    std::string name;
    std::string source;
    bool selectable;
    bool by_default;
    std::optional<std::string> reason;
    std::optional<std::string> normalized;
  };
  // Six index entries plus linked.md make seven. Those selected by default come first, then the
  // others, each group by file name; in.txt is selectable but, as an upload, not preselected, so
  // it stands among the unavailable files.
  const std::vector<Want> want{
      {"chart.png", "generated", true, true, std::nullopt, "chart.jpg"},
      {"linked.md", "generated", true, true, std::nullopt, std::nullopt},
      {"empty.txt", "generated", false, false, "emptyFile", std::nullopt},
      {"escape.txt", "generated", false, false, "fileMissing", std::nullopt},
      {"gone.pdf", "generated", false, false, "fileMissing", std::nullopt},
      {"in.txt", "upload", true, false, std::nullopt, std::nullopt},
      {"notes.exe", "generated", false, false, "unsupportedType", std::nullopt},
  };
  // Fatal, because the loop and the checks after it index candidates by position.
  ASSERT_EQ(candidates->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& c = (*candidates)[i];
    EXPECT_EQ(c.file_name, want[i].name) << i;
    EXPECT_EQ(c.source, want[i].source) << c.file_name;
    EXPECT_EQ(c.selectable, want[i].selectable) << c.file_name;
    EXPECT_EQ(c.selected_by_default, want[i].by_default) << c.file_name;
    EXPECT_EQ(c.unavailable_reason, want[i].reason) << c.file_name;
    EXPECT_EQ(c.normalized_file_name, want[i].normalized) << c.file_name;
  }
  // The generated chart and its image in the answer are one candidate, with the generated id.
  EXPECT_TRUE((*candidates)[0].candidate_id.starts_with("file:generated:g1:"));
  // The merged candidate keeps the generated id and still gains the message that shows the file.
  EXPECT_EQ((*candidates)[0].message_ids, std::vector<std::string>{"a1"});
  // This file has no index entry, so its id starts with another prefix.
  EXPECT_TRUE((*candidates)[1].candidate_id.starts_with("artifact:"));
  EXPECT_EQ((*candidates)[4].size_bytes, 1234u);
  // The escaping link is reported as missing and carries no path that a later step could read
  // through.
  EXPECT_FALSE((*candidates)[3].local_path.has_value());
}

}  // namespace
}  // namespace tarvo::sharing
