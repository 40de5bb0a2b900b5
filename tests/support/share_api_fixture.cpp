#include "support/share_api_fixture.h"

#include <fmt/format.h>

namespace tarvo::test {

namespace {
constexpr std::string_view kPrefix = "/v1/conversation-shares";
bool is_share_path(const std::string& path) { return path.rfind(kPrefix, 0) == 0; }
}  // namespace

ShareApiFixture::ShareApiFixture(HttpTestServer& server) : server_(server) {
  server_.route("*", fmt::format("{}*", kPrefix),
                [this](const TestRequest& request, TestExchange& exchange) { handle(request, exchange); });
}

void ShareApiFixture::set_list(int status, std::string body) {
  std::lock_guard g(mutex_);
  list_status_ = status;
  list_body_ = std::move(body);
}
void ShareApiFixture::set_capabilities(nlohmann::json data) {
  std::lock_guard g(mutex_);
  capabilities_ = std::move(data);
  capabilities_status_.reset();
}
void ShareApiFixture::set_capabilities_status(int status) {
  std::lock_guard g(mutex_);
  capabilities_status_ = status;
}
void ShareApiFixture::set_capabilities_delay(std::chrono::milliseconds delay) {
  std::lock_guard g(mutex_);
  capabilities_delay_ = delay;
}
void ShareApiFixture::set_stop_status(int status) {
  std::lock_guard g(mutex_);
  stop_status_ = status;
}
void ShareApiFixture::set_remove_status(int status) {
  std::lock_guard g(mutex_);
  remove_status_ = status;
}
void ShareApiFixture::fail_request_cancels(int times) {
  std::lock_guard g(mutex_);
  cancel_failures_left_ = times;
}

std::vector<TestRequest> ShareApiFixture::requests() const {
  std::vector<TestRequest> out;
  for (auto& r : server_.requests())
    if (is_share_path(r.path)) out.push_back(r);
  return out;
}

std::size_t ShareApiFixture::count(const std::string& method, const std::string& path) const {
  std::size_t n = 0;
  for (const auto& r : requests())
    if (r.method == method && r.path == path) ++n;
  return n;
}

void ShareApiFixture::handle(const TestRequest& request, TestExchange& exchange) {
  const net::HttpHeaders json_type{{"Content-Type", "application/json"}};
  const std::string rest = request.path.substr(kPrefix.size());
  std::unique_lock g(mutex_);
  if (request.method == "GET" && rest.empty()) {
    const int status = list_status_;
    const std::string body = list_body_;
    g.unlock();
    exchange.respond(status, body, json_type);
    return;
  }
  if (request.method == "GET" && rest == "/capabilities") {
    const auto delay = capabilities_delay_;
    const auto status = capabilities_status_;
    const std::string body = nlohmann::json{{"data", capabilities_}}.dump();
    g.unlock();
    if (delay.count() > 0 && !exchange.pause(delay)) return;
    if (status) {
      exchange.respond(*status, "{}", json_type);
    } else {
      exchange.respond(200, body, json_type);
    }
    return;
  }
  if (request.method == "DELETE" && rest.rfind("/requests/", 0) == 0) {
    const bool failing = cancel_failures_left_ > 0;
    if (failing) --cancel_failures_left_;
    g.unlock();
    exchange.respond(failing ? 500 : 204);
    return;
  }
  if (request.method == "DELETE" && rest.size() > 7 && rest.compare(rest.size() - 7, 7, "/record") == 0) {
    const int status = remove_status_;
    g.unlock();
    exchange.respond(status);
    return;
  }
  if (request.method == "DELETE" && !rest.empty()) {
    const int status = stop_status_;
    g.unlock();
    exchange.respond(status);
    return;
  }
  g.unlock();
  exchange.respond(404, R"({"error":"not found"})", json_type);
}

}  // namespace tarvo::test
