#pragma once
// A loopback WeCom AI-bot registration service: "/ai/qc/generate" and "/ai/qc/query_result" answer their
// scripted (status, body), one-off answers first; every request is kept.
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/http_test_server.h"

namespace tarvo::test {

class WecomRegistrationFixture {
 public:
  WecomRegistrationFixture();
  std::string base_url() const { return server_.url(""); }
  std::vector<TestRequest> requests() const { return server_.requests(); }
  void set_generate(int status, std::string body);
  void set_query(int status, std::string body);
  void push_query(int status, std::string body);

 private:
  mutable std::mutex mutex_;
  std::pair<int, std::string> generate_{200, R"({"data":{"scode":"sc-1","auth_url":"https://auth/sc-1"}})"};
  std::pair<int, std::string> query_{200, R"({"data":{"status":"waiting"}})"};
  std::deque<std::pair<int, std::string>> queued_;
  HttpTestServer server_;
};

}  // namespace tarvo::test
