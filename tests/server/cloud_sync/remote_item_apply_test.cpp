// Cloud items applied locally: base snapshots, execution markers, employees and schedules with their copies
// and device-only fields, skill packages within the archive limits, file placement and the snapshot reader.
#include "server/cloud_sync/remote_item_apply.h"

#include <chrono>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "runtime/agenda/agenda_item.h"
#include "runtime/agenda/agenda_store.h"
#include "runtime/employee/employee_record.h"
#include "runtime/employee/store.h"
#include "server/cloud_sync/artifact_scan_support.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/conversation_snapshot.h"
#include "server/cloud_sync/local_items_pass.h"
#include "server/cloud_sync/remote_item.h"
#include "server/cloud_sync/snapshot_apply.h"
#include "server/cloud_sync/sync_base.h"
#include "server/cloud_sync/sync_state.h"
#include "server/cloud_sync/sync_state_file.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/files.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/workspace_binding.h"
#include "storage/text_io.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvo::testing::write_text_file;

// Builds an item as the cloud would list it. An empty copy_kind means the item itself, while
// "conflict" and "restore" mean a copy to be stored under its own key. is_conflict_copy is left
// for the test to set.
RemoteItem remote(std::string category, std::string key, std::string copy_kind = "",
                  bool has_conflict = false) {
  RemoteItem item;
  item.id = "csitem_AAAAAAAAAAAAAAAAAAAAAAAA";
  item.category = std::move(category);
  item.logical_key = std::move(key);
  item.revision = "r1";
  // A fixed digest that no content here hashes to, so a test can tell a fingerprint taken from the
  // item from one computed out of the applied content.
  item.content_sha256 = std::string(64, 'c');
  item.copy_kind = std::move(copy_kind);
  item.has_conflict = has_conflict;
  return item;
}

// Goes through the store's own record writer, so the text has the form of a real employee file.
// next_run_at is never set; where a test finds it after applying, it was worked out on this side.
std::string employee_text(const std::string& id, const std::string& name,
                          std::optional<UtcTime> last_run = {}) {
  runtime::employee::EmployeeRecord record;
  record.id = id;
  record.name = name;
  // Daily at 09:00. An enabled schedule matters because copies must come out with it switched off.
  record.cron = "0 9 * * *";
  record.cron_enabled = true;
  if (last_run) record.last_run_at = runtime::employee::Instant{*last_run};
  return runtime::employee::employee_record_text(record);
}

// Starts 24 hours ahead, so the item is still to come while the test runs. The organizer is a
// plain id; no such employee is created by the schedule test.
runtime::agenda::AgendaItem agenda_item(const std::string& id) {
  runtime::agenda::AgendaItem item;
  item.id = id;
  item.title = "晨报";
  item.prompt = "p";
  item.organizer_employee_id = "e1";
  item.start_at = std::chrono::system_clock::now() + std::chrono::hours(24);
  item.timezone = "UTC";
  return item;
}

// A zip written by libarchive: SKILL.md plus `extra` entries, or one entry of `zeros` zero bytes.
std::string skill_zip(int extra, std::size_t zeros = 0) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // libarchive hands the bytes to the write callback, which appends them to out and must return
  // how many it took; a smaller count would mean a partial write. The open and close callbacks are
  // not needed for a string.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t size) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  auto add = [&](const std::string& name, const std::string& bytes) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size is set before the header is written, since the header describes the data that
    // follows it.
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, e);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  };
  // Written in every archive, so the entry count is one more than extra: skill_zip(2) holds
  // SKILL.md, f0.txt and f1.txt.
  add("demo/SKILL.md", "---\nname: demo\ndescription: d\n---\nbody\n");
  for (int i = 0; i < extra; ++i) add("demo/f" + std::to_string(i) + ".txt", "x");
  // A long run of zeros compresses to a tiny fraction of its size, which gives a small archive
  // with a very large entry.
  if (zeros) add("demo/big.bin", std::string(zeros, '\0'));
  // Closing writes the zip's central directory through the callback, so out is a complete archive
  // only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The aliases below reuse this fixture under other suite names, which groups the tests by subject
