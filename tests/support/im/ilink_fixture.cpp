#include "support/im/ilink_fixture.h"

#include <nlohmann/json.hpp>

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
    }
    answer(ex, body, R"({"bot_token":"t"})");
  });
  server_.route("POST", "/ilink/bot/getupdates", [this](const TestRequest&, TestExchange& ex) {
    std::string body;
    {
      std::lock_guard lock(mutex_);
      body = updates_body_;
    }
    answer(ex, body, R"({"ret":0})");
  });
  server_.route("POST", "/ilink/bot/sendmessage",
                [this](const TestRequest&, TestExchange& ex) { answer(ex, R"({"ret":0})", R"({})"); });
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
