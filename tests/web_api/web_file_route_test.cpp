/*
 * Posts JSON bodies to the file download route and checks which files it hands out, under which
 * name, and how it refuses the rest. A body names a file by local path or by file id plus
 * conversation id; the file has to lie in the data home or the manager root, and key and login
 * files are refused even there. The fixture supplies both folders and the server, and each test
 * writes its own files before asking. Refusals are compared by status and message.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

using nlohmann::json;

class WebFileRoute : public FileRoutesTest {
 protected:
  // Puts a request id on every call, so that the tests can check that the answer does not carry
  // it.
  net::HttpResponse post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("x-tarvo-api-request-id", "req-9");
    return send("POST", "/api/file", body, std::move(headers));
  }
};

TEST_F(WebFileRoute, PathsInsideTheTwoFoldersOnlyAndNeverTheKeys) {
  write_file(data_home_ / "f.txt", "home file");
  write_file(manager_root_ / "m.txt", "manager file");
  write_file(data_home_ / "crypto" / "master.key", "KEYBYTES");
  write_file(data_home_ / "global" / "auth" / "login.json", "LOGINBYTES");
  write_file(root() / "elsewhere" / "e.txt", "elsewhere");
  // Both links lie in an allowed folder but lead to something refused: one to a file outside, the
  // other from the manager root to the key in the data home. They are refused only if the check
  // looks at the link's target, not at its own place.
  fs::create_symlink(root() / "elsewhere" / "e.txt", data_home_ / "link-out.txt");
  fs::create_symlink(data_home_ / "crypto" / "master.key", manager_root_ / "key-link");
  conversation("c1");
  write_file(data_home_ / "conversations" / "c1" / "up.txt", "by id");
  // The index entry that makes up.txt reachable by id: u1 in conversation c1 leads to the stored
  // path, which is relative to that conversation's folder.
  storage::file_store::FileEntry up;
  up.id = "u1";
  up.source = "upload";
  up.file_name = "up.txt";
  up.stored_path = "up.txt";
  up.file_type = "txt";
  up.created_at = "2025-01-01T00:00:00Z";
  ASSERT_TRUE(storage::file_store::FileStore::write_file_index(data_home_, "c1", {up}));

  const std::string outside = "Web 下载只允许当前工作目录或 Tarvo 数据目录内的文件";
  const std::string ask = "请提供本地路径，或文件 ID 与会话 ID";
  struct Case {
    json body;
    int status;
    std::string text;  // the bytes, or the error message
    std::optional<std::string> name;
  };
  // The path is trimmed and wins over the ids; a blank one counts as absent, so "  " with u1 and
  // c1 serves "by id". An array body gives path, file id, conversation id and file name by
  // position. A quote in the name becomes an underscore (n"ame.txt is sent as n_ame.txt), while a
  // control character drops the content-disposition header but still serves the file.
  const Case cases[] = {
      {{{"path", (data_home_ / "f.txt").string()}}, 200, "home file", "f.txt"},
      {{{"path", " " + (manager_root_ / "m.txt").string() + " "}, {"fileName", "n\"ame.txt"}}, 200, "manager file",
       "n_ame.txt"},
      {{{"path", (data_home_ / "f.txt").string()}, {"fileId", "u1"}, {"conversationId", "c1"}}, 200, "home file",
       "f.txt"},
      {{{"path", "  "}, {"fileId", "u1"}, {"conversationId", "c1"}}, 200, "by id", "up.txt"},
      {json::array({nullptr, "u1", "c1", "x.bin"}), 200, "by id", "x.bin"},
      {{{"path", (data_home_ / "f.txt").string()}, {"fileName", "a\u0001b"}}, 200, "home file", std::nullopt},
      {{{"path", "/etc/hostname"}}, 422, outside, std::nullopt},
      {{{"path", (data_home_ / "link-out.txt").string()}}, 422, outside, std::nullopt},
      {{{"path", (data_home_ / "crypto" / "master.key").string()}}, 422, outside, std::nullopt},
      {{{"path", (data_home_ / "crypto" / ".." / "crypto" / "master.key").string()}}, 422, outside, std::nullopt},
      {{{"path", (manager_root_ / "key-link").string()}}, 422, outside, std::nullopt},
      {{{"path", (data_home_ / "global" / "auth" / "login.json").string()}}, 422, outside, std::nullopt},
      {{{"path", (data_home_ / "none.txt").string()}}, 422, "无法读取下载文件: No such file or directory",
       std::nullopt},
      {{{"path", data_home_.string()}}, 422, "下载目标不是常规文件", std::nullopt},
      {json::object(), 422, ask, std::nullopt},
      {{{"fileId", "u1"}}, 422, ask, std::nullopt},
      {{{"fileId", "u1"}, {"conversationId", " "}}, 422, ask, std::nullopt},
      {{{"fileId", "u9"}, {"conversationId", "c1"}}, 422, "File not found or does not belong to this conversation",
       std::nullopt},
      {{{"fileId", "u1"}, {"conversationId", ".."}}, 422, "缺少或无效的 conversationId 参数", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto answer = post(c.body.dump());
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_FALSE(answer.headers().contains("x-tarvo-api-request-id"));
    // Checked for every case, so a refusal may not quote the contents of the key or login file
    // either.
    EXPECT_EQ(answer.body.find("KEYBYTES"), std::string::npos);
    EXPECT_EQ(answer.body.find("LOGINBYTES"), std::string::npos);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.text);
      EXPECT_EQ(answer.headers().get("content-disposition"),
                c.name ? std::optional<std::string>("attachment; filename=\"" + *c.name + "\"") : std::nullopt);
    } else {
      const json body = json::parse(answer.text());
      EXPECT_EQ(body.size(), 1u);
      // Only the start is compared, so further detail after the expected text is accepted.
      EXPECT_TRUE(body["error"].get<std::string>().starts_with(c.text)) << answer.text();
    }
  }
}

TEST_F(WebFileRoute, BodyFirstThenTheTrustedOriginCheck) {
  write_file(data_home_ / "f.txt", "x");
  const std::string ok = json{{"path", (data_home_ / "f.txt").string()}}.dump();
  auto forbidden = post(ok, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(forbidden.status(), 403);
  EXPECT_EQ(json::parse(forbidden.text()), error_body("origin forbidden"));
  EXPECT_FALSE(forbidden.headers().contains("x-tarvo-api-request-id"));
  EXPECT_EQ(post(ok, {{"Origin", "http://127.0.0.1:5173"}}).status(), 200);

  // The foreign origin would give 403, as above. Getting 400 for broken JSON and 422 for a
  // repeated key shows that the body is judged before the origin.
  auto malformed = post("{\"path\":", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(malformed.status(), 400);
  auto duplicate = post(R"({"path":"a","path":"b"})", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(duplicate.status(), 422);
  auto wrong_type = post(R"({"path":7})");
  EXPECT_EQ(wrong_type.status(), 422);
  EXPECT_TRUE(wrong_type.text().starts_with("Failed to deserialize the JSON body")) << wrong_type.text();
  // Sends the same body that was served above, now labelled text/plain: the content type alone
  // brings the 415.
  net::HttpRequest plain = net::HttpRequest::post(server().url("/api/file"));
  plain.bytes(ok, "text/plain");
  EXPECT_EQ(server().send(std::move(plain)).status(), 415);
}

TEST_F(WebFileRoute, DataHomeFilesServeWhenTheManagerRootIsGone) {
  write_file(data_home_ / "f.txt", "still");
  // One of the two allowed folders no longer exists. That must not fail the check for a file in
  // the other one.
  fs::remove_all(manager_root_);
  auto answer = post(json{{"path", (data_home_ / "f.txt").string()}}.dump());
  EXPECT_EQ(answer.status(), 200);
  EXPECT_EQ(answer.body, "still");
}

}  // namespace
}  // namespace tarvo::web_api::test