// without repeating the helpers.
class RemoteItemApply : public ::testing::Test, protected testing::StoreHome {
 protected:
  UserScopePaths paths() const { return {data_home(), user_root()}; }
  // The string in the result is the content fingerprint of what was applied; several tests compare
  // it between calls.
  Result<std::string> apply(const RemoteItem& item, std::string_view content) {
    return apply_remote_item(store(), paths(), item, content);
  }
  // Opens a new EmployeeStore on each call and loads by id, so the tests see what apply left on
  // disk and not a record they hold themselves.
  Result<runtime::employee::EmployeeRecord> employee(const std::string& id) {
    return runtime::employee::load_employee(
        runtime::employee::EmployeeStore(user_root() / "employees", data_home() / "templates"), id);
  }
  // Spells the path out instead of using the path functions, which pins the layout on disk: kind
  // of marker, category, then the SHA-256 of the id with its extension. A change of layout would
  // orphan existing markers.
  bool marker(const char* folder, const std::string& type, const std::string& id, const char* ext) {
    return fs::exists(user_root() / "cloud-storage" / folder / type / (sha256_hex(id) + ext));
  }
};

using SyncBaseSnapshot = RemoteItemApply;
using ExecutionMarkers = RemoteItemApply;
using SnapshotApply = RemoteItemApply;

TEST_F(SyncBaseSnapshot, OneFilePerKeyAndTheRecordFromTheItem) {
  SyncState state;
  RemoteItem item = remote("skill", "writer/SKILL.md", "", false);
  // The flag is set while copy_kind is empty here and "restore" in the second write. The record
  // ends as "restore", so an explicit kind wins over the flag.
  item.is_conflict_copy = true;
  ASSERT_TRUE(write_sync_base(user_root(), state, "skill\nwriter/SKILL.md", item, "one", "f1"));
  item.revision = "r2";
  item.copy_kind = "restore";
  ASSERT_TRUE(write_sync_base(user_root(), state, "skill\nwriter/SKILL.md", item, "two", "f2"));
  const fs::path base = sync_base_path(user_root(), "skill\nwriter/SKILL.md");
  // The file name is a hash of category, newline and key together, so the slash in the key makes
  // no subfolder and the same key always overwrites one file.
  EXPECT_EQ(base.filename(), sha256_hex("skill\nwriter/SKILL.md") + ".bin");
  EXPECT_EQ(storage::read_file_bytes(base).value(), "two");
  EXPECT_NE(sync_base_path(user_root(), "skill\nwriter"), base);
  const SyncedItem& record = state.items.at("skill\nwriter/SKILL.md");
  EXPECT_EQ(record.revision, "r2");
  EXPECT_EQ(record.copy_kind, "restore");
  // The record's local hash is the last argument of the call, not the content_sha256 of the item.
  EXPECT_EQ(record.local_content_sha256, "f2");
  EXPECT_FALSE(record.relationship_fingerprint);
  RemoteItem conflict = remote("memory", "k");
  conflict.is_conflict_copy = true;
  ASSERT_TRUE(write_sync_base(user_root(), state, "memory\nk", conflict, "", "f"));
  // With the flag set and no kind given, the record falls back to "conflict".
  EXPECT_EQ(state.items.at("memory\nk").copy_kind, "conflict");
  // An iterator equal to the end would mean an empty folder, and the loop below would then check
  // nothing.
  EXPECT_EQ(fs::directory_iterator(base.parent_path()) == fs::directory_iterator(), false);
  for (const auto& entry : fs::directory_iterator(base.parent_path()))
    EXPECT_NE(entry.path().extension(), ".tmp");
  // Removing a base that was never written must pass quietly; an exception here would fail the
  // test.
  remove_cloud_base_snapshot(user_root(), "never\nhad");
}

