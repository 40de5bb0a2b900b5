/*
 * Checks the per-conversation file index, a JSON list of uploaded and generated files, through
 * both FileStore and the FileIndexStore interface laid over the same store. A test usually seeds
 * or damages the index on disk, runs one change or lookup, then compares the reloaded entries or
 * the raw bytes with what the rules allow. The cases cover the written form, the backup, duplicate
 * ids, refusals that must leave the file untouched, and threads writing at once. The last two
 * tests need no index: they check how stored paths are compared and how they are resolved inside
 * their folder.
 */
#include "storage/file_store/file_index.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "storage/file_store/file_index_store.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/paths.h"

namespace tarvo::storage::file_store {
namespace {

namespace fs = std::filesystem;

// The name and stored path come from the id, so "g1" gives "g1.png" and "generated/g1.png". Tests
// that add the same id twice override file_name to tell the two apart.
NewGeneratedFile new_file(std::string id, std::string conversation = "c1") {
  NewGeneratedFile f;
  f.file_id = std::move(id);
  f.conversation_id = std::move(conversation);
  f.file_name = f.file_id + ".png";
  f.stored_path = "generated/" + f.file_id + ".png";
  f.file_type = "image/png";
  f.file_size = 42;
  f.category = "image";
  return f;
}

// Sets only the plain fields and leaves the optional ones unset, so a test shows exactly which of
// them it relies on. The fixed created_at keeps byte comparisons of the written index repeatable.
FileEntry entry(std::string id, std::string source) {
  FileEntry e;
  e.id = std::move(id);
  e.source = std::move(source);
  e.file_name = "f";
  e.stored_path = "generated/f";
  e.file_type = "t";
  e.file_size = 1;
  e.version = 1;
  e.created_at = "2025-01-01T00:00:00+00:00";
  return e;
}

class FileIndex : public test::StoreTest {
 protected:
  void SetUp() override {
    // The base class creates root_, so this has to run before the store is opened on it.
    StoreTest::SetUp();
    auto opened = FileStore::open(root_);
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_ = *opened;
    // Wraps the same FileStore object that store_ holds, so a test can change the index through
    // one and look it up through the other.
    files_ = std::make_shared<ScopedFileIndexStore>(store_);
  }
  // Reads the index from disk under root_ rather than asking store_. A failed read is recorded as
  // a test failure and yields an empty list, so the caller goes on and must check the size before
  // indexing.
  std::vector<FileEntry> load(std::string_view conversation = "c1") {
    auto entries = FileStore::load_file_entries(root_, conversation);
    EXPECT_TRUE(entries) << entries.error().display();
    return entries ? *entries : std::vector<FileEntry>{};
  }
  // Replaces the whole list of conversation c1 without going through store_. Seeding twice
  // therefore leaves the first list in the backup file, which the backup test depends on. A failed
  // assertion here ends only this helper, not the test that called it.
  void seed(std::vector<FileEntry> entries) {
    auto written = FileStore::write_file_index(root_, "c1", entries);
    ASSERT_TRUE(written) << written.error().display();
  }
  fs::path index() const { return file_index_path(root_, "c1"); }

