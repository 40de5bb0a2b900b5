// The conversation store on a real temporary root: opening, lifecycle, listings, index repair, message
// log reads and updates.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/async/manual_clock.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/time_text.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/conversation_listing.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/paths.h"
#include "storage/file_store/personas.h"

namespace tarvo::storage::file_store {
namespace {

namespace fs = std::filesystem;

// The log target the store's messages carry. The tests filter captured lines by it, so lines from
// other targets do not disturb the counts.
constexpr std::string_view kTarget = "app_lib::storage::file_store";
// Ends a complete line of the message log: a tab, a mark and the newline. A record without the
// whole ending counts as torn and is skipped when the log is read.
const std::string kMark = "\t\xE2\x9C\x93\n";

// Opens stores on the fixture's root and reads their files back independently. Checks go to the
// disk instead of asking the store, so a value the store merely remembers cannot satisfy them.
class ConversationStore : public test::StoreTest {
 protected:
  // Makes a new opening on each call, which runs the start-up work again: layout, cache purge and
  // index reconciliation. Many tests call it just for that effect. A failed opening is recorded as
  // a test failure and gives null.
  std::shared_ptr<FileStore> open_store() {
    auto store = FileStore::open(root_);
    EXPECT_TRUE(store) << store.error().full_text();
    return store ? *store : nullptr;
  }
  // Reads index.json afresh. If it cannot be read, the test is marked as failed and an empty list
  // is returned so that the caller can go on.
  std::vector<ConversationIndexEntry> index() {
    auto entries = read_global_index(root_);
    EXPECT_TRUE(entries) << entries.error().full_text();
    return entries.value_or(std::vector<ConversationIndexEntry>{});
  }
  // Parses the raw text instead of decoding a record, so tests can tell an absent key from a
  // default value.
  nlohmann::json file_json(const fs::path& path) { return nlohmann::json::parse(read_bytes(path)); }
  fs::path conv(std::string_view id) { return conversation_dir(root_, ConversationId::parse(id).value()); }
  // One record in the form the log stores it: compact JSON on a single line, then the mark.
  static std::string line(const nlohmann::json& record) { return record.dump() + kMark; }
  // Without a sequence the key is left out entirely, which is how the ordering by time alone is
  // tested. The conversationId is c1 even when the record is put in another conversation's log.
  static nlohmann::json message(std::string id, std::string created, std::optional<int> sequence = {},
                                nlohmann::json content = "x") {
    nlohmann::json m = {{"seq", nullptr},         {"_rev", nullptr}, {"id", id},
                        {"conversationId", "c1"}, {"role", "user"},  {"content", content},
                        {"createdAt", created}};
    if (sequence) m["sequence"] = *sequence;
    return m;
  }
};

// Opening makes the missing parent folders too, so a first start needs no preparation.
TEST_F(ConversationStore, OpenOnAnEmptyFolderMakesTheLayoutAndSeedsPersonas) {
  // Neither "not" nor "yet" exists at this point, so two levels have to be created above the
  // store's own folders.
  root_ = root_ / "not" / "yet";
  auto store = open_store();
  ASSERT_TRUE(store);
  for (const char* dir :
       {"conversations", "audit", "shared/cache", "shared/cognitive/daily", "shared/cognitive/archive"})
    EXPECT_TRUE(fs::is_directory(root_ / dir)) << dir;
  auto personas = read_persona_index(root_);
  ASSERT_TRUE(personas) << personas.error().full_text();
  EXPECT_EQ(personas->order,
            (std::vector<std::string>{"default", "hr-expert", "finance-analyst", "sales-manager",
                                      "ops-specialist", "legal-advisor", "data-analyst", "project-manager"}));
  EXPECT_EQ(personas->active, "default");
  // Thirty-six characters is the length of a UUID in its usual text form. The log line below shows
  // the first eight of them.
  EXPECT_EQ(store->session_id().size(), 36u);
  auto lines = logged("INFO", kTarget, "File storage initialized at ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("File storage initialized at " + q(root_) +
                          " (session=" + store->session_id().substr(0, 8) + ")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(FileStore::open(root_).value()->session_id(), store->session_id()) << "a new session per opening";
}

// The purge looks at the .json files of the cache folder. One it cannot parse is removed like an
// expired one, because its expiry cannot be known; files with other extensions stay.
TEST_F(ConversationStore, OpenPurgesExpiredCacheEntriesOnly) {
  const fs::path cache = root_ / "shared" / "cache";
  auto entry = [](const char* expires) {
    return std::string(R"({"query":"q","queryHash":"h","results":"r","expiresAt":")") + expires + "\"}";
  };
  write_bytes(cache / "old.json", entry("2001-01-01T00:00:00+00:00"));
  write_bytes(cache / "new.json", entry("2999-01-01T00:00:00+00:00"));
  write_bytes(cache / "broken.json", "{");
  write_bytes(cache / "notes.txt", "keep");
  ASSERT_TRUE(open_store());
  EXPECT_EQ(testing::list_dir(cache), (std::vector<std::string>{"new.json", "notes.txt"}));
  // The two are old.json and broken.json.
  EXPECT_EQ(logged("INFO", kTarget, "Cleaned up 2 expired cache entries").size(), 1u);
}

// Creation is decided by conv.json alone: if it exists, the call succeeds without changing
// anything.
TEST_F(ConversationStore, CreateWritesFoldersMetadataAndOneIndexEntry) {
  auto store = open_store();
  ASSERT_TRUE(store->ensure_conversation("c1", "First"));
  for (const char* sub : {"uploads", "generated", "notes"}) EXPECT_TRUE(fs::is_directory(conv("c1") / sub));
  auto meta = file_json(conv("c1") / "conv.json");
  // One stamp serves both fields, so a new conversation does not look as if it had been changed
  // after creation.
  EXPECT_EQ(meta["createdAt"], meta["updatedAt"]);
  EXPECT_EQ(load_conversation_meta(root_, "c1").value().title, "First");
  EXPECT_FALSE(load_conversation_meta(root_, "nobody"));
  EXPECT_TRUE(load_conversation_meta(root_, "..").error().message().starts_with("Invalid structure: "));
  EXPECT_EQ(meta["source"], nlohmann::json({{"kind", "user"}}));
  // A first write replaces nothing, so there is nothing to back up.
  EXPECT_FALSE(exists(conv("c1") / "conv.json.bak"));
  // Existing conv.json: nothing changes, whatever the title and even without an index entry.
  const std::string before = read_bytes(conv("c1") / "conv.json");
  // Empties the index behind the store's back. The repeated ensure must not repair it; that is the
  // work of the reconciliation when a store is opened.
  write_bytes(root_ / "index.json", R"({"conversations":[]})");
  ASSERT_TRUE(store->ensure_conversation("c1", "Other"));
  EXPECT_EQ(read_bytes(conv("c1") / "conv.json"), before);
  EXPECT_TRUE(index().empty());

  // The label makes this an IM conversation in both conv.json and the index.
  ASSERT_TRUE(store->ensure_labeled_conversation("im1", "chat", "telegram"));
  EXPECT_EQ(file_json(conv("im1") / "conv.json")["source"], nlohmann::json({{"kind", "im"}}));
  auto entries = index();
  // Just im1, because the entry of c1 was wiped above and not put back.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, ConversationKind::Im);
  EXPECT_EQ(logged("INFO", kTarget, "Created conversation: im1").size(), 1u);
}

// Since creation asks conv.json and not the index, losing conv.json makes the conversation new
// again and its entry is appended beside the old one. Code that looks up entries by id must allow
// for duplicates; deletion removes them together.
TEST_F(ConversationStore, MissingMetadataWithAnEntryGetsASecondEntry) {
  auto store = open_store();
  ASSERT_TRUE(store->ensure_conversation("c1", "t"));
  fs::remove(conv("c1") / "conv.json");
  ASSERT_TRUE(store->ensure_conversation("c1", "t"));
  auto entries = index();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "c1");
  EXPECT_EQ(entries[1].id, "c1");
}

// Pinning is not activity, so it must not move a conversation in lists ordered by update time.
// Archiving and restoring do write a new update time.
TEST_F(ConversationStore, PinningLeavesUpdatedAtAndArchivingAlwaysRewrites) {
  auto store = open_store();
  ASSERT_TRUE(store->ensure_conversation("c1", "t"));
  const std::string created = file_json(conv("c1") / "conv.json")["updatedAt"];
  ASSERT_TRUE(store->set_conversation_pinned("c1", true));
  auto meta = file_json(conv("c1") / "conv.json");
  EXPECT_EQ(meta["updatedAt"], created);
  EXPECT_TRUE(meta["isPinned"].get<bool>());
  ASSERT_TRUE(meta.contains("pinnedAt"));
  // The same stamp goes to both files, so lists built from the index agree with conv.json.
  EXPECT_EQ(index()[0].pinned_at, meta["pinnedAt"].get<std::string>());

  // The backup reveals a needless write. It now holds the unpinned record, and another write would
  // replace it with the pinned one even if conv.json itself came out the same.
  const auto bak_before = read_bytes(conv("c1") / "conv.json.bak");
  ASSERT_TRUE(store->set_conversation_pinned("c1", true));
  EXPECT_EQ(read_bytes(conv("c1") / "conv.json.bak"), bak_before) << "pinning twice writes nothing";
  EXPECT_EQ(logged("INFO", kTarget, "Set conversation c1 pinned = true").size(), 1u);

  ASSERT_TRUE(store->set_conversation_pinned("c1", false));
  meta = file_json(conv("c1") / "conv.json");
  // Unpinning removes the time instead of leaving an old one or a null.
  EXPECT_FALSE(meta.contains("pinnedAt"));
  EXPECT_FALSE(index()[0].pinned_at.has_value());
  EXPECT_EQ(meta["updatedAt"], created);

  ASSERT_TRUE(store->archive_conversation("c1"));
  const std::string first_archive = file_json(conv("c1") / "conv.json")["updatedAt"];
  ASSERT_TRUE(store->archive_conversation("c1"));
  // Unlike a repeated pin, a repeated archive is not skipped: it takes a new stamp and logs a
  // second line.
  EXPECT_NE(file_json(conv("c1") / "conv.json")["updatedAt"], first_archive);
  EXPECT_EQ(logged("INFO", kTarget, "Archived conversation: c1").size(), 2u);
  EXPECT_TRUE(index()[0].is_archived);
  ASSERT_TRUE(store->restore_conversation("c1"));
  EXPECT_FALSE(index()[0].is_archived);
  EXPECT_EQ(logged("INFO", kTarget, "Restored conversation: c1").size(), 1u);
}

// These operations change an existing record, so they read conv.json first and stop if that fails.
// None may create the folder or the index on the way, or a mistyped id would leave an empty
// conversation behind.
TEST_F(ConversationStore, ChangesWithoutReadableMetadataFailAndChangeNothing) {
  auto store = open_store();
  using Op = std::function<Status(FileStore&)>;
  const std::vector<std::pair<const char*, Op>> ops = {
      {"rename", [](FileStore& s) { return s.update_conversation_title("gone", "x"); }},
      {"pin", [](FileStore& s) { return s.set_conversation_pinned("gone", true); }},
      {"archive", [](FileStore& s) { return s.archive_conversation("gone"); }},
      {"restore", [](FileStore& s) { return s.restore_conversation("gone"); }},
      {"project",
       [](FileStore& s) {
         return s.set_source_project("gone", {"p", "P"});
       }},
  };
  for (const auto& [name, op] : ops) {
    auto done = op(*store);
    ASSERT_FALSE(done) << name;
    // The full message is compared, so the prefix for the kind of error and the quoted path are
    // both part of what callers see.
    EXPECT_EQ(done.error().message(), "I/O error: File corrupted and no backup available: " +
                                          q(conversation_meta_path(root_, "gone")))
        << name;
    EXPECT_FALSE(exists(root_ / "index.json")) << name;
    EXPECT_FALSE(exists(conv("gone"))) << name;
  }
}

// Deletion filters the index by id instead of removing the first match, which also clears
// duplicates.
TEST_F(ConversationStore, DeleteRemovesTheFolderAndEveryEntryWithTheId) {
  auto store = open_store();
  ASSERT_TRUE(store->ensure_conversation("a", "A"));
  ASSERT_TRUE(store->ensure_conversation("b", "B"));
  auto entries = index();
  // The entry of "a" comes first because it was created first. The index now reads a, b, a, and
  // deletion has to leave just b.
  entries.push_back(entries[0]);
  ASSERT_TRUE(write_global_index(root_ / "index.json", entries));
  ASSERT_TRUE(store->delete_conversation("a"));
  EXPECT_FALSE(exists(conv("a")));
  ASSERT_EQ(index().size(), 1u);
  EXPECT_EQ(index()[0].id, "b");
  ASSERT_TRUE(store->delete_conversation("never")) << "a missing folder still succeeds";
}

// A fixture of its own, with an alias, because TEST_F uses the name it is given both as the suite
// name and as the class. The tests below are thereby grouped apart from ConversationStore.
class FinalDeleteStore : public ConversationStore {};
using FinalDelete = FinalDeleteStore;

// A writer still busy with a conversation when it is deleted (a streaming turn, the write queue) brings back
// neither its folder nor its index entry, through any opening of the root.
TEST_F(FinalDelete, ALateAppendDoesNotBringADeletedConversationBack) {
  auto store = open_store();
  ASSERT_TRUE(store->ensure_conversation("gone", "G"));
  // Gives the conversation a message log before it is deleted, so the late append is aimed at a
  // conversation that really was in use.
  ASSERT_TRUE(store->append_message_parts("m1", "gone", "user", R"({"text":"hi"})", std::nullopt));
  ASSERT_TRUE(store->delete_conversation("gone"));
  // Goes through a new opening, so a deletion remembered inside the first store object alone would
  // not be enough. An append to an id that was not deleted would succeed and create an entry, as
  // AppendWithoutMetadataAddsADefaultEntry shows.
  auto late = open_store()->append_message_parts("m2", "gone", "assistant", "\"late\"", std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find("conversation deleted"), std::string::npos) << late.error().message();
  EXPECT_FALSE(exists(conv("gone")));
  EXPECT_TRUE(index().empty());
}

// The line first and the conv.json and index updates later (a turn that does not wait for them): the later
// step leaves what one whole append leaves, and restores nothing of a conversation gone in between, whether
// deleted or its folder simply removed.
TEST_F(FinalDelete, TheUpdatesAfterALineWrittenAloneFollowTheAppendAndBringNothingBack) {
  // The clock stands at 07:00 on 6 May 2030 until the test moves it, so stamps can be compared for
  // equality.
  async::ManualClock clock(std::chrono::sys_days{std::chrono::year{2030} / 5 / 6} + std::chrono::hours(7));
  auto opened = FileStore::open(root_, clock);
  ASSERT_TRUE(opened) << opened.error().full_text();
  auto store = *opened;
  // Builds the message directly, since append_message_line takes a finished record. Inside this
  // test the name hides the fixture's line().
  const auto line = [](std::string id, std::string conversation) {
    StoredMessage m;
    m.id = std::move(id);
    m.conversation_id = std::move(conversation);
    m.role = "user";
    m.content = nlohmann::json{{"text", "hi"}};
    m.schema_version = 2;
    return m;
  };

  ASSERT_TRUE(store->ensure_conversation("kept", "K"));
  // Separates the creation stamp from the later one. Without the step both would be 07:00 and a
  // touched conversation could not be told from an untouched one.
  clock.advance(std::chrono::minutes(5));
  const std::string later = format_rfc3339(clock.wall_now());
  ASSERT_TRUE(store->append_message_line(line("m1", "kept")));
  EXPECT_NE(read_bytes(messages_jsonl_path(root_, "kept")).find("\"m1\""), std::string::npos);
  EXPECT_NE(load_conversation_meta(root_, "kept")->updated_at, later) << "the line alone touches nothing else";
  // The second half of an append: conv.json and the index entry both move to 07:05.
  ASSERT_TRUE(store->touch_after_append("kept"));
  EXPECT_EQ(load_conversation_meta(root_, "kept")->updated_at, later);
  ASSERT_EQ(index().size(), 1u);
  EXPECT_EQ(index()[0].updated_at, later);

  // A way for a conversation to vanish between the line and the step that follows it.
  struct Case {
    const char* name;
    std::function<void(FileStore&, const std::string&)> remove;
  };
  // The first way goes through the store, which can take note of the deletion. The second leaves
  // the store unaware, so the later step has to notice that the folder is missing.
  const std::vector<Case> cases = {
      {"deleted", [](FileStore& s, const std::string& id) { ASSERT_TRUE(s.delete_conversation(id)); }},
      {"folder removed",
       [this](FileStore& s, const std::string& id) {
         fs::remove_all(conv(id));
         auto entries = index();
         // Takes the entry out as well. If it stayed, the test could not show whether the later
         // step had put one back.
         std::erase_if(entries, [&](const auto& e) { return e.id == id; });
         ASSERT_TRUE(write_global_index(global_index_path(root_), entries));
         (void)s;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first letter of the name tells the cases apart, giving gone-d and gone-f.
    const std::string id = std::string("gone-") + (c.name[0] == 'd' ? "d" : "f");
    ASSERT_TRUE(store->ensure_conversation(id, "G"));
    ASSERT_TRUE(store->append_message_line(line("m2", id)));
    c.remove(*store, id);
    // Having nothing left to update counts as success, so a turn that ends late does not report an
    // error for a conversation the user removed.
    EXPECT_TRUE(store->touch_after_append(id));
    EXPECT_FALSE(exists(conv(id)));
    for (const auto& e : index()) EXPECT_NE(e.id, id);
  }
}

// Every public operation listed here turns the id into a path, so each has to check it. A single
// one without the check would let "../victim" lead out of the conversations folder.
TEST_F(ConversationStore, UnsafeIdsAreRefusedBeforeTheDiskIsTouched) {
  auto store = open_store();
  // The folder that "../victim" resolves to from conversations. It must still be there after the
  // delete call.
  write_bytes(root_ / "victim" / "conv.json", "{}");
  // The length is given for the last id so that the zero byte stays in it. Built from the bare
  // literal it would end at the zero and become the harmless "a".
  const std::vector<std::string> ids = {"", ".", "..", "a/b", "a\\b", "../victim", std::string("a\0b", 3)};
  for (const auto& id : ids) {
    // Prints the id with escapes, which keeps the empty one and the one with a zero byte readable
    // in a failure.
    SCOPED_TRACE(::testing::PrintToString(id));
    // The calls have all run by the time the first result is checked, so the checks on disk after
    // the loop cover their combined effect.
    std::vector<Status> results = {store->ensure_conversation(id, "t"),
                                   store->delete_conversation(id),
                                   store->update_conversation_title(id, "t"),
                                   store->write_run_lock(id),
                                   store->release_run_lock(id),
                                   store->update_message("m", id, "{}"),
                                   store->append_message_parts("m", id, "user", "{}", std::nullopt)};
    for (const auto& r : results) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with("Invalid structure: ")) << r.error().message();
    }
    auto read = read_conversation_messages(root_, id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), FileStoreError::Kind::InvalidStructure);
  }
  EXPECT_TRUE(exists(root_ / "victim" / "conv.json"));
  EXPECT_FALSE(exists(root_ / "index.json"));
}

// A message may arrive for a conversation that was not created first. It is stored, and the index
// gets an entry with a default title so that it can be listed.
TEST_F(ConversationStore, AppendWithoutMetadataAddsADefaultEntry) {
  auto store = open_store();
  ASSERT_TRUE(store->append_message_parts("m1", "c9", "user", R"({"text":"hi"})", std::nullopt));
  auto entries = index();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].title, "新对话");
  // Both times come from the append, as there is no conv.json to take a creation time from.
  EXPECT_EQ(entries[0].created_at, entries[0].updated_at);
  EXPECT_EQ(entries[0].kind, ConversationKind::User);
  auto messages = read_conversation_messages(root_, "c9");
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].schema_version, 2u);
  // The content argument is JSON text and is stored as the parsed value, not as a string
  // containing JSON.
  EXPECT_EQ((*messages)[0].content, nlohmann::json({{"text", "hi"}}));

  // With metadata, the entry and conv.json both move forward.
  ASSERT_TRUE(store->ensure_conversation("c1", "t"));
  const std::string created = file_json(conv("c1") / "conv.json")["updatedAt"];
  ASSERT_TRUE(store->append_message_parts("m2", "c1", "assistant", "\"ok\"", std::nullopt));
  EXPECT_GT(file_json(conv("c1") / "conv.json")["updatedAt"].get<std::string>(), created);
  // Position 1, because the entry of c9 was added first and c1 went in behind it.
  EXPECT_GT(index()[1].updated_at, created);

  // The content is parsed before the log is opened for writing, so a bad one cannot leave half an
  // append behind.
  auto bad = store->append_message_parts("m3", "c1", "user", "{not json", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(read_conversation_messages(root_, "c1")->size(), 1u) << "nothing written for bad content";
}

