// POST /api/file with an octet-stream body: the pieces of a file the browser sends, appended in order to a
// file under the data home's uploads, the last one answering its path; refusals for a bad query, a piece
// out of order, a repeated upload and an untrusted origin; the JSON body keeps the download.
#include "web_api/files/file_upload.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../file_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

using nlohmann::json;

// Tests the reading of one upload piece at two levels: the query and name functions called
// directly on strings, then the route driven over HTTP with the disk inspected afterwards. One id
// of 32 hex digits serves throughout, and on disk it names the folder under uploads. Bytes gather
// in a ".part" file beside the final name until a piece with last=1 completes it, so the requests
// within a route test build on each other and their order matters.
const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(UploadQuery, ReadsEachPartAndRefusesWhatCannotBeAFileOfItsOwn) {
  struct Case {
    std::string query;
    std::optional<std::string> name;  // the kept name, or none for a refusal
    std::string error;
    // Rows that leave out offset and last rely on these defaults, so a query with no last must
    // read as false, just like last=0.
    std::uint64_t offset = 0;
    bool last = false;
  };
  // Names are decoded first and then cut to their last component at either kind of slash, so
  // "..%2F..%2Fetc%2Fpasswd" keeps only "passwd". A name ending in ".part" is refused, as that
  // suffix marks an unfinished upload. The id starting with "../" is still 32 characters long, so
  // a length check alone would let it through. The twenty-digit offset is above the largest 64-bit
  // value, 18446744073709551615.
  const Case cases[] = {
      {"upload=" + kId + "&name=a.png&offset=0&last=1", "a.png", "", 0, true},
      {"upload=" + kId + "&name=%E7%AC%94%E8%AE%B0.txt&offset=1048576", "笔记.txt", "", 1048576, false},
      {"upload=" + kId + "&name=my+notes.txt&offset=3&last=0", "my notes.txt", "", 3, false},
      {"upload=" + kId + "&name=..%2F..%2Fetc%2Fpasswd&offset=0", "passwd", ""},
      {"upload=" + kId + "&name=C%3A%5Cdir%5Cx.txt&offset=0", "x.txt", ""},
      {"upload=" + kId + "&name=..&offset=0", std::nullopt, "上传文件名无效"},
      {"upload=" + kId + "&name=.hidden&offset=0", "hidden", ""},
      {"upload=" + kId + "&name=a%00b.txt&offset=0", "a_b.txt", ""},
      {"upload=" + kId + "&name=x.part&offset=0", std::nullopt, "上传文件名无效"},
      {"upload=" + kId + "&name=%20%20&offset=0", std::nullopt, "上传文件名无效"},
      {"upload=" + kId + "&offset=0", std::nullopt, "缺少上传文件名"},
      {"upload=ABC&name=a&offset=0", std::nullopt, "缺少或无效的上传编号"},
      {"upload=../" + kId.substr(3) + "&name=a&offset=0", std::nullopt, "缺少或无效的上传编号"},
      {"name=a&offset=0", std::nullopt, "缺少或无效的上传编号"},
      {"upload=" + kId + "&name=a", std::nullopt, "缺少或无效的上传位置"},
      {"upload=" + kId + "&name=a&offset=-1", std::nullopt, "缺少或无效的上传位置"},
      {"upload=" + kId + "&name=a&offset=99999999999999999999", std::nullopt, "缺少或无效的上传位置"},
      {"upload=" + kId + "&name=a&name=b&offset=0", std::nullopt, "上传参数重复：name"},
      {"upload=" + kId + "&name=%zz&offset=0", std::nullopt, "上传参数无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto piece = read_upload_piece(c.query);
    if (!c.name) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run.
      ASSERT_FALSE(piece);
      EXPECT_EQ(piece.error(), c.error);
      continue;
    }
    ASSERT_TRUE(piece) << piece.error();
    EXPECT_EQ(piece->file_name, *c.name);
    EXPECT_EQ(piece->upload_id, kId);
    EXPECT_EQ(piece->offset, c.offset);
    EXPECT_EQ(piece->last, c.last);
  }
}

TEST(UploadName, LongNamesKeepTheirExtensionAndWholeCharacters) {
  std::string long_name;
  // Each character takes 3 bytes in UTF-8, so the name is 360 bytes before its extension. With 4
  // bytes for ".png", 196 of the 200 remain: 65 whole characters fill 195, and a cut at the byte
  // limit would split the next one.
  for (int i = 0; i < 120; ++i) long_name += "图";
  auto kept = upload_file_name(long_name + ".png");
  ASSERT_TRUE(kept);
  EXPECT_LE(kept->size(), 200u);
  EXPECT_TRUE(kept->ends_with("图.png")) << *kept;
}

