// What a route stores (a workspace folder, a server's address or command) is refused with a NUL in it,
// whether or not the route was written with paths in mind: the system would read the stored text only up to
// the NUL, and the cut one becomes the workspace or the program started. Routes of free text keep theirs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/test_home.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;

constexpr const char* kNulText = "路径中含有空字符（NUL），已拒绝。";

class StoredPathNul : public ::testing::Test {
 protected:
  net::HttpResponse send(const char* method, const std::string& path, const json& body) {
    auto r = std::string(method) == "PUT" ? net::HttpRequest::put(program_.url("/api/v1" + path))
                                          : net::HttpRequest::post(program_.url("/api/v1" + path));
    r.json(body.dump());
    return program_.send(std::move(r));
  }
  std::string read(const std::string& path) { return program_.get("/api/v1" + path).text(); }

  tarvo::testing::TempDir home_, data_;
  WebApiProgram program_{home_.path(), data_.path(), std::nullopt};
};

TEST_F(StoredPathNul, EveryStoredPathAddressAndCommandRefusesANul) {
  const std::string folder = (home_.path() / "work").string();
  const std::string cut_folder = folder + std::string("\0/elsewhere", 11);
  struct Row {
    const char* method;
    std::string path;
    json body;
    std::string read_back;  // where it would show once stored
    std::string marker;     // what of it would show there
  };
  const Row rows[] = {
      {"PUT", "/settings", {{"workspacePath", cut_folder}}, "/settings", "elsewhere"},
      {"POST",
       "/mcp-servers",
       {{"name", "cut-command"},
        {"transport_type", "stdio"},
        {"endpoint", std::string("python3\0 -c x", 13)}},
       "/mcp-servers",
       "cut-command"},
      {"POST",
       "/mcp-servers",
       {{"name", "cut-address"},
        {"transport_type", "sse"},
        {"endpoint", std::string("http://127.0.0.1\0.x/", 21)}},
       "/mcp-servers",
       "cut-address"},
      {"POST",
       "/mcp-servers",
       {{"name", std::string("cut\0name", 8)}, {"transport_type", "stdio"}, {"endpoint", "python3"}},
       "/mcp-servers",
       "cut"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path + " " + r.body.dump());
    auto answer = send(r.method, r.path, r.body);
    EXPECT_EQ(answer.status(), 422) << answer.text();
    EXPECT_EQ(json::parse(answer.text(), nullptr, false), json({{"error", kNulText}})) << answer.text();
    const std::string stored = read(r.read_back);
    EXPECT_EQ(stored.find(r.marker), std::string::npos) << stored;
  }
}

// A diagnostic is free text: a NUL in it is recorded, not refused as a path.
TEST_F(StoredPathNul, FreeTextKeepsItsNul) {
  auto answer = send("POST", "/diagnostics/events",
                     {{"diagnostic", {{"event", "page.click"}, {"command", std::string("a\0b", 3)}}}});
  EXPECT_EQ(answer.status(), 200) << answer.text();
}

}  // namespace
}  // namespace tarvo::web_api::test