TEST_F(ExecutionMarkers, RecordIdRowsAndMarkerFiles) {
  std::string chinese;
  // 43 characters of three UTF-8 bytes each make 129 bytes, one over the limit of 128. The row is
  // refused although it is far below 128 characters, so the limit counts bytes.
  for (int i = 0; i < 43; ++i) chinese += "员";
  struct Row {
    std::string id;
    bool ok;
  };
  // Only the exact names "." and ".." and ids with a slash or backslash are refused. Dots inside a
  // longer name, as in "..." or "a..b", do not climb out of a folder and are accepted, and so is a
  // colon.
  const Row rows[] = {{std::string(128, 'a'), true},
                      {std::string(129, 'a'), false},
                      {chinese, false},
                      {"", false},
                      {".", false},
                      {"..", false},
                      {"a/b", false},
                      {"a\\b", false},
                      {"...", true},
                      {"a..b", true},
                      {"a:b", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    auto valid = validate_cloud_record_id(row.id);
    EXPECT_EQ(valid.has_value(), row.ok);
    if (!valid) {
      EXPECT_EQ(valid.error().message(), "云端记录 ID 不安全");
    }
  }
  // Skills have no execution to manage: the call succeeds but writes nothing, not even the
  // cloud-storage folder.
  ASSERT_TRUE(write_managed_execution_marker(user_root(), "skill", "s"));
  EXPECT_FALSE(fs::exists(user_root() / "cloud-storage"));
  ASSERT_TRUE(set_execution_conflict_marker(user_root(), "employee", "E", true));
  // Setting the marker twice and clearing it twice, below, must both succeed, so a caller need not
  // check the current state first.
  ASSERT_TRUE(set_execution_conflict_marker(user_root(), "employee", "E", true));
  // The file holds the id in plain form, since the name is only a hash and cannot be turned back
  // into it.
  EXPECT_EQ(storage::read_file_bytes(execution_conflict_marker_path(user_root(), "employee", "E")).value(),
            "E");
  // "E" and "e" hash to different names, so ids that differ only in case keep separate markers
  // even on a file system that ignores case.
  EXPECT_FALSE(marker("execution-conflicts", "employee", "e", ".disabled"));
  ASSERT_TRUE(set_execution_conflict_marker(user_root(), "employee", "E", false));
  ASSERT_TRUE(set_execution_conflict_marker(user_root(), "employee", "E", false));
  EXPECT_FALSE(marker("execution-conflicts", "employee", "E", ".disabled"));
}

TEST_F(RemoteItemApply, EmployeeRows) {
  // Five hours back, so it cannot be confused with the current time that the cloud content carries
  // further down.
  const auto last = std::chrono::system_clock::now() - std::chrono::hours(5);
  ASSERT_TRUE(apply(remote("employee", "e1"), employee_text("e1", "Ann")));
  auto e1 = employee("e1");
  ASSERT_TRUE(e1) << e1.error().full_text();
  // employee_text leaves this field unset, so its presence shows that applying an enabled cron
  // employee works out the next run.
  EXPECT_TRUE(e1->next_run_at);
  EXPECT_EQ(storage::read_file_bytes(managed_execution_marker_path(user_root(), "employee", "e1")).value(),
            "e1");
  EXPECT_FALSE(marker("execution-conflicts", "employee", "e1", ".disabled"));

  // The local lastRunAt survives content that says otherwise; the fingerprint ignores it.
  runtime::employee::EmployeeRecord local = *e1;
  // Written straight to disk, as a run on this device would leave it, before the cloud content is
  // applied over it.
  local.last_run_at = runtime::employee::Instant{last};
  ASSERT_TRUE(runtime::employee::write_employee_record(user_root() / "employees", local));
  auto fingerprint =
      apply(remote("employee", "e1"), employee_text("e1", "Ann", std::chrono::system_clock::now()));
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(employee("e1")->last_run_at, runtime::employee::Instant{last});
  // The first content had a last run of now and this one has none, yet both give the same
  // fingerprint. If the run time counted, every run would look like a change to the employee.
  EXPECT_EQ(*fingerprint, apply(remote("employee", "e1"), employee_text("e1", "Ann")).value());

  struct Row {
    RemoteItem item;
    std::string name;
    bool disabled;
  };
  // Both rows set has_conflict, so the different results come from copy_kind alone: the conflict
  // copy gets the disabled marker, the restore copy does not. The name suffix tells the user which
  // kind it is.
  const Row rows[] = {{remote("employee", "e1-copy", "conflict", true), "Ann（保留副本）", true},
                      {remote("employee", "e1-restored", "restore", true), "Ann（恢复副本）", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.item.logical_key);
    // The content still says "e1" while the key names the copy. For a copy the key becomes the new
    // id; the same difference without a copy_kind is refused below.
    ASSERT_TRUE(apply(row.item, employee_text("e1", "Ann")));
    auto copy = employee(row.item.logical_key);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->name, row.name);
    // A copy that kept its schedule would run beside the original, so it arrives with cron off and
    // without a next run.
    EXPECT_FALSE(copy->cron_enabled);
    EXPECT_FALSE(copy->next_run_at);
    EXPECT_EQ(marker("execution-conflicts", "employee", row.item.logical_key, ".disabled"), row.disabled);
    EXPECT_TRUE(marker("managed-execution", "employee", row.item.logical_key, ".managed"));
  }
  auto mismatch = apply(remote("employee", "other"), employee_text("e1", "Ann"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "云端员工 ID 与项目不一致");
  // The refusal comes before anything is written: no folder is left behind under the key.
  EXPECT_FALSE(fs::exists(user_root() / "employees" / "other"));
  // Key and content agree on ".." here, so the id comparison cannot be what refuses it; the check
  // of the id itself has to.
  auto unsafe = apply(remote("employee", ".."), employee_text("..", "Ann"));
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message(), "云端记录 ID 不安全");
  auto unknown = apply(remote("cognitive", "x"), "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "不支持的云同步类别：cognitive");
}

TEST_F(RemoteItemApply, ScheduleRows) {
  const auto store_at = runtime::agenda::agenda_store_at(user_root());
  runtime::agenda::AgendaItem local = agenda_item("s1");
  // The local values, 5 and "/work/here", differ from the cloud's 9 and "/cloud/elsewhere", so
  // each field read back shows which side it came from.
  local.occurrence_count = 5;
  local.workspace_path = "/work/here";
  // Written directly to the item's file, without apply, to stand as the state this device had
  // before the sync.
  ASSERT_TRUE(
      runtime::agenda::serialize_AgendaItem(runtime::agenda::agenda_item_path(store_at.root(), "s1"), local));
  runtime::agenda::AgendaItem cloud = agenda_item("s1");
  cloud.occurrence_count = 9;
  cloud.workspace_path = "/cloud/elsewhere";
  const std::string text = runtime::agenda::agenda_item_file_text(cloud);
  ASSERT_TRUE(apply(remote("schedule", "s1"), text));
  // The firing count travels (what fired elsewhere shows here); the workspace stays this device's.
  auto applied = runtime::agenda::load_agenda_item(store_at, "s1").value();
  EXPECT_EQ(applied.occurrence_count, 9u);
  EXPECT_EQ(applied.workspace_path, "/work/here");
  {
    // A version from before the count travelled leaves the count here alone; an older version than the
    // item here (a firing recorded since) does not roll its count back.
    nlohmann::json uncounted = nlohmann::json::parse(text);
    // Removes the field from the JSON altogether. An absent count must not be read as 0, which
    // would reset the 9 stored here.
    uncounted.erase("occurrenceCount");
    ASSERT_TRUE(apply(remote("schedule", "s1"), uncounted.dump()));
    EXPECT_EQ(runtime::agenda::load_agenda_item(store_at, "s1").value().occurrence_count, 9u);
    runtime::agenda::AgendaItem fired = runtime::agenda::load_agenda_item(store_at, "s1").value();
    fired.occurrence_count = 10;
    // Five seconds past the cloud item's stamp makes the local item the newer one. Applying the
    // old text, which says 9, then leaves the local 10 in place.
    fired.updated_at = cloud.updated_at.value + std::chrono::seconds(5);
    ASSERT_TRUE(runtime::agenda::serialize_AgendaItem(
        runtime::agenda::agenda_item_path(store_at.root(), "s1"), fired));
    ASSERT_TRUE(apply(remote("schedule", "s1"), text));
    EXPECT_EQ(runtime::agenda::load_agenda_item(store_at, "s1").value().occurrence_count, 10u);
  }
  // The text carries s1 and is stored as s2, which is allowed only because this is a copy. The
  // firing count and workspace belong to the original: the copy starts at 0 without a workspace,
  // and is paused so that it does not fire beside s1.
  ASSERT_TRUE(apply(remote("schedule", "s2", "restore"), text));
  auto copy = runtime::agenda::load_agenda_item(store_at, "s2").value();
  EXPECT_EQ(copy.title, "晨报（恢复副本）");
  EXPECT_EQ(copy.status, runtime::agenda::AgendaStatus::Paused);
  EXPECT_FALSE(copy.next_fire_at);
  EXPECT_EQ(copy.occurrence_count, 0u);
  EXPECT_FALSE(copy.workspace_path);
  EXPECT_FALSE(marker("execution-conflicts", "schedule", "s2", ".disabled"));
  // The same text without a copy_kind is refused, because its id s1 does not match the key.
  auto mismatch = apply(remote("schedule", "s3"), text);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "云端日程 ID 与项目不一致");
}

