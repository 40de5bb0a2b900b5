/*
 * Checks the handles that build_store_bundle hands out over one FileStore: directory, config,
 * audit, repository, personas, file index and meta reader. A test typically writes through a
 * handle and then reads the result through another handle, the store itself or the files on disk,
 * which shows that they work on the same data. Bundle handles stay bound to the store they were
 * built over, while the scoped adapters look up the active user's store on each call and fall back
 * to a given store when there is none. Time comes from a manual clock, so a test has to advance it
 * before it can expect a new stamp.
 */
#include "storage/file_store/store_bundle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/manual_clock.h"
#include "common/json.h"
#include "common/time_text.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/audit_log.h"
#include "storage/file_store/compact_boundary.h"
#include "storage/file_store/config_store.h"
#include "storage/file_store/conversation_directory.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/conversation_meta_reader.h"
#include "storage/file_store/conversation_repository.h"
#include "storage/file_store/file_index_store.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/paths.h"
#include "storage/file_store/persona_store.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::storage::file_store {
namespace {

namespace fs = std::filesystem;

class StoreBundle : public test::StoreTest {
 protected:
  // The base set-up runs first, since the store is opened on the root it provides. A fatal failure
  // here keeps the test body from running, so the tests can use store_ without checking it.
  void SetUp() override {
    StoreTest::SetUp();
    auto opened = FileStore::open(root_, clock_);
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_ = *opened;
  }
  // Yields nullopt when no entry has the id or the index cannot be read; the latter also fails the
  // test. EXPECT is used because the ASSERT macros need a function that returns void.
  std::optional<ConversationIndexEntry> index_entry(const fs::path& root, std::string_view id) {
    auto entries = read_global_index(root);
    EXPECT_TRUE(entries);
    if (entries)
      for (auto& e : *entries)
        if (e.id == id) return e;
    return std::nullopt;
  }