// Creates and appends through two openings of one root (which share what they know of the index files):
// after every step index.json is the text a whole write of its entries gives and the backup holds the index
// as it was before the step, whichever way each step was written.
TEST_F(ConversationStore, AppendsKeepTheIndexFilesOfWholeWrites) {
  // Two store objects on the same folder. A change made through one has to be known to the other,
  // or its next in-place write would work from outdated bytes.
  auto first = open_store();
  auto second = open_store();
  const fs::path path = global_index_path(root_);
  // Encodes the entries from scratch, giving the text an in-place write has to match byte for
  // byte.
  auto whole_text = [](std::vector<ConversationIndexEntry> entries) {
    GlobalIndex index;
    index.conversations = std::move(entries);
    return to_json_pretty(encode(index));
  };
  // A write in place keeps the inode, while a whole write moves a new file over the old one and
  // changes it. Zero stands for no file.
  auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  int n = 0, kept_in_place = 0;
  // Runs one change and checks both files around it. The index is compared with its own entries
  // encoded afresh, so a patch that left stray bytes or wrong spacing would fail here.
  auto step = [&](const char* what, const std::function<Status()>& run) {
    SCOPED_TRACE(::testing::Message() << "step " << ++n << ": " << what);
    // Empty for the first step, when there is no index yet; the backup check is then skipped.
    const std::string before = fs::exists(path) ? read_bytes(path) : "";
    const auto ino = inode();
    ASSERT_TRUE(run());
    // The first step has inode 0 and is not counted, since creating the file is not a write in
    // place.
    if (ino != 0 && ino == inode()) ++kept_in_place;
    EXPECT_EQ(read_bytes(path), whole_text(index()));
    if (!before.empty()) { EXPECT_EQ(read_bytes(with_appended_extension(path, "bak")), before); }
  };
  for (const char* id : {"c1", "c2", "c3"})
    step("create", [&] { return first->ensure_conversation(id, std::string("对话 ") + id); });
  for (int round = 0; round < 3; ++round) {
    // The order returns to c2 and moves backwards from c2 to c1, so consecutive writes hit entries
    // at different places in the file as well as one already changed.
    for (const char* id : {"c2", "c1", "c3", "c2"}) {
      // The step count makes the openings take turns. After the three creates n is 3, so round 0
      // starts with first (3 is odd), then second (4), and so on.
      auto& store = (round + n) % 2 ? first : second;
      step("append", [&] {
        // Runs after step has raised n, so each message id is new; the first append writes m4.
        return store->append_message_parts("m" + std::to_string(n), id, "user", R"({"text":"hi"})",
                                           std::nullopt);
      });
    }
    // The new title is longer than the old one, c3 being first called "对话 c3", so the entry
    // changes its length and not just its stamp.
    step("rename",
         [&] { return second->update_conversation_title("c3", "renamed " + std::to_string(round)); });
    step("create", [&] { return first->ensure_conversation("n" + std::to_string(round), "new"); });
  }
  step("append without an entry",
       [&] { return first->append_message_parts("m-last", "c9", "user", R"({"text":"hi"})", std::nullopt); });
  const auto entries = index();
  // Three from the start, one from each of the three rounds, and c9 from the append without an
  // entry.
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries.back().id, "c9");
  // Most steps were written in place (a whole write replaces the file).
  EXPECT_GT(kept_in_place, n / 2);
}

