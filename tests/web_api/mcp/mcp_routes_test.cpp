/*
 * Drives the MCP server routes of a running web API program over HTTP. A posted configuration is
 * stored in mcp_servers.json and shown in the list; a post to the server's connection route then
 * launches its command and answers with the resulting view. The launched commands leave evidence
 * in files, either the JSON-RPC lines the Python fixture received or the PATH it was given, and
 * the tests compare those with the replies. The managed runtime tree has to be on disk before the
 * program is constructed.
 */
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_home.h"
#include "web_api/web_api_program.h"
#include "tarvo_build_paths.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;

std::string fixture() { return std::string(TARVO_SOURCE_DIR) + "/tests/fixtures/mcp/mcp_fixture.py"; }

class McpRoutes : public ::testing::Test {
 protected:
  // Without a body the request carries no JSON at all, which is how the connection routes are
  // called.
  net::HttpResponse post(const std::string& path, std::optional<json> body) {
    auto r = net::HttpRequest::post(program_.url(path));
    if (body) r.json(body->dump());
    return program_.send(std::move(r));
  }
  net::HttpResponse del(const std::string& path) { return program_.send(net::HttpRequest::del(program_.url(path))); }
  json servers() { return json::parse(program_.get("/api/v1/mcp-servers").text()); }
  // A file that can't be opened reads as an empty string, so a check that some text is absent
  // needs another one showing that the file has content.
  std::string file_text() {
    std::ifstream in(data_.path() / "mcp_servers.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Servers start with the managed runtimes' folders first on their PATH: a ready tree in the home.
  static bool lay_runtimes(const std::filesystem::path& home) {
    // The single quotes keep paths with spaces whole for the shell; a path with a single quote in
    // it would break the command.
    const std::string command = "sh '" + std::string(TARVO_SOURCE_DIR) +
                                "/tests/support/make_runtime_tree.sh' '" +
                                (home / ".local/share/vostrand-runtimes").string() + "' t1 >/dev/null";
    return std::system(command.c_str()) == 0;
  }

  // Members are built in this order, so the folders and the runtime tree exist before the program
  // starts, and the program goes away before its folders do. An initializer can't end a test, so
  // runtimes_ keeps the result for the test to assert.
  tarvo::testing::TempDir home_, data_, logs_;
  bool runtimes_ = lay_runtimes(home_.path());
  WebApiProgram program_{home_.path(), data_.path(), std::nullopt};
};

TEST_F(McpRoutes, AddConnectDisconnectRemove) {
  ASSERT_TRUE(runtimes_);
  std::string log = (logs_.path() / "fx.log").string();
  auto added = post("/api/v1/mcp-servers",
                    json{{"name", "fx"}, {"transport_type", "stdio"}, {"endpoint", "python3 '" + fixture() + "' --log '" + log + "' --mode colliding"}, {"extra", 1}});
  ASSERT_EQ(added.status(), 200) << added.text();
  EXPECT_EQ(added.text(), "null");
  // The omitted env_vars is written out as null, while the unknown field "extra" is accepted in
  // the request and dropped from the file.
  EXPECT_NE(file_text().find("\"env_vars\": null"), std::string::npos) << file_text();
  EXPECT_EQ(file_text().find("extra"), std::string::npos);
  auto listed = servers();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "configured");
  EXPECT_TRUE(listed[0]["lastError"].is_null());
  EXPECT_FALSE(listed[0].contains("env_vars"));

  // The name alone decides: the endpoint differs from the first one and the request is still
  // refused.
  auto again = post("/api/v1/mcp-servers", json{{"name", "fx"}, {"transport_type", "stdio"}, {"endpoint", "x"}});
  EXPECT_EQ(again.status(), 422);
  EXPECT_NE(again.text().find("MCP server 'fx' already exists"), std::string::npos) << again.text();
  // A name of one space counts as empty. The Chinese text says that name, transport and address
  // must not be empty.
  auto blank = post("/api/v1/mcp-servers", json{{"name", " "}, {"transport_type", "stdio"}, {"endpoint", "x"}});
  EXPECT_EQ(blank.status(), 422);
  EXPECT_NE(blank.text().find("MCP 名称、传输方式和地址不能为空"), std::string::npos) << blank.text();

  auto connected = post("/api/v1/mcp-servers/fx/connection", std::nullopt);
  // A server that fails to connect still gives a 200; the failure is in the view's status and
  // lastError. Only an unknown name, as with "nope" below, turns into a 422.
  ASSERT_EQ(connected.status(), 200) << connected.text();
  auto view = json::parse(connected.text());
  EXPECT_EQ(view["status"], "failed");
  EXPECT_EQ(view["lastError"], "MCP tool name collision after normalization: 'mcp__fx__read_file'");
  auto lines = tarvo::testing::read_text_file(log);
  // The log opens with the initialize request, so the process was started and spoken to before the
  // collision was reported.
  EXPECT_EQ(lines.rfind(R"({"id":1,"jsonrpc":"2.0","method":"initialize",)", 0), 0u) << lines;

  EXPECT_EQ(post("/api/v1/mcp-servers/nope/connection", std::nullopt).status(), 422);
  ASSERT_EQ(del("/api/v1/mcp-servers/fx/connection").status(), 200);
  EXPECT_EQ(servers()[0]["status"], "disconnected");

  // The transport is not checked when a server is added, only when it is connected.
  auto sse = post("/api/v1/mcp-servers", json{{"name", "s"}, {"transport_type", "sse"}, {"endpoint", "http://x"}});
  ASSERT_EQ(sse.status(), 200);
  auto sse_view = json::parse(post("/api/v1/mcp-servers/s/connection", std::nullopt).text());
  EXPECT_EQ(sse_view["status"], "failed");
  EXPECT_EQ(sse_view["lastError"], "Unsupported transport: sse");

  // A log file of its own keeps the first server's lines out of the exact comparison below.
  auto ok = post("/api/v1/mcp-servers", json{{"name", "ok"}, {"transport_type", "stdio"},
                                            {"endpoint", "python3 '" + fixture() + "' --log '" + log + ".ok'"}});
  ASSERT_EQ(ok.status(), 200) << ok.text();
  auto ready = json::parse(post("/api/v1/mcp-servers/ok/connection", std::nullopt).text());
  EXPECT_EQ(ready["status"], "ready") << ready.dump();
  EXPECT_EQ(ready["registeredToolIds"][0], "mcp__ok__echo");
  auto ok_log = tarvo::testing::read_text_file(log + ".ok");
  // The whole text is compared, so key order, ids and the client version count too; a change to
  // any of them in the client has to be made here as well.
  EXPECT_EQ(ok_log,
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"tarvo","version":"0.4.1"},"protocolVersion":"2025-11-25"}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
            "\n"
            R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})"
            "\n")
      << "one tools/list although the route lists twice";

  ASSERT_EQ(del("/api/v1/mcp-servers/fx").status(), 200);
  auto missing = del("/api/v1/mcp-servers/fx");
  EXPECT_EQ(missing.status(), 422);
  EXPECT_NE(missing.text().find("MCP connection failed: MCP server 'fx' not registered"), std::string::npos);
  EXPECT_EQ(servers().size(), 2u);
  // The quotes are part of the search: the "ok" server's endpoint still contains fx.log.ok, which
  // a bare fx would match.
  EXPECT_EQ(file_text().find("\"fx\""), std::string::npos);
}