  std::shared_ptr<FileStore> store_;
  std::shared_ptr<FileIndexStore> files_;
};

TEST_F(FileIndex, WrittenFormIsPrettyInDeclaredOrder) {
  FileEntry e = entry("g1", "generated");
  e.storage_scope = "workspace";
  // The display name is left unset, and the expected text has no key for it: unset optional values
  // are omitted, not written as null.
  e.storage_root = FileStorageRoot{"default", "/w", std::nullopt};
  e.cloud_sync_logical_key = "key";
  e.cloud_sync_local_override = true;
  e.message_id = "m1";
  e.created_by_step = -3;
  seed({e});
  // The whole text is compared, so key order, the two-space indent and the absence of a final line
  // feed are all part of the format.
  EXPECT_EQ(read_bytes(index()),
            "{\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"id\": \"g1\",\n"
            "      \"source\": \"generated\",\n"
            "      \"fileName\": \"f\",\n"
            "      \"storedPath\": \"generated/f\",\n"
            "      \"fileType\": \"t\",\n"
            "      \"fileSize\": 1,\n"
            "      \"storageScope\": \"workspace\",\n"
            "      \"storageRoot\": {\n"
            "        \"kind\": \"default\",\n"
            "        \"path\": \"/w\"\n"
            "      },\n"
            "      \"cloudSyncLogicalKey\": \"key\",\n"
            "      \"cloudSyncLocalOverride\": true,\n"
            "      \"messageId\": \"m1\",\n"
            "      \"version\": 1,\n"
            "      \"isLatest\": true,\n"
            "      \"createdByStep\": -3,\n"
            "      \"createdAt\": \"2025-01-01T00:00:00+00:00\"\n"
            "    }\n"
            "  ]\n"
            "}");
  seed({});
  // An empty list stays on one line as [] instead of being opened over two.
  EXPECT_EQ(read_bytes(index()), "{\n  \"files\": []\n}");
  // The previous list is kept as the backup of each write.
  EXPECT_NE(read_bytes(with_appended_extension(index(), "bak")).find("\"g1\""), std::string::npos);
}

TEST_F(FileIndex, StorageRootPathThatIsNotUtf8IsRefusedBeforeTheFileIsTouched) {
  seed({entry("keep", "generated")});
  const std::string before = read_bytes(index());
  FileEntry bad = entry("g1", "generated");
  // The byte C3 starts a two-byte UTF-8 sequence, but nothing follows it, so the path can't be
  // written as JSON text.
  bad.storage_root = FileStorageRoot{"default", "/w/\xC3", std::nullopt};
  auto written = FileStore::write_file_index(root_, "c1", {bad});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "I/O error: path contains invalid UTF-8 characters");
  EXPECT_EQ(read_bytes(index()), before);
  // A leftover temporary file would mean that writing had begun before the path was checked.
  EXPECT_FALSE(exists(with_appended_extension(index(), "tmp")));

  // The entry "keep" exists, so the move can fail only because of the root path; FF never occurs
  // in UTF-8.
  auto moved =
      store_->move_generated_file("keep", "c1", "n", "p", FileStorageRoot{"k", "\xFF", std::nullopt});
  ASSERT_FALSE(moved);
  EXPECT_EQ(read_bytes(index()), before);
}

TEST_F(FileIndex, AddFileEntryAppendsAndCreatesTheFolder) {
  // Reading a conversation that has no folder gives an empty list and must not create the folder;
  // only the first add does.
  ASSERT_FALSE(exists(conversation_dir(root_, "c1")));
  EXPECT_TRUE(load().empty());
  EXPECT_FALSE(exists(conversation_dir(root_, "c1")));

  NewGeneratedFile first = new_file("g1");
  first.message_id = "m1";
  first.created_by_step = 2;
  ASSERT_TRUE(store_->add_file_entry(first, "conversation", std::nullopt));
  // Adding an id that is already listed appends a second entry and doesn't replace or reject the
  // first.
  NewGeneratedFile again = new_file("g1");
  again.file_name = "second.png";
  ASSERT_TRUE(store_->add_file_entry(again, "workspace", FileStorageRoot{"cloudDownload", "/d", "云端下载"}));

  auto entries = load();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, "generated");
  EXPECT_EQ(entries[0].message_id, "m1");
  EXPECT_EQ(entries[0].created_by_step, 2);
  EXPECT_EQ(entries[0].version, 1u);
  EXPECT_FALSE(entries[0].original_name || entries[0].uploaded_at || entries[0].cloud_sync_logical_key);
  // "+00:00" has six characters, so finding it at size minus 6 means that the time stamp ends with
  // the UTC offset.
  EXPECT_EQ(entries[0].created_at.find("+00:00"), entries[0].created_at.size() - 6);
  EXPECT_EQ(entries[1].storage_scope, "workspace");
  EXPECT_EQ(entries[1].storage_root->display_name, "云端下载");
  // Lookups keep finding the first one.
  auto found = files_->find_generated_file("g1", "c1");
  // The outer result says whether the index could be read, the inner optional whether the entry is
  // there; both are checked before the double dereference.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((**found)["fileName"], "g1.png");
}