// The lock file names the session that holds it and when, as the session id, a colon and whole
// seconds.
TEST_F(ConversationStore, RunLockHoldsSessionAndSeconds) {
  auto store = open_store();
  ASSERT_TRUE(store->write_run_lock("c1"));
  // Taking a lock again replaces it instead of failing, so a session can renew its own.
  ASSERT_TRUE(store->write_run_lock("c1"));
  const std::string text = read_bytes(run_lock_path(root_, "c1"));
  EXPECT_TRUE(std::regex_match(text, std::regex(store->session_id() + ":[0-9]+"))) << text;
  // A time before the epoch is written as 0, which keeps the text to digits without a sign.
  EXPECT_EQ(run_lock_text("s", std::chrono::system_clock::time_point(std::chrono::seconds(-5))), "s:0");
  ASSERT_TRUE(store->release_run_lock("c1"));
  EXPECT_FALSE(exists(run_lock_path(root_, "c1")));
  ASSERT_TRUE(release_run_lock(root_, "c1")) << "releasing twice succeeds";
  // Puts a folder with something in it where the lock file would be. It exists but cannot be
  // removed like a file, so this is a real failure and not a missing lock.
  fs::create_directories(run_lock_path(root_, "c1") / "inner");
  EXPECT_FALSE(release_run_lock(root_, "c1")) << "other failures are reported";
}