  // Stamps move only when the test advances the clock, so two writes differ without sleeping.
  async::ManualClock clock_;
  // Declared after the clock and therefore destroyed before it, because the store keeps taking its
  // time from that clock.
  std::shared_ptr<FileStore> store_;
};

// Any single handle must keep the store usable after the bundle is gone, and the last one released
// must free it. A reference cycle between store and handles would show as a weak pointer that
// never expires.
TEST_F(StoreBundle, HandlesShareTheRootAndKeepTheStoreAlive) {
  std::weak_ptr<FileStore> weak = store_;
  std::shared_ptr<FileIndexStore> kept;
  {
    // Moving store_ gives up the fixture's own reference; otherwise the weak pointer could not
    // expire at the end of the test.
    auto bundle = build_store_bundle(std::move(store_));
    EXPECT_EQ(bundle.root, root_);
    for (bool present : {bundle.directory != nullptr, bundle.config != nullptr, bundle.audit != nullptr,
                         bundle.repository != nullptr, bundle.personas != nullptr,
                         bundle.file_index != nullptr, bundle.meta_reader != nullptr})
      EXPECT_TRUE(present);
    kept = bundle.file_index;
  }
  EXPECT_FALSE(weak.expired());
  // Runs after the bundle has been destroyed, so the upload works only if this one handle owns the
  // store. The conversation was not created first, and the upload succeeds all the same.
  ASSERT_TRUE(kept->add_uploaded_file("u1", "c1", "a.txt", "uploads/a.txt", "txt", 1, std::nullopt));
  kept.reset();
  EXPECT_TRUE(weak.expired());
}

// Archived and unknown conversations are not errors here: both give a successful record that
// carries the id and no title.
TEST_F(StoreBundle, DirectoryDescribesListedConversationsOnly) {
  auto bundle = build_store_bundle(store_);
  ASSERT_TRUE(store_->ensure_conversation("c1", "First"));
  ASSERT_TRUE(store_->ensure_conversation("c2", "Old"));
  ASSERT_TRUE(store_->archive_conversation("c2"));

  struct Case {
    const char* id;
    std::optional<std::string> title;
  } cases[] = {{"c1", "First"}, {"c2", std::nullopt}, {"unknown", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto record = bundle.directory->describe_conversation(c.id);
    ASSERT_TRUE(record) << record.error().full_text();
    EXPECT_EQ(*record, (ConversationRecord{c.id, c.title}));
  }

  // Without a title nothing is written; with one, conv.json and the index follow.
  const auto meta_before = identity(conversation_meta_path(root_, "c1"));
  const auto index_before = identity(global_index_path(root_));
  // A record without a title means nothing to save, not a request to clear the title, so "First"
  // stays and neither file is touched.
  ASSERT_TRUE(bundle.directory->save_conversation({"c1", std::nullopt}));
  EXPECT_EQ(identity(conversation_meta_path(root_, "c1")), meta_before);
  EXPECT_EQ(identity(global_index_path(root_)), index_before);
  const std::string updated_before = read_conversation_meta(root_, "c1")->updated_at;
  // Without this step the rename would get the same updated_at as the creation, and the inequality
  // below would fail.
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(bundle.directory->save_conversation({"c1", std::string("Renamed")}));
  auto meta = read_conversation_meta(root_, "c1");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->title, "Renamed");
  EXPECT_NE(meta->updated_at, updated_before);
  EXPECT_EQ(index_entry(root_, "c1")->title, "Renamed");
  EXPECT_EQ(bundle.directory->describe_conversation("c1")->title, "Renamed");
}

// The store implements the repository interface itself, so the same questions are put to it
// directly and through the bundle, and the answers must agree.
TEST_F(StoreBundle, RepositoryListsPinnedFirstAndIsTheStoreItself) {
  // The store answers as a repository with the same slots as the bundle's handle.
  std::shared_ptr<ConversationRepository> direct = store_;
  auto bundle = build_store_bundle(store_);
  for (auto* repository : {direct.get(), bundle.repository.get()}) {
    auto empty = repository->list_conversation_ids();
    ASSERT_TRUE(empty) << empty.error().full_text();
  }

  fs::path other_root = dir_.path() / "fresh";
  fs::create_directories(other_root);
  FileStore bare(other_root);  // never opened: no index.json
  auto none = bare.list_conversation_ids();
  ASSERT_TRUE(none) << none.error().full_text();
  EXPECT_TRUE(none->empty());

  // The writes alternate between the two routes. "a" is pinned and leads the list although "c" is
  // two seconds newer; "b" is archived, so it leaves the id list and shows up only among the
  // archived conversations.
  ASSERT_TRUE(bundle.repository->ensure_conversation("a", "A"));
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(bundle.repository->ensure_conversation("b", "B"));
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(direct->ensure_conversation("c", "C"));
  ASSERT_TRUE(bundle.repository->set_conversation_pinned("a", true));
  ASSERT_TRUE(direct->archive_conversation("b"));
  for (auto* repository : {direct.get(), bundle.repository.get()}) {
    EXPECT_EQ(repository->list_conversation_ids().value(), (std::vector<std::string>{"a", "c"}));
    auto archived = repository->list_archived_conversations();
    ASSERT_TRUE(archived);
    ASSERT_EQ(archived->size(), 1u);
    EXPECT_EQ((*archived)[0]["id"], "b");
  }
}

// Covers the JSON form in which a stored tool message is loaded, and a compact boundary written
// through the bundle and read back through the store.
TEST_F(StoreBundle, RepositoryMessagesAndBoundaries) {
  auto bundle = build_store_bundle(store_);
  ASSERT_TRUE(bundle.repository->ensure_conversation("c1", "T"));
  StoredMessage tool;
  tool.id = "m1";
  tool.conversation_id = "c1";
  tool.role = "tool";
  // A tool message is reshaped on load: "text" becomes toolResult.content, durationMs moves along,
  // tool_call_id becomes toolCallId, and the message's own content turns into an empty object. The
  // error flag and the name were not set, so they appear as false and null.
  tool.content = nlohmann::json{{"text", "ok"}, {"durationMs", 5}};
  tool.tool_call_id = "call-1";
  tool.created_at = "2025-01-01T00:00:00+00:00";
  ASSERT_TRUE(store_->append_message(tool));
  auto messages = bundle.repository->load_conversation_messages_json("c1");
  ASSERT_TRUE(messages) << messages.error().full_text();
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ(to_json_text((*messages)[0]),
            R"({"content":{},"conversationId":"c1","createdAt":"2025-01-01T00:00:00+00:00","id":"m1",)"
            R"("role":"tool","toolResult":{"content":"ok","durationMs":5,"isError":false,"name":null,)"
            R"("toolCallId":"call-1"}})");

  CompactBoundaryRecord boundary;
  boundary.id = "b1";
  boundary.conversation_id = "c1";
  boundary.created_at = "2025-01-01T00:00:00+00:00";
  ASSERT_TRUE(bundle.repository->append_compact_boundary(boundary));
  std::shared_ptr<ConversationRepository> direct = store_;
  auto read = direct->read_compact_boundaries("c1");
  ASSERT_TRUE(read) << read.error().full_text();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0], boundary);
  // The id ".." would lead out of the conversations folder, so it is an error and not an empty
  // list.
  auto bad = bundle.repository->read_compact_boundaries("..");
  ASSERT_FALSE(bad);
}

