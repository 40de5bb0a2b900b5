// The local items pass on a real data home: the category order, selection, key filter, busy conversations,
// project identities of conversations, skill packages through the pass, and the single-item re-scan.
#include "server/cloud_sync/local_items_pass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "runtime/employee/employee_record.h"
#include "runtime/employee/store.h"
#include "server/cloud_sync/apply_gate.h"
#include "server/cloud_sync/artifact_scan_support.h"
#include "server/cloud_sync/cloud_sync_activity.h"
#include "server/projects/local_scan_stage.h"
#include "server/projects/memory_entry_file.h"
#include "server/projects/memory_projects.h"
#include "server/projects/project_bindings.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/workspace_binding.h"
#include "storage/text_io.h"
#include "support/checked_runtime.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the local scan over real files in a test home, then checks both the returned scan and what
// the pass leaves on disk, such as conversation metadata, project bindings and skill packages. The
// fixture supplies the inputs and reduces a scan to its ordered keys. One later test sends the
// same pass through the local scan stage. The last two cover the step before a cloud change is
// applied: first that the local content still has the expected hash, then that activity reports,
// running executions and held conversations leave the apply lock available.
const std::set<std::string> kAll = {"conversation", "employee", "schedule", "skill", "memory", "artifact"};

// StoreHome is a protected base: TEST_F bodies are classes derived from this fixture, so they can
// still call its store and path helpers.
class LocalItemsPass : public ::testing::Test, protected testing::StoreHome {
 protected:
  // The busy set holds bare conversation ids such as "c1", while the filter holds full item keys
  // such as "conversation\nc2". By default all categories are selected and no filter applies.
  Result<LocalScan> pass(std::set<std::string> categories = kAll, std::set<std::string> busy = {},
                         KeyFilter filter = std::nullopt) {
    return sync_local_items_pass(
        store(), {data_home(), user_root(), std::move(categories), std::move(busy), std::move(filter)});
  }
  // Writing the same id again changes the stored record, which the hash test below relies on. A
  // failed ASSERT leaves only this helper, not the calling test, and it needs the void return
  // type.
  void employee(const std::string& id, const std::string& name) {
    runtime::employee::EmployeeRecord record;
    record.id = id;
    record.name = name;
    ASSERT_TRUE(runtime::employee::write_employee_record(user_root() / "employees", record));
  }
  // The scan's order is kept and not sorted, so comparing the result with a vector checks the
  // order as well as the membership.
  static std::vector<std::string> keys(const LocalScan& scan) {
    std::vector<std::string> out;
    for (const auto& item : scan.items) out.push_back(local_item_key(item));
    return out;
  }
};

TEST_F(LocalItemsPass, CategoriesInOrderAndOnlyTheSelectedOnes) {
  conversation("c1");
  message("c1", "m1", "user", "hi");
  employee("e1", "Ann");
  tarvo::testing::write_text_file(user_root() / "skills" / "demo" / "SKILL.md", "# demo\n");
  tarvo::testing::write_text_file(user_root() / "downloads" / "d.txt", "d");
  tarvo::testing::write_text_file(user_root() / "shared" / "cognitive" / "n.md", "n");
  auto all = pass();
  ASSERT_TRUE(all) << all.error().full_text();
  // Keys are relative to each category's own folder: "shared/cognitive/n.md" becomes
  // "cognitive/n.md" and "downloads/d.txt" becomes "d.txt". No schedule was written, so that
  // selected category adds nothing.
  EXPECT_EQ(keys(*all), (std::vector<std::string>{"conversation\nc1", "employee\ne1", "skill\ndemo",
                                                  "memory\ncognitive/n.md", "artifact\nd.txt"}));
  auto memory_only = pass({"memory"});
  ASSERT_TRUE(memory_only);
  EXPECT_EQ(keys(*memory_only), std::vector<std::string>{"memory\ncognitive/n.md"});
  // The conversation has no workspace, so there is no project to bind and the passes must not
  // leave a bindings file behind.
  EXPECT_FALSE(fs::exists(projects::project_bindings_path(user_root())));
}

