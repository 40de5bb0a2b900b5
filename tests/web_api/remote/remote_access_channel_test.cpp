#include "web_api/remote_access/remote_access_channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "remote_fixture.h"
#include "runtime/managed_runtimes/layout.h"
#include "runtime/managed_runtimes/manager.h"
#include "runtime/managed_runtimes/resolver.h"
#include "runtime/managed_runtimes/runtime_fixture.h"
#include "support/wait.h"
#include "web_api/api_core.h"
#include "web_api/managed_runtimes/runtime_operation.h"
#include "web_api/managed_runtimes/runtime_slots.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::HeaderList;
namespace deps = runtime::managed_runtimes;
namespace fs = std::filesystem;

const std::string kToken = "phone-pairing-token-0001";
const std::string kLocalOrigin = "http://127.0.0.1:5173";

class RemoteChannel : public ::testing::Test {
 protected:
  void start(test::StandIn kind, std::function<void(WebApiState&)> prepare = {}) {
    program_ = test::write_standin(dir_, kind);
    test::RemoteServerOptions o;
    o.web_root = test::make_web_root(test::fresh_dir("web"));
    o.tunnel = test::standin_settings(program_.string());
    o.tunnel.address_limit = address_limit_;
    o.prepare_api = std::move(prepare);
    server_ = test::start_remote_server(std::move(o));
  }
  net::HttpResponse post_channel(const std::string& body, HeaderList headers = {{"Origin", kLocalOrigin}}) {
    return test::send_json(*server_, net::HttpMethod::post, "/api/v1/channels/remote-access", body, headers);
  }
  net::HttpResponse start_tunnel(const std::string& token) {
    return post_channel(json{{"pairingToken", token}}.dump());
  }
  net::HttpResponse get_channel(HeaderList headers = {{"Origin", kLocalOrigin}}) {
    return server_->get("/api/v1/channels/remote-access", headers);
  }
  net::HttpResponse delete_channel(HeaderList headers = {{"Origin", kLocalOrigin}}) {
    return test::send_json(*server_, net::HttpMethod::del, "/api/v1/channels/remote-access", "", headers);
  }
  std::string pair(const std::string& host, const std::string& token) {
    auto paired = test::send_json(*server_, net::HttpMethod::post, "/api/v1/remote/session",
                                  json{{"pairingToken", token}}.dump(), test::tunnelled(host));
    EXPECT_EQ(paired.status(), 200) << paired.body;
    return test::cookie_pair(paired.headers().get("set-cookie").value_or(""));
  }

  fs::path dir_ = test::fresh_dir("standin");
  fs::path program_;
  std::chrono::milliseconds address_limit_ = 25s;
  std::unique_ptr<test::TestWebServer> server_;
};

