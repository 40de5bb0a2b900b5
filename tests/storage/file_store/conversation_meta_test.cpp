/*
 * Tests how a conversation's conv.json and the entries of index.json are decoded, written,
 * recovered from a backup and upgraded to the IM source. Most tests plant file bytes directly
 * under a temporary root, run one operation, and then compare the returned value, the bytes on
 * disk and the captured log lines. The sample text and the sample record below describe the same
 * conversation, so a change to one needs the same change to the other. The later tests reach the
 * same code through FileStore, through the scope that picks the active account's store, and
 * through the directory resolver.
 */
#include "storage/file_store/conversation_meta.h"

#include <gtest/gtest.h>

#include "common/json_record.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/json_backup.h"
#include "storage/file_store/paths.h"

namespace tarvo::storage::file_store {
namespace {

namespace fs = std::filesystem;

// Decodes to the value meta() returns. The spacing matters as well as the values: tests below cut
// out the isArchived line and replace the source object by searching for their exact text.
const char* kMetaText = R"({
  "id": "c1",
  "title": "Plan",
  "createdAt": "2025-03-01T08:15:42+00:00",
  "updatedAt": "2025-03-02T08:15:42+00:00",
  "isArchived": false,
  "source": {
    "kind": "user"
  },
  "isPinned": false
})";

// Leaves the source, the archived flag and the pin at their defaults, which is what kMetaText
// spells out as user, false and false. TruncatedFileIsReadFromItsBackup relies on that equality.
ConversationMeta meta(std::string id = "c1") {
  ConversationMeta m;
  m.id = std::move(id);
  m.title = "Plan";
  m.created_at = "2025-03-01T08:15:42+00:00";
  m.updated_at = "2025-03-02T08:15:42+00:00";
  return m;
}

// The title is built from e.id, not from the parameter, because the parameter has been moved from
// by then. For "c1" it is "T c1", so whole entries can be compared after a round trip.
ConversationIndexEntry entry(std::string id, ConversationKind kind) {
  ConversationIndexEntry e;
  e.id = std::move(id);
  e.title = "T " + e.id;
  e.created_at = "2025-01-01";
  e.updated_at = "2025-01-02";
  e.kind = kind;
  return e;
}

// The base fixture supplies the temporary root and the log capture; this class adds the two paths
// the tests write to.
class ConvMeta : public test::StoreTest {
 protected:
  // Takes the parsed id without checking, so it suits ids that parse accepts. The test of refused
  // ids has to spell its paths out by hand.
  fs::path meta_path(const std::string& id = "c1") const {
    return conversation_meta_path(root_, ConversationId::parse(id).value());
  }
  fs::path index_path() const { return root_ / "index.json"; }
};

// Damage in the main file is repaired as a side effect of reading, provided the backup decodes.
TEST_F(ConvMeta, TruncatedFileIsReadFromItsBackup) {
  write_bytes(with_appended_extension(meta_path(), "bak"), kMetaText);
  // Sixty bytes end inside the createdAt value, after "2025-03-0, so the text stops in an open
  // string and cannot parse.
  write_bytes(meta_path(), std::string(kMetaText).substr(0, 60));
  auto read = read_conversation_meta(root_, "c1");
  ASSERT_TRUE(read) << read.error().full_text();
  EXPECT_EQ(*read, meta());
  // The good bytes are put back in the main file, so a later read no longer depends on the backup.
  EXPECT_EQ(read_bytes(meta_path()), read_bytes(with_appended_extension(meta_path(), "bak")));
  EXPECT_EQ(io_logged("WARN", "Failed to read " + q(meta_path()) + ": ").size(), 1u);
  EXPECT_EQ(io_logged("INFO", "Recovered from .bak: " + q(meta_path())).size(), 1u);
}