// Three entries share the id g1, and the upload comes first. A change that matched on the id alone
// would hit the upload, and one that didn't stop at the first match would also alter the second
// generated entry.
TEST_F(FileIndex, ChangesFollowTheirRulesAndTouchOnlyTheFirstGeneratedEntry) {
  FileEntry upload = entry("g1", "upload");
  FileEntry first = entry("g1", "generated");
  // An empty message id is a different state from an unset one. Attach and relocate treat it as
  // not yet assigned, while move and set key leave it as it is.
  first.message_id = "";
  first.cloud_sync_local_override = true;
  first.cloud_sync_logical_key = "old-key";
  FileEntry second = entry("g1", "generated");
  second.file_name = "second";
  seed({upload, first, second});

  // Each case pairs a change with the edits it should make to a copy of the first generated entry.
  // Whole entries are compared, so a field that the expectation doesn't mention must have kept its
  // old value.
  struct Case {
    const char* name;
    std::function<Status(FileStore&)> run;
    std::function<void(FileEntry&)> expect;  // applied to the first generated entry as it was
  } cases[] = {
      {"attach sets an empty message id",
       [](FileStore& s) -> Status {
         // Attach returns a flag telling whether it set the message id; the flag is checked here
         // and the result reduced to the Status that the table needs.
         auto r = s.attach_generated_file_to_message("g1", "c1", "m7");
         if (!r) return fail(r.error());
         EXPECT_TRUE(*r);
         return {};
       },
       [](FileEntry& e) { e.message_id = "m7"; }},
      {"move keeps type, size and key",
       [](FileStore& s) {
         return s.move_generated_file("g1", "c1", "moved.png", "out/moved.png",
                                      FileStorageRoot{"default", "/w", "默认文件夹"});
       },
       [](FileEntry& e) {
         e.file_name = "moved.png";
         e.stored_path = "out/moved.png";
         e.storage_root = FileStorageRoot{"default", "/w", "默认文件夹"};
         e.storage_scope = "workspace";
       }},
      {"relocate without message id resets the override and drops an empty message id",
       [](FileStore& s) {
         return s.relocate_generated_file("g1", "c1", std::nullopt, "r.png", "dl/r.png", "image/png", 99,
                                          FileStorageRoot{"cloudDownload", "/d", std::nullopt}, "new-key");
       },
       [](FileEntry& e) {
         e.file_name = "r.png";
         e.stored_path = "dl/r.png";
         e.file_type = "image/png";
         e.file_size = 99;
         e.storage_root = FileStorageRoot{"cloudDownload", "/d", std::nullopt};
         e.storage_scope = "workspace";
         e.cloud_sync_logical_key = "new-key";
         e.cloud_sync_local_override = false;
         e.message_id = std::nullopt;
       }},
      {"relocate with a message id fills an empty one",
       [](FileStore& s) {
         // The type "t" and size 1 equal those that entry() sets, so the expectation has no need
         // to list them.
         return s.relocate_generated_file("g1", "c1", "m3", "r.png", "dl/r.png", "t", 1,
                                          FileStorageRoot{"cloudDownload", "/d", std::nullopt}, "k");
       },
       [](FileEntry& e) {
         e.file_name = "r.png";
         e.stored_path = "dl/r.png";
         e.storage_root = FileStorageRoot{"cloudDownload", "/d", std::nullopt};
         e.storage_scope = "workspace";
         e.cloud_sync_logical_key = "k";
         e.cloud_sync_local_override = false;
         e.message_id = "m3";
       }},
      {"set key leaves the override",
       [](FileStore& s) { return s.set_generated_file_logical_key("g1", "c1", "k2"); },
       [](FileEntry& e) { e.cloud_sync_logical_key = "k2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeding again for every case keeps the changes of one from reaching the next.
    seed({upload, first, second});
    auto ran = c.run(*store_);
    ASSERT_TRUE(ran) << ran.error().message();
    FileEntry expected = first;
    c.expect(expected);
    auto entries = load();
    ASSERT_EQ(entries.size(), 3u);
    // The upload and the second generated entry must come back unchanged and in their old places.
    EXPECT_EQ(entries[0], upload);
    EXPECT_EQ(entries[1], expected);
    EXPECT_EQ(entries[2], second);
  }
}

TEST_F(FileIndex, AttachKeepsAnExistingMessageAndRelocateKeepsItToo) {
  seed({entry("g1", "generated")});
  auto attached = store_->attach_generated_file_to_message("g1", "c1", "m1");
  ASSERT_TRUE(attached);
  EXPECT_TRUE(*attached);
  const std::string after_first = read_bytes(index());
  // The entry already belongs to m1, so attaching m2 succeeds but returns false, and the equal
  // bytes show that the list kept its content.
  attached = store_->attach_generated_file_to_message("g1", "c1", "m2");
  ASSERT_TRUE(attached);
  EXPECT_FALSE(*attached);
  EXPECT_EQ(read_bytes(index()), after_first);

  // Relocating with m9 replaces the location but not the message id, since m1 is neither unset nor
  // empty.
  ASSERT_TRUE(store_->relocate_generated_file("g1", "c1", "m9", "n", "p", "t", 1,
                                              FileStorageRoot{"k", "/r", std::nullopt}, "key"));
  EXPECT_EQ(load()[0].message_id, "m1");
}

TEST_F(FileIndex, MissingGeneratedEntryIsNotFound) {
  // The id exists, but only as an upload. Operations on generated files must treat it as missing.
  seed({entry("u1", "upload")});
  const std::string text = "Not found: generated file u1 in conversation c1";
  const FileStorageRoot root{"k", "/r", std::nullopt};
  std::vector<std::pair<const char*, Status>> results;
  auto attached = store_->attach_generated_file_to_message("u1", "c1", "m");
  // Attach returns a flag or an error; dropping the flag lets it share one list with the changes
  // that return a plain Status.
  results.emplace_back("attach", attached ? Status{} : Status(fail(attached.error())));
  results.emplace_back("move", store_->move_generated_file("u1", "c1", "n", "p", root));
  results.emplace_back(
      "relocate", store_->relocate_generated_file("u1", "c1", std::nullopt, "n", "p", "t", 1, root, "k"));
  results.emplace_back("set key", store_->set_generated_file_logical_key("u1", "c1", "k"));
  for (const auto& [name, result] : results) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), text);
  }
  // Lookups differ from changes here: a missing generated entry is a success without a value, not
  // an error.
  auto key = FileStore::generated_file_logical_key(root_, "u1", "c1");
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);
  auto found = files_->find_generated_file("u1", "c1");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST_F(FileIndex, DamagedIndexWithoutBackupMakesEveryChangeFailBeforeWriting) {
  // This is well-formed JSON, but the entry has only an id and a source. An incomplete record
  // makes the whole index count as corrupted, just as broken syntax would.
  write_bytes(index(), R"({"files":[{"id":"a","source":"upload"}]})");
  const std::string damaged = read_bytes(index());
  const std::string text = "I/O error: File corrupted and no backup available: " + q(index());
  const FileStorageRoot root{"k", "/r", std::nullopt};
  std::vector<std::pair<const char*, std::function<Status()>>> changes = {
      {"add generated", [&] { return store_->add_file_entry(new_file("g"), "conversation", std::nullopt); }},
      {"add upload", [&] { return files_->add_uploaded_file("u", "c1", "n", "p", "t", 1, std::nullopt); }},
      {"remove upload", [&] { return files_->remove_uploaded_file("a", "c1"); }},
      {"add through the interface", [&] { return files_->add_generated_file(new_file("g")); }},
      {"move", [&] { return store_->move_generated_file("a", "c1", "n", "p", root); }},
      {"set key", [&] { return store_->set_generated_file_logical_key("a", "c1", "k"); }},
      {"attach",
       [&]() -> Status {
         auto r = store_->attach_generated_file_to_message("a", "c1", "m");
         if (!r) return fail(r.error());
         return {};
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    auto result = change();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), text);
    // Checked after each change, because the next one needs the same start: a rewritten index or a
    // new backup would mean it no longer ran against a damaged file without a backup.
    EXPECT_EQ(read_bytes(index()), damaged);
    EXPECT_FALSE(exists(with_appended_extension(index(), "bak")));
  }
  // A lookup reports the same error instead of answering that the file isn't listed.
  auto found = files_->find_uploaded_file("a", "c1");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), text);
}