TEST_F(RemoteItemApply, SkillPackagesWithinTheArchiveLimits) {
  // A bystander skill: it must still be there after three refused packages and one installed one.
  write_text_file(user_root() / "skills" / "keep" / "SKILL.md", "---\nname: keep\ndescription: k\n---\n");
  struct Row {
    std::string zip;
    std::string cause;
  };
  // 4096 extra files and SKILL.md make 4097 entries, too many for one package. The second row
  // stays low on entries but has one of 8,388,608 zero bytes, which trips the ratio limit instead.
  // The third never opens as a zip.
  const Row rows[] = {{skill_zip(4096), "skill archive has too many entries"},
                      {skill_zip(0, 8u << 20), "skill archive entry exceeds the compression ratio limit"},
                      {"not a zip", "open zip"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cause);
    auto refused = apply(remote("skill", "demo"), row.zip);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "云端技能包格式无效");
    // The message is the same for each row, so only the full text, which includes the cause, shows
    // that the intended limit refused the archive and not some earlier check.
    EXPECT_NE(refused.error().full_text().find(row.cause), std::string::npos) << refused.error().full_text();
    EXPECT_FALSE(fs::exists(user_root() / "skills" / "demo"));
    // is_empty throws on a missing path, so this also requires the unpack folder itself to remain.
    // What matters is that a refused archive leaves no partly unpacked files in it.
    EXPECT_TRUE(fs::is_empty(user_root() / "cloud-storage" / "skill-unpack"));
  }
  // The same key works right after the refusals, so they leave nothing that blocks a later
  // install.
  auto installed = apply(remote("skill", "demo"), skill_zip(2));
  ASSERT_TRUE(installed) << installed.error().full_text();
  EXPECT_TRUE(fs::exists(user_root() / "skills" / "demo" / "f1.txt"));
  EXPECT_TRUE(fs::exists(user_root() / "skills" / "keep" / "SKILL.md"));
  EXPECT_TRUE(fs::is_empty(user_root() / "cloud-storage" / "skill-unpack"));
  // The archive is a valid one and its inner folder is "demo", so the refusal can only be about
  // the key, which names the target folder.
  auto unsafe = apply(remote("skill", "_hidden"), skill_zip(0));
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message(), "云端技能目录名不安全：_hidden");
}

