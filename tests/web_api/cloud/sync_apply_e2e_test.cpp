// Cloud items applied on this device by a forced manual sync through POST /cloud-storage/sync against the
// loopback cloud: a downloaded artifact lands with its base, an employee and its paused conflict copy land
// with their execution markers, and a memory entry without an id gets one before it goes up.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "net/http_client.h"
#include "runtime/employee/employee_record.h"
#include "runtime/employee/store.h"
#include "storage/text_io.h"
#include "support/test_home.h"
#include "web_api/cloud/cloud_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Seeds the loopback cloud or the local disk, runs a forced sync and checks what landed on the
// other side. A test first selects the category it uses, then places items with put_item() or
// writes a local file, and then calls sync(). Results are read back from the user root: the item
// itself, and the bookkeeping files under cloud-storage whose names are SHA-256 hashes. For the
// upload direction, the requests recorded by the cloud are inspected instead.
class SyncApplyEndToEnd : public CloudRoutes {
 protected:
  // The account's preferences as the cloud keeps them: manual, with these categories.
  void select(const json& types) {
    cloud_->set_storage_preferences(json{{"mode", "manual"}, {"selectedTypes", types}});
  }
  json sync() {
    // ASSERT cannot be used in a function that returns a value, so a wrong status is recorded and
    // the test goes on; a body that is not JSON becomes a discarded value instead of throwing.
    auto r = send(net::HttpMethod::post, "/cloud-storage/sync", R"({"forceApply":true})");
    EXPECT_EQ(r.status(), 200) << r.text();
    return json::parse(r.text(), nullptr, false);
  }
  void put_item(std::string id, std::string category, std::string key, std::string bytes,
                json fields = json::object()) {
    tarvo::test::StoredItem item;
    item.id = std::move(id);
    item.category = std::move(category);
    // The key is copied here and moved on the next line; in the other order the logical key would
    // be taken from a moved-from string.
    item.logical_key = key;
    item.display_name = std::move(key);
    item.content.content = std::move(bytes);
    item.fields = std::move(fields);
    cloud_->put_stored_item(std::move(item));
  }
  fs::path cloud_storage() const { return user_root() / "cloud-storage"; }
  // An unreadable file records a failure and reads as empty, so callers can compare the result
  // directly.
  std::string read(const fs::path& file) const {
    auto bytes = storage::read_file_bytes(file);
    EXPECT_TRUE(bytes) << file;
    return bytes ? *bytes : std::string();
  }
  std::optional<runtime::employee::EmployeeRecord> employee(const std::string& id) const {
    auto record = runtime::employee::load_employee(
        runtime::employee::EmployeeStore(user_root() / "employees", data_home() / "templates"), id);
    if (!record) return std::nullopt;
    return *record;
  }
};

// The base's file name hashes the category and the logical key joined by a newline, here
// "artifact\nhello.txt", so the expected path can be computed without asking the server.
TEST_F(SyncApplyEndToEnd, ADownloadedArtifactLandsInDownloadsWithItsBase) {
  select({"artifact"});
  put_item("csitem_hellohellohello000000000", "artifact", "hello.txt", "hi");
  const json summary = sync();
  EXPECT_EQ(summary["downloadedItemCount"], 1) << summary.dump();
  EXPECT_EQ(read(user_root() / "downloads" / "hello.txt"), "hi");
  // The base is the agreed content, the ancestor of a later merge.
  EXPECT_EQ(read(cloud_storage() / "bases" / (sha256_hex("artifact\nhello.txt") + ".bin")), "hi");
  // Agreed now: the next run neither downloads it again nor sends it back.
  const json again = sync();
  EXPECT_EQ(again["downloadedItemCount"], 0) << again.dump();
  EXPECT_EQ(again["uploadedItemCount"], 0) << again.dump();
}

TEST_F(SyncApplyEndToEnd, AnEmployeeAndItsConflictCopyLandWithTheirExecutionMarkers) {
  select({"employee"});
  runtime::employee::EmployeeRecord record;
  record.id = "e1";
  record.name = "小助手";
  record.cron = "0 9 * * *";
  record.cron_enabled = true;
  const std::string text = runtime::employee::employee_record_text(record);
  put_item("csitem_employeeemployee0000001", "employee", "e1", text);
  // Both items carry the same text, with id e1 and cron enabled. The copy's own id, suffixed name
  // and switched-off cron must therefore come from applying the item, not from its content.
  put_item("csitem_employeeemployee0000002", "employee", "e1-conflict-1", text,
           {{"copyKind", "conflict"}, {"isConflictCopy", true}, {"hasConflict", true}});
  const json summary = sync();
  EXPECT_EQ(summary["downloadedItemCount"], 2) << summary.dump();

  struct Row {
    std::string id;
    std::string name;
    bool cron_enabled;
    bool disabled_marker;
  };
  const Row rows[] = {{"e1", "小助手", true, false}, {"e1-conflict-1", "小助手（保留副本）", false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_TRUE(fs::is_regular_file(user_root() / "employees" / row.id / "employee.json"));
    auto landed = employee(row.id);
    ASSERT_TRUE(landed);
    EXPECT_EQ(landed->id, row.id);
    EXPECT_EQ(landed->name, row.name);
    EXPECT_EQ(landed->cron_enabled, row.cron_enabled);
    // Marker files are named by the hash of the employee id and hold the plain id as their
    // content.
    const std::string marker = sha256_hex(row.id);
    EXPECT_EQ(read(cloud_storage() / "managed-execution" / "employee" / (marker + ".managed")), row.id);
    const fs::path disabled = cloud_storage() / "execution-conflicts" / "employee" / (marker + ".disabled");
    EXPECT_EQ(fs::exists(disabled), row.disabled_marker);
    // Read only where the marker is expected, since read() records a failure for a missing file.
    if (row.disabled_marker) {
      EXPECT_EQ(read(disabled), row.id);
    }
  }
}

TEST_F(SyncApplyEndToEnd, AMemoryEntryWithoutAnIdGetsOneAndGoesUpUnderTheProjectKey) {
  select({"memory"});
  const fs::path entry = user_root() / "project_memories" / "notes" / "entries" / "taste.md";
  tarvo::testing::write_text_file(entry, "---\nname: 口味\n---\n喜欢简洁的回答\n");
  sync();
  const std::string text = read(entry);
  std::smatch id;
  // The id line must come first in the front matter, ahead of the untouched name line. The group
  // captures the new id for the key check below; the match points into text, which has to stay
  // alive until then.
  ASSERT_TRUE(std::regex_search(text, id, std::regex("^---\nid: (mem_[0-9a-f]{16})\nname: 口味\n---\n")))
      << text;
  EXPECT_TRUE(text.ends_with("---\n喜欢简洁的回答\n")) << text;

  std::vector<std::string> keys;
  for (const auto& request : storage_requests())
    if (request.method == "POST" && request.path.ends_with("/uploads/init"))
      keys.push_back(json::parse(request.body).value("logicalKey", ""));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].starts_with("project-v2/")) << keys[0];
  // The key ends in the generated id, not in the local file name taste.md, so the id written to
  // disk and the one sent up must be the same.
  EXPECT_TRUE(keys[0].ends_with("/" + id[1].str() + ".md")) << keys[0];
}

}  // namespace
}  // namespace tarvo::web_api::test
