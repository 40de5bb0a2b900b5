/*
 * Builds real share packages from a small stored conversation and compares the zip, its two JSON
 * documents and its digests with what was put in. The fixture writes files, index and messages to
 * a fresh home and collects the share candidates; each test then adjusts an input and runs the
 * builder on it. Refusals are also judged by what they leave on disk. The remaining tests call the
 * staging copies, naming helpers, time format, document limit and temp folder sweep directly.
 */
#include "sharing/share_package.h"

#include <fstream>

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "plugin/skill/zip_reader.h"
#include "sharing/share_file_checks.h"
#include "sharing/share_image_support.h"
#include "sharing/share_selection.h"
#include "sharing/share_test_messages.h"
#include "storage/file_store/file_records.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/stored_message.h"
#include "support/test_home.h"

namespace tarvo::sharing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stream buffer iterators copy every byte, white space included. A file that cannot be opened
// gives an empty string, not an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Entry names and contents of a zip, in central-directory order.
std::vector<std::pair<std::string, std::string>> zip_entries(const fs::path& path) {
  // This function returns a value, so the fatal ASSERT macros cannot be used in it. Each EXPECT
  // that guards a later access is followed by a plain return or break.
  std::vector<std::pair<std::string, std::string>> out;
  auto reader = plugin::skill::ZipReader::open(path);
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(reader) << reader.error().full_text();
  if (!reader) return out;
  for (std::uint64_t i = 0; i < (*reader)->entry_count(); ++i) {
    auto entry = (*reader)->next();
    EXPECT_TRUE(entry);
    if (!entry) return out;
    // Method 8 is deflate in the zip format; a stored entry would have method 0 and fail here.
    EXPECT_EQ(entry->method, 8) << entry->name;
    EXPECT_TRUE((*reader)->open_data());
    std::string data;
    char buffer[4096];
    // A read of zero bytes marks the end of the entry. The count is passed to append because the
    // data may contain NUL bytes and the buffer has no terminator.
    for (;;) {
      auto n = (*reader)->read(buffer);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      data.append(buffer, *n);
    }
    // Asked after the data has been read to its end, so that a truncated or damaged entry is not
    // taken for a short one.
    EXPECT_EQ((*reader)->end(), plugin::skill::ZipDataEnd::complete);
    out.emplace_back(entry->name, std::move(data));
  }
  return out;
}

// A conversation of the store: a user turn with an upload, an answer with a generated chart (JPEG bytes
// under a .png name) and a report, each file entry tied to its message.
class SharePackageWriter : public tarvo::testing::FreshHomeTest {
 protected:
  // The order matters: entry() asks the disk for each file's size, so the files are written before
  // the index, and candidates are collected once index and messages are both in place. A fatal
  // failure here keeps the test body from running.
  void SetUp() override {
    FreshHomeTest::SetUp();
    auto opened = storage::file_store::FileStore::open(tarvo_home());
    ASSERT_TRUE(opened);
    store_ = *opened;
    ASSERT_TRUE(store_->ensure_conversation("c1", "t"));
    folder_ = store_->root() / "conversations" / "c1";
    fs::create_directories(folder_ / "out");
    fs::create_directories(tarvo_home() / "defaultFolder");
    workspace_ = resolve_conversation_workspace_path(tarvo_home(), tarvo_home() / "defaultFolder",
                                                     tarvo_home() / "defaultFolder", std::nullopt);
    // The JPEG bytes under a .png name make the package go through the renaming path, which is why
    // the tests later expect chart.jpg.
    make_test_image("jpeg", 64, 48, folder_ / "out" / "chart.png");
    write(folder_ / "out" / "Report.MD", "# 报告\n");
    write(folder_ / "out" / "tool.exe", "MZ");
    write(folder_ / "notes.txt", "hello");
    // The generated files name their message m-a directly. The upload has no message id here and
    // is tied to its turn only by the files list in the content of m-u.
    ASSERT_TRUE(storage::file_store::FileStore::write_file_index(
        store_->root(), "c1",
        {entry("g1", "generated", "chart.png", "out/chart.png", "m-a"),
         entry("g2", "generated", "Report.MD", "out/Report.MD", "m-a"),
         entry("g3", "generated", "tool.exe", "out/tool.exe", "m-a"),
         entry("u1", "upload", "notes.txt", "notes.txt", std::nullopt)}));
    ASSERT_TRUE(store_->insert_message(
        "m-u", "c1", "user", json{{"text", "看看"}, {"files", {{{"id", "u1"}}}}}.dump(), std::nullopt));
    ASSERT_TRUE(
        store_->insert_message("m-a", "c1", "assistant", json{{"text", "做好了"}}.dump(), std::nullopt));
    auto candidates = collect_share_content(store_->root(), "c1", workspace_);
    ASSERT_TRUE(candidates) << candidates.error().full_text();
    // Tests refer to files by name, so the names in the fixture must differ; a second file of the
    // same name would replace the first id.
    for (const auto& c : *candidates) ids_[c.file_name] = c.candidate_id;
  }