TEST_F(FileIndex, ChangesUseTheBackupListWhenTheMainFileIsDamaged) {
  // The second write moves the one-entry list into the backup while the main file holds two. After
  // the main file is torn, finding one entry instead of two shows that the change started from the
  // backup.
  seed({entry("g1", "generated")});
  seed({entry("g1", "generated"), entry("g2", "generated")});
  write_bytes(index(), "{ torn");
  ASSERT_TRUE(store_->set_generated_file_logical_key("g1", "c1", "k"));
  auto entries = load();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].cloud_sync_logical_key, "k");
}

TEST_F(FileIndex, RewritesDropKeysOutsideTheRecord) {
  // One unknown key sits inside the entry and another beside the list. A change reads the index
  // into typed records and writes those back, so neither key survives.
  write_bytes(index(), R"({"files":[{"id":"g1","source":"generated","fileName":"f","storedPath":"p",)"
                       R"("fileType":"t","fileSize":1,"createdAt":"c","legacy":{"x":1}}],"note":"old"})");
  ASSERT_TRUE(store_->set_generated_file_logical_key("g1", "c1", "k"));
  const std::string text = read_bytes(index());
  EXPECT_EQ(text.find("legacy"), std::string::npos) << text;
  EXPECT_EQ(text.find("note"), std::string::npos) << text;
  EXPECT_NE(text.find("\"cloudSyncLogicalKey\": \"k\""), std::string::npos) << text;
}