TEST_F(RemoteItemApply, FilesArePlacedThroughATemporarySibling) {
  // A key with a path below the skill name is a single file and its content is stored as it is;
  // only a bare skill name is unpacked as a package.
  ASSERT_TRUE(apply(remote("skill", "demo/LICENSE"), "MIT"));
  EXPECT_EQ(storage::read_file_bytes(user_root() / "skills" / "demo" / "LICENSE").value(), "MIT");
  EXPECT_FALSE(fs::exists(user_root() / "skills" / "demo" / "LICENSE..cloud-sync.tmp"));
  ASSERT_TRUE(apply(remote("artifact", "hello.txt"), "hi"));
  EXPECT_EQ(storage::read_file_bytes(user_root() / "downloads" / "hello.txt").value(), "hi");
  // Joined under downloads this would land in the user root, the place checked on the next line.
  auto escape = apply(remote("artifact", "../escape.txt"), "x");
  EXPECT_FALSE(escape);
  EXPECT_FALSE(fs::exists(user_root() / "escape.txt"));
  // "bare" has an empty parent path, so there is no folder to create or to put the temporary
  // sibling in. It is refused instead of being written to the current directory.
  EXPECT_EQ(write_bytes_into_target("bare", "x").error().message(), "目标路径无父目录");
}