  // The stored path is relative to the conversation folder, and the file must already exist there,
  // since file_size throws otherwise. The type is the text after the last dot with its case kept,
  // so Report.MD gets "MD".
  storage::file_store::FileEntry entry(std::string id, std::string source, std::string name,
                                       std::string stored, std::optional<std::string> message) {
    auto e = file_entry(std::move(id), std::move(source), std::move(name), std::move(stored));
    e.file_type = e.file_name.substr(e.file_name.rfind('.') + 1);
    e.file_size = fs::file_size(folder_ / e.stored_path);
    e.message_id = std::move(message);
    return e;
  }

  SharePackageInput input(std::vector<std::string> files) {
    SharePackageInput in;
    in.storage_root = store_->root();
    in.conversation_id = "c1";
    in.workspace = workspace_;
    // The surrounding spaces are deliberate: the snapshot must show the trimmed title.
    in.title = "  周报  ";
    in.message_ids = {"m-u", "m-a"};
    // A name the fixture does not know is passed on unchanged as a candidate id. This is how the
    // stale row gets "file:upload:gone" to the builder.
    for (const auto& f : files) in.candidate_ids.push_back(ids_.count(f) ? ids_[f] : f);
    // 209715200 bytes are 200 MiB for the whole package and 104857600 are 100 MiB for one file,
    // far above the fixture's sizes, so a limit bites only when a test lowers it.
    in.total_limit_bytes = 209715200;
    in.single_file_limit_bytes = 104857600;
    in.max_files = 100;
    in.package_path = tarvo_home() / "tmp" / "share" / "conversation-share.zip";
    // A fixed clock makes publishedAt predictable: 1767225600123 ms after the epoch is 2026-01-01
    // 00:00:00.123 UTC.
    in.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123)); };
    return in;
  }

  // Names of what is left beside the package.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload a folder that does not exist gives an empty range, so a refusal
    // that comes before the folder is created also counts as leaving nothing.
    for (const auto& e : fs::directory_iterator(tarvo_home() / "tmp" / "share", ec))
      out.push_back(e.path().filename().string());
    return out;
  }

  std::shared_ptr<storage::file_store::FileStore> store_;
  // Folder of conversation c1, against which the stored paths of the index are resolved.
  fs::path folder_;
  ResolvedConversationWorkspace workspace_;
  // Candidate ids by file name, filled at the end of SetUp.
  std::map<std::string, std::string> ids_;
};

