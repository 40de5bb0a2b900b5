// Masking a large front-end diagnostic reads every byte of it: the route does that on the blocking pool, so
// the one I/O thread of a checked runtime (its stall detector on) never holds one request that long, and
// health checks between such posts are answered.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "web_api/api_core.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/http/web_router.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api::test {
namespace {

// Drives the outer router in process: the fixture builds it over a temporary data home and hands
// each request straight to its handler, blocking until the reply is ready. The test alternates
// large diagnostic posts with health checks on one runtime, then reads the telemetry file to see
// that every post left a masked line.
constexpr const char* kBoundAddr = "127.0.0.1:40000";

WebAccessSettings access_settings() {
  WebAccessSettings access;
  access.web_origin = "http://127.0.0.1:5173";
  access.bound_addr = kBoundAddr;
  return access;
}

class RedactionLinear : public ::testing::Test {
 protected:
  RedactionLinear() {
    runtime_.start();
    WebApiBootstrap boot;
    boot.data_home = data_home_.path();
    auto api = make_web_api_state(boot, host_events_);
    state_ = std::make_shared<WebServerState>(access_settings(), std::nullopt, api, host_events_);
    auto outer = build_outer_router(state_, WebRouterHooks{});
    if (!outer) throw std::runtime_error(outer.error().full_text());
    router_ = std::make_unique<net::Router>(std::move(*outer));
  }
  net::ServerResponse call(std::string method, std::string path, std::string body = {}) {
    net::ServerRequest request;
    request.method = std::move(method);
    // The path is copied here and moved into the target on the next line; the other order would
    // leave this field with a moved-from string.
    request.path = path;
    request.target = std::move(path);
    request.headers.set("host", kBoundAddr);
    if (!body.empty()) {
      request.headers.set("content-type", "application/json");
      request.body = std::move(body);
    }
    return async::block_on(runtime_.executor(), router_->handle(std::move(request)));
  }

  // Members are destroyed in reverse order, so the router, the state and the runtime are gone
  // before the directory they were built over is removed.
  tarvo::testing::TempDir data_home_;
  async::Runtime runtime_{tarvo::test::checked_runtime_options()};
  HostEventSender host_events_ = make_host_event_broadcast().first;
  std::shared_ptr<WebServerState> state_;
  std::unique_ptr<net::Router> router_;
};

TEST_F(RedactionLinear, LargeDiagnosticsAreMaskedOffTheIoThread) {
  // Each repeat is 7 bytes and the limit is 215040, so the loop stops at exactly 30720 repeats.
  std::string error;
  while (error.size() < 210 * 1024) error += "token:[";
  const std::string body = nlohmann::json{{"diagnostic", {{"event", "page.error"}, {"error", error}}}}.dump();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(call("POST", "/api/v1/diagnostics/events", body).status, 200);
    EXPECT_EQ(call("GET", "/api/health").status, 200);
  }
  // Each one lands in the telemetry file, masked.
  const auto file = data_home_.path() / "logs" / "metrics.jsonl";
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return false;
    const std::string text = tarvo::testing::read_text_file(file);
    // Counting newlines leaves out a last line that is still unfinished.
    return std::count(text.begin(), text.end(), '\n') >= 4;
  }));
  const std::string text = tarvo::testing::read_text_file(file);
  // A single "token:[" may remain in a masked line, but two in a row would mean the text was
  // written unmasked.
  EXPECT_EQ(text.find("token:[token:["), std::string::npos);
}

}  // namespace
}  // namespace tarvo::web_api::test