TEST_F(FileIndex, ConcurrentChangesThroughOneStoreLoseNothing) {
  // A second wrapper over the same FileStore: whatever keeps the changes in order must be shared
  // through the store, not held by each wrapper.
  std::shared_ptr<FileIndexStore> other = std::make_shared<ScopedFileIndexStore>(store_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Thread and step numbers make each id unique, for example "3-4", so no two additions can
        // be taken for one.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (t % 2 == 0)
          EXPECT_TRUE(files_->add_uploaded_file(id, "c1", "n", "p", "t", 1, std::nullopt));
        else
          EXPECT_TRUE(other->add_generated_file(new_file(id)));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Six threads add five entries each. Every addition reads the list, extends it and writes it
  // back, so two that overlapped would lose an entry and the count would fall below 30.
  EXPECT_EQ(load().size(), 30u);
}

TEST_F(FileIndex, UploadsAreAddedFoundAndRemoved) {
  // A lookup before anything was added finds nothing and leaves no index behind.
  EXPECT_EQ(files_->find_uploaded_file("u1", "c1").value(), std::nullopt);
  EXPECT_FALSE(exists(index()));

  // The size is above 4294967295, so it would come back wrong if it passed through a 32-bit
  // integer.
  ASSERT_TRUE(files_->add_uploaded_file("u1", "c1", "报告.pdf", "uploads/u1.pdf", "pdf", 5000000000ull,
                                        std::string("summary")));
  ASSERT_TRUE(files_->add_uploaded_file("u2", "c1", "b.txt", "uploads/u2.txt", "txt", 3, std::nullopt));
  // The id u1 now also names a generated file, and the next line adds a second upload of it. The
  // list becomes upload u1, upload u2, generated u1, upload u1.
  ASSERT_TRUE(store_->add_file_entry(new_file("u1"), "conversation", std::nullopt));
  ASSERT_TRUE(files_->add_uploaded_file("u1", "c1", "again.pdf", "uploads/u1b.pdf", "pdf", 1, std::nullopt));

  auto entries = load();
  ASSERT_EQ(entries.size(), 4u);
  // An upload gets one time stamp for both fields, so they are equal to the character.
  EXPECT_EQ(entries[0].uploaded_at, entries[0].created_at);
  EXPECT_EQ(entries[0].original_name, "报告.pdf");
  EXPECT_EQ(entries[0].parsed_summary, "summary");
  EXPECT_EQ(entries[0].version, 1u);
  EXPECT_EQ(read_bytes(index()).find("cloudSyncLocalOverride"), std::string::npos);

  auto found = files_->find_uploaded_file("u1", "c1");
  ASSERT_TRUE(found && *found);
  // Of the two uploads with this id the earlier one is returned; the later would show "again.pdf".
  EXPECT_EQ((**found)["originalName"], "报告.pdf");
  EXPECT_EQ((**found)["fileSize"], 5000000000ull);
  ASSERT_EQ(files_->list_uploaded_files("c1")->size(), 3u);

  // Every upload of the id goes; the generated entry of the same id stays.
  ASSERT_TRUE(files_->remove_uploaded_file("u1", "c1"));
  entries = load();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "u2");
  EXPECT_EQ(entries[1].source, "generated");

  // Nothing matched: nothing is written, not even a backup.
  fs::remove(with_appended_extension(index(), "bak"));
  // The file identity shows a rewrite even when the new bytes equal the old ones, which a
  // comparison of contents would miss.
  const auto before = identity(index());
  ASSERT_TRUE(files_->remove_uploaded_file("nope", "c1"));
  EXPECT_EQ(identity(index()), before);
  EXPECT_FALSE(exists(with_appended_extension(index(), "bak")));
}

