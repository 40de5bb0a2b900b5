// A configured stdio MCP server across the console program's sign-in and sign-out, through the real routes:
// its command names the managed Python through a runtime placeholder, so it connects only when the web
// state hands the managed-runtime resolver to the launcher.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/account_fixture.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "web_api/web_api_program.h"
#include "tarvo_build_paths.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class McpAccountProgramTest : public ::testing::Test {
 protected:
  McpAccountProgramTest() { account_.accept_login("alice", "pw"); }

  net::HttpResponse send(WebApiProgram& p, net::HttpMethod method, const std::string& path,
                         std::optional<std::string> body = std::nullopt) {
    auto r = net::HttpRequest::make(method, p.url("/api/v1" + path));
    if (body) r.json(*body);
    return p.send(std::move(r));
  }
  json listed(WebApiProgram& p) {
    auto r = send(p, net::HttpMethod::get, "/mcp-servers");
    EXPECT_EQ(r.status(), 200) << r.text();
    return json::parse(r.text());
  }
  void sign_in(WebApiProgram& p) {
    auto r = send(p, net::HttpMethod::post, "/account/session", R"({"username":"alice","password":"pw"})");
    ASSERT_EQ(r.status(), 200) << r.text();
  }

  tarvo::test::AccountApiFixture account_;
  tarvo::testing::TempDir home_, data_, xdg_, work_;
};
using McpAccountProgram = McpAccountProgramTest;

TEST_F(McpAccountProgram, ServerIsRestoredAtSignInAndClosedAtSignOut) {
  const fs::path cache_root = xdg_.path() / "vostrand-runtimes";
  auto laid = platform::Command("sh")
                  .args({std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh", cache_root.string(),
                         "1.0.0"})
                  .output();
  ASSERT_TRUE(laid && laid->status.success()) << (laid ? laid->err : laid.error().full_text());

  WebApiProgram program(home_.path(), data_.path(), std::nullopt,
                        {{"TARVO_CLOUD_TENANT_URL", account_.base_url()},
                         {"TARVO_CLOUD_OPS_URL", account_.base_url()},
                         {"XDG_DATA_HOME", xdg_.path().string()}});
  sign_in(program);

  const fs::path pid_file = work_.path() / "fx.pid";
  const std::string fixture = std::string(TARVO_SOURCE_DIR) + "/tests/fixtures/mcp/mcp_fixture.py";
  const json config = {{"name", "fx"},
                       {"transport_type", "stdio"},
                       {"endpoint", "${vostrand.python} " + fixture + " --pid " + pid_file.string()}};
  auto added = send(program, net::HttpMethod::post, "/mcp-servers", config.dump());
  ASSERT_EQ(added.status(), 200) << added.text();
  auto connected = send(program, net::HttpMethod::post, "/mcp-servers/fx/connection");
  ASSERT_EQ(connected.status(), 200) << connected.text();
  ASSERT_EQ(json::parse(connected.text())["status"], "ready") << connected.text();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return !tarvo::testing::read_text_file(pid_file).empty(); }));
  const pid_t pid = std::stoi(tarvo::testing::read_text_file(pid_file));
  EXPECT_EQ(::kill(pid, 0), 0);

  // Sign-out closes the connection (the process is stopped and reaped) and empties the list.
  auto out = send(program, net::HttpMethod::del, "/account/session");
  ASSERT_EQ(out.status(), 200) << out.text();
  EXPECT_TRUE(tarvo::test::wait_until([&] { return ::kill(pid, 0) != 0; })) << "the MCP server outlived the sign-out";
  EXPECT_EQ(listed(program), json::array());

  // Sign-in restores it from the account's file, configured and not started.
  sign_in(program);
  const json back = listed(program);
  ASSERT_EQ(back.size(), 1u) << back.dump();
  EXPECT_EQ(back[0]["name"], "fx");
  EXPECT_EQ(back[0]["status"], "configured");
  auto again = send(program, net::HttpMethod::post, "/mcp-servers/fx/connection");
  EXPECT_EQ(json::parse(again.text())["status"], "ready") << again.text();
  ASSERT_TRUE(program.interrupt());
}

// A server the user left connected connects again by itself when the program starts again; one the user
// disconnected stays "configured" through the next start.
TEST_F(McpAccountProgram, ServerLeftConnectedConnectsAgainAfterARestart) {
  const fs::path cache_root = xdg_.path() / "vostrand-runtimes";
  auto laid = platform::Command("sh")
                  .args({std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh", cache_root.string(),
                         "1.0.0"})
                  .output();
  ASSERT_TRUE(laid && laid->status.success()) << (laid ? laid->err : laid.error().full_text());
  const std::vector<std::pair<std::string, std::string>> env = {{"TARVO_CLOUD_TENANT_URL", account_.base_url()},
                                                                {"TARVO_CLOUD_OPS_URL", account_.base_url()},
                                                                {"XDG_DATA_HOME", xdg_.path().string()}};
  const std::string fixture = std::string(TARVO_SOURCE_DIR) + "/tests/fixtures/mcp/mcp_fixture.py";
  const json config = {{"name", "fx"}, {"transport_type", "stdio"}, {"endpoint", "${vostrand.python} " + fixture}};
  auto status_of = [&](WebApiProgram& p) {
    const json list = listed(p);
    return list.size() == 1 ? list[0].value("status", std::string()) : std::string("(none)");
  };
  {
    WebApiProgram program(home_.path(), data_.path(), std::nullopt, env);
    sign_in(program);
    ASSERT_EQ(send(program, net::HttpMethod::post, "/mcp-servers", config.dump()).status(), 200);
    auto connected = send(program, net::HttpMethod::post, "/mcp-servers/fx/connection");
    ASSERT_EQ(json::parse(connected.text())["status"], "ready") << connected.text();
    ASSERT_TRUE(program.interrupt());
  }
  {
    WebApiProgram program(home_.path(), data_.path(), std::nullopt, env);
    EXPECT_TRUE(tarvo::test::wait_until([&] { return status_of(program) == "ready"; }, std::chrono::seconds(60)))
        << "after the restart: " << listed(program).dump();
    auto off = send(program, net::HttpMethod::del, "/mcp-servers/fx/connection");
    ASSERT_EQ(off.status(), 200) << off.text();
    ASSERT_TRUE(program.interrupt());
  }
  {
    WebApiProgram program(home_.path(), data_.path(), std::nullopt, env);
    // Nothing is left to connect: the list of servers to connect again is empty.
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(data_.path(), ignored)) {
      if (entry.path().filename() == "mcp_servers_connected.json") {
        EXPECT_EQ(json::parse(tarvo::testing::read_text_file(entry.path())), json::array());
      }
    }
    EXPECT_EQ(status_of(program), "configured");
    ASSERT_TRUE(program.interrupt());
  }
}

}  // namespace
}  // namespace tarvo::web_api::test
