// The local preview, open and clipboard routes of the real web API server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "../file_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

using nlohmann::json;

class LocalPreviewOpenRoutes : public FileRoutesTest {
 protected:
  net::HttpResponse post(const std::string& route, const json& body,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send("POST", "/api/v1/local-files/" + route, body.dump(), std::move(headers));
  }
  fs::path dir_ = root() / "local";
};

TEST_F(LocalPreviewOpenRoutes, PreviewResolvesTheLocalPathFirst) {
  write_file(dir_ / "notes.md", "# 标题\n");
  fs::create_directories(dir_ / "docs");
  auto markdown = post("preview", {{"path", "  " + dir_.string() + "/notes.md "}});
  ASSERT_EQ(markdown.status(), 200) << markdown.text();
  EXPECT_EQ(json::parse(markdown.text()), (json{{"kind", "markdown"},
                                                {"fileName", "notes.md"},
                                                {"mimeType", "text/markdown"},
                                                {"content", "# 标题\n"}}));
  struct Row {
    std::string path;
    std::string error;
  };
  const Row rows[] = {
      {"docs/a.pdf", "本机预览需要绝对文件路径"},
      {"   ", "本机预览需要绝对文件路径"},
      {(dir_ / "docs").string(), "本机预览目标不是常规文件"},
      {(dir_ / "none.md").string(), "无法读取本机文件: No such file or directory (os error 2)"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto refused = post("preview", {{"path", r.path}});
    EXPECT_EQ(refused.status(), 422);
    EXPECT_EQ(json::parse(refused.text()), error_body(r.error));
  }
  // The body is read before anything else.
  EXPECT_EQ(post("preview", json::object()).status(), 422);
  EXPECT_EQ(send("POST", "/api/v1/local-files/preview", "{\"path\": 3}").status(), 422);
}

TEST_F(LocalPreviewOpenRoutes, OpenHandsFilesAndFoldersToTheOpener) {
  write_file(dir_ / "a.txt", "x");
  auto folder = post("open", {{"path", dir_.string()}});
  EXPECT_EQ(folder.status(), 200);
  EXPECT_EQ(folder.text(), "null");
  EXPECT_EQ(post("open", {{"path", (dir_ / "a.txt").string()}}).text(), "null");
  EXPECT_EQ(opener_calls(), "open " + dir_.string() + "\nopen " + (dir_ / "a.txt").string() + "\n");

  auto relative = post("open", {{"path", "x"}});
  EXPECT_EQ(relative.status(), 422);
  EXPECT_EQ(json::parse(relative.text()), error_body("文件路径必须是绝对路径：x"));
  auto missing = post("open", {{"path", (dir_ / "none").string()}});
  EXPECT_TRUE(json::parse(missing.text())["error"].get<std::string>().starts_with("路径不可用："))
      << missing.text();
  EXPECT_EQ(opener_calls(), "open " + dir_.string() + "\nopen " + (dir_ / "a.txt").string() + "\n");
}

TEST_F(LocalPreviewOpenRoutes, AnUntrustedOriginTouchesNothing) {
  write_file(dir_ / "a.txt", "x");
  const std::vector<std::pair<std::string, std::string>> evil = {{"Origin", "http://evil.example"}};
  for (const char* route : {"preview", "open", "clipboard"}) {
    SCOPED_TRACE(route);
    auto refused = post(route, {{"path", (dir_ / "a.txt").string()}}, evil);
    EXPECT_EQ(refused.status(), 403);
    EXPECT_EQ(json::parse(refused.text()), error_body("origin forbidden"));
  }
  EXPECT_EQ(opener_calls(), "");
}

TEST_F(LocalPreviewOpenRoutes, ClipboardWithoutADisplayIsEmpty) {
  if (std::getenv("DISPLAY") != nullptr)
    GTEST_SKIP() << "a display is set: its clipboard is not ours to read";
  auto empty = send("POST", "/api/v1/local-files/clipboard", "ignored body");
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.text(), R"({"kind":"empty"})");
}

}  // namespace
}  // namespace tarvo::web_api::test