TEST_F(FileIndex, GeneratedThroughTheInterfaceAndLatestListing) {
  NewGeneratedFile old = new_file("g1");
  // The caller supplies the replaced state; adding g2 afterwards doesn't have to alter g1.
  old.is_latest = false;
  old.superseded_by = "g2";
  old.expires_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(files_->add_generated_file(old));
  ASSERT_TRUE(files_->add_generated_file(new_file("g2")));
  auto entries = load();
  ASSERT_EQ(entries.size(), 2u);
  // Unlike add_file_entry, this call takes no scope or root: the entry gets the "conversation"
  // scope and no storage root.
  EXPECT_EQ(entries[0].storage_scope, "conversation");
  EXPECT_FALSE(entries[0].storage_root);
  EXPECT_EQ(entries[0].superseded_by, "g2");
  EXPECT_EQ(entries[0].expires_at, "2026-01-01T00:00:00+00:00");
  auto latest = files_->list_latest_generated_files("c1");
  ASSERT_TRUE(latest);
  // g1 stays in the index but is left out here because it isn't marked as the latest.
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ((*latest)[0]["id"], "g2");
}

TEST_F(FileIndex, UnsafeConversationIdsAreRefusedBeforeAnyFileIsTouched) {
  // The id becomes a folder name. An empty id or "." would put the index in the conversations
  // folder itself and ".." in the store root, the two places checked at the end; the ids with a
  // slash or backslash would add a folder level.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    SCOPED_TRACE(bad);
    auto added = files_->add_uploaded_file("u", bad, "n", "p", "t", 1, std::nullopt);
    ASSERT_FALSE(added);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(added.error().message().rfind("Invalid structure: ", 0), 0u) << added.error().message();
    EXPECT_FALSE(store_->add_file_entry(new_file("g", bad), "conversation", std::nullopt));
    EXPECT_FALSE(files_->remove_uploaded_file("u", bad));
    EXPECT_FALSE(store_->set_generated_file_logical_key("g", bad, "k"));
  }
  EXPECT_FALSE(exists(root_ / "file_index.json"));
  EXPECT_FALSE(exists(root_ / "conversations" / "file_index.json"));
}