// Text that is valid JSON but does not decode to a record takes the same road as torn text: a
// warning, then the backup, then an error if there is none.
TEST_F(ConvMeta, MissingRequiredKeyGoesToTheBackup) {
  std::string without_archived = kMetaText;
  const std::string key_line = "  \"isArchived\": false,\n";
  // The line goes together with its newline, which leaves the rest valid JSON. The failure
  // therefore comes from the missing key and not from the syntax.
  without_archived.erase(without_archived.find(key_line), key_line.size());
  write_bytes(meta_path(), without_archived);
  auto failed = read_conversation_meta(root_, "c1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "File corrupted and no backup available: " + q(meta_path()));
  auto warned = io_logged("WARN", "Failed to read " + q(meta_path()));
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("isArchived"), std::string::npos) << "the decoder names the key: " << warned[0];

  // The main file is still the one without the key; what differs from the first read is that a
  // backup now exists.
  write_bytes(with_appended_extension(meta_path(), "bak"), kMetaText);
  auto recovered = read_conversation_meta(root_, "c1");
  ASSERT_TRUE(recovered) << recovered.error().full_text();
  EXPECT_FALSE(recovered->is_archived);
}

// A source that is malformed, unknown or lacks its id decodes to the user source instead of
// failing the record, so an odd source does not make the whole conversation unreadable. Unknown
// extra members are ignored, an id keeps its surrounding spaces, and an empty id counts as no id.
// An expertTeam source needs expertTeamId; employeeId does not stand in for it.
TEST_F(ConvMeta, SourceIsReadLeniently) {
  const std::pair<const char*, ConversationSource> cases[] = {
      {R"({"kind":"im","extra":1})", ConversationSource::im()},
      {R"({"kind":"employee","employeeId":" e1 "})", ConversationSource::employee(" e1 ")},
      {R"({"kind":"expertTeam","expertTeamId":"x"})", ConversationSource::expert_team("x")},
      {R"({"kind":"employee","employeeId":""})", ConversationSource::user()},
      {R"({"kind":"employee"})", ConversationSource::user()},
      {R"({"kind":"employee","employeeId":5})", ConversationSource::user()},
      {R"({"kind":"expertTeam","employeeId":"e"})", ConversationSource::user()},
      {R"({"kind":"bot"})", ConversationSource::user()},
      {R"({"kind":7})", ConversationSource::user()},
      {R"({})", ConversationSource::user()},
      {R"("im")", ConversationSource::user()},
      {R"(["im"])", ConversationSource::user()},
      {"null", ConversationSource::user()},
  };
  for (const auto& [source, expected] : cases) {
    SCOPED_TRACE(source);
    std::string text = std::string(kMetaText);
    // The object being replaced is 24 bytes long with its newlines and indentation. If kMetaText
    // were laid out differently, the search would fail and replace would throw for a position out
    // of range.
    text.replace(text.find("{\n    \"kind\": \"user\"\n  }"), 24, source);
    auto read = from_json_text<ConversationMeta>(text);
    ASSERT_TRUE(read) << read.error().full_text();
    EXPECT_EQ(read->source, expected);
  }
  // The optional keys can be left out altogether: the source becomes user and the pin false.
  auto absent = from_json_text<ConversationMeta>(
      R"({"id":"c","title":"t","createdAt":"a","updatedAt":"b","isArchived":true})");
  ASSERT_TRUE(absent) << absent.error().full_text();
  EXPECT_EQ(absent->source, ConversationSource::user());
  EXPECT_FALSE(absent->is_pinned);
  // The leniency stops at the source. A flag of the wrong type fails the decode.
  EXPECT_FALSE(from_json_text<ConversationMeta>(
      R"({"id":"c","title":"t","createdAt":"a","updatedAt":"b","isArchived":"yes"})"));
  // A repeated key is an error here, rather than the last value silently winning.
  EXPECT_FALSE(from_json_text<ConversationMeta>(
      R"({"id":"c","title":"t","title":"u","createdAt":"a","updatedAt":"b","isArchived":true})"));
}