// The listing stays empty even right after an append, so the log file is the only place where the
// entry can be checked.
TEST_F(StoreBundle, AuditAppendsButNeverLists) {
  auto bundle = build_store_bundle(store_);
  ASSERT_TRUE(bundle.audit->append("login", "user 1"));
  EXPECT_TRUE(bundle.audit->list().empty());
  const std::string text = read_bytes(root_ / "audit" / "audit.jsonl");
  // Matches just the two neighbouring fields, which leaves the rest of the record, such as other
  // fields around them, out of the test.
  EXPECT_NE(text.find(R"("action":"login","detail":"user 1")"), std::string::npos) << text;
}

TEST_F(StoreBundle, ConfigGoesToTheStoreMap) {
  auto bundle = build_store_bundle(store_);
  ASSERT_TRUE(bundle.config->set_config_value("workspacePath", "/w"));
  ASSERT_TRUE(bundle.config->set_config_value("ui.theme", "dark"));
  EXPECT_EQ(bundle.config->get_config_value("workspacePath").value(), "/w");
  // Two keys are stored and only "ui.theme" starts with the prefix.
  EXPECT_EQ(bundle.config->list_config_with_prefix("ui.").value().size(), 1u);
  ASSERT_TRUE(bundle.config->remove_config_value("ui.theme"));
  EXPECT_EQ(bundle.config->read_config().value(),
            (std::map<std::string, std::string>{{"workspacePath", "/w"}}));
}