// The paths are compared part by part. Both slashes separate, and repeated slashes, a trailing
// slash and an inner "." don't count. The case of a drive letter is ignored, but that of other
// parts matters. A leading "./" does count, and ".." isn't resolved, so "a/../b" differs from "b".
TEST_F(FileIndex, ChangedPathComparesComponents) {
  struct Case {
    // No value means that no new path was given, which is never a change.
    std::optional<std::string_view> new_path;
    std::string_view old_path;
    bool changed;
  } cases[] = {
      {std::nullopt, "a/b", false},
      {"C:\\work\\out\\a.png", "C:/work/out/a.png", false},
      {"c:\\work\\a.png", "C:\\work\\a.png", false},
      {"C:\\Work\\a.png", "C:\\work\\a.png", true},
      {"a//b/", "a/b", false},
      {"a/./b", "a/b", false},
      {"./a", "a", true},
      {"a/../b", "b", true},
      {"/a/b", "a/b", true},
      {"a/b", "a/b/c", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.new_path.value_or("<none>")) + " vs " + std::string(c.old_path));
    auto result = changed_path(c.new_path, c.old_path);
    EXPECT_EQ(result.has_value(), c.changed);
    if (c.changed) {
      // The new path is returned as it was passed in, not in a normalised form.
      EXPECT_EQ(*result, *c.new_path);
    }
  }
}

// Backslashes separate parts here too, so "out/..\..\x" climbs out of /w and is refused.
// "uploads/../../x" would end up beside the conversation folder. An empty path or "." names the
// folder and not a file in it. The workspace scope needs a storage root, and an unknown scope is
// refused.
TEST_F(FileIndex, ResolverKeepsStoredPathsInsideTheirFolder) {
  // The test creates nothing under /store or /w, so a path must resolve without its file being
  // there.
  const fs::path root = "/store";
  struct Case {
    const char* stored;
    const char* scope;
    std::optional<FileStorageRoot> storage_root;
    const char* expected;  // nullptr: refused
  } cases[] = {
      {"uploads/a.pdf", "conversation", std::nullopt, "/store/conversations/c1/uploads/a.pdf"},
      {"generated\\x.png", "conversation", std::nullopt, "/store/conversations/c1/generated/x.png"},
      {"./notes/n.md", "conversation", std::nullopt, "/store/conversations/c1/notes/n.md"},
      {"out/a.png", "workspace", FileStorageRoot{"default", "/w", std::nullopt}, "/w/out/a.png"},
      {"../other/conv.json", "conversation", std::nullopt, nullptr},
      {"uploads/../../x", "conversation", std::nullopt, nullptr},
      {"/etc/passwd", "conversation", std::nullopt, nullptr},
      {"\\\\server\\share\\f", "conversation", std::nullopt, nullptr},
      {"C:\\Windows\\f", "conversation", std::nullopt, nullptr},
      {"", "conversation", std::nullopt, nullptr},
      {".", "conversation", std::nullopt, nullptr},
      {"out/..\\..\\x", "workspace", FileStorageRoot{"default", "/w", std::nullopt}, nullptr},
      {"out/a.png", "workspace", std::nullopt, nullptr},
      {"out/a.png", "elsewhere", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " in " + c.scope);
    FileEntry e = entry("f", "upload");
    e.stored_path = c.stored;
    e.storage_scope = c.scope;
    e.storage_root = c.storage_root;
    auto resolved = resolve_file_entry_path(root, "c1", e);
    if (c.expected == nullptr) {
      EXPECT_FALSE(resolved) << *resolved;
    } else {
      ASSERT_TRUE(resolved) << resolved.error().message();
      // The generic form uses forward slashes, so the expected text doesn't depend on the
      // platform's separator.
      EXPECT_EQ(resolved->generic_string(), c.expected);
    }
  }
  // The conversation id is checked as well as the stored path: with ".." the base would be the
  // store root instead of a conversation folder.
  EXPECT_FALSE(resolve_file_entry_path(root, "..", entry("f", "upload")));
}

}  // namespace
}  // namespace tarvo::storage::file_store