// The writer has a fixed key order and a fixed set of keys, whatever order and extra members the
// file it was read from had.
TEST_F(ConvMeta, WriterEmitsTheDeclaredOrderAndDropsWhatItDoesNotWrite) {
  // The keys stand far from the written order. Mixed in are members that the writer leaves out:
  // modelOverride, imSource, future and the x inside sourceProject.
  const std::string legacy =
      R"({"pinnedAt":"p","isPinned":true,"activeTeamName":"team","sourceLabel":"L",)"
      R"("sourceProject":{"name":"N","id":"P","x":1},"modelOverride":"gpt-x",)"
      R"("authorizedWorkspace":{"authorizedAt":"at","displayName":"D","rootPath":"/w","id":"w1"},)"
      R"("source":{"kind":"employee","employeeId":"e1"},"employeeId":"e0","imSource":{"a":1},)"
      R"("isArchived":true,"updatedAt":"u","createdAt":"c","title":"标题","id":"c1","future":null})";
  write_bytes(meta_path(), legacy);
  auto read = read_conversation_meta(root_, "c1");
  ASSERT_TRUE(read) << read.error().full_text();
  // This value is decoded but not written back, so a read followed by a write removes it from
  // conv.json.
  EXPECT_EQ(read->model_override, "gpt-x");
  ASSERT_TRUE(write_conversation_meta(meta_path(), *read));
  EXPECT_EQ(read_bytes(meta_path()), R"({
  "id": "c1",
  "title": "标题",
  "createdAt": "c",
  "updatedAt": "u",
  "isArchived": true,
  "employeeId": "e0",
  "source": {
    "kind": "employee",
    "employeeId": "e1"
  },
  "authorizedWorkspace": {
    "id": "w1",
    "rootPath": "/w",
    "displayName": "D",
    "authorizedAt": "at"
  },
  "sourceProject": {
    "id": "P",
    "name": "N"
  },
  "sourceLabel": "L",
  "activeTeamName": "team",
  "isPinned": true,
  "pinnedAt": "p"
})");
  // The backup is the replaced file byte for byte, so the members dropped by the write are still
  // found there.
  EXPECT_EQ(read_bytes(with_appended_extension(meta_path(), "bak")), legacy);

  ConversationMeta bad = meta();
  // The byte FF cannot occur in UTF-8, so this path has no valid JSON text and the write has to be
  // refused.
  bad.authorized_workspace = PersistedAuthorizedWorkspace{"w", "/w/\xFF", "D", "at"};
  auto refused = write_conversation_meta(meta_path(), bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_invalid_data(refused.error()));
  // The refused record has the title Plan. Finding the earlier title shows that encoding failed
  // before the file was replaced.
  EXPECT_NE(read_bytes(meta_path()).find("标题"), std::string::npos) << "nothing changed";
}

// An id becomes one folder name under conversations, so the empty id, dot names, both kinds of
// slash and the colon are refused as invalid input.
TEST_F(ConvMeta, IdsThatAreNotOneFolderAreRefusedBeforeAnyFileIsTouched) {
  // Files that a ".." id would reach.
  write_bytes(root_ / "conv.json", kMetaText);
  // An empty id or "." would reach this one, since conversations/./conv.json is
  // conversations/conv.json.
  write_bytes(root_ / "conversations" / "conv.json", kMetaText);
  // Taken after the files are planted, so anything that appears in the root later is the work of
  // the calls below.
  const auto before = testing::list_dir(root_);
  for (const char* id : {"", ".", "..", "..\\x", "a/b", "a:b", "../c1"}) {
    SCOPED_TRACE(id);
    auto read = read_conversation_meta(root_, id);
    ASSERT_FALSE(read);
    EXPECT_TRUE(is_invalid_input(read.error()));
    // The upgrade is the more dangerous of the two calls because it writes. The planted files have
    // a user source, so an upgrade that reached one would have changed its bytes.
    auto migrated = migrate_conversation_im_source(root_, id);
    ASSERT_FALSE(migrated);
    EXPECT_TRUE(is_invalid_input(migrated.error()));
  }
  EXPECT_EQ(testing::list_dir(root_), before);
  EXPECT_EQ(read_bytes(root_ / "conversations" / "conv.json"), kMetaText);
  EXPECT_TRUE(log_lines().empty()) << "not even a read was attempted";
}

