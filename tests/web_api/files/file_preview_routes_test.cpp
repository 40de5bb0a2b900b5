// The two conversation preview routes of the real web API server, over real files of a bound workspace
// and of the conversation's file index.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>

#include "../file_routes_fixture.h"
#include "common/base64.h"
#include "storage/file_store/file_records.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/workspace_binding.h"

namespace tarvo::web_api::test {
namespace {

using nlohmann::json;

// Creates conversation c1 and binds it to the ws folder, so the paths given to preview() are
// relative to that folder. Tests write their files there before asking.
class FilePreviewRoutes : public FileRoutesTest {
 protected:
  FilePreviewRoutes() {
    conversation("c1");
    fs::create_directories(ws_);
    EXPECT_TRUE(storage::file_store::set_conversation_workspace(
        data_home_, "c1",
        storage::file_store::PersistedAuthorizedWorkspace{"w", ws_.string(), "ws", "2025-01-01T00:00:00Z"},
        false));
  }
  // The path goes into the query as it stands, so callers must percent-encode it themselves: a
  // space is passed as %20.
  net::HttpResponse preview(const std::string& relative) {
    return send("GET", "/api/v1/conversations/c1/workspace/files/preview?path=" + relative);
  }
  // Parsing does not throw: a body that isn't JSON gives a discarded value, and the status check
  // above it prints the raw text. Use preview() directly where a status other than 200 is
  // expected.
  json preview_json(const std::string& relative) {
    auto answer = preview(relative);
    EXPECT_EQ(answer.status(), 200) << answer.text();
    return json::parse(answer.text(), nullptr, false);
  }
  fs::path ws_ = root() / "ws";
};

TEST_F(FilePreviewRoutes, WorkspaceFilesAnswerTheirKinds) {
  write_file(ws_ / "Dockerfile", "FROM debian\n");
  write_file(ws_ / "MAKEFILE", "all:\n");
  write_file(ws_ / ".ENV", "A=1\n");
  // Byte E9 is é in Latin-1, but in UTF-8 it opens a sequence that never follows, so this file
  // must be refused with 422.
  write_file(ws_ / "notes.txt", "caf\xe9");
  write_file(ws_ / "README", "read me");
  // The explicit length of 11 keeps the zero byte and what follows it; without it the string would
  // end after 8 bytes.
  const std::string png("\x89PNG\r\n\x1a\n\x00\x01\x02", 11);
  write_file(ws_ / "pic.PNG", png);
  // The limit is 2 * 1024 * 1024 = 2,097,152 bytes and is inclusive: a.rs, one byte over, is
  // answered as unsupported, while b.rs, exactly at it, comes back whole.
  write_file(ws_ / "a.rs", std::string(2'097'153, 'a'));
  write_file(ws_ / "b.rs", std::string(2'097'152, 'b'));
  write_file(ws_ / "bom.md", "\xEF\xBB\xBF# hi");

  EXPECT_EQ(preview_json("Dockerfile"), (json{{"kind", "code"},
                                              {"fileName", "Dockerfile"},
                                              {"mimeType", "text/plain"},
                                              {"language", "dockerfile"},
                                              {"content", "FROM debian\n"}}));
  // Upper-case names must still find their language, here and for .ENV.
  EXPECT_EQ(preview_json("MAKEFILE")["language"], "bash");
  EXPECT_EQ(preview_json(".ENV")["language"], "ini");
  // The byte order mark stays in the content instead of being stripped.
  EXPECT_EQ(preview_json("bom.md")["content"], "\xEF\xBB\xBF# hi");
  EXPECT_EQ(preview_json("b.rs")["content"].get<std::string>().size(), 2'097'152u);

  auto latin1 = preview("notes.txt");
  EXPECT_EQ(latin1.status(), 422);
  EXPECT_EQ(json::parse(latin1.text()), error_body("File is not valid UTF-8"));
  EXPECT_EQ(preview_json("a.rs"),
            (json{{"kind", "unsupported"},
                  {"fileName", "a.rs"},
                  {"reason", "Code files larger than 2 MB cannot be syntax-highlighted in the browser"}}));
  // An unsupported kind is still a 200 answer with a reason to show, unlike the 422 for broken
  // text.
  EXPECT_EQ(preview_json("README"), (json{{"kind", "unsupported"},
                                          {"fileName", "README"},
                                          {"reason", "Web 版暂不支持此格式的内嵌预览，请下载后查看"}}));

  const json image = preview_json("pic.PNG");
  EXPECT_EQ(image["kind"], "image");
  EXPECT_EQ(image["mimeType"], "image/png");
  const std::string url = image["dataUrl"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // Decoding back to the original bytes shows that the zero byte survived the trip.
  EXPECT_EQ(base64_decode_text(url.substr(prefix.size())).value(), png);
}

TEST_F(FilePreviewRoutes, HtmlPagesGetAFreshCapabilityUrlEachTime) {
  write_file(ws_ / "my page ü.html", "<p>hi</p>");
  // The last segment is the file name percent-encoded again, with ü as its two UTF-8 bytes %C3%BC.
  // The match covers the whole URL, so nothing may follow the name.
  const std::regex shape("^/api/v1/previews/[A-Za-z0-9_-]{43}/my%20page%20%C3%BC\\.html$");
  const json first = preview_json("my%20page%20%C3%BC.html");
  const json second = preview_json("my%20page%20%C3%BC.html");
  EXPECT_EQ(first["kind"], "html");
  EXPECT_EQ(first["mimeType"], "text/html");
  EXPECT_EQ(first["fileName"], "my page ü.html");
  EXPECT_TRUE(std::regex_match(first["url"].get<std::string>(), shape)) << first;
  EXPECT_TRUE(std::regex_match(second["url"].get<std::string>(), shape)) << second;
  // Asking twice for the same unchanged file must not hand out the same URL.
  EXPECT_NE(first["url"], second["url"]);
}

TEST_F(FilePreviewRoutes, ThePageUrlServesItsFolderSandboxedAndNothingAbove) {
  write_file(ws_ / "site" / "page.html", "<img src=\"img/a.png\">");
  write_file(ws_ / "site" / "img" / "a.png", "PNG");
  write_file(ws_ / "secret.txt", "secret");
  const std::string url = preview_json("site/page.html")["url"];
  // Cuts the URL after its last slash, so ".../page.html" becomes ".../"; relative links in the
  // page resolve against this same base in a browser.
  const std::string folder = url.substr(0, url.rfind('/') + 1);
  auto page = send("GET", url);
  EXPECT_EQ(page.status(), 200);
  EXPECT_EQ(page.text(), "<img src=\"img/a.png\">");
  // Scripts may run, but without allow-same-origin the page gets an opaque origin and so cannot
  // act as the server's own.
  EXPECT_EQ(page.headers().get("content-security-policy").value_or(""), "sandbox allow-scripts");
  EXPECT_EQ(page.headers().get("cache-control").value_or(""), "no-store");
  auto image = send("GET", folder + "img/a.png");
  EXPECT_EQ(image.status(), 200);
  EXPECT_EQ(image.headers().get("content-type").value_or(""), "image/png");
  EXPECT_EQ(image.headers().get("x-content-type-options").value_or(""), "nosniff");
  // The sandbox policy goes with the page and not with the image it loads, which carries nosniff
  // instead.
  EXPECT_FALSE(image.headers().contains("content-security-policy"));
  // The file exists one level above the served folder, so a 404 here means refusal and not
  // absence. The spellings encode the slash, the dots and the backslashes in turn; the last climbs
  // two levels because it starts inside img. The empty body gives no hint that the file is there.
  for (const std::string escape : {"..%2Fsecret.txt", "%2E%2E/secret.txt", "img/..%5C..%5Csecret.txt"}) {
    auto refused = send("GET", folder + escape);
    EXPECT_EQ(refused.status(), 404) << escape;
    EXPECT_EQ(refused.text(), "") << escape;
  }
  // Knowing the URL isn't enough: the same address that just answered 200 is refused when the
  // request names a foreign origin.
  auto evil = send("GET", url, "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(evil.status(), 403);
  EXPECT_EQ(json::parse(evil.text()), error_body("origin forbidden"));
}

// Here the file is found by its id in the conversation's index, not by a workspace path. The
// stored path t.csv stands for the file in the conversation's own folder under the data home, so
// the two must agree.
TEST_F(FilePreviewRoutes, ConversationFilesByIdPreviewTheSameWay) {
  write_file(data_home_ / "conversations" / "c1" / "t.csv", "a,b\n1,2\n");
  storage::file_store::FileEntry entry;
  entry.id = "csv";
  entry.source = "upload";
  entry.file_name = "t.csv";
  entry.stored_path = "t.csv";
  entry.file_type = "csv";
  entry.storage_scope = "conversation";
  entry.created_at = "2025-01-01T00:00:00Z";
  // The index has to be on disk before the request, as the route gets nothing but the id "csv" to
  // go by.
  ASSERT_TRUE(storage::file_store::FileStore::write_file_index(data_home_, "c1", {entry}));
  EXPECT_EQ(
      send_json("GET", "/api/v1/conversations/c1/files/csv/preview"),
      (json{{"kind", "csv"}, {"fileName", "t.csv"}, {"mimeType", "text/csv"}, {"content", "a,b\n1,2\n"}}));
}

}  // namespace
}  // namespace tarvo::web_api::test
