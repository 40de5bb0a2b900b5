// Every route that takes a file-system path refuses a NUL in it, in its body, query or path: the system
// would read the path only up to the NUL and act on another file than the one named (a workspace bound to
// the cut path, a preview of another file).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "../file_routes_fixture.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api::test {
namespace {

using nlohmann::json;

class PathNulGuard : public FileRoutesTest {
 protected:
  net::HttpResponse call(net::HttpMethod method, const std::string& path, const std::string& body) {
    net::HttpRequest request = net::HttpRequest::make(method, server().url("/api/v1" + path));
    if (!body.empty()) request.json(body);
    return server().send(std::move(request));
  }
};

TEST_F(PathNulGuard, EveryRouteTakingAPathRefusesANulInIt) {
  conversation("c1");
  const fs::path dir = root() / "work";
  fs::create_directories(dir / "sub");
  write_file(dir / "a.txt", "x");
  const std::string cut = (dir / "a.txt").string() + std::string("\0.png", 5);  // a.txt, to the system
  const std::string folder_cut = dir.string() + std::string("\0/elsewhere", 11);
  struct Row {
    net::HttpMethod method;
    std::string path;  // with its query
    json body;         // null: none
  };
  using M = net::HttpMethod;
  const Row rows[] = {
      {M::put, "/conversations/c1/workspace", {{"path", folder_cut}}},
      {M::post, "/conversations/c1/workspace/artifacts/resolve", {{"artifactPath", cut}}},
      {M::get, "/conversations/c1/workspace/directory?path=sub%00x", nullptr},
      {M::get, "/conversations/c1/workspace/files/download?path=a.txt%00.png", nullptr},
      {M::post, "/conversations/c1/workspace/files/open?path=a.txt%00.png", nullptr},
      {M::get, "/conversations/c1/workspace/files/preview?path=a.txt%00.png", nullptr},
      {M::post, "/conversations/c1/files/f1/save-as", {{"destinationPath", cut}}},
      {M::post, "/local-files/open", {{"path", cut}}},
      {M::post, "/local-files/reveal", {{"path", cut}}},
      {M::post, "/local-files/preview", {{"path", cut}}},
      {M::post, "/local-files/prepare-chat-image", {{"filePath", cut}}},
      {M::post, "/local-files/save-as", {{"path", (dir / "a.txt").string()}, {"destinationPath", cut}}},
      {M::post, "/settings/profile-avatar", {{"filePath", cut}}},
      {M::post, "/skills/custom", {{"sourcePath", folder_cut}}},
      {M::get, "/skills/workspace?workspacePath=" + dir.string() + "%00x", nullptr},
      {M::post, "/skills/s1/export", {{"destination", folder_cut}}},
      {M::post, "/skills/s1/export/reveal", {{"fileName", "a.zip"}, {"location", folder_cut}}},
      {M::post, "/cloud-storage/memory-projects/p1/bind", {{"path", folder_cut}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(net::method_name(r.method)) + " " + r.path);
    auto answer = call(r.method, r.path, r.body.is_null() ? std::string() : r.body.dump());
    EXPECT_EQ(answer.status(), 422) << answer.text();
    EXPECT_EQ(json::parse(answer.text(), nullptr, false), error_body("路径中含有空字符（NUL），已拒绝。"))
        << answer.text();
  }
  // Nothing was bound, opened or written.
  auto workspace = call(M::get, "/conversations/c1/workspace", "");
  EXPECT_EQ(workspace.text().find(dir.string()), std::string::npos) << workspace.text();
  EXPECT_EQ(opener_calls(), "");
  EXPECT_FALSE(fs::exists(dir / "a.txt.png"));
}

// The check reads a NUL where the system would see one, and only there.
TEST(RequestNul, FoundInTheEncodedPathQueryAndJsonStringsOnly) {
  struct Row {
    const char* name;
    std::string path, query, body;
    bool nul;
  };
  const Row rows[] = {
      {"plain", "/a/b", "path=x", R"({"path":"/tmp/a"})", false},
      {"encoded in the path", "/a/b%00c", "", "", true},
      {"encoded in the query", "/a", "path=x%00y", "", true},
      {"escaped in a string", "/a", "", R"({"path":"/tmp/a\u0000.png"})", true},
      {"escaped in a nested string", "/a", "", R"({"list":[{"p":"x\u0000"}]})", true},
      {"escaped in a key", "/a", "", R"({"a\u0000":1})", true},
      {"an escaped backslash before the text", "/a", "", R"({"path":"C:\\u0000"})", false},
      {"an encoded percent", "/a", "path=%2500", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    net::ServerRequest request;
    request.path = r.path;
    if (!r.query.empty()) request.query = r.query;
    request.body = r.body;
    EXPECT_EQ(request_holds_nul(request), r.nul);
  }
}

}  // namespace
}  // namespace tarvo::web_api::test
