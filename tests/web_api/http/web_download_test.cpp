/*
 * Checks how a file on disk becomes a download: the read with its size cap, file type check and
 * offered name, then the HTTP response and the helpers that clean names and pick extensions. The
 * disk tests work in a temporary directory and look at the returned bytes and name or at the
 * error. The others run tables of inputs, so a new rule is covered by a new row.
 */
#include "web_api/http/web_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_home.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;

// A sparse file of `size` bytes: no disk blocks, read back as zeros.
void make_sparse(const fs::path& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

TEST(WebDownload, SizeCapIsCheckedBeforeReading) {
  testing::TempDir dir;
  // One byte over the cap: 512 * 1024 * 1024 is 536,870,912.
  make_sparse(dir.path() / "over.bin", 536'870'913);
  auto over = read_web_download_file(dir.path() / "over.bin", std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "文件超过 Web 下载上限（512 MB）");
  EXPECT_EQ(over.error().http_status(), 422);

  // The cap is inclusive: a file of exactly that size is read in full.
  make_sparse(dir.path() / "exact.bin", 536'870'912);
  auto exact = read_web_download_file(dir.path() / "exact.bin", std::nullopt);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->bytes.size(), 536'870'912u);
  EXPECT_EQ(exact->file_name, "exact.bin");
}

TEST(WebDownload, OnlyRegularFilesAreServedLinksFollowed) {
  testing::TempDir dir;
  testing::write_text_file(dir.path() / "report.txt", "data");
  fs::create_directories(dir.path() / "folder");
  fs::create_symlink(dir.path() / "report.txt", dir.path() / "link.txt");
  fs::create_symlink(dir.path() / "folder", dir.path() / "folder-link");
  ::mkfifo((dir.path() / "pipe").c_str(), 0600);

  // The link to the folder is judged by what it points to. Nothing writes to the pipe, so a plain
  // blocking open for reading would hang here instead of giving the error.
  for (const char* target : {"folder", "folder-link", "pipe"}) {
    auto r = read_web_download_file(dir.path() / target, std::nullopt);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().message, "下载目标不是常规文件") << target;
  }
  auto missing = read_web_download_file(dir.path() / "missing", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  auto linked = read_web_download_file(dir.path() / "link.txt", std::nullopt);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->bytes, "data");
  // The name comes from the path asked for, not from the link's target report.txt.
  EXPECT_EQ(linked->file_name, "link.txt");
}

TEST(WebDownload, OfferedNameFollowsTheNameRules) {
  testing::TempDir dir;
  testing::write_text_file(dir.path() / "report.txt", "data");
  struct Case {
    std::optional<std::string> requested;
    const char* offered;
  };
  // The last component counts, with either slash as separator, and is trimmed. The file's own name
  // steps in when nothing usable is left (blanks, a dot, a/.., dir/) or the request is not valid
  // UTF-8. CR and LF each become one underscore.
  const Case cases[] = {
      {std::nullopt, "report.txt"},  {"nested/dir/out.csv", "out.csv"}, {"C:\\Users\\me\\w.docx", "w.docx"},
      {"  spaced.txt  ", "spaced.txt"}, {"   ", "report.txt"},          {".", "report.txt"},
      {"a/..", "report.txt"},        {"dir/", "report.txt"},           {"line\nbreak\r.txt", "line_break_.txt"},
      {"\xff\xfe.bin", "report.txt"}, {"报告.pdf", "报告.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested.value_or("<none>"));
    auto r = read_web_download_file(dir.path() / "report.txt", c.requested);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->file_name, c.offered);
  }
}

TEST(WebDownload, DispositionHeaderReplacesQuotesAndIsLeftOutWhenInvalid) {
  WebServerConfig config;
  config.web_origin = "http://127.0.0.1:5173";
  config.bound_addr = "127.0.0.1:41000";
  auto [tx, rx] = make_host_event_broadcast();
  WebServerState state(config, std::nullopt, nullptr, tx);
  net::HttpHeaders h;
  h.add("Origin", "http://127.0.0.1:5173");
  h.add("x-tarvo-api-request-id", "dl-1");
  struct Case {
    std::string name;
    std::optional<std::string> disposition;
  };
  // A quote or backslash would upset the quoted string, so each becomes an underscore. Tab and
  // UTF-8 bytes pass; for 0x07 and 0x7f the header is dropped, yet the body still goes out with
  // 200.
  const Case cases[] = {
      {"plain.txt", "attachment; filename=\"plain.txt\""},
      {"a\"b\\c.txt", "attachment; filename=\"a_b_c.txt\""},
      {"报告.pdf", "attachment; filename=\"报告.pdf\""},
      {"tab\tok", "attachment; filename=\"tab\tok\""},
      {"bell\x07.txt", std::nullopt},
      {"del\x7f.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = file_download_response(state, h, WebDownloadFile{c.name, "bytes"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "bytes");
    EXPECT_EQ(r.headers.get("content-type"), "application/octet-stream");
    EXPECT_EQ(r.headers.get("content-disposition"), c.disposition);
    EXPECT_EQ(r.headers.get("access-control-allow-origin"), "http://127.0.0.1:5173");
    EXPECT_EQ(r.headers.get("x-tarvo-api-request-id"), "dl-1");
  }
}

TEST(WebDownload, SanitizedNamesAndAttachmentExtensions) {
  // Dots and spaces are cut from the end only: " .lead" keeps its space, while ". . .." is cut to
  // nothing and yields one underscore.
  const std::pair<const char*, const char*> names[] = {
      {"a:b", "a_b"},         {"<>:\"/\\|?*", "_________"}, {". . ..", "_"}, {"", "_"},
      {"name. .", "name"},    {" .lead", " .lead"},         {"CON", "CON"},  {"tab\there", "tab_here"},
      {"版本 1.0", "版本 1.0"},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(sanitize_file_name(in), out) << in;
  // A leading dot alone makes no extension, so .hidden gives bin, but a trailing dot gives an
  // empty one. Lower-casing touches ASCII only: ÄB becomes Äb.
  const std::pair<const char*, const char*> exts[] = {
      {"/a/report.PDF", "pdf"}, {"/a/archive.tar.GZ", "gz"}, {"/a/noext", "bin"}, {"/a/.hidden", "bin"},
      {"/a/trailing.", ""},     {"/a/x.\xff", "bin"},       {"/a/名.ÄB", "Äb"},
  };
  for (const auto& [in, out] : exts) EXPECT_EQ(attachment_file_extension(in), out) << in;
}

}  // namespace
}  // namespace tarvo::web_api