// Opening brings the index in step with the folders. A folder with a readable conv.json and no
// entry gains one, an entry without a folder of its own loses it, and an unreadable folder is
// reported and left alone.
TEST_F(ConversationStore, ReconcileAddsMissingAndDropsOrphanEntries) {
  ASSERT_TRUE(open_store()->ensure_conversation("kept", "K"));
  ConversationMeta meta;
  meta.id = "lost";
  meta.title = "L";
  meta.created_at = "2024-01-01T00:00:00+00:00";
  meta.updated_at = "2024-01-02T00:00:00+00:00";
  // Written without the store, so the index knows nothing of this conversation.
  ASSERT_TRUE(write_conversation_meta(conversation_meta_path(root_, "lost"), meta));
  write_bytes(conv("broken") / "conv.json", "{");
  auto entries = index();
  // "link" names a link to a conversation folder, which is not a conversation of its own.
  for (const char* orphan : {"orphan1", "orphan2", "link"}) {
    ConversationIndexEntry entry;
    entry.id = orphan;
    entry.title = "o";
    // The value is not a time at all; orphans are recognised by their missing folder, not by what
    // the entry says.
    entry.updated_at = "x";
    entries.push_back(entry);
  }
  ASSERT_TRUE(write_global_index(root_ / "index.json", entries));
  // The link leads to a valid conv.json, so a check that simply followed paths would keep the
  // entry.
  fs::create_directory_symlink(conv("kept"), conv("link"));

  ASSERT_TRUE(open_store());
  auto after = index();
  // The entry of kept stays in front and lost is added behind it. The three removed are orphan1,
  // orphan2 and link.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, "kept");
  EXPECT_EQ(after[1].id, "lost");
  EXPECT_EQ(after[1].updated_at, "2024-01-02T00:00:00+00:00");
  EXPECT_EQ(logged("INFO", kTarget, "Reconciled: added missing index entry for lost").size(), 1u);
  EXPECT_EQ(logged("INFO", kTarget, "Reconciled: removed 3 orphan index entries").size(), 1u);
  EXPECT_EQ(logged("WARN", kTarget, "Reconciled: directory broken has no valid conv.json, skipping").size(),
            1u);
  EXPECT_TRUE(logged("WARN", kTarget, "directory link").empty()) << "links are not conversations";

  // Holds the index as it was before the repair. Another write would replace it with the repaired
  // text, so an unchanged backup shows that the second opening wrote nothing.
  const std::string bak = read_bytes(root_ / "index.json.bak");
  ASSERT_TRUE(open_store());
  EXPECT_EQ(read_bytes(root_ / "index.json.bak"), bak) << "an index in step is not rewritten";
}

