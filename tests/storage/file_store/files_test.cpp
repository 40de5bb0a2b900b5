/*
 * Checks a conversation's file index from both ends: the JSON views made for uploads and generated
 * files, and the stored entries behind them. Two builders make entries with fixed values, the
 * fixture writes them as the index of conversation c1, and the list and lookup functions read them
 * back from disk. Tests of damaged or hand-written input put raw bytes at the index path instead,
 * so that the decoder meets text other than the encoder's own. Lookups answer in two layers,
 * whether the read worked and then whether an entry was found, and the tests check them in that
 * order.
 */
#include "storage/file_store/files.h"

#include <gtest/gtest.h>

#include "common/json_record.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/json_backup.h"
#include "storage/file_store/paths.h"

namespace tarvo::storage::file_store {
namespace {

namespace fs = std::filesystem;

// Fields not set here keep the defaults of FileEntry, which is why the expected views show an
// empty conversationId and a null parsedSummary.
FileEntry upload(std::string id, std::optional<std::string> uploaded_at,
                 std::string created_at = "2025-01-01") {
  FileEntry e;
  e.id = std::move(id);
  e.source = "upload";
  e.file_name = "stored-" + e.id + ".pdf";
  e.stored_path = "uploads/" + e.id;
  e.file_type = "pdf";
  // Larger than 4294967295, so a size cut to 32 bits anywhere on the way would change the expected
  // text.
  e.file_size = 5000000000ull;
  e.uploaded_at = std::move(uploaded_at);
  e.created_at = std::move(created_at);
  return e;
}

// Passing false for latest makes an entry that the latest-only list leaves out but a lookup by id
// still finds.
FileEntry generated(std::string id, std::string created_at, bool latest = true) {
  FileEntry e;
  e.id = std::move(id);
  e.source = "generated";
  e.file_name = e.id + ".png";
  e.stored_path = "generated/" + e.id + ".png";
  e.file_type = "image/png";
  e.file_size = 12;
  e.version = 1;
  e.is_latest = latest;
  e.created_at = std::move(created_at);
  return e;
}

std::vector<std::string> ids(const std::vector<nlohmann::json>& views) {
  std::vector<std::string> out;
  for (const auto& v : views) out.push_back(v["id"].get<std::string>());
  return out;
}

class FileEntryView : public test::StoreTest {
 protected:
  // ASSERT_TRUE needs a function that returns void. When it fails it leaves only this helper, and
  // the calling test goes on to its own checks.
  void write_index(const std::vector<FileEntry>& entries) {
    ASSERT_TRUE(write_json_with_backup(file_index_path(root_, "c1"), FileIndex{entries}));
  }
};

TEST_F(FileEntryView, UploadViewFallsBackToFileNameAndCreationTime) {
  FileEntry bare = upload("u1", std::nullopt, "2025-02-03T04:05:06+00:00");
  // dump() prints the members of an nlohmann::json object in alphabetical order, so the expected
  // text is sorted by name and not by the order of the fields. With no original_name the view
  // shows file_name, and with no uploaded_at it shows created_at.
  EXPECT_EQ(
      uploaded_file_to_json(bare).dump(),
      R"({"conversationId":"","fileSize":5000000000,"fileType":"pdf","id":"u1","originalName":"stored-u1.pdf",)"
      R"("parsedSummary":null,"storedPath":"uploads/u1","uploadedAt":"2025-02-03T04:05:06+00:00"})");
  FileEntry named = bare;
  named.original_name = "报告.pdf";
  named.parsed_summary = "three pages";
  named.uploaded_at = "2025-02-04";
  // The category is set but must not appear: the upload view keeps the same eight members whatever
  // else the entry holds.
  named.category = "ignored";
  EXPECT_EQ(
      uploaded_file_to_json(named).dump(),
      R"({"conversationId":"","fileSize":5000000000,"fileType":"pdf","id":"u1","originalName":"报告.pdf",)"
      R"("parsedSummary":"three pages","storedPath":"uploads/u1","uploadedAt":"2025-02-04"})");
}

TEST_F(FileEntryView, GeneratedViewHasEighteenMembers) {
  FileEntry e = generated("g1", "2025-03-01");
  // Unset optional fields are shown as null and not left out, so a reader of the view finds the
  // same members for any generated file. The stored path appears twice, as filePath and as
  // storedPath.
  EXPECT_EQ(
      file_entry_to_json(e).dump(),
      R"({"category":null,"conversationId":"","createdAt":"2025-03-01","createdByStep":null,"description":null,)"
      R"("expiresAt":null,"fileName":"g1.png","filePath":"generated/g1.png","fileSize":12,"fileType":"image/png",)"
      R"("id":"g1","isLatest":true,"messageId":null,"storageRoot":null,"storageScope":"conversation",)"
      R"("storedPath":"generated/g1.png","supersededBy":null,"version":1})");
  e.storage_scope = "workspace";
  // The root has no display name yet. Unlike the null members of the outer view, an unset
  // displayName is left out of storageRoot, and it appears only once it is set below.
  e.storage_root = FileStorageRoot{"default", "/w/out", std::nullopt};
  e.message_id = "m1";
  e.created_by_step = -3;
  e.superseded_by = "g2";
  e.expires_at = "2026";
  e.original_name = "never shown";
  auto view = file_entry_to_json(e);
  // Filling the optional fields replaces nulls and adds no member, and original_name has no place
  // in this view.
  EXPECT_EQ(view.size(), 18u);
  EXPECT_EQ(view["storageRoot"].dump(), R"({"kind":"default","path":"/w/out"})");
  EXPECT_EQ(view["createdByStep"], -3);
  EXPECT_EQ(view["messageId"], "m1");
  EXPECT_FALSE(view.contains("originalName"));
  e.storage_root->display_name = "默认文件夹";
  EXPECT_EQ(file_entry_to_json(e)["storageRoot"].dump(),
            R"({"displayName":"默认文件夹","kind":"default","path":"/w/out"})");
}

TEST_F(FileEntryView, ListsAreNewestFirstAndKeepIndexOrderOnTies) {
  FileEntry later = upload("u3", "2025-05-01");
  // Uploads sort by uploaded_at, or by created_at where that is unset: u3 has 05-01, u4 falls back
  // to 04-15, and u1 and u2 share 04-01. The tie keeps u1 before u2 as in the index, so the sort
  // has to be stable.
  write_index({upload("u1", "2025-04-01"), generated("g1", "2025-01-01"), upload("u2", "2025-04-01"), later,
               upload("u4", std::nullopt, "2025-04-15"), generated("g2", "2025-06-01", false),
               generated("g3", "2025-02-01")});
  auto uploads = list_uploaded_files(root_, "c1");
  ASSERT_TRUE(uploads) << uploads.error().full_text();
  EXPECT_EQ(ids(*uploads), (std::vector<std::string>{"u3", "u4", "u1", "u2"}));

  auto latest = list_latest_generated_files(root_, "c1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(ids(*latest), (std::vector<std::string>{"g3", "g1"})) << "superseded files are not listed";
  // False turns off the latest-only filter, so the superseded g2 joins the list and, dated 06-01,
  // comes first.
  auto all = list_conversation_file_entries_json(root_, "c1", false);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"g2", "g3", "g1"}));
}