TEST_F(RemoteChannel, BuildsTheLiveStateFromAnOrigin) {
  struct Case {
    const char* origin;
    const char* token;
    std::optional<std::string> public_origin, public_host, error;
  };
  const Case cases[] = {
      {"https://quiet-river.trycloudflare.com", "abcdefghijklmnopqrst",
       "https://quiet-river.trycloudflare.com", "quiet-river.trycloudflare.com", std::nullopt},
      {"https://Remote.Example.com:8443/", "abcdefghijklmnopqrst", "https://remote.example.com:8443",
       "remote.example.com:8443", std::nullopt},
      {"https://remote.example.com:443", "abcdefghijklmnopqrst", "https://remote.example.com",
       "remote.example.com", std::nullopt},
      {"https://remote.example.com/app",
       "abcdefghijklmnopqrst",
       {},
       {},
       "TARVO_REMOTE_PUBLIC_ORIGIN must be an HTTPS origin without a path"},
      {"http://remote.example.com",
       "abcdefghijklmnopqrst",
       {},
       {},
       "TARVO_REMOTE_PUBLIC_ORIGIN must be an HTTPS origin without a path"},
      {"https://localhost",
       "abcdefghijklmnopqrst",
       {},
       {},
       "TARVO_REMOTE_PUBLIC_ORIGIN must not be a loopback origin"},
      {"remote.example.com",
       "abcdefghijklmnopqrst",
       {},
       {},
       "TARVO_REMOTE_PUBLIC_ORIGIN must be an absolute URL"},
      {"https://remote.example.com",
       "  abcdefghijklmnopqrs  ",
       {},
       {},
       "TARVO_REMOTE_PAIRING_TOKEN must contain at least 20 characters"},
      {"https://remote.example.com", "口令口令口令口", "https://remote.example.com", "remote.example.com",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto state = build_remote_access_state(c.origin, c.token, false);
    if (c.error) {
      ASSERT_FALSE(state) << c.origin;
      EXPECT_EQ(state.error().message(), *c.error) << c.origin;
      continue;
    }
    ASSERT_TRUE(state) << c.origin << ": " << state.error().message();
    EXPECT_EQ(state->public_origin, c.public_origin) << c.origin;
    EXPECT_EQ(state->public_host, c.public_host) << c.origin;
    EXPECT_EQ(state->pairing_token, c.token) << "kept as given";
    EXPECT_FALSE(state->cloudflare_access_protected);
  }
}

TEST_F(RemoteChannel, StartsTheTunnelAndOpensThePairedApiThroughIt) {
  start(test::StandIn::Tunnel);
  auto started = start_tunnel(kToken);
  ASSERT_EQ(started.status(), 200) << started.body;
  const std::string origin =
      "https://tunnel-" + std::to_string(test::standin_pid(dir_)) + ".trycloudflare.com";
  EXPECT_EQ(started.body, R"({"mode":"quickTunnel","running":true,"publicUrl":")" + origin +
                              R"(","pairingToken":")" + kToken + R"(","cloudflaredAvailable":true})");
  EXPECT_EQ(started.headers().get("access-control-allow-origin"), kLocalOrigin);
  EXPECT_EQ(test::standin_launches(dir_),
            std::vector<std::string>{"tunnel --url http://" + server_->host() + " --no-autoupdate"});

  const std::string host = origin.substr(8);
  auto refused = server_->get("/api/v1/bootstrap", test::tunnelled(host));
  EXPECT_EQ(refused.status(), 401);
  EXPECT_EQ(refused.body, R"({"code":"REMOTE_ACCESS_DENIED","error":"remote pairing required"})");
  EXPECT_EQ(server_->get("/index.html", test::tunnelled(host)).status(), 200);

  const std::string cookie = pair(host, kToken);
  auto with_cookie = test::tunnelled(host);
  with_cookie.emplace_back("Cookie", cookie);
  EXPECT_EQ(server_->get("/api/v1/bootstrap", with_cookie).body.find("REMOTE_ACCESS_DENIED"),
            std::string::npos);
  auto paired_status = get_channel(with_cookie);
  EXPECT_EQ(paired_status.status(), 200) << "a paired browser may use the channel";
  EXPECT_EQ(get_channel(test::tunnelled(host)).status(), 401) << "an unpaired one is held at the gate";

  // A new token keeps the process and its address and forgets every paired browser.
  const std::string second_token = "second-pairing-token-02";
  auto again = start_tunnel(second_token);
  ASSERT_EQ(again.status(), 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["publicUrl"], origin);
  EXPECT_EQ(json::parse(again.body)["pairingToken"], second_token);
  EXPECT_EQ(test::standin_launches(dir_).size(), 1u) << "no second process";
  EXPECT_EQ(server_->get("/api/v1/bootstrap", with_cookie).status(), 401) << "the old cookie is forgotten";
  auto status = get_channel();
  EXPECT_EQ(status.body, R"({"mode":"quickTunnel","running":true,"publicUrl":")" + origin +
                             R"(","pairingToken":")" + second_token + R"(","cloudflaredAvailable":true})");

  const int pid = test::standin_pid(dir_);
  auto stopped = delete_channel();
  EXPECT_EQ(stopped.status(), 204);
  EXPECT_TRUE(stopped.body.empty());
  EXPECT_TRUE(test::process_gone(pid)) << "DELETE answers once the process is gone";
  EXPECT_EQ(get_channel().body,
            R"({"mode":"quickTunnel","running":false,"publicUrl":null,"cloudflaredAvailable":true})");
  EXPECT_EQ(server_->get("/api/v1/remote/session").body,
            R"({"cloudflareAccessProtected":false,"paired":true,"remote":false})");
  EXPECT_EQ(delete_channel().status(), 204) << "DELETE with nothing running";
}