// Setting a workspace updates conv.json, its updated_at and the index entry together; clearing it
// removes the workspace from both files.
TEST_F(StoreBundle, MetaReaderStoresReadsAndClearsTheWorkspace) {
  auto bundle = build_store_bundle(store_);
  ASSERT_TRUE(store_->ensure_conversation("c1", "T"));
  const std::string before = read_conversation_meta(root_, "c1")->updated_at;
  clock_.advance(std::chrono::seconds(1));

  // The second field is the owner. It is not persisted: reading fills it with the owner the caller
  // passes, so "ignored" goes in and "owner-7" comes out.
  AuthorizedWorkspace workspace{"w1", "ignored", "/home/u/project", "项目", "2025-02-02T00:00:00+00:00"};
  ASSERT_TRUE(bundle.meta_reader->set_workspace("c1", workspace));
  auto meta = read_conversation_meta(root_, "c1");
  ASSERT_TRUE(meta);
  ASSERT_TRUE(meta->authorized_workspace);
  EXPECT_EQ(*meta->authorized_workspace,
            (PersistedAuthorizedWorkspace{"w1", "/home/u/project", "项目", "2025-02-02T00:00:00+00:00"}));
  EXPECT_NE(meta->updated_at, before);
  EXPECT_EQ(index_entry(root_, "c1")->workspace_name, "项目");

  auto read = bundle.meta_reader->read_workspace("c1", "owner-7");
  ASSERT_TRUE(read) << read.error().full_text();
  // Two layers are checked: the read succeeded, and a workspace is set. After the clearing below,
  // the read still succeeds but holds nullopt.
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read,
            (AuthorizedWorkspace{"w1", "owner-7", "/home/u/project", "项目", "2025-02-02T00:00:00+00:00"}));

  ASSERT_TRUE(bundle.meta_reader->clear_workspace("c1"));
  EXPECT_FALSE(read_conversation_meta(root_, "c1")->authorized_workspace);
  EXPECT_FALSE(index_entry(root_, "c1")->workspace_name);
  EXPECT_EQ(bundle.meta_reader->read_workspace("c1", "x").value(), std::nullopt);

  // Unknown or unsafe ids fail and create nothing.
  EXPECT_FALSE(bundle.meta_reader->set_workspace("missing", workspace));
  EXPECT_FALSE(exists(conversation_dir(root_, "missing")));
  for (const char* bad : {"..", "a/b", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(bundle.meta_reader->set_workspace(bad, workspace));
    EXPECT_FALSE(bundle.meta_reader->clear_workspace(bad));
    EXPECT_FALSE(bundle.meta_reader->read_workspace(bad, "x"));
  }
  // Joined to the conversations folder, the id ".." would resolve to the root itself, so a
  // conv.json there would betray a write with an unchecked id.
  EXPECT_FALSE(exists(root_ / "conv.json"));
}

// An upload is recorded in the conversation's own file_index.json with source "upload" and one RFC
// 3339 time used for both uploadedAt and createdAt.
TEST_F(StoreBundle, UploadThroughTheBundleLandsInTheConversationIndex) {
  auto bundle = build_store_bundle(store_);
  ASSERT_TRUE(bundle.repository->ensure_conversation("c1", "T"));
  ASSERT_TRUE(bundle.file_index->add_uploaded_file("f1", "c1", "data.csv", "uploads/f1.csv", "csv", 10,
                                                   std::string("3 columns")));
  auto parsed = parse_json(read_bytes(root_ / "conversations" / "c1" / "file_index.json"));
  ASSERT_TRUE(parsed);
  const auto& file = (*parsed)["files"][0];
  EXPECT_EQ(file["source"], "upload");
  EXPECT_EQ(file["uploadedAt"], file["createdAt"]);
  EXPECT_TRUE(parse_rfc3339(file["createdAt"].get<std::string>()));
  auto found = bundle.file_index->find_uploaded_file("f1", "c1");
  // The lookup has a result around an optional, so both must hold before the double dereference:
  // no error, and a file found.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((**found)["parsedSummary"], "3 columns");
}

// Two separately opened stores work on the same folder. Neither may answer from a stale copy, so
// each change by one has to be visible to the next read of the other, for files, personas and
// conversation titles.
TEST_F(StoreBundle, TwoInstancesOnOneRootSeeEachOthersWrites) {
  auto second = FileStore::open(root_);
  ASSERT_TRUE(second);
  auto a = build_store_bundle(store_);
  auto b = build_store_bundle(*second);

  ASSERT_TRUE(a.repository->ensure_conversation("c1", "T"));
  ASSERT_TRUE(a.file_index->add_uploaded_file("u1", "c1", "a", "uploads/a", "t", 1, std::nullopt));
  ASSERT_TRUE(b.file_index->add_uploaded_file("u2", "c1", "b", "uploads/b", "t", 1, std::nullopt));
  EXPECT_EQ(a.file_index->list_uploaded_files("c1")->size(), 2u);
  // Removes through the first store what the second one added, so the count drops from 2 to 1 for
  // both.
  ASSERT_TRUE(a.file_index->remove_uploaded_file("u2", "c1"));
  EXPECT_EQ(b.file_index->list_uploaded_files("c1")->size(), 1u);

  // The export of one store is imported by the other, and the id that the import returns is then
  // activated through the first and read through the second.
  auto imported = b.personas->import_persona(*a.personas->export_persona("default"));
  ASSERT_TRUE(imported) << imported.error().full_text();
  ASSERT_TRUE(a.personas->set_active_persona(*imported));
  EXPECT_EQ(b.personas->active_persona_id().value(), *imported);
  EXPECT_EQ(a.personas->list_personas()->size(), 9u);
  EXPECT_EQ(b.directory->describe_conversation("c1")->title, "T");
}

