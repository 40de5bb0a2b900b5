// The console program end to end: the remote-access routes as the program binds them, with the tunnel
// program named by TARVO_CLOUDFLARED_PATH.
#include <gtest/gtest.h>

#include "remote_fixture.h"
#include "web_api_program.h"

namespace tarvo::web_api {
namespace {

using nlohmann::json;

net::HttpResponse post_json(test::WebApiProgram& program, const std::string& path, const std::string& body,
                            test::HeaderList headers) {
  auto request = net::HttpRequest::post(program.url(path));
  request.json(body);
  for (auto& [k, v] : headers) request.header(k, v);
  return program.send(std::move(request));
}

TEST(RemoteChannel, ProgramRefusesStartsItCannotServe) {
  test::WebApiProgram program;
  EXPECT_EQ(program.get("/api/v1/remote/session").body,
            R"({"cloudflareAccessProtected":false,"paired":true,"remote":false})");
  auto short_token = post_json(program, "/api/v1/channels/remote-access", R"({"pairingToken":"short"})", {});
  EXPECT_EQ(short_token.status(), 400);
  EXPECT_EQ(short_token.body, R"({"error":"配对口令至少需要 20 个字符"})");
  auto no_root =
      post_json(program, "/api/v1/channels/remote-access", R"({"pairingToken":"phone-pairing-token-0001"})", {});
  EXPECT_EQ(no_root.status(), 409);
  EXPECT_EQ(no_root.body, json{{"error", "当前开发实例未配置远程 Web 资源；请设置 TARVO_WEB_ROOT=dist 后重启 App"}}.dump());
}

TEST(RemoteChannel, ProgramServesThePairedPhoneThroughTheTunnel) {
  const auto dir = test::fresh_dir("program-standin");
  const auto standin = test::write_standin(dir, test::StandIn::Tunnel);
  const auto root = test::make_web_root(test::fresh_dir("program-web"));
  test::WebApiProgram program(std::nullopt, std::nullopt, root, {{"TARVO_CLOUDFLARED_PATH", standin.string()}});
  auto started =
      post_json(program, "/api/v1/channels/remote-access", R"({"pairingToken":"phone-pairing-token-0001"})", {});
  ASSERT_EQ(started.status(), 200) << started.body;
  const auto answer = json::parse(started.body);
  EXPECT_EQ(answer["running"], true);
  const std::string origin = answer["publicUrl"];
  EXPECT_EQ(origin, "https://tunnel-" + std::to_string(test::standin_pid(dir)) + ".trycloudflare.com");
  const std::string host = origin.substr(8);

  auto refused = program.get("/api/v1/bootstrap", test::tunnelled(host));
  EXPECT_EQ(refused.status(), 401);
  EXPECT_EQ(refused.body, R"({"code":"REMOTE_ACCESS_DENIED","error":"remote pairing required"})");
  EXPECT_EQ(program.get("/index.html", test::tunnelled(host)).status(), 200);

  auto paired = post_json(program, "/api/v1/remote/session", R"({"pairingToken":"phone-pairing-token-0001"})",
                          test::tunnelled(host));
  ASSERT_EQ(paired.status(), 200) << paired.body;
  auto headers = test::tunnelled(host);
  headers.emplace_back("Cookie", test::cookie_pair(paired.headers().get("set-cookie").value_or("")));
  auto bootstrap = program.get("/api/v1/bootstrap", headers);
  EXPECT_EQ(bootstrap.status(), 200) << bootstrap.body;

  const int pid = test::standin_pid(dir);
  auto request = net::HttpRequest::del(program.url("/api/v1/channels/remote-access"));
  EXPECT_EQ(program.send(std::move(request)).status(), 204);
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_TRUE(program.interrupt());
}

}  // namespace
}  // namespace tarvo::web_api