// The managed-runtime switch starts on whatever the settings file says (the settings record reads it as
// on), so a server finds the managed runtimes' folders first on its PATH.
TEST(McpManagedRuntime, AServerFindsTheManagedRuntimesFirstOnItsPath) {
  tarvo::testing::TempDir home, data, out;
  const std::filesystem::path runtimes = home.path() / ".local/share/vostrand-runtimes";
  const std::string lay = "sh '" + std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh' '" +
                          runtimes.string() + "' t1 >/dev/null";
  ASSERT_EQ(std::system(lay.c_str()), 0);
  // Written before the program is constructed, so that the setting is there from its start.
  tarvo::testing::write_text_file(data.path() / "config.json", R"({"managedRuntimeEnabled":"false"})");
  WebApiProgram program(home.path(), data.path(), std::nullopt);
  const std::filesystem::path seen = out.path() / "path.txt";
  // The inner shell writes its PATH to the file, which keeps that line off the stdout used for the
  // protocol. Then exec puts the fixture in the shell's place on the same pipes.
  const json config = {{"name", "env"},
                       {"transport_type", "stdio"},
                       {"endpoint", "sh -c \"echo \\\"$PATH\\\" > '" + seen.string() + "'; exec python3 '" +
                                        fixture() + "'\""}};
  auto r = net::HttpRequest::post(program.url("/api/v1/mcp-servers"));
  r.json(config.dump());
  ASSERT_EQ(program.send(std::move(r)).status(), 200);
  auto connected = program.send(net::HttpRequest::post(program.url("/api/v1/mcp-servers/env/connection")));
  // A ready server has answered the handshake, which comes after the echo, so the file is complete
  // when it is read next.
  ASSERT_EQ(json::parse(connected.text()).value("status", ""), "ready") << connected.text();
  const std::string path = tarvo::testing::read_text_file(seen);
  const std::string first = path.substr(0, path.find(':'));
  // Only the part before the first colon is tested, and any folder below the runtimes' root will
  // do.
  EXPECT_EQ(first.rfind(runtimes.string(), 0), 0u) << "PATH: " << path;
  ASSERT_TRUE(program.interrupt());
}

}  // namespace
}  // namespace tarvo::web_api::test
