/*
 * Documents are written to a temporary folder, previewed through the real service, and read back
 * through the resource server under the URL the answer gives. A fake converter stands in for the
 * office conversion; it counts its runs and can be told to wait or to block the metadata file.
 * With that the tests follow a document through the checks, the conversion, the per-user cache and
 * the served bytes. The fixture's runtime executes the requests, and its registry and services are
 * shared by all requests of one test, which is what makes reuse between them visible.
 */
#include "documents/document_preview_service.h"

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "documents/office_fixtures.h"
#include "documents/preview_capabilities.h"
#include "documents/resource_server.h"
#include "support/test_pdf.h"
#include "support/wait.h"

namespace tarvo::documents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A fresh runtime, folder, registry and cache for each test, so the counts of conversions and
// cache entries start at zero.
class DocumentPreview : public ::testing::Test {
 protected:
  DocumentPreview() {
    rt_.start();
    fs::create_directories(files_);
    PreviewConverter converter;
    converter.name = "fakeconv";
    converter.version = [] { return "1.0"; };
    converter.convert = [this](const fs::path&, const fs::path& output) -> Result<std::vector<std::string>> {
      // Counted before any waiting, so a test can see that a conversion has begun while it is
      // still held.
      conversions_.fetch_add(1);
      // Held until a second request waits for the permit, when a test asks for it.
      if (hold_) {
        // One waiter on the permit is the second request, queued behind this conversion. Finishing
        // earlier could let the two run one after the other and prove nothing about concurrency.
        EXPECT_TRUE(
            test::wait_until([&] { return services_->converter_permits->semaphore().waiting() == 1; }));
      }
      fs::create_directories(output.parent_path());
      // A folder with something in it now stands where the metadata file belongs, so neither a
      // write nor a rename can put a file there.
      if (block_metadata_) fs::create_directories(output.parent_path() / "preview-metadata.json" / "x");
      write(output, "%PDF-converted");
      return std::vector<std::string>{"[font] fallback: A rendered as B"};
    };
    services_ = std::make_shared<PreviewServices>(std::move(converter));
  }

  DocumentPreviewRequest request(const fs::path& path, bool signed_in = true) {
    DocumentPreviewRequest r;
    // Without a user root the request counts as not signed in.
    if (signed_in) r.user_root = user_root_;
    r.registry = registry_;
    r.services = services_;
    r.path = path;
    return r;
  }
  json preview(const fs::path& path, bool signed_in = true) {
    auto answer = async::block_on(rt_.executor(), build_document_preview(request(path, signed_in)));
    // A failed result is recorded as a test failure, and an empty json goes back so that the
    // caller can carry on.
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? *answer : json();
  }
  // Splits the URL as the server's route would: "/api/v1/previews/abc/x.pdf" asks for the name
  // "x.pdf" under the id "abc". A refusal comes back as text with its status, so it can't be
  // mistaken for the file's bytes.
  std::string served(const std::string& url) {
    // "/api/v1/previews/<id>/<name>"
    const std::string rest = url.substr(std::string("/api/v1/previews/").size());
    const auto slash = rest.find('/');
    auto answer = async::block_on(
        rt_.executor(),
        serve_preview_resource(registry_, "GET", rest.substr(0, slash), rest.substr(slash + 1)));
    return answer.status == 200 ? answer.body : "status " + std::to_string(answer.status);
  }
  std::set<std::string> entries() {
    std::set<std::string> out;
    // With the error code the iterator does not throw when the cache folder doesn't exist yet; the
    // set is then simply empty.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(user_root_ / "shared" / "cache" / "file-preview", ec))
      out.insert(e.path().filename().string());
    return out;
  }

  // Members are built in this order and destroyed in reverse: the paths below need temp_ first,
  // and the runtime goes last, after the services and the registry pointer.
  async::Runtime rt_{async::Runtime::Options{2, 4}};
  test::TempFolder temp_{"tarvo-document-preview"};
  fs::path files_ = temp_.path() / "files";
  fs::path user_root_ = temp_.path() / "users" / "1_2";
  std::shared_ptr<PreviewCapabilityRegistry> registry_ = std::make_shared<PreviewCapabilityRegistry>();
  std::shared_ptr<PreviewServices> services_;
  // Atomic because the converter runs on the runtime's threads while the test thread polls the
  // count.
  std::atomic<int> conversions_{0};
  // A plain bool, so it may change only while no request is running: it is set before the first is
  // spawned and reset after both futures have delivered.
  bool hold_ = false;
  bool block_metadata_ = false;
};