TEST_F(LocalItemsPass, KeyFilterAndBusyConversations) {
  conversation("c1");
  conversation("c2");
  employee("e1", "Ann");
  employee("e2", "Bob");
  auto only_e1 = pass(kAll, {}, KeyFilter(std::set<std::string>{"employee\ne1"}));
  ASSERT_TRUE(only_e1);
  EXPECT_EQ(keys(*only_e1), std::vector<std::string>{"employee\ne1"});
  // Items left out by the filter are not reported as skipped, so an empty set here says nothing
  // about e2 or the conversations.
  EXPECT_TRUE(only_e1->skipped_keys.empty());

  auto busy = pass({"conversation"}, {"c1"});
  ASSERT_TRUE(busy);
  EXPECT_EQ(keys(*busy), std::vector<std::string>{"conversation\nc2"});
  // A busy conversation is missing from the items but named in both sets, so its absence from the
  // items alone must not be read as a deletion.
  EXPECT_EQ(busy->skipped_keys, std::set<std::string>{"conversation\nc1"});
  EXPECT_EQ(busy->held_keys, std::set<std::string>{"conversation\nc1"});
  // The filter comes before the busy check: c1 is busy but was not asked for, so it appears in
  // neither set.
  auto busy_filtered = pass({"conversation"}, {"c1"}, KeyFilter(std::set<std::string>{"conversation\nc2"}));
  ASSERT_TRUE(busy_filtered);
  EXPECT_TRUE(busy_filtered->skipped_keys.empty());
  EXPECT_TRUE(busy_filtered->held_keys.empty());
}

