// Link rewriting over a real conversation log: which messages change, what stays byte for byte, where the
// walk stops, and that a write made meanwhile survives.
#include "server/turn_host/file_links.h"

#include <gtest/gtest.h>

#include "server/turn_host/persistence_fixture.h"

namespace tarvo::persistence_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// All tests share conversation c1 and one pair of paths. old_file_ exists in the conversation's
// files folder, while new_file_ is only a name and is never created. Each message stores its own
// id under "n", so a test can see whether the other content keys survive.
class FileLinkRewrite : public PersistenceTest {
 protected:
  void SetUp() override {
    PersistenceTest::SetUp();
    make_conversation("c1");
    old_file_ = conv_dir("c1") / "files" / "old.txt";
    tarvo::testing::write_text_file(old_file_, "x");
    new_file_ = workspace_ / "new place.txt";
  }
  void add(const std::string& id, const std::string& role, const std::string& text) {
    ASSERT_TRUE(store_->insert_message(id, "c1", role, json{{"text", text}, {"n", id}}.dump(), std::nullopt));
  }
  std::string text_of(const std::string& id) {
    for (const auto& m : messages("c1"))
      if (m.id == id) return m.content.value("text", "");
    return "<missing>";
  }
  // Counts raw log lines. An update adds a line instead of replacing one, so the growth of this
  // count is the number of messages written, which text_of cannot show.
  std::size_t lines() {
    const std::string all = tarvo::testing::read_text_file(messages_file("c1"));
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
  }
  Status rewrite() { return server::turn_host::rewrite_file_links_in_messages(*store_, tarvo_home(), "c1", old_file_, new_file_); }
  fs::path old_file_, new_file_;
};

TEST_F(FileLinkRewrite, RewritesEveryLinkingMessageAndWritesOnlyThose) {
  add("m1", "assistant", "结果 [报告](" + old_file_.string() + ") 和 ![图](files/old.txt)");
  // The dotted path normalizes to files/old.txt, so links match by the file they reach and not by
  // their spelling.
  add("m2", "user", "my copy: [o](<files/../files/old.txt>)");
  add("m3", "tool", "[other](files/other.txt) and old.txt in prose");
  const std::size_t before = lines();
  ASSERT_TRUE(rewrite());
  const std::string target = "<" + new_file_.string() + ">";  // the new name holds a space
  EXPECT_EQ(text_of("m1"), "结果 [报告](" + target + ") 和 ![图](" + target + ")");
  EXPECT_EQ(text_of("m2"), "my copy: [o](" + target + ")");
  EXPECT_EQ(text_of("m3"), "[other](files/other.txt) and old.txt in prose");
  EXPECT_EQ(lines(), before + 2) << "only the two changed messages are written again";
  for (const auto& m : messages("c1")) EXPECT_EQ(m.content["n"], m.id) << "the rest of the content stays";
}

TEST_F(FileLinkRewrite, NothingToRewriteWritesNothing) {
  ASSERT_TRUE(rewrite());
  // Checked before the first add, so a walk over a conversation without a log must succeed and
  // create none.
  EXPECT_FALSE(fs::exists(messages_file("c1")));
  add("m1", "assistant", "no links at all");
  ASSERT_TRUE(rewrite());
  EXPECT_EQ(lines(), 1u);
}

TEST_F(FileLinkRewrite, StopsAtTheFirstFailureKeepingEarlierUpdates) {
  for (const char* id : {"m1", "m2", "m3"}) add(id, "assistant", std::string("[a](") + old_file_.string() + ")");
  auto changes = [&](json& content) {
    if (content["n"] == "m2") {
      // These bytes are not valid UTF-8, so serializing m2 fails after m1 was stored and before m3
      // is reached. Nothing is rolled back: m1 keeps "changed".
      content["text"] = std::string("\xff\xfe");  // cannot be written as JSON
      return true;
    }
    content["text"] = "changed";
    return true;
  };
  auto done = store_->rewrite_file_links_in_messages("c1", changes);
  ASSERT_FALSE(done);
  EXPECT_EQ(text_of("m1"), "changed");
  EXPECT_EQ(text_of("m2"), "[a](" + old_file_.string() + ")");
  EXPECT_EQ(text_of("m3"), "[a](" + old_file_.string() + ")");
}

TEST_F(FileLinkRewrite, AWriteMadeAfterTheReadIsNotLost) {
  add("m1", "assistant", "[a](" + old_file_.string() + ")");
  bool edited = false;
  auto changes = [&](json& content) {
    if (!edited) {
      // Another writer changes the message after the walk read it and before its update.
      edited = true;
      // The nested update lands while the callback still holds the older content, from which it
      // builds "[a](NEW)". Storing that would drop "edited: ". The expected text has both "edited:
      // " and NEW, so the callback has to run again on the fresh content; the edited flag keeps
      // that second run from writing once more.
      const json other{{"text", "edited: [a](" + old_file_.string() + ")"}, {"n", "m1"}};
      EXPECT_TRUE(store_->update_message("m1", "c1", other.dump()));
    }
    const std::string text = content["text"];
    const std::string from = old_file_.string();
    const auto at = text.find(from);
    if (at == std::string::npos) return false;
    content["text"] = text.substr(0, at) + "NEW" + text.substr(at + from.size());
    return true;
  };
  ASSERT_TRUE(store_->rewrite_file_links_in_messages("c1", changes));
  EXPECT_EQ(text_of("m1"), "edited: [a](NEW)");
}

}  // namespace
}  // namespace tarvo::persistence_tests