TEST_F(RemoteItemApply, InstallsDownloadedFiles) {
  const fs::path download = data_home() / "download.bin";
  write_text_file(download, skill_zip(1));
  RemoteItem package = remote("skill", "demo");
  package.original_logical_key = "nested/demo";
  // original_logical_key says "nested/demo", but the package is installed under logical_key, as
  // skills/demo shows below.
  auto installed =
      install_cloud_skill_dir(store(), paths(), package, cloud_storage::DownloadedPath{download});
  ASSERT_TRUE(installed) << installed.error().full_text();
  // For a package the item's own digest is returned unchanged, not a hash of the unpacked files.
  EXPECT_EQ(*installed, package.content_sha256);
  EXPECT_TRUE(fs::exists(user_root() / "skills" / "demo" / "f0.txt"));
  // The downloaded file stays after the install, so whoever downloaded it still has to remove it.
  EXPECT_TRUE(fs::exists(download));
  EXPECT_TRUE(fs::is_empty(user_root() / "cloud-storage" / "skill-unpack"));

  // Reuses the path the successful install read from. Too many entries are refused for a file on
  // disk as they are for bytes in memory.
  write_text_file(download, skill_zip(4096));
  auto refused = install_cloud_skill_dir(store(), paths(), remote("skill", "other"),
                                         cloud_storage::DownloadedPath{download});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "云端技能包格式无效");
  EXPECT_FALSE(fs::exists(user_root() / "skills" / "other"));
  EXPECT_TRUE(fs::is_empty(user_root() / "cloud-storage" / "skill-unpack"));
  // A file that cannot be opened gets a message of its own with the path, so it is not mistaken
  // for a damaged package.
  auto missing = install_cloud_skill_dir(store(), paths(), remote("skill", "other"),
                                         cloud_storage::DownloadedPath{data_home() / "nothing.zip"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "打开云端技能包失败: " + (data_home() / "nothing.zip").string());

  // A restore copy of a package is a file of its own, copied to its target.
  RemoteItem restored = remote("skill", ".cloud-restored/csitem_AAAAAAAAAAAAAAAAAAAAAAAA/demo", "restore");
  // These bytes are no valid archive. The install can only succeed because a restore copy is
  // stored as a file and never unpacked.
  write_text_file(download, "zip bytes");
  ASSERT_TRUE(install_cloud_skill_dir(store(), paths(), restored, cloud_storage::DownloadedPath{download}));
  EXPECT_EQ(storage::read_file_bytes(user_root() / "skills" / restored.logical_key).value(), "zip bytes");

  // The same entry point takes other categories and content held in memory. For an employee the
  // fingerprint is computed from the record, so it differs from the item's fixed digest of 64
  // times 'c'.
  auto employee_hash = install_cloud_skill_dir(store(), paths(), remote("employee", "e9"),
                                               cloud_storage::DownloadedBytes{employee_text("e9", "Eve")});
  ASSERT_TRUE(employee_hash);
  EXPECT_NE(*employee_hash, std::string(64, 'c'));
}