// An opening that finds the folders and the index as the last in-step opening left them reads neither; any
// folder that comes or goes and any write of the index brings the whole reconciliation back.
TEST_F(ConversationStore, ASettledStoreIsReconciledAgainOnceAFolderOrTheIndexChanges) {
  // File times a few seconds back, as a store that was last changed before this start has them.
  // Each time another: two agings in one second must not give a changed folder its old time back.
  long back = 10;
  auto age = [&back](const fs::path& path) {
    ++back;
    const timespec times[2] = {{::time(nullptr) - back, 0}, {::time(nullptr) - back, 0}};
    // Sets the time of the path itself and does not follow a link.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  // These are the two times that matter: the conversations folder's changes when a folder is made
  // or removed in it, and the index file's when it is written.
  auto age_store = [&] {
    age(root_ / "conversations");
    age(root_ / "index.json");
  };
  // The file in which an opening notes that folders and index were in step. Its presence shows
  // whether the short way is available next time.
  const fs::path record = root_ / "folders-settled";
  ASSERT_TRUE(open_store()->ensure_conversation("kept", "K"));
  // Times not yet one tick old (here ahead of the clock) are not trusted.
  const timespec ahead[2] = {{::time(nullptr) + 30, 1}, {::time(nullptr) + 30, 1}};
  // A change made within the same tick as the recorded time would leave that time as it was and go
  // unnoticed, so such a time must not be recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "conversations").c_str(), ahead, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_TRUE(open_store());
  EXPECT_FALSE(fs::exists(record)) << "times within the clock's tick are not trusted";
  age_store();
  ASSERT_TRUE(open_store());
  // The same store with old enough times does get its record, so the refusal above was due to the
  // times alone.
  ASSERT_TRUE(fs::exists(record));
  ASSERT_TRUE(open_store());

  // A folder that came: its entry is added.
  ConversationMeta meta;
  meta.id = "lost";
  meta.title = "L";
  meta.created_at = "2024-01-01T00:00:00+00:00";
  meta.updated_at = "2024-01-02T00:00:00+00:00";
  // Creates the folder behind the store's back. The index can learn of it only through a
  // reconciliation.
  ASSERT_TRUE(write_conversation_meta(conversation_meta_path(root_, "lost"), meta));
  age_store();
  ASSERT_TRUE(open_store());
  EXPECT_EQ(index().size(), 2u);
  // Settles the store again before the next change. Without a valid record the following opening
  // would reconcile anyway, and the test would not show that the change was what caused it.
  age_store();
  ASSERT_TRUE(open_store());

  // A folder that went: its entry is dropped.
  fs::remove_all(conv("lost"));
  age_store();
  ASSERT_TRUE(open_store());
  EXPECT_EQ(index().size(), 1u);
  age_store();
  ASSERT_TRUE(open_store());

  // An index written by someone else (an orphan entry): the entry goes.
  auto entries = index();
  ConversationIndexEntry orphan;
  orphan.id = "orphan";
  orphan.title = "o";
  orphan.updated_at = "x";
  entries.push_back(orphan);
  // No folder comes or goes this time; the index alone has changed.
  ASSERT_TRUE(write_global_index(root_ / "index.json", entries));
  age_store();
  ASSERT_TRUE(open_store());
  ASSERT_EQ(index().size(), 1u);
  EXPECT_EQ(index()[0].id, "kept");
}

// A session that made and removed conversations leaves, at its clean stop, a record the next opening
// trusts: that opening neither lists the folders nor writes the record again.
TEST_F(ConversationStore, AStopAfterChangesRecordsTheStoreSettledForTheNextOpening) {
  const fs::path record = root_ / "folders-settled";
  auto store = open_store();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ensure_conversation("kept", "K"));
  ASSERT_TRUE(store->ensure_conversation("gone", "G"));
  ASSERT_TRUE(store->update_conversation_title("kept", "K2"));
  fs::remove_all(conv("gone"));  // a folder that went while the program ran: the stop mends the index
  // No time is moved back here, unlike in the test above. The stop itself has to leave a record
  // that an opening right after it accepts.
  ASSERT_TRUE(store->settle_at_stop());
  ASSERT_TRUE(fs::exists(record)) << "a clean stop records the folders it left in step";
  // The entry of gone was dropped by the stop, before the next opening could have done it.
  ASSERT_EQ(index().size(), 1u);
  struct stat before {};
  // The inode identifies the record file. Writing the record anew by moving a file over it would
  // give another number.
  ASSERT_EQ(::stat(record.c_str(), &before), 0);
  ASSERT_TRUE(open_store());
  struct stat after {};
  ASSERT_EQ(::stat(record.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the opening after a settled stop skips the reconciliation";
  EXPECT_EQ(index().size(), 1u);
  // A stop with nothing changed since leaves the record as it is.
  ASSERT_TRUE(store->settle_at_stop());
  ASSERT_EQ(::stat(record.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// With both copies unreadable the index is rebuilt from the conv.json files, and the damaged text
// is kept under another name so that nothing is thrown away.
TEST_F(ConversationStore, IndexDamagedInBothFilesIsKeptAsideAndRebuilt) {
  ASSERT_TRUE(open_store()->ensure_conversation("c1", "One"));
  // The text is valid JSON and fails only because of the unknown kind, so the decoder and not the
  // parser refuses it.
  write_bytes(
      root_ / "index.json",
      R"({"conversations":[{"id":"c1","title":"t","updatedAt":"u","isArchived":false,"kind":"robot"}]})");
  write_bytes(root_ / "index.json.bak", "{");
  // Listing reports the damage instead of giving an empty list, which would look as if the user
  // had no conversations. The repair is left to the next opening.
  auto listed = list_conversation_summaries(root_);
  ASSERT_FALSE(listed) << "an unknown kind fails the whole file";
  EXPECT_TRUE(listed.error().message().find("File corrupted and no backup available: ") != std::string::npos);

  ASSERT_TRUE(open_store());
  EXPECT_TRUE(read_bytes(root_ / "index.json.corrupt").find("robot") != std::string::npos);
  auto entries = index();
  ASSERT_EQ(entries.size(), 1u);
  // One comes from conv.json. Had the entry been salvaged from the damaged index, the title would
  // be t.
  EXPECT_EQ(entries[0].title, "One");
  EXPECT_EQ(logged("ERROR", kTarget, "index.json.corrupt").size(), 1u);
}

// The main list puts pinned conversations first, then orders by update time from new to old, and
// cleans the titles. The archived list gives the titles as they are stored.
TEST_F(ConversationStore, SummariesPinnedFirstThenUpdatedDescendingAndCleanTitles) {
  auto e = [](std::string id, std::string updated, bool pinned, bool archived = false,
              std::string title = "t") {
    ConversationIndexEntry entry;
    entry.id = id;
    entry.title = title;
    entry.updated_at = updated;
    entry.is_pinned = pinned;
    entry.is_archived = archived;
    return entry;
  };
  // The entries are out of order on purpose. Old-pinned leads in spite of its date; longer comes
  // before today by its half second; tie-a and tie-b have equal times and keep their order from
  // the index; the two archived ones are left out.
  ASSERT_TRUE(write_global_index(
      root_ / "index.json",
      {e("old-pinned", "2023-01-01T00:00:00+00:00", true), e("today", "2025-06-01T00:00:00+00:00", false),
       e("tie-a", "2024-01-01T00:00:00+00:00", false), e("tie-b", "2024-01-01T00:00:00+00:00", false),
       e("longer", "2025-06-01T00:00:00.5+00:00", false),
       e("arch-old", "2020-01-01T00:00:00+00:00", false, true, "x <tool_call>y"),
       e("arch-new", "2021-01-01T00:00:00+00:00", true, true),
       e("markup", "2000-01-01T00:00:00+00:00", false, false, "  Plan <tool_call>{\"a\":1}")}));
  auto summaries = list_conversation_summaries(root_);
  ASSERT_TRUE(summaries) << summaries.error().full_text();
  std::vector<std::string> ids;
  for (const auto& s : *summaries) ids.push_back(s["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"old-pinned", "longer", "today", "tie-a", "tie-b", "markup"}));
  // The title is cut at the tool call tag and the spaces around the rest are trimmed.
  EXPECT_EQ(summaries->back()["title"], "Plan");
  EXPECT_EQ(summaries->back()["kind"], "user");
  // A conversation that is not pinned has no such key, rather than a null.
  EXPECT_FALSE(summaries->back().contains("pinnedAt"));

  auto archived = list_archived_conversations(root_);
  ASSERT_TRUE(archived);
  ASSERT_EQ(archived->size(), 2u);
  EXPECT_EQ((*archived)[0]["id"], "arch-new");
  EXPECT_EQ((*archived)[1]["title"], "x <tool_call>y") << "raw titles";
  // Comparing the whole object also fixes the set of keys: an archived entry carries these four
  // and nothing else.
  EXPECT_EQ((*archived)[1], nlohmann::json({{"id", "arch-old"},
                                            {"title", "x <tool_call>y"},
                                            {"updatedAt", "2020-01-01T00:00:00+00:00"},
                                            {"isArchived", true}}));
}

// The route sends the text, while other callers use the values. Both must describe the same list
// down to the escaping and the order of keys.
TEST_F(ConversationStore, TheListTextIsTheCompactTextOfTheListsValues) {
  ConversationIndexEntry plain;
  plain.id = "a";
  plain.title = "  引号 \" 与 \\ 反斜杠\n换行\u0001 ";
  plain.created_at = "2025-01-01T00:00:00+00:00";
  plain.updated_at = "2025-02-01T00:00:00+00:00";
  // Copies the plain entry and fills in the optional fields, so that the text writer meets each of
  // their keys.
  ConversationIndexEntry full = plain;
  full.id = "b";
  full.title = "Plan <tool_call>{\"x\":1}";
  full.is_pinned = true;
  full.pinned_at = "2025-03-01T00:00:00+00:00";
  full.kind = ConversationKind::ExpertTeam;
  full.source_label = "专家团";
  full.source_project = ConversationSourceProject{"p-1", "项目 \"一\""};
  full.workspace_name = "ws";
  ConversationIndexEntry archived = plain;
  archived.id = "c";
  archived.is_archived = true;
  ASSERT_TRUE(write_global_index(root_ / "index.json", {plain, full, archived}));
  auto values = list_conversation_summaries(root_);
  auto text = list_conversation_summaries_text(root_);
  ASSERT_TRUE(values && text);
  EXPECT_EQ(*text, to_json_text(nlohmann::json(*values)));
  // Two of the three, as the archived entry belongs to the other list.
  EXPECT_EQ(parse_json(*text)->size(), 2u);
}

// Indexes the plain reader takes (escapes without \u), whose list text is written from the index text in
// place: it must be the text of the values read the whole way, entry for entry.
TEST_F(ConversationStore, TheListTextReadInPlaceIsTheCompactTextOfTheListsValues) {
  // The flag says whether the plain reader must accept the index text. It keeps the test honest:
  // if the reader refused everything, the whole reading would still give equal texts.
  struct Case {
    std::string index;
    bool in_place;
  };
  const std::vector<Case> cases = {
      {R"({"conversations":[]})", true},
      {
      R"({"conversations":[{"id":"a","title":"  quote \" and \\ and \/ and \n\t\r\b\f  ","createdAt":null,)"
      R"("updatedAt":"2025-02-01","isArchived":false},)"
      R"({"id":"b","title":"Plan <tool_call>{\"x\":1}","createdAt":"2025-01-01","updatedAt":"2025-02-01",)"
      R"("isArchived":false,"kind":"expertTeam","sourceLabel":"专家团 \"一\"","workspaceName":"w\\s",)"
      R"("sourceProject":{"name":"项目","id":"p-1"},"isPinned":true,"pinnedAt":"2025-03-01"},)"
      R"({"id":"c","title":"archived","updatedAt":"2025-02-01","isArchived":true}]})", true},
      {R"({"conversations":[{"id":"c","title":"\u3000 trimmed \u3000","updatedAt":"1","isArchived":false}]})",
       false},
      {R"({"conversations":[{"id":"d","title":"　全角空白　","updatedAt":"2025-02-01T00:00:00.000000000000000+00:00",)"
      R"("isArchived":false,"isPinned":null,"sourceProject":null,"sourceLabel":null},)"
      R"({"id":"e","title":"x<y","updatedAt":"2025-02-01T00:00:00.000000000000000+00:01","isArchived":false},)"
      R"({"id":"f","title":"","updatedAt":"2025-02-01T00:00:00.000000000000000+00:00","isArchived":false},)"
      R"({"id":"g","title":"t","updatedAt":"2025-02-01T00:00:00","isArchived":false,"kind":"im"}]})", true},
      // A time with an escape is ordered decoded: the whole reading.
      {R"({"conversations":[{"id":"h","title":"t","updatedAt":"2025\/02","isArchived":false},)"
       R"({"id":"i","title":"t","updatedAt":"2025-02","isArchived":false}]})",
       true},
  };
  for (const auto& [index, in_place] : cases) {
    // A refusal is not an error, since the listing then reads the file in the ordinary way. The
    // comparisons below therefore hold for both kinds of case.
    EXPECT_EQ(read_plain_global_index_slices(index).has_value(), in_place) << index;
    write_bytes(root_ / "index.json", index);
    auto values = list_conversation_summaries(root_);
    auto text = list_conversation_summaries_text(root_);
    ASSERT_TRUE(values && text) << index;
    EXPECT_EQ(*text, to_json_text(nlohmann::json(*values))) << index;
    // The titles a pass picks are the list's own, in its order, whether read in place or whole.
    std::vector<std::pair<std::string, std::string>> listed, picked, none;
    // Titles are picked from user conversations only, so the expert team and IM entries are left
    // out of the expected list.
    for (const auto& v : *values)
      if (v["kind"] == "user") listed.emplace_back(v["id"].get<std::string>(), v["title"].get<std::string>());
    // An empty prefix fits every title, which turns the search into a full list. An empty set of
    // prefixes fits none.
    constexpr std::string_view kAny[] = {""};
    auto all = find_listed_user_titles(root_, kAny);
    auto nothing = find_listed_user_titles(root_, {});
    ASSERT_TRUE(all && nothing) << index;
    for (const auto& t : *all) picked.emplace_back(t.id, t.title);
    EXPECT_EQ(picked, listed) << index;
    EXPECT_TRUE(nothing->empty()) << index;
  }
}

// The listings follow the rule for a missing index: it means no conversations, and an old backup
// must not bring entries back.
TEST_F(ConversationStore, ListingsWithoutIndexAreEmptyEvenWithABackup) {
  write_bytes(root_ / "index.json.bak",
              R"({"conversations":[{"id":"c","title":"t","updatedAt":"u","isArchived":false}]})");
  EXPECT_TRUE(list_conversation_summaries(root_)->empty());
  EXPECT_TRUE(list_archived_conversations(root_)->empty());
}

// The log is added to at its end, so a changed message appears again further down and the last
// complete line for an id is the valid one.
TEST_F(ConversationStore, MessageLogLastLineWinsAndOrderIsBySequenceThenTime) {
  // By sequence the order is b, a, c, although c has an earlier time than a, so the sequence must
  // take precedence. The final record has its tab but not the rest of the ending, as if a write
  // had been cut off, and is skipped.
  write_bytes(messages_jsonl_path(root_, "c1"),
              line(message("a", "2024-01-03", 2, "first a")) + line(message("b", "2024-01-01", 1)) +
                  line(message("a", "2024-01-03", 2, "second a")) + line(message("c", "2024-01-02", 3)) +
                  message("torn", "2024", 4).dump() + "\t");
  auto messages = read_conversation_messages(root_, "c1");
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0].id, "b");
  EXPECT_EQ((*messages)[1].id, "a");
  EXPECT_EQ((*messages)[1].content, "second a");
  EXPECT_EQ((*messages)[2].id, "c");

  // Without sequences the time decides, so x comes first. The records y and z share a time and
  // stand in the file as z, y; the expected y, z shows that the id settles a tie.
  write_bytes(
      messages_jsonl_path(root_, "c2"),
      line(message("z", "2024-01-01")) + line(message("y", "2024-01-01")) + line(message("x", "2023-12-31")));
  messages = read_conversation_messages(root_, "c2");
  ASSERT_TRUE(messages);
  std::vector<std::string> ids;
  for (const auto& m : *messages) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "y", "z"}));
}