// The same conversation id exists in each account's store, so only the file counts per root tell
// where a write went. The adapters are created once, before the switch of accounts, and must
// follow it without being rebuilt.
TEST_F(StoreBundle, ScopedAdaptersFollowTheActiveUserOnlyWithTheHandle) {
  const fs::path home = dir_.path() / "home";
  auto users = std::make_shared<storage::CurrentUserStorage>(home);
  ASSERT_TRUE(users->activate(1, 10));
  auto first = users->file_store();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->ensure_conversation("c1", "mine"));

  auto bundle = build_store_bundle(first);
  // The fixture's store_ is the fallback and users supplies the active store; the bundle above is
  // built over the first account's store alone.
  auto scoped_files = std::make_shared<ScopedFileIndexStore>(store_, users);
  auto scoped_meta = std::make_shared<ScopedConversationMetaReader>(store_, users);

  ASSERT_TRUE(scoped_files->add_uploaded_file("u1", "c1", "a", "uploads/a", "t", 1, std::nullopt));
  EXPECT_EQ(FileStore::load_file_entries(first->root(), "c1")->size(), 1u);

  // Another account signs in between two calls.
  ASSERT_TRUE(users->activate(2, 20));
  auto second = users->file_store();
  ASSERT_TRUE(second);
  ASSERT_NE(second->root(), first->root());
  ASSERT_TRUE(second->ensure_conversation("c1", "theirs"));

  // The same adapter now writes to the second account: its root gets its first entry, while the
  // first account stays at one.
  ASSERT_TRUE(scoped_files->add_uploaded_file("u2", "c1", "b", "uploads/b", "t", 1, std::nullopt));
  EXPECT_EQ(FileStore::load_file_entries(second->root(), "c1")->size(), 1u);
  EXPECT_EQ(FileStore::load_file_entries(first->root(), "c1")->size(), 1u);
  AuthorizedWorkspace workspace{"w", "", "/w", "W", "t"};
  ASSERT_TRUE(scoped_meta->set_workspace("c1", workspace));
  EXPECT_TRUE(read_conversation_meta(second->root(), "c1")->authorized_workspace);
  EXPECT_FALSE(read_conversation_meta(first->root(), "c1")->authorized_workspace);

  // The bundle's handles stay on the store it was built over.
  ASSERT_TRUE(bundle.file_index->add_uploaded_file("u3", "c1", "c", "uploads/c", "t", 1, std::nullopt));
  // The first account now has u1 and u3 although the second is signed in, and the second still has
  // only u2.
  EXPECT_EQ(FileStore::load_file_entries(first->root(), "c1")->size(), 2u);
  EXPECT_EQ(FileStore::load_file_entries(second->root(), "c1")->size(), 1u);
  ASSERT_TRUE(bundle.meta_reader->set_workspace("c1", workspace));
  EXPECT_TRUE(read_conversation_meta(first->root(), "c1")->authorized_workspace);
  EXPECT_EQ(bundle.meta_reader->read_workspace("c1", "o").value()->root_path, "/w");

  // Without an active account the scoped adapters fall back to their own store.
  users->deactivate();
  ASSERT_TRUE(store_->ensure_conversation("c1", "fallback"));
  ASSERT_TRUE(scoped_files->add_uploaded_file("u4", "c1", "d", "uploads/d", "t", 1, std::nullopt));
  EXPECT_EQ(FileStore::load_file_entries(root_, "c1")->size(), 1u);
  // Both accounts have a workspace on c1 by now, so an empty answer shows that the read really
  // went to the fallback store.
  EXPECT_EQ(scoped_meta->read_workspace("c1", "o").value(), std::nullopt);
}

}  // namespace
}  // namespace tarvo::storage::file_store