TEST_F(RemoteChannel, RefusesBadStartsBeforeLaunching) {
  start(test::StandIn::Tunnel);
  struct Case {
    const char* name;
    std::string body;
    HeaderList headers;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"19 bytes once trimmed",
       R"({"pairingToken":"  abcdefghijklmnopqrs  "})",
       {{"Origin", kLocalOrigin}},
       400,
       R"({"error":"配对口令至少需要 20 个字符"})"},
      {"a number", R"({"pairingToken":20})", {{"Origin", kLocalOrigin}}, 422, ""},
      {"not JSON", "{pairing", {{"Origin", kLocalOrigin}}, 400, ""},
      {"foreign origin",
       json{{"pairingToken", kToken}}.dump(),
       {{"Origin", "https://evil.example"}},
       403,
       R"({"error":"loopback access required"})"},
      {"cf-ray without live state",
       json{{"pairingToken", kToken}}.dump(),
       {{"cf-ray", "x"}},
       403,
       R"({"error":"loopback access required"})"},
  };
  for (const auto& c : cases) {
    auto answer = post_channel(c.body, c.headers);
    EXPECT_EQ(answer.status(), c.status) << c.name << ": " << answer.body;
    if (!c.text.empty()) { EXPECT_EQ(answer.body, c.text) << c.name; }
  }
  auto no_type = net::HttpRequest::post(server_->url("/api/v1/channels/remote-access"));
  no_type.bytes(json{{"pairingToken", kToken}}.dump(), "text/plain");
  EXPECT_EQ(server_->send(std::move(no_type)).status(), 415);
  EXPECT_TRUE(test::standin_launches(dir_).empty());
}

TEST_F(RemoteChannel, TokensCountBytesAndKeepTheirSpaces) {
  start(test::StandIn::Tunnel);
  const std::string chinese = "口令口令口令口";  // seven characters, 21 bytes
  auto started = start_tunnel(chinese);
  ASSERT_EQ(started.status(), 200) << started.body;
  EXPECT_EQ(json::parse(started.body)["pairingToken"], chinese);
  const std::string padded = "  abcdefghijklmnopqrst  ";
  auto again = start_tunnel(padded);
  ASSERT_EQ(again.status(), 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["pairingToken"], padded) << "stored as sent";
  const std::string host = json::parse(again.body)["publicUrl"].get<std::string>().substr(8);
  EXPECT_FALSE(pair(host, "abcdefghijklmnopqrst").empty()) << "pairing compares the trimmed texts";
}

TEST_F(RemoteChannel, ReportsTunnelFailuresAs502) {
  struct Case {
    test::StandIn kind;
    std::chrono::milliseconds limit;
    const char* error;
  };
  const Case cases[] = {
      {test::StandIn::ExitAtOnce, 25s, "cloudflared 未返回临时访问地址"},
      {test::StandIn::WithPath, 500ms, "等待 Cloudflare 临时地址超时"},
  };
  for (const auto& c : cases) {
    address_limit_ = c.limit;
    start(c.kind);
    auto answer = start_tunnel(kToken);
    EXPECT_EQ(answer.status(), 502);
    EXPECT_EQ(answer.body, (json{{"error", c.error}}.dump()));
    EXPECT_EQ(server_->get("/api/v1/remote/session").body,
              R"({"cloudflareAccessProtected":false,"paired":true,"remote":false})");
    server_.reset();
  }
}

TEST_F(RemoteChannel, AnsweredStartingWhileTheTunnelComesUp) {
  address_limit_ = 3s;
  start(test::StandIn::Silent);
  std::optional<net::HttpResponse> posted;
  std::thread poster([&] { posted = start_tunnel(kToken); });
  // The stand-in writes its pid only once it runs, after the flag was set.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return test::standin_pid(dir_) > 0; }))
      << "stand-in never started";
  auto starting = server_->get("/api/v1/bootstrap", {{"cf-connecting-ip", "203.0.113.7"}});
  EXPECT_EQ(starting.status(), 503);
  EXPECT_EQ(starting.body, R"({"code":"REMOTE_ACCESS_DENIED","error":"remote access is starting"})");
  poster.join();
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status(), 502);
  EXPECT_EQ(server_->get("/api/v1/bootstrap", {{"cf-connecting-ip", "203.0.113.7"}}).status(), 200)
      << "the failed launch cleared the flag";
}

