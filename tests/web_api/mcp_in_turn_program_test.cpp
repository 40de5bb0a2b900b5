// MCP tools in the model's turns, through the console program: a signed-in account on the loopback cloud
// (account API and the scripted gateway), the npm reference server "everything" connected over stdio, and
// chat runs whose model calls its echo tool. The first call asks the user; "always allow" is remembered.
// Beside it, the program's restart: configured servers come back "configured", nothing started.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/cloud_fixture.h"
#include "support/mcp_npm.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "tarvo_build_paths.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using tarvo::test::GatewayEvent;
using tarvo::test::GatewayScript;

constexpr auto kRunLimit = std::chrono::seconds(60);

class McpProgram {
 public:
  // `xdg`: where the managed runtimes are (a ready tree is laid there when asked).
  McpProgram(tarvo::test::CloudFixture& cloud, const fs::path& home, const fs::path& data, const fs::path& xdg)
      : program(home, data, std::nullopt,
                {{"TARVO_CLOUD_TENANT_URL", cloud.base_url()},
                 {"TARVO_CLOUD_OPS_URL", cloud.base_url()},
                 {"XDG_DATA_HOME", xdg.string()}}) {}

  // Chat runs start only with the managed runtimes in place.
  static bool lay_runtimes(const fs::path& xdg) {
    auto laid = platform::Command("sh")
                    .args({std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh",
                           (xdg / "vostrand-runtimes").string(), "1.0.0"})
                    .output();
    return laid && laid->status.success();
  }

  net::HttpResponse call(net::HttpMethod method, const std::string& path, std::optional<json> body = std::nullopt) {
    auto r = net::HttpRequest::make(method, program.url("/api/v1" + path));
    if (body) r.json(body->dump());
    return program.send(std::move(r));
  }
  json answer(net::HttpMethod method, const std::string& path, std::optional<json> body = std::nullopt) {
    auto r = call(method, path, std::move(body));
    EXPECT_EQ(r.status(), 200) << path << ": " << r.text();
    return json::parse(r.text(), nullptr, false);
  }

  WebApiProgram program;
};

// The model calls `tool` once, then answers "Done.".
void script_call_then_answer(tarvo::test::CloudFixture& cloud, const std::string& call_id, const std::string& tool,
                             const json& arguments) {
  GatewayScript call;
  call.streamed_only = true;
  call.events = {
      GatewayEvent{"tool_call.completed",
                   json{{"tool_call", {{"id", call_id}, {"name", tool}, {"arguments", arguments}}}}.dump()},
      GatewayEvent{"response.completed", R"({"stop_reason":"tool_use","usage":{"input":12,"output":3}})"}};
  cloud.queue_gateway_script(std::move(call));
  GatewayScript done;
  done.streamed_only = true;
  done.events = {GatewayEvent{"content.delta", R"({"delta":"Done."})"},
                 GatewayEvent{"response.completed", R"({"stop_reason":"end_turn","usage":{"input":12,"output":3}})"}};
  cloud.queue_gateway_script(std::move(done));
}

// The streamed model requests so far (the title requests are not streamed).
std::vector<json> streamed_bodies(tarvo::test::CloudFixture& cloud) {
  std::vector<json> out;
  for (auto& b : cloud.gateway_bodies())
    if (b.value("stream", false)) out.push_back(std::move(b));
  return out;
}

bool offers_tool(const json& body, const std::string& name) {
  for (const auto& t : body.value("tools", json::array()))
    if (t.value("name", "") == name) return true;
  return false;
}