TEST_F(FileEntryView, LookupsTakeTheFirstMatchOfTheirSource) {
  FileEntry first = upload("same", "2025-01-01");
  first.original_name = "first";
  FileEntry second = upload("same", "2025-09-01");
  second.original_name = "second";
  // The second upload is the newer one, so a lookup that preferred the latest date would return
  // the wrong name. The id "same" is also used by a generated file, which only a filter on the
  // source can tell apart.
  write_index({generated("gen", "2025-01-01", false), first, second, generated("same", "2025-03-03")});

  auto found = find_uploaded_file(root_, "same", "c1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((**found)["originalName"], "first");
  auto gen = find_generated_file_value(root_, "same", "c1");
  ASSERT_TRUE(gen && *gen);
  EXPECT_EQ((**gen)["createdAt"], "2025-03-03");
  auto superseded = find_generated_file_value(root_, "gen", "c1");
  ASSERT_TRUE(superseded && *superseded) << "lookups also find entries that are not the latest";
  auto wrong_source = find_uploaded_file(root_, "gen", "c1");
  // The read worked and found nothing: a wrong source is an empty answer and not an error.
  ASSERT_TRUE(wrong_source);
  EXPECT_FALSE(*wrong_source);
  // Ids are compared with regard to case.
  auto case_differs = find_uploaded_file(root_, "SAME", "c1");
  ASSERT_TRUE(case_differs);
  EXPECT_FALSE(*case_differs);
}

TEST_F(FileEntryView, MissingIndexIsEmptyAndADamagedOneFails) {
  auto none = find_uploaded_file(root_, "x", "c1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto empty = list_uploaded_files(root_, "c1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(exists(conversation_dir(root_, "c1"))) << "reading creates nothing";

  const fs::path index = file_index_path(root_, "c1");
  // Valid JSON, but the entry lacks required members such as source and fileName. That counts as
  // damage, and with no .bak beside the file the read fails.
  write_bytes(index, R"({"files":[{"id":"u1"}]})");
  auto loaded = FileStore::load_file_entries(root_, "c1");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), FileStoreError::Kind::Io);
  EXPECT_EQ(loaded.error().display(), "I/O error: File corrupted and no backup available: " + q(index));
  auto listed = list_latest_generated_files(root_, "c1");
  ASSERT_FALSE(listed);
  // The list function returns a general error, yet its text keeps the "I/O error: " prefix of the
  // store error it came from.
  EXPECT_EQ(listed.error().message(), "I/O error: File corrupted and no backup available: " + q(index));
}