TEST_F(LocalItemsPass, WorkspaceConversationGetsOneStableCloudProject) {
  conversation("c1");
  const fs::path work = data_home().parent_path() / "work" / "Demo";
  fs::create_directories(work);
  // The workspace name has outer spaces and a control character. The project name expected below
  // is plain "Demo", so both are removed on the way.
  ASSERT_TRUE(storage::file_store::set_conversation_workspace(
      store().root(), "c1",
      storage::file_store::PersistedAuthorizedWorkspace{"w1", work.string(), " Demo\x01 ",
                                                        "2026-01-01T00:00:00Z"},
      false));
  auto first = pass({"conversation"});
  ASSERT_TRUE(first) << first.error().full_text();
  // The metadata is read back from the store, which shows that the pass saved the project identity
  // and did not just place it in the scan.
  const auto stored = storage::file_store::read_conversation_meta(store().root(), "c1").value();
  ASSERT_TRUE(stored.source_project);
  // The id is "cloud-project-" followed by a version 4 UUID: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      stored.source_project->id,
      std::regex("cloud-project-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << stored.source_project->id;
  EXPECT_EQ(stored.source_project->name, "Demo");
  const auto snapshot = json::parse(first->items.at(0).content);
  // The workspace record with its local path stays out of the scanned content; the conversation is
  // tied to its project by the source project id instead.
  EXPECT_FALSE(snapshot["conversation"].contains("authorizedWorkspace"));
  EXPECT_EQ(snapshot["conversation"]["sourceProject"]["id"], stored.source_project->id);
  const auto bindings = projects::load_project_bindings(user_root()).value();
  ASSERT_EQ(bindings.projects.count(stored.source_project->id), 1u);
  // The bytes are taken before the second pass. A new id on each run would change this file and
  // also the conversation's content hash, making an untouched conversation look modified.
  const std::string bytes = storage::read_file_bytes(projects::project_bindings_path(user_root())).value();
  auto second = pass({"conversation"});
  ASSERT_TRUE(second);
  EXPECT_EQ(storage::read_file_bytes(projects::project_bindings_path(user_root())).value(), bytes);
  EXPECT_EQ(second->items.at(0).content_sha256, first->items.at(0).content_sha256);
}

TEST_F(LocalItemsPass, SkillThroughThePassAndItsSecondRun) {
  tarvo::testing::write_text_file(user_root() / "skills" / "demo" / "SKILL.md", "# demo\n");
  auto first = pass({"skill"});
  ASSERT_TRUE(first) << first.error().full_text();
  const fs::path packages = user_root() / "cloud-storage" / "skill-packages";
  const fs::path archive = packages / "2a97516c354b68848cdbd8f54a226a0a55b21ed138e207ad6c5cbb9c00aa5aea.zip";
  const fs::path fingerprint =
      packages / "2a97516c354b68848cdbd8f54a226a0a55b21ed138e207ad6c5cbb9c00aa5aea.fingerprint";
  ASSERT_EQ(first->items.size(), 1u);
  // The item's hash is that of the packed archive, not of SKILL.md, so the archive has to exist by
  // the time the pass returns.
  EXPECT_EQ(first->items[0].content_sha256, projects::sha256_file_hex(archive).value());
  struct stat before {};
  ASSERT_EQ(::stat(fingerprint.c_str(), &before), 0);
  // An unchanged skill must not have its fingerprint file rewritten. The test compares the
  // modification time in seconds and nanoseconds, as either part alone could match by chance.
  ASSERT_TRUE(pass({"skill"}));
  struct stat after {};
  ASSERT_EQ(::stat(fingerprint.c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

  // An unsafe name fails the whole pass: no partial result.
  employee("e1", "Ann");
  // "aux" is a reserved device name on Windows whatever its extension, so a package holding it
  // could not be unpacked there.
  tarvo::testing::write_text_file(user_root() / "skills" / "demo" / "aux.md", "x");
  // Employees come before skills in the pass order, so e1 stands for an item that would be ready
  // by the time the skill fails.
  auto failed = pass({"employee", "skill"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().full_text().find("unsafe path component 'aux.md' in aux.md: "), std::string::npos);
}

TEST_F(LocalItemsPass, RescanFindsOneItemOrNothing) {
  employee("e1", "Ann");
  employee("e2", "Bob");
  auto found = rescan_local_item(store(), data_home(), user_root(), kAll, "employee\ne2");
  ASSERT_TRUE(found) << found.error().full_text();
  // The outer result tells whether the scan worked and the inner optional whether the item was
  // found. Both are checked before the item is read.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->display_name, "Bob");
  // Finding nothing is a success with an empty optional, not an error. No skill was written here
  // and its category is not selected.
  auto absent = rescan_local_item(store(), data_home(), user_root(), {"employee"}, "skill\ndemo");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(LocalItemsPass, ProjectMemoryFolderGetsALegacyBucketOnce) {
  tarvo::testing::write_text_file(user_root() / "project_memories" / "misc-folder" / "entries" / "a.md", "a");
  tarvo::testing::write_text_file(user_root() / "project_memories" / ".hidden" / "entries" / "b.md", "b");
  tarvo::testing::write_text_file(user_root() / "project_memories" / ".cloud-conflicts" / "x" / "c.md", "c");
  auto scan = pass({"memory"});
  ASSERT_TRUE(scan) << scan.error().full_text();
  const auto mappings = projects::read_memory_project_mappings(user_root()).value();
  ASSERT_EQ(mappings.buckets.count("misc-folder"), 1u);
  // The folder name itself is not used as the bucket: the mapping gives it an id made of "legacy_"
  // and 64 hexadecimal digits.
  EXPECT_TRUE(std::regex_match(mappings.buckets.at("misc-folder"), std::regex("legacy_[0-9a-f]{64}")));
  bool copy = false;
  // A conflict copy is still scanned although its folder starts with a dot. Its key replaces
  // "project_memories" with "project".
  for (const auto& item : scan->items) copy |= item.logical_key == "project/.cloud-conflicts/x/c.md";
  EXPECT_TRUE(copy);
}

}  // namespace
}  // namespace tarvo::server::cloud_sync

namespace tarvo::server::cloud_sync {
namespace {

// The pass as the local scan stage runs it: the skill package of a real data home reaches the scan.
TEST_F(LocalItemsPass, ThroughTheLocalScanStage) {
  tarvo::testing::write_text_file(user_root() / "skills" / "demo" / "SKILL.md", "# demo\n");
  conversation("busy");
  // The passes get a second store opened on the fixture's root, so they see the conversation
  // written just before.
  auto opened = storage::file_store::FileStore::open(store().root());
  ASSERT_TRUE(opened);
  projects::LocalScanInput input;
  input.roots = {data_home(), user_root()};
  input.enabled_categories = {"skill", "conversation", "artifact"};
  // The stage takes full item keys here, unlike the pass itself, which takes bare conversation
  // ids.
  input.busy_keys = {"conversation\nbusy"};
  input.index_artifacts = true;
  auto scan = projects::prepare_local_scan(input, local_scan_passes(*opened));
  ASSERT_TRUE(scan) << scan.error().full_text();
  EXPECT_EQ(keys(*scan), std::vector<std::string>{"skill\ndemo"});
  // The busy conversation is held and not listed, so the skill is the only item expected above.
  // The artifact category is selected too but has no files.
  EXPECT_TRUE(scan->held_keys.contains("conversation\nbusy"));
  EXPECT_TRUE(fs::exists(user_root() / "cloud-storage" / "skill-packages" /
                         "2a97516c354b68848cdbd8f54a226a0a55b21ed138e207ad6c5cbb9c00aa5aea.zip"));
}

}  // namespace
}  // namespace tarvo::server::cloud_sync

namespace tarvo::server::cloud_sync {
namespace {

using ApplyGate = LocalItemsPass;

TEST_F(ApplyGate, ConfirmLocalUnchangedRows) {
  employee("e1", "Ann");
  auto scanned = rescan_local_item(store(), data_home(), user_root(), {"employee"}, "employee\ne1").value();
  ASSERT_TRUE(scanned);
  const std::string hash = scanned->content_sha256;
  EXPECT_TRUE(confirm_local_unchanged(store(), data_home(), user_root(), "employee\ne1", hash));
  // An empty expected hash means that the item should not exist locally. It confirms for an
  // unknown employee and is refused just below for e1, which does exist.
  EXPECT_TRUE(confirm_local_unchanged(store(), data_home(), user_root(), "employee\nnone", std::nullopt));
  EXPECT_EQ(confirm_local_unchanged(store(), data_home(), user_root(), "employee\ne1", std::nullopt)
                .error()
                .message(),
            "同步期间本地内容已变化，云端更新已延后应用");
  // Only the name changes, yet the content hash differs from the one scanned earlier, so the
  // earlier hash no longer confirms.
  employee("e1", "Ann, renamed");
  EXPECT_EQ(
      confirm_local_unchanged(store(), data_home(), user_root(), "employee\ne1", hash).error().message(),
      "同步期间本地内容已变化，云端更新已延后应用");
  // The key has no newline between category and id, so it is rejected as invalid before any
  // question of changed content.
  EXPECT_EQ(confirm_local_unchanged(store(), data_home(), user_root(), "employee-e1", hash).error().message(),
            "云同步状态键无效");
}

// The gate over a registry of its own clock: which reports, held conversations and executions refuse.
TEST_F(ApplyGate, GateRows) {
  auto storage = std::make_shared<storage::CurrentUserStorage>(data_home());
  ASSERT_TRUE(storage->activate(1, 2));
  // The guard is captured once the account is active and stays tied to that activation. The end of
  // the test depends on this when it deactivates the storage.
  AccountGuard guard = capture_account_guard(storage).value();
  // The test supplies the lock itself so that it can set the held conversations and look at the
  // mutex. All rows share it.
  guard.apply_lock = std::make_shared<SyncApplyLock>();
  async::Runtime runtime(tarvo::test::checked_runtime_options());
  runtime.start();
  struct Row {
    const char* what;
    CloudSyncActivity report;
    std::chrono::seconds age;
    const char* key;
    std::vector<std::string> related;
    // These are bare conversation ids, while the key and the related entries are full item keys.
    std::set<std::string> held_conversations;
    bool execution_running;
    bool admitted;
  };
  auto report = [](bool active, bool tool, std::vector<CloudSyncBusyResource> busy = {}) {
    CloudSyncActivity a;
    a.client_id = "tab";
    a.sequence = 1;
    a.client_active = active;
    a.tool_or_task_running = tool;
    a.busy_resources = std::move(busy);
    return a;
  };
  // Composing with a draft present does not block an apply, as its row shows; sharing, restoring
  // or choosing a file does.
  CloudSyncActivity composing = report(true, false);
  composing.is_composing = true;
  composing.draft_present = true;
  CloudSyncActivity sharing = report(false, false);
  sharing.sharing_restoring_or_choosing_file = true;
  const std::vector<CloudSyncBusyResource> c1{{"conversation", "c1"}};
  using std::chrono::seconds;
  // A running tool blocks for longer when its client is inactive: an active client's report is
  // still refused at 59 seconds and admitted at 61, an inactive one's is refused at 299 and
  // admitted at 300. An artifact is not tied to a conversation by its own key: "artifact\nc1/x" is
  // refused for c1 only when the related keys name it. A busy resource with a blank id blocks
  // nothing.
  const Row rows[] = {
      {"active client's tool, 59 s", report(true, true), seconds(59), "skill\nx", {}, {}, false, false},
      {"active client's tool, 61 s", report(true, true), seconds(61), "skill\nx", {}, {}, false, true},
      {"inactive client's tool, 299 s", report(false, true), seconds(299), "skill\nx", {}, {}, false, false},
      {"inactive client's tool, 300 s", report(false, true), seconds(300), "skill\nx", {}, {}, false, true},
      {"only composing", composing, seconds(0), "skill\nx", {}, {}, false, true},
      {"sharing", sharing, seconds(0), "skill\nx", {}, {}, false, false},
      {"busy conversation", report(false, false, c1), seconds(0), "conversation\nc1", {}, {}, false, false},
      {"busy related conversation",
       report(false, false, c1),
       seconds(0),
       "artifact\nc1/x",
       {"conversation\nc1"},
       {},
       false,
       false},
      {"busy resource without a key",
       report(false, false, {{"conversation", " "}}),
       seconds(0),
       "conversation\nc1",
       {},
       {},
       false,
       true},
      {"held conversation", report(true, false), seconds(0), "conversation\nc1", {}, {"c1"}, false, false},
      {"held conversation, related",
       report(true, false),
       seconds(0),
       "artifact\nc1/x",
       {"conversation\nc1"},
       {"c1"},
       false,
       false},
      {"held conversation, other key",
       report(true, false),
       seconds(0),
       "artifact\nc1/x",
       {},
       {"c1"},
       false,
       true},
      {"execution running", report(true, false), seconds(0), "skill\nx", {}, {}, true, false},
  };
  for (const auto& row : rows) {
    // The clock captures this by reference, so it is declared before the registry and outlives it.
    // Moving it replaces waiting in real time.
    std::chrono::steady_clock::duration elapsed{};
    ActivityClocks clocks;
    clocks.monotonic = [&elapsed] { return std::chrono::steady_clock::time_point(elapsed); };
    // Wall time stands still, so the rows age by the monotonic clock alone.
    clocks.wall_millis = [] { return std::uint64_t{1'700'000'000'000}; };
    async::Notify* no_wakeup = nullptr;
    CloudSyncActivityRegistry registry(clocks, no_wakeup);
    registry.set_lease_tables(LeaseTableHooks{[] {}, [&] { return row.execution_running; }});
    registry.report(row.report, storage->scope_generation());
    // The report goes in at time zero and the clock moves afterwards. In the other order each
    // report would be of age zero when checked.
    elapsed += row.age;
    guard.apply_lock->held_conversation_ids = row.held_conversations;
    // The second form knows nothing of held conversations.
    EXPECT_EQ(local_apply_allowed(guard, row.key, row.related, &registry).value(),
              row.held_conversations.empty() ? row.admitted : true)
        << row.what;
    // The slot lives until the end of the iteration and its release frees the shared lock. If it
    // were kept longer, the next row would find the lock taken.
    auto slot =
        async::block_on(runtime.executor(), acquire_local_apply_slot(guard, row.key, row.related, &registry));
    // A refusal is a successful result with an empty slot; an error is a different outcome, seen
    // below after the account is gone.
    ASSERT_TRUE(slot) << row.what;
    EXPECT_EQ(slot->has_value(), row.admitted) << row.what;
    // An admitted item keeps the lock until its commit is done; a refusal leaves it free.
    EXPECT_EQ(guard.apply_lock->mutex.is_locked(), row.admitted) << row.what;
  }
  // The guard still refers to the activation that has now ended, so acquiring must fail with an
  // error, not a plain refusal, and must leave the lock free.
  storage->deactivate();
  auto switched = async::block_on(runtime.executor(), acquire_local_apply_slot(guard, "skill\nx", {}));
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().message(), "cloud_sync_stage=account_generation");
  EXPECT_FALSE(guard.apply_lock->mutex.is_locked());
  runtime.stop();
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