TEST_F(SnapshotApply, SnapshotRowsBetweenTwoDataHomes) {
  // The snapshot the local items pass uploads from one data home, applied on a second.
  testing::StoreHome source;
  source.conversation("c1");
  source.message("c1", "m1", "user", "hello");
  // Runs the real upload pass, limited to conversations, so the content applied below is what a
  // device would send and not a hand-written sample.
  auto scan = sync_local_items_pass(source.store(),
                                    {source.data_home(), source.user_root(), {"conversation"}, {}, {}});
  ASSERT_TRUE(scan);
  const std::string content = scan->items.at(0).content;

  // The receiving side already has c1, with a workspace of its own that the snapshot knows nothing
  // about.
  conversation("c1");
  const fs::path work = data_home() / "work";
  fs::create_directories(work);
  ASSERT_TRUE(storage::file_store::set_conversation_workspace(
      store().root(), "c1", storage::file_store::PersistedAuthorizedWorkspace{"w", work.string(), "W", "t"},
      false));
  auto fingerprint = apply(remote("conversation", "c1"), content);
  ASSERT_TRUE(fingerprint) << fingerprint.error().full_text();
  // Both sides reach the same fingerprint although only the receiver has a workspace. If the
  // workspace counted, the conversation would look changed right after it was applied.
  EXPECT_EQ(*fingerprint, scan->items.at(0).content_sha256);
  auto meta = storage::file_store::load_conversation_meta(store().root(), "c1").value();
  ASSERT_TRUE(meta.authorized_workspace);
  EXPECT_EQ(meta.authorized_workspace->root_path, work.string());
  // The marker's text records that the relations came from an applied snapshot.
  EXPECT_EQ(storage::read_file_bytes(artifact_relations_marker_path(store().root(), "c1")).value(),
            "remote-snapshot");

  // A copy lands under its own key, labelled, every message re-addressed.
  ASSERT_TRUE(apply(remote("conversation", "c1-copy", "conflict"), content));
  auto copy = storage::file_store::load_conversation_meta(store().root(), "c1-copy").value();
  EXPECT_EQ(copy.title, meta.title + "（保留副本）");
  // The workspace is bound to c1 on this device and is not handed on to a copy of it.
  EXPECT_FALSE(copy.authorized_workspace);
  auto messages = storage::file_store::load_conversation_messages(store().root(), "c1-copy").value();
  ASSERT_EQ(messages.size(), 1u);
  // The snapshot's message names c1. Left that way it would belong to another conversation than
  // the one whose folder it is stored in.
  EXPECT_EQ(messages[0].conversation_id, "c1-copy");

  // The array form reads like the object form.
  const json object = json::parse(content);
  // The array carries the same three parts by position, so their order is part of the format:
  // version, conversation, messages.
  const json array = json::array({object["schemaVersion"], object["conversation"], object["messages"]});
  EXPECT_TRUE(apply(remote("conversation", "c1"), array.dump()));

  json schema2 = object;
  schema2["schemaVersion"] = 2;
  json foreign = object;
  // One message that names another conversation is enough to refuse the whole snapshot. Only a
  // copy gets its messages re-addressed, and there they must first agree with the snapshot's own
  // conversation.
  foreign["messages"][0]["conversationId"] = "other";
  for (const json& bad : {schema2, foreign}) {
    auto refused = apply(remote("conversation", "c1"), bad.dump());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "云端对话快照结构无效");
  }
}