TEST_F(SharePackageWriter, LayoutDocumentsAndDigests) {
  auto built = build_share_package(input({"notes.txt", "Report.MD", "chart.png"}));
  ASSERT_TRUE(built) << built.error().full_text();
  const fs::path zip = tarvo_home() / "tmp" / "share" / "conversation-share.zip";
  const std::string bytes = read_all(zip);
  // Size and digest are compared with the bytes read back from disk, so they must describe the
  // finished zip.
  EXPECT_EQ(built->package_size_bytes, bytes.size());
  EXPECT_EQ(built->package_sha256, sha256_hex(bytes));
  EXPECT_EQ(built->asset_count, 3u);
  EXPECT_EQ(built->message_count, 2u);
  EXPECT_EQ(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos) << "no ZIP64 end record";
  EXPECT_EQ(leftovers(), std::vector<std::string>{"conversation-share.zip"}) << "the staging folder is gone";

  auto entries = zip_entries(zip);
  std::vector<std::string> names;
  for (const auto& [name, data] : entries) names.push_back(name);
  // Packed by candidate id: the generated files (chart, then the report), then the upload.
  ASSERT_EQ(names, (std::vector<std::string>{"snapshot.json", "manifest.json", "assets/asset-001/content.jpg",
                                             "assets/asset-002/content.md", "assets/asset-003/content.txt"}));
  const std::string& snapshot_text = entries[0].second;
  // Key order, indentation and the trimmed title are checked on the raw text, because json::parse
  // sorts the keys and drops the layout.
  EXPECT_TRUE(snapshot_text.starts_with("{\n  \"schemaVersion\": 1,\n  \"title\": \"周报\",\n"));
  EXPECT_NE(snapshot_text.back(), '\n');
  const auto snapshot = json::parse(snapshot_text);
  EXPECT_EQ(snapshot.at("publishedAt"), "2026-01-01T00:00:00.123+00:00");
  EXPECT_EQ(snapshot.at("immutable"), true);
  const auto& assets = snapshot.at("assets");
  EXPECT_EQ(assets[0].at("fileName"), "chart.jpg");
  EXPECT_EQ(assets[0].at("fileType"), "jpeg");
  EXPECT_EQ(assets[0].at("previewKind"), "image");
  // The digest and size must be those of the packed bytes, not of the stored chart.png, since the
  // image may change on its way into the package.
  EXPECT_EQ(assets[0].at("sha256"), sha256_hex(entries[2].second));
  EXPECT_EQ(assets[0].at("sizeBytes"), entries[2].second.size());
  EXPECT_EQ(assets[1].at("fileName"), "Report.MD");
  EXPECT_EQ(assets[1].at("previewKind"), "text");
  EXPECT_EQ(entries[3].second, "# 报告\n");
  EXPECT_EQ(assets[2].at("source"), "upload");
  EXPECT_EQ(entries[4].second, "hello");
  // The user turn lists its upload through its files; the answer its generated files.
  EXPECT_EQ(snapshot.at("messages")[0].at("assetIds"), json({"asset-003"}));
  // tool.exe also belongs to this message but was not selected, so it has no asset id and does not
  // appear.
  EXPECT_EQ(snapshot.at("messages")[1].at("assetIds"), json({"asset-001", "asset-002"}));
  // at() throws for an absent key, so the error must be present and null, not left out.
  EXPECT_TRUE(snapshot.at("messages")[1].at("error").is_null());
  EXPECT_EQ(snapshot.at("unlinkedAssetIds"), json::array());
  const auto manifest = json::parse(entries[1].second);
  EXPECT_EQ(manifest.at("snapshotPath"), "snapshot.json");
  EXPECT_EQ(manifest.at("assets"), assets);
}