TEST_F(RemoteChannel, StatusDropsATunnelThatEndedByItself) {
  start(test::StandIn::ExitAfterAddress);
  auto started = start_tunnel(kToken);
  ASSERT_EQ(started.status(), 200) << started.body;
  const std::string ended =
      R"({"mode":"quickTunnel","running":false,"publicUrl":null,"cloudflaredAvailable":true})";
  ASSERT_TRUE(tarvo::test::wait_until([&] { return get_channel().body == ended; })) << get_channel().body;
  EXPECT_EQ(server_->get("/api/v1/remote/session").body,
            R"({"cloudflareAccessProtected":false,"paired":true,"remote":false})")
      << "the status check removed the live state";
}

TEST_F(RemoteChannel, RefusesWithoutABuiltWebRootOrInFixedMode) {
  struct Case {
    const char* name;
    std::optional<fs::path> web_root;
    std::optional<RemoteAccessState> fixed;
    std::string error;
  };
  const fs::path empty = test::fresh_dir("unbuilt");
  const Case cases[] = {
      {"no web root", std::nullopt, std::nullopt,
       "当前开发实例未配置远程 Web 资源；请设置 TARVO_WEB_ROOT=dist 后重启 App"},
      {"web root without index.html", empty, std::nullopt,
       "远程 Web 资源尚未构建；请先构建前端（npm run build）后再开启远程访问"},
      {"fixed mode", empty,
       RemoteAccessState{"https://remote.example.com", "remote.example.com", "fixed-pairing-token-000",
                         false},
       "固定域名远程访问已由启动配置启用，不能同时开启临时隧道"},
  };
  for (const auto& c : cases) {
    test::RemoteServerOptions o;
    o.web_root = c.web_root;
    o.fixed = c.fixed;
    o.tunnel = test::standin_settings(test::write_standin(dir_, test::StandIn::Tunnel).string());
    auto server = test::start_remote_server(std::move(o));
    auto answer = test::send_json(*server, net::HttpMethod::post, "/api/v1/channels/remote-access",
                                  json{{"pairingToken", kToken}}.dump(), {{"Origin", kLocalOrigin}});
    EXPECT_EQ(answer.status(), 409) << c.name;
    EXPECT_EQ(answer.body, (json{{"error", c.error}}.dump())) << c.name;
    if (c.fixed) {
      auto status = server->get("/api/v1/channels/remote-access", {{"Origin", kLocalOrigin}});
      EXPECT_EQ(status.status(), 200);
      EXPECT_EQ(server->get("/api/v1/remote/session").body,
                R"({"cloudflareAccessProtected":false,"paired":false,"remote":true})")
          << "a status check keeps the fixed state";
    }
  }
  EXPECT_TRUE(test::standin_launches(dir_).empty());
}