// The upgrade edits the JSON document itself and does not go through the ConversationMeta record.
// Its output is therefore sorted by key, unlike the declared order of write_conversation_meta, and
// it drops imSource while setting the source kind to im.
TEST_F(ConvMeta, ImUpgradeRewritesSortedAndIsIdempotent) {
  write_bytes(meta_path(),
              R"({"title":"T","id":"c1","updatedAt":"u","isArchived":false,"createdAt":"c",)"
              R"("activeTeamName":"team","source":{"kind":"user"},"imSource":{"platform":"telegram"},)"
              R"("sourceProject":{"name":"N","id":"P"}})");
  // The entry for c0 has another kind and comes first, so an upgrade that touched the wrong entry,
  // or reordered the list, would show.
  ASSERT_TRUE(write_global_index(
      index_path(), {entry("c0", ConversationKind::Employee), entry("c1", ConversationKind::User)}));
  ASSERT_TRUE(migrate_conversation_im_source(root_, "c1"));
  EXPECT_EQ(read_bytes(meta_path()), R"({
  "activeTeamName": "team",
  "createdAt": "c",
  "id": "c1",
  "isArchived": false,
  "source": {
    "kind": "im"
  },
  "sourceProject": {
    "id": "P",
    "name": "N"
  },
  "title": "T",
  "updatedAt": "u"
})");
  auto index = read_global_index(root_);
  ASSERT_TRUE(index) << index.error().full_text();
  ASSERT_EQ(index->size(), 2u);
  EXPECT_EQ((*index)[0], entry("c0", ConversationKind::Employee)) << "other entries stay as read";
  EXPECT_EQ((*index)[1], entry("c1", ConversationKind::Im)) << "only the kind changes";

  // The times are moved into the past so that a write in the second run cannot end up with the
  // time the first run left.
  backdate(meta_path());
  backdate(index_path());
  const auto meta_id = identity(meta_path());
  const auto index_id = identity(index_path());
  ASSERT_TRUE(migrate_conversation_im_source(root_, "c1"));
  EXPECT_EQ(identity(meta_path()), meta_id) << "a second run writes neither file";
  EXPECT_EQ(identity(index_path()), index_id);
}

// The conv.json file and the index entry are judged separately: a file that needs no rewrite can
// still have a stale index entry to correct.
TEST_F(ConvMeta, ImUpgradeCases) {
  struct Case {
    const char* what;
    std::string conv;  // empty: no conv.json
    bool rewritten;
    // Compared only in the rewritten cases; the others check that the file keeps both its identity
    // and its bytes.
    std::string after;  // expected conv.json text when rewritten
  };
  // An object is rewritten when it has the old imSource key or its source is not yet an object of
  // kind im. An existing source object keeps its other members, such as chat, while a source of
  // another type is replaced whole. Documents that are not objects are left alone, and so is an
  // upgraded one, even though its compact layout differs from what the upgrade writes.
  const Case cases[] = {
      {"IM source with members and a legacy key", R"({"imSource":1,"source":{"kind":"im","chat":"x"}})", true,
       "{\n  \"source\": {\n    \"chat\": \"x\",\n    \"kind\": \"im\"\n  }\n}"},
      {"already upgraded", R"({"source":{"kind":"im"},"b":1})", false, ""},
      {"array document", R"([1,2])", false, ""},
      {"string document", R"("im")", false, ""},
      {"no source", R"({"id":"x"})", true,
       "{\n  \"id\": \"x\",\n  \"source\": {\n    \"kind\": \"im\"\n  }\n}"},
      {"source not an object", R"({"source":"im"})", true,
       "{\n  \"source\": {\n    \"kind\": \"im\"\n  }\n}"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder per case, k0 to k5, keeps files and backups of one case out of the next.
    const std::string id = "k" + std::to_string(i++);
    write_bytes(meta_path(id), c.conv);
    // Starts from the wrong kind in each case, so the check at the end of the loop proves a
    // correction and not a value that was right already.
    ASSERT_TRUE(write_global_index(index_path(), {entry(id, ConversationKind::Employee)}));
    backdate(meta_path(id));
    const auto before = identity(meta_path(id));
    auto migrated = migrate_conversation_im_source(root_, id);
    ASSERT_TRUE(migrated) << migrated.error().full_text();
    if (c.rewritten) {
      EXPECT_EQ(read_bytes(meta_path(id)), c.after);
    } else {
      EXPECT_EQ(identity(meta_path(id)), before);
      EXPECT_EQ(read_bytes(meta_path(id)), c.conv);
    }
    auto index = read_global_index(root_);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->at(0).kind, ConversationKind::Im) << "the index entry is corrected in every case";
  }

  // Without conv.json nothing is looked at, not even a stale index entry.
  ASSERT_TRUE(write_global_index(index_path(), {entry("gone", ConversationKind::User)}));
  ASSERT_TRUE(migrate_conversation_im_source(root_, "gone"));
  EXPECT_EQ(read_global_index(root_)->at(0).kind, ConversationKind::User);
}