TEST_F(SharePackageWriter, RefusalsLeaveNoPackageAndNoStaging) {
  struct Row {
    std::string what;
    std::vector<std::string> files;
    // An empty function means the standard input is used as it is.
    std::function<void(SharePackageInput&)> change;
    std::string error;
  };
  // notes.txt has 5 bytes and Report.MD has 9. With a total limit of 10 each fits alone but 14 do
  // not. With a limit of 5 notes.txt just passes, and the refusal comes only when the documents
  // and zip structure are added, after staging has begun.
  const std::vector<Row> rows{
      {"duplicate", {"notes.txt", "notes.txt"}, {}, "选择的分享文件包含重复项"},
      {"too many", {"notes.txt"}, [](auto& in) { in.max_files = 0; }, "选择的文件数量超过上限 0"},
      {"stale", {"file:upload:gone"}, {}, "分享文件候选已失效：file:upload:gone"},
      {"unshareable", {"tool.exe"}, {}, "文件不可分享：tool.exe（"},
      {"one too big",
       {"notes.txt"},
       [](auto& in) { in.single_file_limit_bytes = 4; },
       "文件超过单文件上限：notes.txt"},
      {"all too big",
       {"notes.txt", "Report.MD"},
       [](auto& in) { in.total_limit_bytes = 10; },
       "所选文件总大小超过分享上限"},
      {"no turns", {}, [](auto& in) { in.message_ids.clear(); }, "请选择至少一条对话消息"},
      {"package too big",
       {"notes.txt"},
       [](auto& in) { in.total_limit_bytes = 5; },
       "分享包总大小超过分享上限"},
      {"cancelled", {"notes.txt"}, [](auto& in) { in.cancel.cancel(); }, kShareCancelled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row starts from a new input, so a lowered limit or a cancelled token does not reach
    // the next row.
    auto in = input(row.files);
    if (row.change) row.change(in);
    auto built = build_share_package(std::move(in));
    ASSERT_FALSE(built);
    // Only the start is compared, because some messages go on with details, such as the reason
    // after "tool.exe（".
    EXPECT_TRUE(built.error().message().starts_with(row.error)) << built.error().message();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(SharePackageWriter, StagingCopiesWithinTheLimitAndStopsOnCancel) {
  const fs::path dir = tarvo_home() / "stage";
  fs::create_directories(dir);
  // Three full chunks and 10 bytes more, so that the copy loop has to handle a short last chunk.
  const std::string big(3 * kShareCopyChunk + 10, 'x');
  write(dir / "src", big);
  const std::vector<std::uint8_t> three{1, 2, 3};
  CancelToken open;
  // Writing nothing or more than the limit creates no file.
  EXPECT_EQ(write_share_asset_bytes({}, dir / "w0", 10, open).error().message(), "文件超过单文件上限");
  EXPECT_EQ(write_share_asset_bytes(three, dir / "w1", 2, open).error().message(), "文件超过单文件上限");
  EXPECT_FALSE(fs::exists(dir / "w0"));
  EXPECT_FALSE(fs::exists(dir / "w1"));
  auto written = write_share_asset_bytes(three, dir / "w3", 3, open);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size, 3u);
  EXPECT_EQ(written->sha256, sha256_hex(std::string("\x01\x02\x03", 3)));
  // A copy of exactly the limit passes; one chunk's worth less stops after the chunks that fitted.
  auto exact = copy_share_asset_file(dir / "src", dir / "c1", big.size(), open);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->sha256, sha256_hex(big));
  // The limit is three chunks and 9 bytes. Three chunks fit, and the last 10 bytes would pass it,
  // so the copy fails with exactly three chunks written. The partial file stays, and removing it
  // is up to the caller.
  auto grown = copy_share_asset_file(dir / "src", dir / "c2", big.size() - 1, open);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(), "文件超过单文件上限");
  EXPECT_EQ(fs::file_size(dir / "c2"), 3 * kShareCopyChunk);
  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(copy_share_asset_file(dir / "src", dir / "c3", big.size(), cancelled).error().message(),
            kShareCancelled);
  // file_size throws for a file that does not exist, so this also shows that the target is created
  // before cancellation stops the first chunk.
  EXPECT_EQ(fs::file_size(dir / "c3"), 0u);
  EXPECT_EQ(require_candidate_path(std::nullopt).error().message(), "候选文件路径不可用");
}