// The marker says that the single log has taken over from the older shards. An empty log beside it
// means no messages, not a reason to fall back on the shards.
TEST_F(ConversationStore, EmptyLogBesideTheSnapshotMarkerIgnoresShards) {
  write_bytes(messages_jsonl_path(root_, "c1"), "");
  write_bytes(snapshot_marker_path(root_, "c1"), "v1");
  // The shard holds a complete, valid record, so it would appear in the result if it were read.
  write_bytes(conv("c1") / "messages.1.jsonl", line(message("old", "2020")));
  auto messages = read_conversation_messages(root_, "c1");
  ASSERT_TRUE(messages);
  EXPECT_TRUE(messages->empty());
}

// An update does not edit the old line. It appends a full record with the same id, and reading
// then takes the later one.
TEST_F(ConversationStore, UpdateMessageAppendsTheChangedRecord) {
  auto store = open_store();
  write_bytes(messages_jsonl_path(root_, "c1"), line(message("a", "2024-01-01", 5, "old")));
  ASSERT_TRUE(store->update_message("a", "c1", R"({"text":"new"})"));
  auto messages = read_conversation_messages(root_, "c1");
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].content, nlohmann::json({{"text", "new"}}));
  // The sequence is carried over from the old record, so an edited message keeps its place in the
  // conversation.
  EXPECT_EQ((*messages)[0].sequence, 5u);

  const std::string before = read_bytes(messages_jsonl_path(root_, "c1"));
  struct Bad {
    const char* id;
    const char* content;
    const char* error;
  };
  // An unknown message and unreadable content are both found out before anything is appended, and
  // each has its own kind of error.
  for (const Bad& bad : {Bad{"missing", "{}", "Not found: Message not found: missing"},
                         Bad{"a", "not json", "JSON serialization error: "}}) {
    auto updated = store->update_message(bad.id, "c1", bad.content);
    ASSERT_FALSE(updated) << bad.id;
    EXPECT_TRUE(updated.error().message().starts_with(bad.error)) << updated.error().message();
    EXPECT_EQ(read_bytes(messages_jsonl_path(root_, "c1")), before) << "nothing appended";
  }
}