// The store's method runs the same upgrade under the writer mutex and wraps a failure in an error
// of its own.
TEST_F(ConvMeta, FileStoreUpgradeHoldsTheWriterMutex) {
  auto store = FileStore::open(root_);
  ASSERT_TRUE(store) << store.error().full_text();
  // This document lacks the id, title and the other keys of a record. The upgrade succeeds because
  // it works on the raw object and does not need a decodable ConversationMeta.
  write_bytes(meta_path(), R"({"imSource":true})");
  ASSERT_TRUE((*store)->migrate_im_source("c1"));
  EXPECT_EQ(read_bytes(meta_path()), "{\n  \"source\": {\n    \"kind\": \"im\"\n  }\n}");

  write_bytes(meta_path("c2"), "{broken");
  auto failed = (*store)->migrate_im_source("c2");
  ASSERT_FALSE(failed);
  // The reason from the file layer is kept as the first cause beneath the store's message, so
  // callers looking for it must look at the causes.
  ASSERT_FALSE(failed.error().causes().empty());
  EXPECT_EQ(failed.error().causes()[0], "File corrupted and no backup available: " + q(meta_path("c2")));

  (*store)->writer_mutex().poison();
  // The same call on c1 succeeded above and would have nothing left to rewrite, so the failure can
  // come only from the mutex.
  EXPECT_FALSE((*store)->migrate_im_source("c1")) << "a poisoned mutex stops the operation";
}

// Index entries treat a missing key and a wrong one differently: absent createdAt and kind get
// defaults, while a kind that is present must be a known one.
TEST_F(ConvMeta, IndexRecordIsStrictAboutKindsAndFillsDefaults) {
  write_bytes(index_path(),
              R"({"conversations":[{"id":"a","title":"A","updatedAt":"u","isArchived":false,"x":1}],"v":2})");
  auto read = read_global_index(root_);
  ASSERT_TRUE(read) << read.error().full_text();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].created_at, "");
  EXPECT_EQ((*read)[0].kind, ConversationKind::User);
  ASSERT_TRUE(write_global_index(index_path(), *read));
  // Writing makes the defaults explicit and drops the unknown members x and v. Optional values
  // that are unset, such as the pin time, get no key.
  EXPECT_EQ(read_bytes(index_path()), R"({
  "conversations": [
    {
      "id": "a",
      "title": "A",
      "createdAt": "",
      "updatedAt": "u",
      "isArchived": false,
      "kind": "user",
      "isPinned": false
    }
  ]
})");
  ASSERT_TRUE(write_global_index(index_path(), {}));
  EXPECT_EQ(read_bytes(index_path()), "{\n  \"conversations\": []\n}");

  // Unlike the source in conv.json, a bad kind does not fall back to user. Null is not the same as
  // absent, and the match is case sensitive.
  for (const char* kind : {R"("bot")", "null", "1", R"("User")"}) {
    SCOPED_TRACE(kind);
    write_bytes(
        index_path(),
        std::string(R"({"conversations":[{"id":"a","title":"A","updatedAt":"u","isArchived":false},)") +
            R"({"id":"b","title":"B","updatedAt":"u","isArchived":false,"kind":)" + kind + "}]}");
    // The writes above may have left a backup. With it in place the read would recover from it and
    // the bad entry would go unseen.
    fs::remove(with_appended_extension(index_path(), "bak"));
    auto bad = read_global_index(root_);
    ASSERT_FALSE(bad) << "one bad entry makes the whole index unreadable";
    EXPECT_EQ(bad.error().message(), "File corrupted and no backup available: " + q(index_path()));
  }

  fs::remove(index_path());
  // The backup is valid on purpose. It is used for a damaged index, not for an absent one, since
  // absence simply means no conversations.
  write_bytes(with_appended_extension(index_path(), "bak"), R"({"conversations":[]})");
  auto absent = read_global_index(root_);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());
  EXPECT_FALSE(exists(index_path())) << "a missing index is empty; its backup is not consulted";
}