TEST_F(RemoteChannel, InstallsTheMissingProgramUnderTheOperationSlot) {
  // No program anywhere; the manifest names a closed port, so the install fails.
  const fs::path cache = test::fresh_dir("runtime-cache");
  test::RemoteServerOptions o;
  o.web_root = test::make_web_root(test::fresh_dir("web"));
  o.tunnel = test::standin_settings((dir_ / "absent").string());
  o.tunnel.install_first_delay_ms = 1;
  o.tunnel.install_max_delay_ms = 2;
  std::shared_ptr<RuntimeOperationSlot> slot;
  std::shared_ptr<ManagedRuntimeStatus> status;
  o.prepare_api = [&slot, &status, cache](WebApiState& api) {
    deps::RuntimeManifestConfig config;
    config.source = {deps::RuntimeManifestSource::Kind::Url, "http://127.0.0.1:1/runtime-manifest.json"};
    runtime_slots(api).runtime_manager =
        std::make_shared<deps::ManagedRuntimeManager>(*deps::ManagedRuntimeLayout::create(cache), config);
    slot = runtime_slots(api).runtime_operation;
    status = runtime_slots(api).runtime_status;
  };
  server_ = test::start_remote_server(std::move(o));
  ASSERT_TRUE(slot && status);

  // Another operation holds the slot: refused, no progress step.
  ASSERT_TRUE(begin_runtime_operation(*slot, "runtime-update-1"));
  auto busy = start_tunnel(kToken);
  EXPECT_EQ(busy.status(), 502);
  const json busy_error = {
      {"error",
       "无法安装手机远程访问组件：managed runtime operation is already in progress: runtime-update-1"}};
  EXPECT_EQ(busy.body, busy_error.dump());
  EXPECT_EQ((*status->state.lock())->phase, "idle");
  clear_runtime_operation(*slot, "runtime-update-1");

  auto failed = start_tunnel(kToken);
  EXPECT_EQ(failed.status(), 502);
  const std::string error = json::parse(failed.body)["error"];
  EXPECT_EQ(error.rfind("无法安装手机远程访问组件：", 0), 0u) << error;
  {
    auto record = status->state.lock();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)->phase, "failed");
    ASSERT_TRUE((*record)->operation_id);
    EXPECT_EQ((*record)->operation_id->rfind("quick-tunnel-cloudflared-", 0), 0u);
    EXPECT_EQ("无法安装手机远程访问组件：" + (*record)->message.value_or(""), error);
  }
  EXPECT_EQ(active_runtime_operation_id(*slot), std::nullopt) << "the slot is released";
  EXPECT_EQ(get_channel().body,
            R"({"mode":"quickTunnel","running":false,"publicUrl":null,"cloudflaredAvailable":false})");
}

TEST_F(RemoteChannel, InstallsTheMissingProgramAndLaunchesTheManagedCopy) {
  // The runtime bundle carries the stand-in as its tunnel program; nothing else can be found.
  const fs::path work = test::fresh_dir("bundle");
  namespace rf = tarvo::test::runtime_fixture;
  rf::ArtifactServer site(work / "www");
  ASSERT_TRUE(site.ok()) << "python3 or openssl is missing";
  const fs::path tree = work / "tree";
  rf::make_stub_tree(tree);
  fs::copy_file(test::write_standin(dir_, test::StandIn::Tunnel), tree / "cloudflared" / "cloudflared",
                fs::copy_options::overwrite_existing);
  rf::pack_tree(tree, site.dir() / "runtime.tar.gz");
  rf::write_file(
      site.dir() / "runtime-manifest.json",
      R"({"bundleVersion":"2099.2.0-test","source":"test-fixture","runtimes":{"primary":{"version":"1",)"
      R"("platforms":{"linux-x64":{"url":")" +
          site.url("/files/runtime.tar.gz") + R"(","sha256":")" +
          rf::sha256_of(site.dir() / "runtime.tar.gz") + R"(","archiveFormat":"tar.gz"}}}}})");

  const fs::path cache = test::fresh_dir("runtime-cache");
  const deps::ManagedRuntimeLayout layout = *deps::ManagedRuntimeLayout::create(cache);
  std::shared_ptr<ManagedRuntimeStatus> status;
  std::optional<HostEventReceiver> events;
  test::RemoteServerOptions o;
  o.web_root = test::make_web_root(test::fresh_dir("web"));
  o.tunnel = test::standin_settings(std::nullopt);
  o.tunnel.install_first_delay_ms = 1;
  o.prepare_api = [&](WebApiState& api) {
    deps::RuntimeManifestConfig config;
    config.source = {deps::RuntimeManifestSource::Kind::Url, site.url("/files/runtime-manifest.json")};
    runtime_slots(api).runtime_manager = std::make_shared<deps::ManagedRuntimeManager>(layout, config);
    status = runtime_slots(api).runtime_status;
    events.emplace(core(api).host_events.subscribe());
  };
  server_ = test::start_remote_server(std::move(o));
  EXPECT_EQ(json::parse(get_channel().body)["cloudflaredAvailable"], false);

  auto started = start_tunnel(kToken);
  ASSERT_EQ(started.status(), 200) << started.body;
  EXPECT_EQ(json::parse(started.body)["publicUrl"],
            "https://tunnel-" + std::to_string(test::standin_pid(dir_)) + ".trycloudflare.com");
  std::vector<std::string> phases;
  std::optional<std::string> operation;
  while (auto got = events->try_recv()) {
    if (got->kind != HostEventRecv::Kind::event || got->event->name != "runtime:download-progress") continue;
    const auto& payload = got->event->payload;
    if (phases.empty() || phases.back() != payload["phase"]) phases.push_back(payload["phase"]);
    operation = payload["operationId"].get<std::string>();
  }
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "starting");
  EXPECT_EQ(phases.back(), "completed");
  ASSERT_TRUE(operation);
  EXPECT_EQ(operation->rfind("quick-tunnel-cloudflared-", 0), 0u) << *operation;
  EXPECT_EQ(operation->size(), std::string("quick-tunnel-cloudflared-").size() + 36);
  EXPECT_EQ((*status->state.lock())->core_ready, deps::is_managed_runtime_ready(layout));
  EXPECT_EQ(json::parse(get_channel().body)["cloudflaredAvailable"], true);
  EXPECT_EQ(delete_channel().status(), 204);
  server_.reset();  // before the trust setting is put back
}