class FileUploadRoute : public FileRoutesTest {
 protected:
  // The query goes into the URL as it stands, so callers must percent-encode names themselves.
  net::HttpResponse piece(const std::string& query, const std::string& bytes,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::HttpRequest request = net::HttpRequest::post(server().url("/api/file?" + query));
    request.bytes(bytes, "application/octet-stream");
    for (auto& [k, v] : headers) request.header(k, v);
    return server().send(std::move(request));
  }
  fs::path uploads() const { return data_home_ / "uploads"; }
};

TEST_F(FileUploadRoute, PiecesInOrderMakeTheFileAndTheLastAnswersItsPath) {
  auto first = piece("upload=" + kId + "&name=%E5%9B%BE.png&offset=0", "PNG-1");
  ASSERT_EQ(first.status(), 200) << first.text();
  // The whole object is compared, so a piece that is not the last must answer no path. The size is
  // the running total, which is also the offset the next piece has to give.
  EXPECT_EQ(json::parse(first.text()), (json{{"size", 5}}));
  auto second = piece("upload=" + kId + "&name=%E5%9B%BE.png&offset=5&last=1", "-PART2");
  ASSERT_EQ(second.status(), 200) << second.text();
  const fs::path expected = uploads() / kId / "图.png";
  // 5 bytes from the first piece and 6 from the second.
  EXPECT_EQ(json::parse(second.text()), (json{{"path", expected.string()}, {"size", 11}}));
  EXPECT_EQ(read_file(expected), "PNG-1-PART2");
  EXPECT_FALSE(fs::exists(uploads() / kId / "图.png.part"));

  // The file downloads back through the same route's JSON form.
  auto back = send("POST", "/api/file", json{{"path", expected.string()}}.dump());
  EXPECT_EQ(back.status(), 200);
  EXPECT_EQ(back.body, "PNG-1-PART2");
}

TEST_F(FileUploadRoute, OutOfOrderRepeatedAndUntrustedPiecesAreRefusedAndChangeNothing) {
  // Leaves 3 bytes waiting; each row below is judged against that state.
  ASSERT_EQ(piece("upload=" + kId + "&name=a.txt&offset=0", "abc").status(), 200);
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  };
  // Offset 0 would start over and 7 would leave a gap of 4 bytes. The row with the foreign origin
  // has the correct offset, 3, so only its origin can cause the refusal. The last row's offset is
  // out of order too, yet the size limit is what must be reported.
  const Case cases[] = {
      {"upload=" + kId + "&name=a.txt&offset=0", {}, 422, "上传中断，请重新上传这个文件"},
      {"upload=" + kId + "&name=a.txt&offset=7", {}, 422, "上传中断，请重新上传这个文件"},
      {"upload=" + kId + "&name=a.txt&offset=3&last=1", {{"Origin", "http://evil.example"}}, 403, "origin forbidden"},
      {"upload=zz&name=a.txt&offset=3", {}, 422, "缺少或无效的上传编号"},
      {"upload=" + kId + "&name=a.txt&offset=" + std::to_string(kMaxUploadBytes), {}, 422,
       "文件太大，上传的文件不能超过 200 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // These bytes differ from "abc", so a refused piece that was written anyway would show in the
    // file.
    auto answer = piece(c.query, "zzz", c.headers);
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_EQ(json::parse(answer.text())["error"], c.error) << answer.text();
  }
  EXPECT_EQ(read_file(uploads() / kId / "a.txt.part"), "abc");
  // The correct next piece is still accepted after the refusals: they do not void the upload.
  ASSERT_EQ(piece("upload=" + kId + "&name=a.txt&offset=3&last=1", "def").status(), 200);
  EXPECT_EQ(read_file(uploads() / kId / "a.txt"), "abcdef");
  // A finished upload is not written again under its id.
  auto again = piece("upload=" + kId + "&name=a.txt&offset=0&last=1", "new");
  EXPECT_EQ(again.status(), 422);
  EXPECT_EQ(read_file(uploads() / kId / "a.txt"), "abcdef");
}

}  // namespace
}  // namespace tarvo::web_api::test