TEST(McpInTurn, TheModelIsOfferedAndCallsAConnectedServersToolAfterAskingTheUser) {
  const auto everything = tarvo::test::npm_mcp_server("everything");
  TARVO_NEED_NPM_MCP(everything);
  tarvo::test::CloudFixture cloud;
  cloud.account().accept_login("alice", "pw");
  tarvo::testing::TempDir home, data, xdg;
  ASSERT_TRUE(McpProgram::lay_runtimes(xdg.path()));
  McpProgram p(cloud, home.path(), data.path(), xdg.path());
  p.answer(net::HttpMethod::post, "/account/session", json{{"username", "alice"}, {"password", "pw"}});

  p.answer(net::HttpMethod::post, "/mcp-servers",
           json{{"name", "everything"}, {"transport_type", "stdio"}, {"endpoint", "node '" + everything.script.string() + "'"}});
  const json connected = p.answer(net::HttpMethod::post, "/mcp-servers/everything/connection");
  ASSERT_EQ(connected.value("status", ""), "ready") << connected.dump();

  const json conversation = p.answer(net::HttpMethod::post, "/conversations");
  const std::string id = conversation.value("id", "");
  ASSERT_FALSE(id.empty()) << conversation.dump();

  // One run: the call is asked about, runs once allowed, and `remember` decides whether the next run asks.
  auto run_with_call = [&](const std::string& call_id, const std::string& words,
                           std::optional<json> approval) -> json {
    script_call_then_answer(cloud, call_id, "mcp__everything__echo", json{{"message", words}});
    const json posted = p.answer(net::HttpMethod::post, "/conversations/" + id + "/runs",
                                 json{{"content", "echo " + words}, {"permissionMode", "default"}});
    const std::string run_id = posted.is_object() ? posted.value("runId", "") : "";
    EXPECT_FALSE(run_id.empty()) << posted.dump();
    if (run_id.empty()) return json::object();
    if (approval) {
      json pending;
      EXPECT_TRUE(tarvo::test::wait_until(
          [&] {
            pending = p.answer(net::HttpMethod::get, "/conversations/" + id + "/permission-requests");
            return pending.is_array() && !pending.empty();
          },
          kRunLimit))
          << "no permission question for the MCP call";
      if (pending.is_array() && !pending.empty()) {
        EXPECT_EQ(pending[0].value("toolCallId", ""), call_id);
        EXPECT_EQ(pending[0].value("toolName", ""), "mcp__everything__echo");
        EXPECT_EQ(pending[0].value("message", ""),
                  "Tool 'mcp__everything__echo' is an MCP tool and will call an external server. Do you want to "
                  "allow it?");
        p.answer(net::HttpMethod::post, "/conversations/" + id + "/permission-requests/" + call_id + "/approve",
                 *approval);
      }
    }
    json record;
    EXPECT_TRUE(tarvo::test::wait_until(
        [&] {
          record = p.answer(net::HttpMethod::get, "/runs/" + run_id);
          return record.is_object() && record.value("status", "running") != "running";
        },
        kRunLimit))
        << "the run never ended (a question nobody answered?): "
        << p.answer(net::HttpMethod::get, "/conversations/" + id + "/permission-requests").dump();
    return record;
  };

  // Allowed once: the tool's answer reaches the model in its next request.
  json first = run_with_call("call-e1", "hello from the model", json::object());
  EXPECT_EQ(first.value("status", ""), "succeeded") << first.dump();
  auto bodies = streamed_bodies(cloud);
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_TRUE(offers_tool(bodies[0], "mcp__everything__echo")) << "the model request's tools: " << bodies[0]["tools"].dump();
  EXPECT_TRUE(offers_tool(bodies[0], "Read")) << "beside the builtin ones";
  EXPECT_NE(bodies[1].dump().find("Echo: hello from the model"), std::string::npos)
      << "the tool result is in the next request: " << bodies[1].dump();

  // Once is once: the next call asks again, and this time the answer is remembered.
  json second = run_with_call("call-e2", "second", json{{"remember", true}});
  EXPECT_EQ(second.value("status", ""), "succeeded") << second.dump();

  // Remembered: a later call runs without a question.
  json third = run_with_call("call-e3", "third", std::nullopt);
  EXPECT_EQ(third.value("status", ""), "succeeded") << third.dump();
  bodies = streamed_bodies(cloud);
  ASSERT_GE(bodies.size(), 6u);
  EXPECT_NE(bodies.back().dump().find("Echo: third"), std::string::npos) << bodies.back().dump();
  ASSERT_TRUE(p.program.interrupt());
}