// Every time the store writes comes from the clock it was opened with: conversation and message stamps, the
// run lock, and the instant the cache purge compares against.
TEST_F(ConversationStore, StampsComeFromTheStoresClock) {
  // The clock is held by the test and handed to both openings, so the second one sees the time
  // moved on by the first part of the test.
  async::ManualClock clock(std::chrono::sys_days{std::chrono::year{2030} / 5 / 6} + std::chrono::hours(7));
  const std::string opened_at = format_rfc3339(clock.wall_now());
  // Expires an hour after opening: kept by this opening, purged by one a day later.
  write_bytes(root_ / "shared" / "cache" / "q.json",
              R"({"query":"q","queryHash":"h","results":"r","expiresAt":")" +
                  format_rfc3339(clock.wall_now() + std::chrono::hours(1)) + R"("})");
  auto opened = FileStore::open(root_, clock);
  ASSERT_TRUE(opened) << opened.error().full_text();
  auto store = *opened;
  // The opening ran its purge at 07:00 and the entry is good until 08:00.
  EXPECT_TRUE(exists(root_ / "shared" / "cache" / "q.json"));

  ASSERT_TRUE(store->ensure_conversation("c1", "T"));
  auto meta = load_conversation_meta(root_, "c1");
  ASSERT_TRUE(meta) << meta.error().full_text();
  EXPECT_EQ(meta->created_at, opened_at);
  EXPECT_EQ(meta->updated_at, opened_at);

  // Now 08:30. The cache entry has expired, but the purge belongs to opening a store, so the file
  // is not expected to go yet.
  clock.advance(std::chrono::minutes(90));
  const std::string later = format_rfc3339(clock.wall_now());
  ASSERT_TRUE(store->update_conversation_title("c1", "Renamed"));
  ASSERT_TRUE(store->append_message_parts("m1", "c1", "user", R"({"text":"hi"})", std::nullopt));
  meta = load_conversation_meta(root_, "c1");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->created_at, opened_at);
  EXPECT_EQ(meta->updated_at, later);
  // The caller passes no time to append_message_parts, so the message's createdAt must have come
  // from the store's clock.
  EXPECT_NE(read_bytes(messages_jsonl_path(root_, "c1")).find("\"createdAt\":\"" + later + "\""), std::string::npos)
      << read_bytes(messages_jsonl_path(root_, "c1"));

  ASSERT_TRUE(store->write_run_lock("c1"));
  EXPECT_EQ(read_bytes(run_lock_path(root_, "c1")), run_lock_text(store->session_id(), clock.wall_now()));

  // Moves the clock to 08:30 the next day, well past the expiry, before the second opening purges.
  clock.advance(std::chrono::hours(24));
  ASSERT_TRUE(FileStore::open(root_, clock));
  EXPECT_FALSE(exists(root_ / "shared" / "cache" / "q.json")) << "expired by the clock of the second opening";
}