TEST_F(RemoteChannel, AFailedRestartLeavesTheLiveStateAndSessionsAlone) {
  start(test::StandIn::ExitAfterAddress);
  auto started = start_tunnel(kToken);
  ASSERT_EQ(started.status(), 200) << started.body;
  const std::string host = json::parse(started.body)["publicUrl"].get<std::string>().substr(8);
  auto headers = test::tunnelled(host);
  headers.emplace_back("Cookie", pair(host, kToken));
  const int pid = test::standin_pid(dir_);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return test::process_ended(pid); }))
      << "the stand-in did not end";
  test::write_standin(dir_, test::StandIn::ExitAtOnce);

  auto restarted = start_tunnel("another-pairing-token-9");
  EXPECT_EQ(restarted.status(), 502);
  EXPECT_EQ(restarted.body, R"({"error":"cloudflared 未返回临时访问地址"})");
  EXPECT_EQ(server_->get("/api/v1/remote/session", headers).body,
            R"({"cloudflareAccessProtected":false,"paired":true,"remote":true})")
      << "the earlier state and its paired browser stay until a status check, a stop or a successful start";
}

// The console program end to end, with the tunnel program named by TARVO_CLOUDFLARED_PATH.
net::HttpResponse post_json(test::WebApiProgram& program, const std::string& path, const std::string& body,
                            test::HeaderList headers) {
  auto request = net::HttpRequest::post(program.url(path));
  request.json(body);
  for (auto& [k, v] : headers) request.header(k, v);
  return program.send(std::move(request));
}

TEST_F(RemoteChannel, ProgramRefusesStartsItCannotServe) {
  test::WebApiProgram program;
  EXPECT_EQ(program.get("/api/v1/remote/session").body,
            R"({"cloudflareAccessProtected":false,"paired":true,"remote":false})");
  auto short_token = post_json(program, "/api/v1/channels/remote-access", R"({"pairingToken":"short"})", {});
  EXPECT_EQ(short_token.status(), 400);
  EXPECT_EQ(short_token.body, R"({"error":"配对口令至少需要 20 个字符"})");
  auto no_root = post_json(program, "/api/v1/channels/remote-access",
                           R"({"pairingToken":"phone-pairing-token-0001"})", {});
  EXPECT_EQ(no_root.status(), 409);
  const json no_root_error = {
      {"error", "当前开发实例未配置远程 Web 资源；请设置 TARVO_WEB_ROOT=dist 后重启 App"}};
  EXPECT_EQ(no_root.body, no_root_error.dump());
}

TEST_F(RemoteChannel, ProgramServesThePairedPhoneThroughTheTunnel) {
  const auto dir = test::fresh_dir("program-standin");
  const auto standin = test::write_standin(dir, test::StandIn::Tunnel);
  const auto root = test::make_web_root(test::fresh_dir("program-web"));
  test::WebApiProgram program(std::nullopt, std::nullopt, root,
                              {{"TARVO_CLOUDFLARED_PATH", standin.string()}});
  auto started = post_json(program, "/api/v1/channels/remote-access",
                           R"({"pairingToken":"phone-pairing-token-0001"})", {});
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
