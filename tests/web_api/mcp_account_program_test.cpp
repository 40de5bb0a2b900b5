// A configured stdio MCP server across the console program's sign-in and sign-out, through the real routes:
// its command names the managed Python through a runtime placeholder, so it connects only when the web
// state hands the managed-runtime resolver to the launcher.
#include <signal.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/account_fixture.h"
#include "support/mcp_npm.h"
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

// ---- what a start does with the configured servers ----

// The npm reference server behind a small launcher that notes every start in a file: the file's line count
// is the number of MCP processes the program started.
class McpStartState : public McpAccountProgramTest {
 protected:
  void SetUp() override {
    const auto everything = tarvo::test::npm_mcp_server("everything");
    TARVO_NEED_NPM_MCP(everything);
    // The launcher needs no managed runtime, but a server starts only once the runtimes are in place.
    auto laid = platform::Command("sh")
                    .args({std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh",
                           (xdg_.path() / "vostrand-runtimes").string(), "1.0.0"})
                    .output();
    ASSERT_TRUE(laid && laid->status.success()) << (laid ? laid->err : laid.error().full_text());
    launcher_ = work_.path() / "start.sh";
    starts_ = work_.path() / "starts";
    tarvo::testing::write_text_file(launcher_, "#!/bin/sh\necho started >> '" + starts_.string() +
                                                   "'\nexec node '" + everything.script.string() + "'\n");
  }
  std::size_t started() {
    const std::string text = tarvo::testing::read_text_file(starts_);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // How many of the starts so far logged the end of their connector restore (the log folder is shared).
  static std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
  std::size_t restores_ended(WebApiProgram& p) {
    const std::string log = p.log_text();
    return count_of(log, "[web-api] connector restore finished") + count_of(log, "[web-api] connector restore failed");
  }
  fs::path launcher_, starts_;
};

TEST_F(McpStartState, ARestartLeavesEveryServerConfiguredUntilTheUserConnectsIt) {
  const std::vector<std::pair<std::string, std::string>> env = {{"TARVO_CLOUD_TENANT_URL", account_.base_url()},
                                                                {"TARVO_CLOUD_OPS_URL", account_.base_url()},
                                                                {"XDG_DATA_HOME", xdg_.path().string()}};
  const json config = {{"name", "fx"}, {"transport_type", "stdio"}, {"endpoint", "sh " + launcher_.string()}};
  {
    WebApiProgram program(home_.path(), data_.path(), std::nullopt, env);
    sign_in(program);
    ASSERT_EQ(send(program, net::HttpMethod::post, "/mcp-servers", config.dump()).status(), 200);
    // A newly added server is only configured.
    EXPECT_EQ(listed(program)[0]["status"], "configured");
    EXPECT_EQ(started(), 0u);
    auto connected = send(program, net::HttpMethod::post, "/mcp-servers/fx/connection");
    ASSERT_EQ(json::parse(connected.text())["status"], "ready") << connected.text();
    EXPECT_EQ(started(), 1u);
    ASSERT_TRUE(program.interrupt());
  }
  // Restarted with the server left connected: it is listed again, configured, and no process starts.
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    WebApiProgram program(home_.path(), data_.path(), std::nullopt, env);
    const std::size_t starts_before = 1 + restart;
    ASSERT_TRUE(tarvo::test::wait_until([&] { return restores_ended(program) > starts_before; },
                                        std::chrono::seconds(60)))
        << program.log_text();
    EXPECT_EQ(count_of(program.log_text(), "[web-api] connector restore failed"), 0u) << program.log_text();
    const json list = listed(program);
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["status"], "configured");
    EXPECT_EQ(list[0]["registeredToolIds"], json::array());
    EXPECT_EQ(started(), 1u + restart) << "a restart started the MCP server";
    // The Channels screen's list carries no restore error.
    auto channels = send(program, net::HttpMethod::get, "/channels");
    ASSERT_EQ(channels.status(), 200) << channels.text();
    EXPECT_EQ(channels.text().find("already connected"), std::string::npos) << channels.text();
    EXPECT_EQ(program.log_text().find("MCP server already connected"), std::string::npos);
    // Connected by the user, it starts once.
    auto connected = send(program, net::HttpMethod::post, "/mcp-servers/fx/connection");
    ASSERT_EQ(json::parse(connected.text())["status"], "ready") << connected.text();
    EXPECT_EQ(started(), 2u + restart);
    ASSERT_TRUE(program.interrupt());
  }
  // Nothing beside the configuration remembers connections.
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(data_.path(), ignored))
    EXPECT_NE(entry.path().filename(), "mcp_servers_connected.json") << entry.path();
}

}  // namespace
}  // namespace tarvo::web_api::test