// Two openings of one root in a process (the routes' store and an agent runtime's) rewrite the same
// index.json: they must exclude each other, or one's write replaces the other's and a created conversation
// is lost from the index (or a write fails on the temporary file the other moved away).
class StoreOpenings : public ConversationStore {};

// The mutex belongs to the real folder, not to the path text or the store object, so however the
// root is spelt its writers exclude each other.
TEST_F(StoreOpenings, OpeningsOfOneRootShareTheWriterMutexOthersDoNot) {
  auto a = open_store();
  // The path passes through conversations, a folder the first opening has just made, and comes
  // back to the root.
  auto b = FileStore::open(root_ / "." / "conversations" / "..");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(&a->writer_mutex(), &(*b)->writer_mutex()) << "the same folder spelt another way";
  fs::create_symlink(root_, dir_.path() / "link");
  auto linked = FileStore::open(dir_.path() / "link");
  ASSERT_TRUE(linked);
  EXPECT_EQ(&a->writer_mutex(), &(*linked)->writer_mutex()) << "the same folder through a link";
  // A different folder needs its own mutex; a single one for the whole process would pass the
  // checks above but make unrelated stores wait for each other.
  auto other = FileStore::open(dir_.path() / "other");
  ASSERT_TRUE(other);
  EXPECT_NE(&a->writer_mutex(), &(*other)->writer_mutex());
}

// Two threads create and rename through separate store objects. Each call reads the index, changes
// it and writes it back, so without a shared lock one thread's write would drop what the other had
// just added.
TEST_F(StoreOpenings, ConversationsCreatedThroughTwoOpeningsAtOnceAreAllIndexed) {
  auto a = open_store();
  auto b = open_store();
  ASSERT_TRUE(a && b);
  constexpr int kEach = 40;
  // One list per thread, so they need no lock of their own. The messages are checked after both
  // threads have been joined.
  std::vector<std::string> failures[2];
  auto create = [&](int side, std::shared_ptr<FileStore> store) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = "s" + std::to_string(side) + "-" + std::to_string(i);
      // Two index changes per conversation, a new entry and a changed title, give 160 in total and
      // many chances for the threads to collide.
      if (auto made = store->ensure_conversation(id, "t"); !made) failures[side].push_back(made.error().full_text());
      if (auto titled = store->update_conversation_title(id, "t2"); !titled)
        failures[side].push_back(titled.error().full_text());
    }
  };
  std::thread first(create, 0, a);
  std::thread second(create, 1, b);
  first.join();
  second.join();
  EXPECT_TRUE(failures[0].empty() && failures[1].empty())
      << (failures[0].empty() ? failures[1].front() : failures[0].front());
  // A set, so a duplicate entry cannot make up for a lost one: 80 different ids have to be
  // present.
  std::set<std::string> indexed;
  for (const auto& e : index()) indexed.insert(e.id);
  EXPECT_EQ(indexed.size(), 2u * kEach) << "conversations lost from the index";
}

}  // namespace
}  // namespace tarvo::storage::file_store