// Three outcomes must stay apart: a workspace, a readable conversation without one (success
// holding an empty optional), and a conversation that cannot be read (an error).
TEST_F(ConvMeta, WorkspaceThroughTheScopeCarriesTheOwnerText) {
  auto fallback = std::make_shared<FileStore>(root_);
  ConversationMeta with = meta("c1");
  with.authorized_workspace = PersistedAuthorizedWorkspace{"w1", "/work/a", "A", "2025-01-01"};
  ASSERT_TRUE(write_conversation_meta(meta_path("c1"), with));
  ASSERT_TRUE(write_conversation_meta(meta_path("c2"), meta("c2")));

  // The last argument ends up in the result as its conversation text and plays no part in the
  // lookup: the file found is that of c1.
  auto found = read_conversation_meta_via_scope(fallback, nullptr, "c1", "owner-text");
  ASSERT_TRUE(found) << found.error().full_text();
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, (AuthorizedWorkspace{"w1", "owner-text", "/work/a", "A", "2025-01-01"}));
  auto none = read_conversation_meta_via_scope(fallback, nullptr, "c2", "c2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto missing = read_conversation_meta_via_scope(fallback, nullptr, "c3", "c3");
  ASSERT_FALSE(missing);
  ASSERT_FALSE(missing.error().causes().empty());
  EXPECT_EQ(missing.error().causes()[0], "File corrupted and no backup available: " + q(meta_path("c3")));

  // With an account active, its store is used rather than the fallback.
  auto storage = std::make_shared<CurrentUserStorage>(dir_.path() / "home");
  ASSERT_TRUE(storage->activate(3, 4));
  // The fallback store does hold c1, so a success here would mean that it had been consulted
  // despite the active account.
  auto other = read_conversation_meta_via_scope(fallback, storage, "c1", "c1");
  EXPECT_FALSE(other) << "the account's store has no such conversation";
}

// With no account the answer is true, so callers treat the conversation as closed. Once an account
// is active, a missing, unreadable or refused conversation counts as not archived.
TEST_F(ConvMeta, ArchivedStateOfTheActiveAccountsConversation) {
  auto storage = std::make_shared<CurrentUserStorage>(dir_.path() / "home");
  ConversationDirResolver resolver(dir_.path() / "home", storage);
  EXPECT_TRUE(conversation_is_archived(resolver, "c1")) << "no account active";
  ASSERT_TRUE(storage->activate(3, 4));
  // The key has to match the pair given to activate, since the resolver looks in the folder of the
  // active account.
  const fs::path dir = user_conversations_dir(dir_.path() / "home", UserKey{3, 4});
  EXPECT_FALSE(conversation_is_archived(resolver, "c1")) << "no conv.json";
  EXPECT_TRUE(io_logged("WARN", "").empty()) << "a missing file is not even read";

  ConversationMeta archived = meta("c1");
  archived.is_archived = true;
  ASSERT_TRUE(write_conversation_meta(dir / "c1" / "conv.json", archived));
  EXPECT_TRUE(conversation_is_archived(resolver, "c1"));
  // An unreadable file, unlike a missing one, is attempted and leaves a warning, but the answer is
  // still false.
  write_bytes(dir / "c2" / "conv.json", "{");
  EXPECT_FALSE(conversation_is_archived(resolver, "c2"));
  EXPECT_EQ(io_logged("WARN", "Failed to read ").size(), 1u);
  EXPECT_FALSE(conversation_is_archived(resolver, ".."));
}

}  // namespace
}  // namespace tarvo::storage::file_store
