// Work folder, conversation folder, transcript path and active persona look-ups on a real store.
#include "server/chat_runtime/conversation_lookups.h"

#include <fstream>

#include <gtest/gtest.h>

#include "storage/file_store/conversation_meta_reader.h"
#include "storage/file_store/conversation_records.h"
#include "storage/file_store/file_store.h"
#include "support/test_home.h"

namespace tarvo::conversation_lookups_tests {
namespace {

using namespace tarvo::server;
namespace fs = std::filesystem;

// Runs the look-ups against a FileStore opened on a fresh home for each test, so their answers
// come from real folders and files. SetUp opens the store first and then builds the metadata
// reader, which is made from that store. The tests cover values found, values absent and reads
// that fail, and two of them also check that asking leaves no new folder behind.
class HostHistoryLookups : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    auto s = storage::file_store::FileStore::open(tarvo_home());
    // A fatal failure leaves SetUp before *s is read, and gtest then skips the test body, so no
    // test meets a null store_.
    ASSERT_TRUE(s) << s.error().full_text();
    store_ = *s;
    reader_ = std::make_shared<storage::file_store::ScopedConversationMetaReader>(store_);
  }
  std::shared_ptr<storage::file_store::FileStore> store_;
  std::shared_ptr<storage::file_store::ScopedConversationMetaReader> reader_;
};

TEST_F(HostHistoryLookups, WorkFolderOnlyWhenAuthorized) {
  ASSERT_TRUE(store_->ensure_conversation("with", "t"));
  ASSERT_TRUE(store_->ensure_conversation("without", "t"));
  storage::file_store::AuthorizedWorkspace ws;
  ws.id = "w1";
  ws.root_path = (root() / "project").string();
  ws.display_name = "project";
  ws.authorized_at = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(reader_->set_workspace("with", ws));

  auto found = ensure_default_folder(reader_.get(), "with");
  ASSERT_TRUE(found);
  // The stored root_path string comes back as a path, next to the display name. The project folder
  // itself was never created, so an authorized folder is answered whether or not it exists.
  EXPECT_EQ(*found, (WorkFolder{"authorized", root() / "project", "project"}));
  // Three different absences give the same empty answer: a conversation with no workspace, an id
  // never stored, and no reader at all.
  EXPECT_FALSE(ensure_default_folder(reader_.get(), "without"));
  EXPECT_FALSE(ensure_default_folder(reader_.get(), "missing"));
  EXPECT_FALSE(ensure_default_folder(nullptr, "with"));
  EXPECT_FALSE(fs::exists(conversation_folder(store_->root(), "missing")));
  EXPECT_FALSE(fs::exists(root() / "project")) << "nothing is created";
}

TEST_F(HostHistoryLookups, ConversationFolderAndTranscriptPath) {
  auto folder = conversation_folder(store_->root(), "nope");
  EXPECT_EQ(folder, tarvo_home() / "conversations" / "nope");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(transcript_path_for_folder(folder), (folder / "messages.jsonl").string());
  // A relative folder is made absolute against the process's current folder, while an absolute one
  // is kept as given.
  EXPECT_EQ(transcript_path_for_folder("rel/c1"), (fs::current_path() / "rel/c1/messages.jsonl").string());
}

TEST_F(HostHistoryLookups, ActivePersonaId) {
  auto missing = active_persona_id(root() / "no-store");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("Failed to read persona index"), std::string::npos)
      << missing.error().message();
  fs::create_directories(tarvo_home() / "personas");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next line reads it.
  std::ofstream(tarvo_home() / "personas" / "index.json") << "{not json";
  auto bad = active_persona_id(tarvo_home());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("Failed to parse persona index"), std::string::npos) << bad.error().message();
  // Opening the stream again truncates the broken text. The active persona is "b", second in the
  // order, so an answer taken from the first entry would fail.
  std::ofstream(tarvo_home() / "personas" / "index.json") << R"({"order":["a","b"],"active":"b"})";
  auto active = active_persona_id(tarvo_home());
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_EQ(*active, "b");
}

}  // namespace
}  // namespace tarvo::conversation_lookups_tests