TEST(SharePackageNames, ExtensionsKindsIdsAndTimes) {
  // The suffix is lower-cased and keeps its dot. Twelve characters after the dot are accepted and
  // thirteen give no suffix; a leading dot alone, as in .bashrc, starts no extension.
  const std::vector<std::pair<std::string, std::string>> suffixes{
      {"Chart.PNG", ".png"},   {"README", ""},     {".bashrc", ""}, {"a.abcdefghijkl", ".abcdefghijkl"},
      {"a.abcdefghijklm", ""}, {"a.b.TXT", ".txt"}};
  for (const auto& [name, want] : suffixes) EXPECT_EQ(share_file_extension_suffix(name), want) << name;
  const std::vector<std::pair<std::string, std::string>> kinds{
      {"Chart.WEBP", "image"},     {"notes.markdown", "text"}, {"a.pdf", "pdf"},
      {"report.docx", "download"}, {"README", "download"},     {"x.JPEG", "image"}};
  for (const auto& [name, want] : kinds) EXPECT_EQ(share_preview_kind(name), want) << name;
  // The number is padded to at least three digits and simply grows beyond that, so from 1000 on
  // the ids no longer sort as text in numeric order.
  EXPECT_EQ(share_asset_id(1), "asset-001");
  EXPECT_EQ(share_asset_id(10), "asset-010");
  EXPECT_EQ(share_asset_id(1000), "asset-1000");
  using std::chrono::system_clock;
  // This conversion compiles only where system_clock counts in nanoseconds, because chrono allows
  // no implicit loss of precision.
  const auto at = [](std::int64_t ns) { return system_clock::time_point(std::chrono::nanoseconds(ns)); };
  // The fraction is left out when zero and otherwise takes 3, 6 or 9 digits, the fewest that lose
  // nothing: 1,000 ns past the second gives .000001.
  EXPECT_EQ(share_published_at(at(0)), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(share_published_at(at(1'500'000'000)), "1970-01-01T00:00:01.500+00:00");
  EXPECT_EQ(share_published_at(at(1'000'001'000)), "1970-01-01T00:00:01.000001+00:00");
  EXPECT_EQ(share_published_at(at(1'000'000'001)), "1970-01-01T00:00:01.000000001+00:00");
  // The document limit holds at exactly its size.
  const nlohmann::ordered_json doc{{"a", "ü"}};
  auto text = share_json_document(doc);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"a\": \"ü\"\n}");
  // The limit counts bytes: ü takes two in UTF-8, so the document has 15. A limit of 15 passes and
  // 14 fails.
  EXPECT_TRUE(share_json_document(doc, text->size()));
  EXPECT_EQ(share_json_document(doc, text->size() - 1).error().message(), "分享快照元数据超过 20 MiB 上限");
}

TEST(SharePackageNames, TheTempFolderSweepKeepsWhatIsYoungFilesAndOtherNames) {
  tarvo::testing::TempDir home;
  const fs::path tmp = home.path() / "tmp";
  fs::create_directories(tmp);
  // last_write_time works with the file clock, so the ages must be taken from that clock and not
  // from system_clock.
  const auto now = fs::file_time_type::clock::now();
  const auto make = [&](const std::string& name, std::chrono::hours age, bool dir) {
    if (dir) {
      fs::create_directories(tmp / name / "inner");
    } else {
      write(tmp / name, "x");
    }
    // The time is set last, because creating "inner" or writing the file would refresh it.
    fs::last_write_time(tmp / name, now - age);
  };
  // The 25-hour folder goes and the 23-hour one stays, so the age limit lies between them. The
  // 48-hour file and the folder with another prefix are old enough but must survive for what they
  // are.
  make("conversation-share-old111", std::chrono::hours(25), true);
  make("conversation-share-new111", std::chrono::hours(23), true);
  make("conversation-share-file11", std::chrono::hours(48), false);
  make("other-old", std::chrono::hours(48), true);
  auto made = prepare_share_temp_dir(home.path());
  ASSERT_TRUE(made) << made.error().full_text();
  const std::string name = made->path().filename().string();
  EXPECT_EQ(name.size(), std::string("conversation-share-").size() + 6);
  EXPECT_FALSE(fs::exists(tmp / "conversation-share-old111"));
  for (const char* kept : {"conversation-share-new111", "conversation-share-file11", "other-old"})
    EXPECT_TRUE(fs::exists(tmp / kept)) << kept;
  // The path is copied before the move, as the moved-from object can no longer be relied on for
  // it. The inner block then ends the new owner's life, and that must delete the folder.
  const fs::path path = made->path();
  { auto gone = std::move(*made); }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace tarvo::sharing