// A snapshot travels without this device's paths of the files the user attached: every road that applies
// one gives them back from what this device holds, and records them in the conversation's file index.
TEST_F(SnapshotApply, AttachedFilesKeepTheirLocalPathsAndRecordsOnEveryRoad) {
  const fs::path file = data_home() / "uploads" / "u1" / "报告.txt";
  write_text_file(file, "正文\n");
  // fileSize is 7 because the two characters take three UTF-8 bytes each and the newline one.
  const json attached{{"id", "att-1"}, {"fileName", "报告.txt"}, {"filePath", file.string()},
                      {"kind", "file"}, {"fileType", "txt"}, {"fileSize", 7}};
  auto local_conversation = [&](const std::string& id) {
    conversation(id);
    message(id, "m1", "user", json{{"text", "看看"}, {"files", json::array({attached})}});
  };
  // What this device would upload of it, then the content as the cloud gives it back.
  auto uploaded = [&](const std::string& id) {
    auto scan = sync_local_items_pass(store(), {data_home(), user_root(), {"conversation"}, {}, {}});
    // A lambda that returns a string cannot use ASSERT, which returns nothing. The check records
    // the failure and the loop below falls back to an empty list, so a failed scan is not
    // dereferenced.
    EXPECT_TRUE(scan);
    for (const auto& item : scan ? scan->items : std::vector<LocalSyncItem>{})
      if (item.logical_key == id) return item.content;
    return std::string();
  };
  struct Road {
    const char* what;
    std::string copy_kind;   // "" for the conversation itself
    bool origin_gone;        // the origin deleted before the content comes back
  };
  // The first row applies the content over the conversation that still has the path. The two
  // copies are new conversations that must find it in their origin. In the last row the origin is
  // gone, and only its conflict copy still knows the path.
  const Road roads[] = {{"a download of the conversation", "", false},
                        {"its conflict copy", "conflict", false},
                        {"its restore copy", "restore", false},
                        {"the conversation again after it went, its copy still here", "", true}};
  int n = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.what);
    // Each road gets its own conversation, c1 to c4, but all share one attachment id and one file.
    const std::string id = "c" + std::to_string(++n);
    local_conversation(id);
    const std::string content = uploaded(id);
    ASSERT_EQ(content.find(file.string()), std::string::npos) << "the upload carries no local path";
    std::string target = road.copy_kind.empty() ? id : id + "-copy";
    if (road.origin_gone) {
      // Its copy first (as a conflict settles), then the origin deleted and put back from the cloud.
      ASSERT_TRUE(apply(remote("conversation", id + "-kept", "conflict"), content));
      // The order matters: the copy has to take over the path while the origin still exists, since
      // after this deletion the copy is where it can be found.
      ASSERT_TRUE(store().delete_conversation(id));
    }
    auto applied = apply(remote("conversation", target, road.copy_kind), content);
    ASSERT_TRUE(applied) << applied.error().full_text();
    auto messages = storage::file_store::load_conversation_messages(store().root(), target).value();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].content["files"][0].value("filePath", ""), file.string()) << messages[0].content.dump();
    auto uploads = storage::file_store::list_uploaded_files(store().root(), target).value();
    ASSERT_EQ(uploads.size(), 1u);
    // The index stores the path relative to the data home, while the message holds the full path
    // of the same file.
    EXPECT_EQ(uploads[0].value("storedPath", ""), "uploads/u1/报告.txt");
    // The path of this device changes nothing the cloud sees: the next upload is the same document.
    if (road.copy_kind.empty()) {
      // Uploading again gives the same text byte for byte, so giving the path back does not start
      // another round of syncing.
      EXPECT_EQ(uploaded(target), content);
    }
  }
  // A file this device never held stays a bare name.
  const std::string foreign = uploaded("c1");
  json other = json::parse(foreign);
  other["conversation"]["id"] = "c9";
  for (auto& m : other["messages"]) {
    m["conversationId"] = "c9";
    // The file name stays the same and only the ids change, so a matching name alone must not be
    // enough to attach a local file to the message.
    m["content"]["files"][0]["id"] = "att-elsewhere";
    m["id"] = "m9";
  }
  ASSERT_TRUE(apply(remote("conversation", "c9"), other.dump()));
  auto messages = storage::file_store::load_conversation_messages(store().root(), "c9").value();
  // The field has to be absent, not empty, and the file index below gets no record for a file that
  // is not here.
  EXPECT_FALSE(messages.at(0).content["files"][0].contains("filePath")) << messages[0].content.dump();
  EXPECT_TRUE(storage::file_store::list_uploaded_files(store().root(), "c9").value().empty());
}

// Needs no store, since the reader works on text alone.
TEST(SyncedMessageReader, ReaderRows) {
  const std::string ok = R"({"id":"m","conversationId":"c","role":"user","content":"x","createdAt":"t"})";
  struct Row {
    std::string text;
    bool reads;
  };
  // A missing createdAt, a repeated key and anything but an array are refused, while an unknown
  // field is accepted, so a field added by another device does not block reading. In the last row
  // two good messages precede one with an unknown error kind: a single bad message fails the whole
  // list, and no partial result is returned.
  const Row rows[] = {
      {"[]", true},
      {"[" + ok + "]", true},
      {R"([{"id":"m","conversationId":"c","role":"user","content":"x"}])", false},
      {R"([{"id":"m","id":"n","conversationId":"c","role":"user","content":"x","createdAt":"t"}])", false},
      {R"([{"id":"m","conversationId":"c","role":"user","content":"x","createdAt":"t","extra":1}])", true},
      {"null", false},
      {"{}", false},
      {"[" + ok + "," + ok +
           R"(,{"id":"m","conversationId":"c","role":"user","content":"x","createdAt":"t","error":{"kind":"odd","message":"m"}}])",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(read_synced_messages(row.text).has_value(), row.reads);
  }
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
