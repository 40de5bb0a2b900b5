#pragma once
// The gateway entries against the cloud on loopback: a runtime, the cloud fixture with the cloud base URLs
// pointed at it, a gateway over a fresh run registry whose waits between attempts end at once, and
// helpers to read a stream to its end.
#include <memory>
#include <string>
#include <vector>

#include "llm/gateway.h"
#include "llm/llm_test_support.h"
#include "runtime/run_registry.h"
#include "support/cloud_fixture.h"

namespace tarvo::llm::testing {

class GatewayHarness {
 public:
  GatewayHarness() : env_(cloud_.base_url()) {
    gateway_->run_registry = std::make_shared<runtime::RuntimeRunRegistry>();
    gateway_->clock = &clock_;
    runtime_.start();
  }
  ~GatewayHarness() { runtime_.stop(); }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }

  test::CloudFixture& cloud() { return cloud_; }
  LlmGateway& gateway() { return *gateway_; }
  std::shared_ptr<LlmGateway> gateway_handle() { return gateway_; }
  runtime::RuntimeRunRegistry& registry() { return *gateway_->run_registry; }
  InstantClock& clock() { return clock_; }
  async::Runtime& runtime() { return runtime_; }

  // Settings whose key the gateway fixture accepts when nothing else is set.
  static web_api::AppSettings settings() {
    auto s = web_api::default_app_settings();
    s.primary_api_key = "sk-setting";
    s.cloud_model = "cloud-hint";
    return s;
  }

  // The texts of the stream's items until its end.
  std::vector<std::string> drain(ProviderStream& stream) {
    return run([&]() -> async::Task<std::vector<std::string>> {
      std::vector<std::string> out;
      while (auto item = co_await stream.next()) {
        if (auto* t = item->get_if<StreamEvent::TextDelta>()) out.push_back(t->text);
        if (auto* e = item->get_if<StreamEvent::Error>()) out.push_back("error:" + e->text);
      }
      co_return out;
    }());
  }

 private:
  test::CloudFixture cloud_;
  test::ScopedCloudEnv env_;
  InstantClock clock_;
  std::shared_ptr<LlmGateway> gateway_ = std::make_shared<LlmGateway>();
  async::Runtime runtime_{async::Runtime::Options{.io_threads = 2}};
};

}  // namespace tarvo::llm::testing