TEST_F(FileEntryView, EntryEncodingAndDefaults) {
  FileEntry e = generated("g1", "t");
  e.cloud_sync_logical_key = "k";
  e.cloud_sync_local_override = true;
  e.message_id = "m";
  const std::string text = to_json_text(encode(e));
  // The encoder writes members in a fixed order that is not alphabetical, so the text is searched
  // for three neighbours in sequence.
  EXPECT_NE(text.find(R"("cloudSyncLogicalKey":"k","cloudSyncLocalOverride":true,"messageId":"m")"),
            std::string::npos)
      << text;
  e.cloud_sync_local_override = false;
  // A false override is left out of the text, and decoding gives false again for the missing
  // member.
  EXPECT_EQ(to_json_text(encode(e)).find("cloudSyncLocalOverride"), std::string::npos);

  const fs::path index = file_index_path(root_, "c1");
  // Unknown members are skipped both inside an entry and beside the files list, and the members
  // left out here take the defaults checked below.
  write_bytes(index,
              R"({"files":[{"id":"a","source":"upload","fileName":"f","storedPath":"p","fileType":"t",)"
              R"("fileSize":1,"createdAt":"c","unknown":true}],"other":1})");
  auto loaded = FileStore::load_file_entries(root_, "c1");
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].storage_scope, "conversation");
  EXPECT_EQ((*loaded)[0].version, 0u);
  EXPECT_TRUE((*loaded)[0].is_latest);
  EXPECT_FALSE((*loaded)[0].cloud_sync_local_override);

  // The values are a negative size, a fraction, and two numbers one past their 32-bit range:
  // 4294967296 is 2^32 for the unsigned version, 2147483648 is 2^31 for the signed step.
  for (const char* bad : {R"("fileSize":-1)", R"("fileSize":1.5)", R"("version":4294967296)",
                          R"("createdByStep":2147483648)"}) {
    SCOPED_TRACE(bad);
    // A valid fileSize is added when the bad member is a different one, so the bad value stays the
    // only reason for the read to fail.
    write_bytes(index,
                std::string(R"({"files":[{"id":"a","source":"upload","fileName":"f","storedPath":"p",)") +
                    R"("fileType":"t","createdAt":"c",)" + bad +
                    (std::string(bad).find("fileSize") == std::string::npos ? R"(,"fileSize":1)" : "") +
                    "}]}");
    EXPECT_FALSE(FileStore::load_file_entries(root_, "c1"));
  }
  EXPECT_EQ(to_json_text(encode(FileIndex{})), R"({"files":[]})");
}

}  // namespace
}  // namespace tarvo::storage::file_store
