#include "support/im/ilink_fixture.h"

#include <nlohmann/json.hpp>

#include "support/wait.h"

namespace tarvo::test {
namespace {

const net::HttpHeaders kJson{{"Content-Type", "application/json"}};

}  // namespace

IlinkFixture::IlinkFixture() {
  set_qrcode("qr-1", "https://liteapp.weixin.qq.com/q/qr-1");
  server_.route("GET", "/ilink/bot/get_bot_qrcode", [this](const TestRequest&, TestExchange& ex) {
    std::string body;
    {
      std::lock_guard lock(mutex_);
      body = qrcode_body_;
    }
    answer(ex, body, R"({"qrcode":"qr-1"})");
  });
  server_.route("GET", "/ilink/bot/get_qrcode_status", [this](const TestRequest&, TestExchange& ex) {
    std::string body;
    {
      std::lock_guard lock(mutex_);
      body = status_body_;
      if (!status_queue_.empty()) {
        body = std::move(status_queue_.front());
        status_queue_.pop_front();
      }
    }
    answer(ex, body, R"({"bot_token":"t"})");
  });
  server_.route("POST", "/ilink/bot/getupdates", [this](const TestRequest&, TestExchange& ex) {
    std::pair<int, std::string> next{200, ""};
    bool queued = false;
    {
      std::unique_lock lock(mutex_);
      released_.wait_for(lock, kWaitLimit, [this] { return !held_; });
      next.second = updates_body_;
      if (!updates_queue_.empty()) {
        next = std::move(updates_queue_.front());
        updates_queue_.pop_front();
        queued = true;
      }
    }
    if (queued) return ex.respond(next.first, next.second, kJson);
    answer(ex, next.second, R"({"ret":0})");
  });
  server_.route("POST", "/ilink/bot/sendmessage", [this](const TestRequest&, TestExchange& ex) {
    std::optional<std::pair<int, std::string>> next;
    {
      std::lock_guard lock(mutex_);
      if (!send_queue_.empty()) {
        next = std::move(send_queue_.front());
        send_queue_.pop_front();
      }
    }
    if (next) return ex.respond(next->first, next->second, kJson);
    answer(ex, R"({"ret":0})", R"({})");
  });
  server_.route("GET", "/cdn/*", [this](const TestRequest& request, TestExchange& ex) {
    std::optional<std::string> bytes;
    {
      std::lock_guard lock(mutex_);
      auto it = cdn_.find(request.path.substr(5));
      if (it != cdn_.end()) bytes = it->second;
    }
    if (!bytes) return ex.respond(404, "no such file");
    ex.respond(200, *bytes, net::HttpHeaders{{"Content-Type", "application/octet-stream"}});
  });
}

void IlinkFixture::set_qrcode(std::string qrcode, std::string img) {
  std::lock_guard lock(mutex_);
  qrcode_body_ = nlohmann::json{{"qrcode", std::move(qrcode)}, {"qrcode_img_content", std::move(img)}}.dump();
}

void IlinkFixture::set_qr_status(std::string body) {
  std::lock_guard lock(mutex_);
  status_body_ = std::move(body);
}

void IlinkFixture::set_updates(std::string body) {
  std::lock_guard lock(mutex_);
  updates_body_ = std::move(body);
}

IlinkFixture::~IlinkFixture() {
  release_updates();
  server_.stop();
}

void IlinkFixture::hold_updates() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void IlinkFixture::release_updates() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

void IlinkFixture::push_updates(int status, std::string body) {
  std::lock_guard lock(mutex_);
  updates_queue_.emplace_back(status, std::move(body));
}

void IlinkFixture::push_qr_status(std::string body) {
  std::lock_guard lock(mutex_);
  status_queue_.push_back(std::move(body));
}

void IlinkFixture::push_send_reply(int status, std::string body) {
  std::lock_guard lock(mutex_);
  send_queue_.emplace_back(status, std::move(body));
}

std::string IlinkFixture::add_cdn_file(std::string name, std::string bytes) {
  std::lock_guard lock(mutex_);
  std::string url = server_.url("/cdn/" + name);
  cdn_[std::move(name)] = std::move(bytes);
  return url;
}

std::vector<TestRequest> IlinkFixture::requests_to(const std::string& path) const {
  std::vector<TestRequest> out;
  for (auto& r : server_.requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

bool IlinkFixture::wait_for(const std::string& path, std::size_t count) const {
  return server_.wait_for_requests(
      [&](const std::vector<TestRequest>& all) {
        std::size_t n = 0;
        for (const auto& r : all) n += r.path == path;
        return n >= count;
      },
      kWaitLimit);
}

void IlinkFixture::set_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
}

void IlinkFixture::answer(TestExchange& exchange, const std::string& body,
                          const std::string& missing_member_body) {
  Fault fault;
  {
    std::lock_guard lock(mutex_);
    fault = fault_;
  }
  switch (fault) {
    case Fault::None:
      return exchange.respond(200, body, kJson);
    case Fault::Status500:
      return exchange.respond(500, R"({"errmsg":"server busy"})", kJson);
    case Fault::BadJson:
      return exchange.respond(200, "<html>not json</html>", kJson);
    case Fault::MissingMember:
      return exchange.respond(200, missing_member_body, kJson);
    case Fault::Close:
      return exchange.close();
  }
}

}  // namespace tarvo::test
