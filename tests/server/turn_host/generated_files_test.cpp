// Registering and finding an answer's generated files in a real store, with real files inside and outside
// the storage root and a permission store that allows or refuses reading them.
#include "server/turn_host/generated_files.h"

#include <cstdlib>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/uuid.h"
#include "server/turn_host/message_persistence.h"
#include "server/turn_host/persistence_fixture.h"
#include "storage/file_store/file_index.h"
#include "storage/file_store/file_records.h"
#include "support/test_home.h"

namespace tarvo::persistence_tests {
namespace {

namespace fs = std::filesystem;

// Tells whether p lies in, or is, one of the temporary folders. Both sides are made canonical
// first, so a temporary folder reached through a symlink still compares equal.
bool under_temporary_folder(const fs::path& p) {
  std::error_code ec;
  const fs::path here = fs::weakly_canonical(p, ec);
  std::vector<fs::path> temps;
  if (fs::path t = fs::temp_directory_path(ec); !ec) temps.push_back(fs::weakly_canonical(t, ec));
  // TMPDIR is added on its own as well, so it counts even when temp_directory_path reports an
  // error.
  if (const char* t = std::getenv("TMPDIR"); t && *t) temps.push_back(fs::weakly_canonical(t, ec));
  for (const auto& t : temps) {
    auto rel = here.lexically_relative(t);
    // A relative path that starts with ".." leaves the temporary folder. From /tmp, /tmp/build
    // gives "build" and counts as inside, while /home/u gives "../home/u" and does not. An equal
    // path gives "." and counts as inside; an empty result means no relative path exists.
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}
using nlohmann::json;
using storage::file_store::FileEntry;
using storage::file_store::FileStore;

void write_bytes(const fs::path& path, std::string_view bytes) {
  tarvo::testing::write_text_file(path, bytes);
}

// Tests run against conversation c1 with two places for files: the workspace root, and outside_,
// which can be read only after allow_outside. register_metas calls the registration directly, and
// entry or entries then read the index back from disk, so the checks see what was stored.
class GeneratedFiles : public PersistenceTest {
 protected:
  void SetUp() override {
    PersistenceTest::SetUp();
    make_conversation("c1");
    // Outside the temporary folders and the profile, where reading is free: only a grant allows it.
    // The build folder serves unless the checkout itself lies in a temporary folder; then /dev/shm.
    fs::path base = fs::current_path();
    if (under_temporary_folder(base)) base = "/dev/shm";
    if (under_temporary_folder(base) || !fs::is_directory(base))
      GTEST_SKIP() << "no folder outside the temporary ones";
    // The random name keeps test processes that share the base folder from using, or deleting,
    // each other's files.
    outside_ = base / ("outside-" + new_uuid_v4_text());
    fs::create_directories(outside_);
  }
  void TearDown() override {
    std::error_code ec;
    // When SetUp skips, outside_ is still empty but TearDown runs all the same. remove_all with an
    // error code then removes nothing and does not throw.
    fs::remove_all(outside_, ec);
    PersistenceTest::TearDown();
  }
  // Adds a session rule for the whole folder. It is not withdrawn within a test, so checks of a
  // refusal have to come before this call.
  void allow_outside() {
    ASSERT_TRUE(
        runtime_->permission_store->append_working_dir(runtime::permissions::RuleSource::Session, outside_));
  }
  void register_metas(std::vector<json> metas, const std::string& message_id = "m-new") {
    server::turn_host::register_generated_files(*store_, *runtime_, "c1", message_id, metas);
  }
  std::vector<FileEntry> entries(const std::string& conv = "c1") {
    auto loaded = FileStore::load_file_entries(store_->root(), conv);
    EXPECT_TRUE(loaded);
    // A failed load is recorded as a test failure, yet an empty list is returned so that callers
    // need not check a pointer.
    return loaded ? *loaded : std::vector<FileEntry>{};
  }
  std::optional<FileEntry> entry(const std::string& id) {
    for (auto& e : entries())
      if (e.id == id) return e;
    return std::nullopt;
  }
  fs::path outside_;
};

// Goes through the whole saving of an answer instead of register_metas. The meta gives only an id
// and a path, so everything else is derived: the backslash becomes a slash, the name is the last
// part of the path, the size is the 5 bytes on disk, and type and category fall back to "file".
TEST_F(GeneratedFiles, SnakeCaseMetaWithBackslashesBecomesAWorkspaceCard) {
  write_bytes(workspace_ / "sub" / "r.txt", "12345");
  server::turn_host::AssistantAnswer a;
  a.conversation_id = "c1";
  a.content = "见附件";
  a.generated_file_ids = {"f1"};
  a.file_metas = {json{{"file_id", "f1"}, {"stored_path", "sub\\r.txt"}}};
  auto saved = run(server::turn_host::persist_assistant_message(runtime_, a));
  ASSERT_TRUE(saved) << saved.error().display();
  auto e = entry("f1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->stored_path, "sub/r.txt");
  EXPECT_EQ(e->storage_scope, "workspace");
  ASSERT_TRUE(e->storage_root);
  EXPECT_EQ(e->storage_root->kind, "workspacePath");
  EXPECT_EQ(e->storage_root->path, workspace_.string());
  EXPECT_FALSE(e->storage_root->display_name);
  EXPECT_EQ(e->file_name, "r.txt");
  EXPECT_EQ(e->file_type, "file");
  EXPECT_EQ(e->category, "file");
  EXPECT_EQ(e->file_size, 5u);
  EXPECT_EQ(e->message_id, saved->first);
  const json& cards = saved->second["generatedFiles"];
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["id"], "f1");
  EXPECT_EQ(cards[0]["filePath"], "sub/r.txt");
  // The content handed back to the caller and the content in the log must hold the same cards.
  EXPECT_EQ(messages("c1").back().content["generatedFiles"], cards);
  EXPECT_EQ(log_.messages_with("Attaching 1 generated files to message " + saved->first).size(), 1u);
}

// Of four metas only the second is registered. A blank fileId ends the search for an id and drops
// the meta, although file_id is filled. A fileId of the wrong type, the number 5, is passed over
// and file_id is used. An unknown id without a path and a meta that is no object are dropped.
TEST_F(GeneratedFiles, FileMetaKeysFollowTheirOrder) {
  write_bytes(workspace_ / "a.txt", "a");
  register_metas({
      json{{"fileId", "  "}, {"file_id", "blank-first"}, {"storedPath", "a.txt"}},
      json{{"fileId", 5},
           {"file_id", "numeric-first"},
           {"storedPath", "a.txt"},
           {"fileSize", -3},
           {"file_size", 77},
           {"actualFormat", 1},
           {"file_type", "pdf"},
           {"category", "report"}},
      json{{"fileId", "no-path"}},
      json("not an object"),
  });
  auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "numeric-first");
  // fileSize -3 is not a usable size, so the next key, file_size, supplies 77. A declared size
  // wins over the single byte on disk.
  EXPECT_EQ(all[0].file_size, 77u);
  EXPECT_EQ(all[0].file_type, "pdf");
  EXPECT_EQ(all[0].category, "report");
  EXPECT_EQ(all[0].message_id, "m-new");
}

TEST_F(GeneratedFiles, PlacesInsideAndOutsideTheRoot) {
  // The storage root lies two folders deep in a temporary folder (where reading is free), so "..\..\x"
  // names a real, readable file beside those folders.
  const tarvo::testing::TempDir temp;
  // The fixture's field and the file manager's root have to change together: the test writes files
  // through workspace_, while the registration gets the root from the runtime. From deep/er/ws,
  // two steps up lead to deep, so the "dotdot" case reaches deep/x.
  workspace_ = temp.path() / "deep" / "er" / "ws";
  runtime_->file_manager->set_workspace_root_path(workspace_);
  write_bytes(workspace_ / "in" / "b.txt", "bb");
  write_bytes(temp.path() / "deep" / "x", "escaped");
  write_bytes(outside_ / "o.txt", "out");
  fs::create_directories(outside_ / "folder");

  // An empty scope means that no entry may result, and an empty warning means that the log is not
  // checked. For a workspace case "stored" is the whole path; for an imported one it is only the
  // start, since the rest holds a random UUID.
  struct Case {
    std::string id, stored_path;
    bool grant;
    std::string scope;    // empty: not registered
    std::string stored;   // exact stored path, or the prefix of an imported one
    std::string warning;  // a part of the expected warning
  } cases[] = {
      {"abs-in", (workspace_ / "in" / "b.txt").string(), false, "workspace", "in/b.txt", ""},
      {"dotdot", "..\\..\\x", false, "conversation", "generated/",
       "imported authorized external artifact fileId=dotdot"},
      {"out-refused", (outside_ / "o.txt").string(), false, "", "",
       "skipping FileMeta outside authorized storage fileId=out-refused path=" +
           (outside_ / "o.txt").string()},
      {"out-allowed", (outside_ / "o.txt").string(), true, "conversation", "generated/", ""},
      {"out-dir", (outside_ / "folder").string(), true, "", "", "生成文件不是常规文件"},
      {"missing-in", "in/none.txt", false, "", "",
       "skipping unavailable FileMeta fileId=missing-in storedPath=in/none.txt"},
  };
  // The order of the cases matters. A grant stays in force for the later ones, so "out-refused"
  // has to come before "out-allowed", which uses the same file. With the grant in place, "out-dir"
  // fails for being a folder and not for lack of permission.
  for (const auto& c : cases) {
    if (c.grant) allow_outside();
    // Clearing the log makes the count of one warning belong to this case alone.
    log_.clear();
    register_metas({json{{"fileId", c.id}, {"storedPath", c.stored_path}}});
    auto e = entry(c.id);
    if (!c.warning.empty()) {
      EXPECT_EQ(log_.messages_with(c.warning).size(), 1u) << c.id;
    }
    if (c.scope.empty()) {
      EXPECT_FALSE(e) << c.id;
      continue;
    }
    ASSERT_TRUE(e) << c.id;
    EXPECT_EQ(e->storage_scope, c.scope) << c.id;
    if (c.scope == "workspace") {
      EXPECT_EQ(e->stored_path, c.stored);
      continue;
    }
    EXPECT_FALSE(e->storage_root) << c.id;
    // rfind with position 0 compares only at the start, so this is a prefix test.
    ASSERT_EQ(e->stored_path.rfind(c.stored, 0), 0u) << e->stored_path;
    // "generated/" + UUID + "-" + the name, copied into the conversation's folder.
    EXPECT_EQ(e->stored_path.size(), std::string("generated/").size() + 36 + 1 + e->file_name.size())
        << e->stored_path;
    const fs::path copy = conv_dir("c1") / e->stored_path;
    // Reading the copy through the stored path shows that the bytes were copied and that the path
    // is relative to the conversation's folder. For o.txt the stored path has 10 + 36 + 1 + 5 = 52
    // characters.
    EXPECT_EQ(tarvo::testing::read_text_file(copy), c.id == "dotdot" ? "escaped" : "out");
  }
}

TEST_F(GeneratedFiles, ImportRefusesFilesOverTheLimit) {
  // Reading is granted first, so that the size alone can be the reason for the refusal.
  allow_outside();
  // resize_file needs an existing file, hence the one byte written first. The inner block closes
  // the stream before the file is resized to one byte over the limit.
  const fs::path big = outside_ / "big.bin";
  { std::ofstream(big, std::ios::binary).put('x'); }
  fs::resize_file(big, server::turn_host::kGeneratedFileImportLimit + 1);  // sparse: nothing is written
  register_metas({json{{"fileId", "big"}, {"storedPath", big.string()}}});
  EXPECT_FALSE(entry("big"));
  EXPECT_EQ(log_.messages_with("[generated-files] cannot import external artifact fileId=big source=" +
                               big.string() + ": 生成文件超过 512 MB，无法登记为会话预览")
                .size(),
            1u);
  // The generated folder may be absent or present and empty. Either way no partial copy is left
  // behind.
  EXPECT_FALSE(fs::exists(conv_dir("c1") / "generated") && !fs::is_empty(conv_dir("c1") / "generated"));
}

// Both metas name a known id and give no path, so they update the entry instead of being dropped.
// Given fields replace the old ones and absent ones stay: "free" gets a new name but keeps its 9
// bytes, "taken" gets size 4 but keeps its name. A message id is filled in only where none was
// set.
TEST_F(GeneratedFiles, KnownEntryWithoutPathRefreshesMetadataAndBindsOnce) {
  for (auto [id, message] : {std::pair{"free", std::optional<std::string>()},
                             std::pair{"taken", std::optional<std::string>("m-old")}}) {
    storage::file_store::NewGeneratedFile file;
    file.file_id = id;
    file.conversation_id = "c1";
    file.message_id = message;
    file.file_name = "old.txt";
    file.stored_path = "old.txt";
    file.file_type = "txt";
    file.file_size = 9;
    file.category = "doc";
    // The test writes no old.txt, so the refresh cannot depend on finding the file.
    ASSERT_TRUE(store_->add_file_entry(file, "workspace", std::nullopt));
  }
  register_metas({json{{"fileId", "free"}, {"fileName", "new.txt"}},
                  json{{"fileId", "taken"}, {"file_size", 4}, {"category", "sheet"}}});
  auto free = entry("free");
  auto taken = entry("taken");
  ASSERT_TRUE(free && taken);
  EXPECT_EQ(free->file_name, "new.txt");
  EXPECT_EQ(free->file_type, "txt");
  EXPECT_EQ(free->file_size, 9u);
  EXPECT_EQ(free->stored_path, "old.txt");
  EXPECT_EQ(free->message_id, "m-new");
  EXPECT_EQ(taken->file_name, "old.txt");
  EXPECT_EQ(taken->file_size, 4u);
  EXPECT_EQ(taken->category, "sheet");
  EXPECT_EQ(taken->message_id, "m-old");
}

TEST_F(GeneratedFiles, CloudDownloadThatMovedFollowsInLinksAndCardsAndIsRemoved) {
  ASSERT_TRUE(user_storage_->activate(1, 2));
  // This test works on the store that is current after the activation, not on store_. That is why
  // it reads through store->root() below and does not use entries().
  auto store = user_storage_->file_store();
  ASSERT_TRUE(store->ensure_conversation("c9", "t"));
  const fs::path downloads = root() / "downloads";
  write_bytes(downloads / "r.txt", "cloud");
  write_bytes(workspace_ / "moved" / "r.txt", "cloud");
  storage::file_store::NewGeneratedFile file;
  file.file_id = "dl";
  file.conversation_id = "c9";
  file.message_id = "m-first";
  file.file_name = "r.txt";
  file.stored_path = "r.txt";
  file.file_type = "txt";
  file.category = "file";
  // The entry starts with a cloudDownload root outside the workspace and already belongs to
  // m-first. Registering the same id under the workspace has to replace the path and the root
  // together, since "moved/r.txt" means nothing under the downloads folder.
  ASSERT_TRUE(store->add_file_entry(
      file, "workspace", storage::file_store::FileStorageRoot{"cloudDownload", downloads.string(), {}}));
  ASSERT_TRUE(store->set_generated_file_logical_key("dl", "c9", "cloud-key"));
  // The text links the file by its absolute old path, while the card in the same message uses the
  // relative one. Both have to follow the move.
  const std::string old_text = "see [r](" + (downloads / "r.txt").string() + ")";
  ASSERT_TRUE(store->insert_message(
      "m-first", "c9", "assistant",
      json{{"text", old_text}, {"generatedFiles", json::array({json{{"id", "dl"}, {"filePath", "r.txt"}}})}}
          .dump(),
      std::nullopt));

  // The call comes from m-second, but the entry keeps its owner m-first, and it is m-first's
  // message that gets rewritten.
  server::turn_host::register_generated_files(*store, *runtime_, "c9", "m-second",
                                   {json{{"fileId", "dl"}, {"storedPath", "moved/r.txt"}}});
  auto loaded = FileStore::load_file_entries(store->root(), "c9");
  ASSERT_TRUE(loaded);
  // The entry is updated in place; a second one with the same id would leave the old path behind.
  ASSERT_EQ(loaded->size(), 1u);
  const FileEntry& e = (*loaded)[0];
  EXPECT_EQ(e.stored_path, "moved/r.txt");
  EXPECT_EQ(e.storage_root->kind, "workspacePath");
  // The key tied the entry to the cloud copy. After the move it is dropped and the local override
  // is set in its place.
  EXPECT_FALSE(e.cloud_sync_logical_key);
  EXPECT_TRUE(e.cloud_sync_local_override);
  EXPECT_EQ(e.message_id, "m-first");
  auto stored = storage::file_store::load_conversation_messages(store->root(), "c9");
  ASSERT_TRUE(stored);
  // The link in the text carries the canonical path, whereas the card's filePath below is the
  // entry's root joined with the stored path, without resolving links.
  const fs::path moved = fs::canonical(workspace_ / "moved" / "r.txt");
  // A rewritten destination always stands in angle brackets, so any new path reads as one destination.
  EXPECT_EQ((*stored)[0].content["text"], "see [r](<" + moved.string() + ">)");
  // The message's record names the file by its local path under the entry's root.
  EXPECT_EQ((*stored)[0].content["generatedFiles"][0]["filePath"],
            (fs::path(e.storage_root->path) / "moved" / "r.txt").string());
  EXPECT_EQ((*stored)[0].content["generatedFiles"][0]["storedPath"], "moved/r.txt");
  // Only the old download is removed; the file at the new place has to remain.
  EXPECT_FALSE(fs::exists(downloads / "r.txt"));
  EXPECT_TRUE(fs::exists(moved));
}

TEST_F(GeneratedFiles, LookupOrdersByCreationAndScansEveryConversation) {
  // Writes the index directly, so that each row can fix its creation time and source. A failed
  // ASSERT in here leaves only the lambda, not the test.
  auto put = [&](const std::string& conv, std::vector<std::pair<std::string, std::string>> rows) {
    std::vector<FileEntry> list;
    for (auto& [id, created] : rows) {
      FileEntry e;
      e.id = id;
      e.source = id == "upload" ? "upload" : "generated";
      e.file_name = id + ".txt";
      e.stored_path = id + ".txt";
      e.created_at = created;
      list.push_back(e);
    }
    make_conversation(conv);
    ASSERT_TRUE(FileStore::write_file_index(store_->root(), conv, list));
  };
  put("ca", {{"late", "2026-05-02T00:00:00+00:00"}, {"upload", "2026-01-01T00:00:00+00:00"}});
  put("cb", {{"early", ""}, {"other", "2026-01-01T00:00:00+00:00"}});
  put("cc", {{"dup", "2026-03-01T00:00:00+00:00"}});
  put("cd", {{"dup", "2026-03-02T00:00:00+00:00"}});
  // A link to a conversation folder and a plain file are no conversations of their own.
  fs::create_directory_symlink(conv_dir("cb"), conv_dir("zz-link"));
  tarvo::testing::write_text_file(conv_dir("zz-file"), "x");

  // Four ids are asked for and two come back. "nowhere" is passed over without an error, and
  // "upload" is left out because its source is not "generated". The result follows the creation
  // time and not the request: an empty time sorts before any date, so "early" precedes "late".
  auto found = server::turn_host::load_generated_files(*store_, {"late", "early", "nowhere", "upload"}, {});
  ASSERT_TRUE(found) << found.error().full_text();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0]["id"], "early") << "a view without a creation time comes first";
  EXPECT_EQ((*found)[1]["id"], "late");

  // Naming the id twice does not double the result. cc and cd each hold one "dup", which gives 2
  // views and not 4, the older first.
  auto dups = server::turn_host::load_generated_files(*store_, {"dup", "dup"}, {});
  ASSERT_TRUE(dups);
  ASSERT_EQ(dups->size(), 2u) << "taken once per conversation that holds it";
  EXPECT_EQ((*dups)[0]["createdAt"], "2026-03-01T00:00:00+00:00");

  // This store has no conversations folder at all, which has to read as an empty result and not as
  // a failure.
  const fs::path bare = root() / "bare-store";
  fs::create_directories(bare);
  FileStore empty(bare);
  auto none = server::turn_host::load_generated_files(empty, {"late"}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tarvo::persistence_tests