// Where a file fails more than one check, the reason shows which comes first. A missing file
// without sign-in reports the sign-in, and over.pdf, which has no PDF header either, reports its
// size.
TEST_F(DocumentPreview, CheckOrderEachAnUnsupportedReason) {
  test::write_cairo_pdf(files_ / "b.pdf", 1);
  write(files_ / "b.txt", "text");
  // The name ends in .pdf but the link leads to a text file; the answer names the target's type,
  // txt.
  fs::create_symlink(files_ / "b.txt", files_ / "a.pdf");
  fs::create_directories(files_ / "x.pdf");
  write(files_ / "README", "no extension");
  write(files_ / "notes.docx", "a text file named .docx");
  write(files_ / "report.docm", test::make_docx("macro"));
  write(files_ / "limit.pdf", "%PDF-1.7\n");
  // Resizing reaches the limit without writing 50 MB of data. Exactly the limit is accepted, and
  // one byte more is refused.
  fs::resize_file(files_ / "limit.pdf", kDocumentPreviewLimitBytes);
  write(files_ / "over.pdf", "");
  fs::resize_file(files_ / "over.pdf", kDocumentPreviewLimitBytes + 1);
  write(files_ / "text.pdf", "Hello, this is plain text saved as .pdf\n");
  // The header need not be at the very start: 600 spaces before it are still accepted.
  write(files_ / "late.pdf", std::string(600, ' ') + "%PDF-1.4\n");
  // Password-protected workbooks are compound files; the stream that names their encrypted package may sit
  // far from the start (here across the scan's chunk boundary). A compound file without it (an old .xls
  // renamed) is just no zip.
  const std::string compound("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  // The name is stored as two bytes per letter, 16 letters in 32 bytes. The explicit length is
  // needed because every second byte is a NUL.
  const std::string stream_name("E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0", 32);
  // The name begins at byte 65526, so ten of its bytes lie before the 65536 boundary and 22 after
  // it. A scan that looked at each chunk alone would miss it.
  write(files_ / "locked.xlsx",
        compound + std::string(65536 - 8 - 10, '\0') + stream_name + std::string(100, '\0'));
  write(files_ / "locked.docx", compound + std::string(512, '\0') + stream_name);
  write(files_ / "legacy.xlsx", compound + std::string(70000, '\0'));
  struct Case {
    std::string name;
    bool signed_in;
    std::string reason;  // empty: a preview
  };
  const Case cases[] = {
      {"missing.pdf", false, "请先登录后再使用 Office/PDF 预览"},
      {"b.pdf", false, "请先登录后再使用 Office/PDF 预览"},
      {"missing.pdf", true, "File is unavailable: No such file or directory (os error 2)"},
      {"x.pdf", true, "Not a regular file"},
      {"over.pdf", true, "Office/PDF files larger than 50 MB cannot be previewed"},
      {"limit.pdf", true, ""},
      {"a.pdf", true, "File type 'txt' is not supported"},
      {"README", true, "File type '' is not supported"},
      {"notes.docx", true, "Invalid Office document archive: not a zip archive"},
      {"report.docm", true, "File type 'docm' is not supported"},
      {"text.pdf", true, "文件不是有效的 PDF（缺少 %PDF 文件头），无法预览"},
      {"late.pdf", true, ""},
      {"locked.xlsx", true, "工作簿已加密，无法预览"},
      {"locked.docx", true, "文档已加密，无法预览"},
      {"legacy.xlsx", true, "Invalid Office document archive: not a zip archive"},
  };
  for (const auto& c : cases) {
    json answer = preview(files_ / c.name, c.signed_in);
    if (c.reason.empty()) {
      EXPECT_EQ(answer.value("kind", ""), "pdf") << c.name << ": " << answer.dump();
    } else {
      // The whole object is compared, so an unsupported answer may carry no members besides these
      // three.
      EXPECT_EQ(answer, (json{{"fileName", c.name}, {"kind", "unsupported"}, {"reason", c.reason}}))
          << c.name;
    }
  }
  // None of the rows may reach the converter; the Office files among them are all turned away by
  // the checks.
  EXPECT_EQ(conversions_.load(), 0);
}

// The upper-case extension is accepted, and the answer keeps the file name as it was written.
TEST_F(DocumentPreview, PdfIsCopiedOnceAndServedUnderItsUrl) {
  test::write_cairo_pdf(files_ / "Report.PDF", 2);
  fs::copy_file(files_ / "Report.PDF", files_ / "copy.pdf");
  json answer = preview(files_ / "Report.PDF");
  ASSERT_EQ(answer.value("kind", ""), "pdf") << answer.dump();
  EXPECT_EQ(answer["source"], "original");
  EXPECT_EQ(answer["warnings"], json::array());
  EXPECT_EQ(answer["mimeType"], "application/pdf");
  EXPECT_EQ(answer["fileName"], "Report.PDF");
  EXPECT_EQ(answer.dump().find(R"({"fileName":)"), 0u);  // members in ascending key order
  EXPECT_EQ(served(answer["resourceUrl"]), test::read_file(files_ / "Report.PDF"));
  EXPECT_EQ(entries().size(), 1u);
  // Another path with the same bytes, so the cache entry is found by content and not by name.
  json again = preview(files_ / "copy.pdf");
  EXPECT_NE(again["resourceUrl"], answer["resourceUrl"]);  // a new capability, the same entry
  EXPECT_EQ(entries().size(), 1u);
  // The URL must not reveal where the user's file lies.
  EXPECT_EQ(answer["resourceUrl"].get<std::string>().find(files_.string()), std::string::npos);
}

TEST_F(DocumentPreview, ConcurrentRequestsForOneDocumentConvertOnce) {
  write(files_ / "a.docx", test::make_docx("hello"));
  // The same input to make_docx has to give the same bytes, otherwise these would be two documents
  // and two conversions.
  write(files_ / "same bytes.docx", test::make_docx("hello"));
  hold_ = true;
  auto first = boost::asio::co_spawn(rt_.executor(), build_document_preview(request(files_ / "a.docx")),
                                     boost::asio::use_future);
  // The second request starts only once the first is inside the converter, so the overlap doesn't
  // depend on timing.
  ASSERT_TRUE(test::wait_until([&] { return conversions_.load() == 1; }));
  auto second = boost::asio::co_spawn(
      rt_.executor(), build_document_preview(request(files_ / "same bytes.docx")), boost::asio::use_future);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  hold_ = false;
  EXPECT_EQ(conversions_.load(), 1);
  for (const json* answer : {&*a, &*b}) {
    EXPECT_EQ((*answer)["kind"], "pdf") << answer->dump();
    EXPECT_EQ((*answer)["source"], "fakeconv");
    EXPECT_EQ((*answer)["warnings"], json::array({"[font] fallback: A rendered as B"}));
    EXPECT_EQ(served((*answer)["resourceUrl"]), "%PDF-converted");
  }
  ASSERT_EQ(entries().size(), 1u);
  const fs::path entry = user_root_ / "shared" / "cache" / "file-preview" / *entries().begin();
  // The converter's warnings are stored beside the PDF, which lets the later answer from the cache
  // repeat them.
  EXPECT_EQ(test::read_file(entry / "preview-metadata.json"),
            R"({"warnings":["[font] fallback: A rendered as B"]})");
  // The unchanged modification time shows, along with the count, that the third request left the
  // cached PDF alone.
  const auto converted_at = fs::last_write_time(entry / "preview.pdf");
  json third = preview(files_ / "a.docx");
  EXPECT_EQ(third["warnings"], (*a)["warnings"]);
  EXPECT_EQ(conversions_.load(), 1);
  EXPECT_EQ(fs::last_write_time(entry / "preview.pdf"), converted_at);
}

// The PDF and its metadata succeed or fail together. The entry's folder may remain after the
// failure, but without the PDF, so the next request converts again.
TEST_F(DocumentPreview, AFailedMetadataWriteDropsTheConvertedPdf) {
  write(files_ / "deck.docx", test::make_docx("deck"));
  block_metadata_ = true;
  json answer = preview(files_ / "deck.docx");
  EXPECT_EQ(answer["kind"], "unsupported");
  EXPECT_TRUE(answer.value("reason", "").starts_with("Cannot finalize preview metadata: ")) << answer.dump();
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_FALSE(
      fs::exists(user_root_ / "shared" / "cache" / "file-preview" / *entries().begin() / "preview.pdf"));
  // The flag has to go off before the repeat, or the converter would put the obstacle back after
  // it is removed below.
  block_metadata_ = false;
  fs::remove_all(user_root_ / "shared" / "cache" / "file-preview" / *entries().begin() /
                 "preview-metadata.json");
  EXPECT_EQ(preview(files_ / "deck.docx")["kind"], "pdf");
  EXPECT_EQ(conversions_.load(), 2);  // converted again
}

TEST_F(DocumentPreview, WorkbookAnswersItsCopyWithTheStylesDocument) {
  fs::create_directories(files_);
  const std::string book = (files_ / "book.xlsx").string();
  lxw_workbook* workbook = workbook_new(book.c_str());
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Data");
  lxw_format* bold = workbook_add_format(workbook);
  format_set_bold(bold);
  worksheet_write_string(sheet, 0, 0, "title", bold);
  worksheet_write_number(sheet, 1, 0, 3.5, nullptr);
  // Closing writes the file and frees the workbook with its sheets and formats, so none of these
  // pointers may be used afterwards.
  ASSERT_EQ(workbook_close(workbook), LXW_NO_ERROR);
  json answer = preview(files_ / "book.xlsx");
  ASSERT_EQ(answer.value("kind", ""), "spreadsheet") << answer.dump();
  // The browser gets the workbook's own bytes; the styles travel separately in the answer.
  EXPECT_EQ(served(answer["resourceUrl"]), test::read_file(files_ / "book.xlsx"));
  ASSERT_TRUE(answer["styles"].is_object());
  EXPECT_EQ(answer["styles"]["sheets"][0]["name"], "Data");
  EXPECT_EQ(preview(files_ / "book.xlsx")["styles"], answer["styles"]);  // from the parsed copy in memory
  // Two previews of the same book leave one parsed document. The first star opens the result of
  // taking the lock, and the arrow then goes through the guard to the cache.
  EXPECT_EQ((*services_->documents.lock())->size(), 1u);
}

}  // namespace
}  // namespace tarvo::documents