// A call whose server never answers: stopping the run stops the server, so its status and the model's
// tool list say it is gone, and the conversation's next message is answered.
TEST(McpInTurn, AStoppedCallTakesItsServerDownAndTheNextMessageIsAnswered) {
  tarvo::test::CloudFixture cloud;
  cloud.account().accept_login("alice", "pw");
  tarvo::testing::TempDir home, data, xdg, work;
  ASSERT_TRUE(McpProgram::lay_runtimes(xdg.path()));
  McpProgram p(cloud, home.path(), data.path(), xdg.path());
  p.answer(net::HttpMethod::post, "/account/session", json{{"username", "alice"}, {"password", "pw"}});
  const fs::path log = work.path() / "fx.log";
  p.answer(net::HttpMethod::post, "/mcp-servers",
           json{{"name", "fx"},
                {"transport_type", "stdio"},
                {"endpoint", "python3 '" + std::string(TARVO_SOURCE_DIR) +
                                 "/tests/fixtures/mcp/mcp_fixture.py' --log '" + log.string() +
                                 "' --mode no-answer"}});
  ASSERT_EQ(p.answer(net::HttpMethod::post, "/mcp-servers/fx/connection").value("status", ""), "ready");
  const std::string id = p.answer(net::HttpMethod::post, "/conversations").value("id", "");
  ASSERT_FALSE(id.empty());

  script_call_then_answer(cloud, "call-silent", "mcp__fx__echo", json{{"message", "anyone?"}});
  auto run_ended = [&](const std::string& run_id) {
    json record;
    const bool ended = tarvo::test::wait_until(
        [&] {
          record = p.answer(net::HttpMethod::get, "/runs/" + run_id);
          const std::string status = record.is_object() ? record.value("status", "running") : "running";
          return status != "running" && status != "queued";
        },
        kRunLimit);
    EXPECT_TRUE(ended) << "the run never ended: " << record.dump();
    return record;
  };
  const json posted = p.answer(net::HttpMethod::post, "/conversations/" + id + "/runs",
                               json{{"content", "call it"}, {"permissionMode", "fullAccess"}});
  const std::string run_id = posted.value("runId", "");
  ASSERT_FALSE(run_id.empty()) << posted.dump();
  auto log_text = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(
      tarvo::test::wait_until([&] { return log_text().find("tools/call") != std::string::npos; }, kRunLimit))
      << "the call never reached the server: " << log_text();
  p.answer(net::HttpMethod::post, "/runs/" + run_id + "/cancel");
  run_ended(run_id);

  // The server is down and says so; its tool is no longer offered.
  json listed;
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        listed = p.answer(net::HttpMethod::get, "/mcp-servers");
        return listed.is_array() && listed.size() == 1 && listed[0].value("status", "") != "ready";
      },
      kRunLimit))
      << listed.dump();
  EXPECT_EQ(listed[0].value("status", ""), "disconnected") << listed.dump();
  EXPECT_EQ(listed[0]["registeredToolIds"], json::array());

  const std::size_t before = streamed_bodies(cloud).size();
  const json next =
      p.answer(net::HttpMethod::post, "/conversations/" + id + "/runs", json{{"content", "还在吗"}});
  const json record = run_ended(next.value("runId", ""));
  EXPECT_EQ(record.value("status", ""), "succeeded") << record.dump();
  const auto bodies = streamed_bodies(cloud);
  ASSERT_GT(bodies.size(), before);
  EXPECT_NE(bodies.back().dump().find("还在吗"), std::string::npos) << "the next message reached the model";
  EXPECT_FALSE(offers_tool(bodies.back(), "mcp__fx__echo")) << bodies.back()["tools"].dump();
  ASSERT_TRUE(p.program.interrupt());
}

// After a restart every server is "configured" and none is started, the one the user had connected as
// well as the one never connected; connecting it starts it again.
TEST(McpLifecycle, EveryServerStaysConfiguredAfterARestartUntilTheUserConnectsIt) {
  tarvo::test::CloudFixture cloud;
  cloud.account().accept_login("alice", "pw");
  tarvo::testing::TempDir home, data, work, xdg;
  const fs::path log = work.path() / "started.log";
  const fs::path idle_log = work.path() / "idle-started.log";
  // Servers start with the managed runtimes' folders first on their PATH: the runtimes must be there.
  ASSERT_TRUE(McpProgram::lay_runtimes(xdg.path()));
  auto config = [](const std::string& name, const fs::path& started) {
    return json{{"name", name},
                {"transport_type", "stdio"},
                {"endpoint", "python3 '" + std::string(TARVO_SOURCE_DIR) + "/tests/fixtures/mcp/mcp_fixture.py' --log '" +
                                 started.string() + "'"}};
  };
  {
    McpProgram p(cloud, home.path(), data.path(), xdg.path());
    p.answer(net::HttpMethod::post, "/account/session", json{{"username", "alice"}, {"password", "pw"}});
    p.answer(net::HttpMethod::post, "/mcp-servers", config("fx", log));
    p.answer(net::HttpMethod::post, "/mcp-servers", config("idle", idle_log));
    ASSERT_EQ(p.answer(net::HttpMethod::post, "/mcp-servers/fx/connection").value("status", ""), "ready");
    ASSERT_TRUE(p.program.interrupt());
  }
  fs::remove(log);
  McpProgram again(cloud, home.path(), data.path(), xdg.path());
  auto status_of = [&](const std::string& name) {
    for (const auto& server : again.answer(net::HttpMethod::get, "/mcp-servers"))
      if (server.value("name", "") == name) return server.value("status", "");
    return std::string("(none)");
  };
  // Listed once the connector restore has run.
  EXPECT_TRUE(tarvo::test::wait_until([&] { return status_of("fx") == "configured"; }, std::chrono::seconds(60)))
      << again.answer(net::HttpMethod::get, "/mcp-servers").dump();
  EXPECT_EQ(status_of("idle"), "configured");
  EXPECT_FALSE(fs::exists(log)) << "a restart started the server the user had connected";
  EXPECT_FALSE(fs::exists(idle_log)) << "a restart started a server never connected";
  EXPECT_EQ(again.answer(net::HttpMethod::post, "/mcp-servers/fx/connection").value("status", ""), "ready");
  EXPECT_TRUE(fs::exists(log)) << "connecting it started it";
  EXPECT_EQ(status_of("idle"), "configured");
  ASSERT_TRUE(again.program.interrupt());
}

}  // namespace
}  // namespace tarvo::web_api::test
