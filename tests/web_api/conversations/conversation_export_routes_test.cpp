/*
 * Checks the conversation export, download and reveal routes through the HTTP server, comparing
 * each answer with what is on disk under the exports folder. Most tests make a conversation,
 * export it and then ask for the archive by name; the others plant files by hand to reach cases an
 * export would not produce. Requests are written out as text where the exact query or path
 * matters, so percent escapes arrive as typed. A planted archive also gets an owner record
 * matching the account and conversation that the download helper sends.
 */
#include "web_api/conversations/conversation_export_routes.h"

#include <regex>

#include "web_api/conversation_routes_fixture.h"
#include "web_api/conversations/export_owners.h"

namespace tarvo::web_api::test {
namespace {

using net::HttpMethod;

class ConversationExportRoutes : public ConversationServerTest {
 protected:
  fs::path exports() { return tarvo_home() / "exports" / "conversations"; }
  std::pair<int, json> post_export(const std::string& id) {
    auto [status, body] = raw("POST", "/conversations/" + id + "/export");
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, so the
    // caller still gets the status to report.
    return {status, json::parse(body, nullptr, false)};
  }
  std::string exported(const std::string& id) {
    auto [status, body] = post_export(id);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use the ASSERT
    // macros; an error answer gives an empty name and the test goes on.
    EXPECT_EQ(status, 200) << body.dump();
    return body.value("fileName", "");
  }
  // The download with the query written exactly as given, as the page of nobody signed in sends it, under
  // the conversation the archives were made of.
  std::pair<int, std::string> download(const std::string& query, const std::string& conversation = "any-id") {
    return raw_as("GET", "/conversations/" + conversation + "/export/download?" + query);
  }
  std::pair<int, std::string> raw_as(const std::string& method, const std::string& path, const std::string& body = "",
                                     const char* account = "none") {
    // The request is put together by hand, so nothing normalises or re-escapes the path on its
    // way. A null account leaves the header out altogether, while the default sends the literal
    // word none.
    std::string request =
        method + " /api/v1" + path + " HTTP/1.1\r\nHost: " + server_->host() + "\r\nConnection: close\r\n";
    if (account) request += std::string("x-tarvo-account: ") + account + "\r\n";
    if (!body.empty())
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    std::string answer = server_->raw(request);
    // The body is what follows the first blank line; split + 4 steps over its CRLFCRLF. An answer
    // without one gives an empty body, not an exception.
    auto split = answer.find("\r\n\r\n");
    return {raw_status(answer), split == std::string::npos ? "" : answer.substr(split + 4)};
  }
  // An archive put in the folder by hand, owned as an export of `conversation` by nobody signed in.
  void owned(const std::string& name, const std::string& conversation = "any-id") {
    ASSERT_TRUE(record_export_owner(exports(), name, ExportOwner{"none", conversation}));
  }
  static std::string error_of(const std::string& body) {
    return json::parse(body).at("error").get<std::string>();
  }
};

TEST_F(ConversationExportRoutes, ExportAnswersNameAndSizeAndTheDownloadServesTheSameBytes) {
  // Nobody signed in: the data-home store holds the conversation.
  const std::string id = create();
  auto [status, body] = post_export(id);
  ASSERT_EQ(status, 200) << body.dump();
  ASSERT_EQ(body.size(), 2u) << body.dump();  // never the path
  const std::string name = body.at("fileName");
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(^tarvo-export-[0-9]{8}-[0-9]{6}-[0-9a-f]{8}\.zip$)")))
      << name;
  const fs::path file = exports() / name;
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(body.at("sizeBytes").get<std::uint64_t>(), fs::file_size(file));
  const std::string bytes = read_file(file);
  EXPECT_EQ(bytes.substr(0, 2), "PK");
  // A zip stores entry names uncompressed, so a plain search of the archive's bytes finds them
  // without unpacking.
  EXPECT_NE(bytes.find("conversation.html"), std::string::npos);
  EXPECT_NE(bytes.find("raw/messages.jsonl"), std::string::npos);
  // The working folder is gone once the archive has its final name.
  EXPECT_TRUE(!fs::exists(exports() / "tmp") || fs::is_empty(exports() / "tmp"));

  // Asked under the conversation that was exported, not the helper's default any-id, because the
  // export belongs to that conversation.
  auto [dl_status, dl_body] = download("fileName=" + name, id);
  ASSERT_EQ(dl_status, 200);
  EXPECT_EQ(dl_body, bytes);
  // Two exports of one conversation are two archives.
  EXPECT_NE(exported(id), name);
}

TEST_F(ConversationExportRoutes, UnsafeOrUnknownConversationsMakeNoArchive) {
  struct Case {
    const char* id;
    const char* error;
  };
  // The escaped slash and backslash stay inside one path segment and only become a/b and a\b when
  // decoded, so these ids reach the route's own id check instead of matching another path.
  const Case cases[] = {
      {"..", "缺少或无效的 conversationId 参数"},
      {"a:b", "缺少或无效的 conversationId 参数"},
      {"a%2Fb", "缺少或无效的 conversationId 参数"},
      {"a%5Cb", "缺少或无效的 conversationId 参数"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto [status, body] = post_export(c.id);
    EXPECT_EQ(status, 422);
    EXPECT_EQ(body, json({{"error", c.error}}));
  }
  EXPECT_FALSE(fs::exists(exports()));
  // This id is well formed and passes the id check, so the refusal comes from loading the
  // conversation and names it.
  auto [status, body] = post_export("never-made");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body, json({{"error", "load conversation never-made"}}));
  // Both reads come before anything touches the disk.
  EXPECT_FALSE(fs::exists(exports()));
}

TEST_F(ConversationExportRoutes, FileNamesAreReducedAndResolvedOnlyInsideTheExportsFolder) {
  // Before any export there is no folder to look in.
  auto [before, before_body] = download("fileName=x.zip");
  EXPECT_EQ(before, 422);
  EXPECT_EQ(before_body, R"({"error":"导出目录不存在。"})");

  const std::string made_of = create();
  const std::string name = exported(made_of);
  const std::string bytes = read_file(exports() / name);
  owned(name);  // also under the test's conversation
  // Target of the two queries with an escaped CR or LF: a%0Db.zip and a%0Ab.zip must both end up
  // at a_b.zip, the control character replaced by an underscore.
  write_file(exports() / "a_b.zip", "carriage");
  write_file(exports() / "sp ace.zip", "space");
  for (const char* n : {"a_b.zip", "sp ace.zip", "out.zip", "dir.zip"}) owned(n);
  write_file(tarvo_home() / "x.zip", "outside");
  write_file(tarvo_home() / "elsewhere.zip", "linked");
  // The link's own name lies in the exports folder but its target does not, so a check on the name
  // alone would serve the text "linked".
  fs::create_symlink(tarvo_home() / "elsewhere.zip", exports() / "out.zip");
  fs::create_directories(exports() / "dir.zip");

  struct Case {
    std::string query;
    int status;
    std::string body_or_error;
  };
  // Names are cut to their last component at either kind of slash, then trimmed: sub/../NAME and
  // C:\deep\NAME both become NAME. For the same reason ../../x.zip is looked up as x.zip inside
  // the folder and is missing, although that relative path does lead to a real file. The suffix
  // must be lower case, so a.ZIP is refused as a name.
  const Case cases[] = {
      {"fileName=" + name, 200, bytes},
      {"fileName=sub%2F..%2F" + name, 200, bytes},
      {"fileName=C%3A%5Cdeep%5C" + name, 200, bytes},
      {"fileName=%20%20" + name + "%20", 200, bytes},
      {"fileName=sp+ace.zip", 200, "space"},
      {"fileName=a%0Db.zip", 200, "carriage"},
      {"fileName=a%0Ab.zip", 200, "carriage"},
      {"fileName=..%2F..%2Fx.zip", 422, "导出文件不存在或已被移动。"},
      {"fileName=a.ZIP", 422, "无效的导出文件名"},
      {"fileName=zip", 422, "无效的导出文件名"},
      {"fileName=", 422, "无效的导出文件名"},
      {"fileName=..", 422, "无效的导出文件名"},
      {"fileName=dir%2F", 422, "无效的导出文件名"},
      {"fileName=.zip", 422, "只能打开导出的 zip 文件。"},
      {"fileName=gone.zip", 422, "导出文件不存在或已被移动。"},
      {"fileName=out.zip", 422, "只能打开导出目录中的 zip 文件。"},
      {"fileName=dir.zip", 422, "下载目标不是常规文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto [status, body] = download(c.query);
    EXPECT_EQ(status, c.status) << body;
    if (c.status == 200) {
      EXPECT_EQ(body, c.body_or_error);
    } else {
      EXPECT_EQ(error_of(body), c.body_or_error);
    }
  }
  // Nothing the lookups touched has changed.
  EXPECT_EQ(read_file(tarvo_home() / "x.zip"), "outside");
  EXPECT_EQ(read_file(exports() / name), bytes);
}

TEST_F(ConversationExportRoutes, DownloadRefusesMoreThanTheCapAndTheReaderRefusalsComeFirst) {
  (void)exported(create());
  { std::ofstream big(exports() / "big.zip", std::ios::binary); }
  owned("big.zip");
  fs::resize_file(exports() / "big.zip", 536'870'913);  // sparse: one byte over 512 MiB
  auto [status, body] = download("fileName=big.zip");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(error_of(body), "文件超过 Web 下载上限（512 MB）");

  // A missing or repeated fileName is the query reader's 400, before the handler.
  EXPECT_EQ(download("other=1").first, 400);
  EXPECT_EQ(download("fileName=a.zip&fileName=b.zip").first, 400);
  // The reveal's body reader refuses a body without fileName; its names follow the same rule.
  EXPECT_EQ(raw_as("POST", "/conversations/c/export/reveal", R"({"name":"a.zip"})").first, 422);
  // The JSON escape decodes to a single backslash, so the name is cut to out.ZIP and then refused
  // for its upper-case suffix.
  auto [r_status, r_body] = raw_as("POST", "/conversations/c/export/reveal", R"({"fileName":"..\\out.ZIP"})");
  EXPECT_EQ(r_status, 422);
  EXPECT_EQ(error_of(r_body), "无效的导出文件名");
  auto [m_status, m_body] = raw_as("POST", "/conversations/c/export/reveal", R"({"fileName":"missing.zip"})");
  EXPECT_EQ(m_status, 422);
  EXPECT_EQ(error_of(m_body), "导出文件不存在或已被移动。");
}

TEST_F(ConversationExportRoutes, AForeignOriginIsRefusedBeforeAnything) {
  // The conversation exists, so the foreign Origin is the one thing wrong with the request, and
  // the absent exports folder shows that the export never started.
  const std::string id = create();
  auto r = call(HttpMethod::post, "/conversations/" + id + "/export", std::nullopt,
                {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status(), 403);
  EXPECT_EQ(r.text(), R"({"error":"origin forbidden"})");
  EXPECT_FALSE(fs::exists(exports()));
}

}  // namespace
}  // namespace tarvo::web_api::test
