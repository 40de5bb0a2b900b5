#pragma once
// ShareApiFixture: the cloud's conversation-share API on an HttpTestServer (usually the CloudFixture's, so
// the account API answers beside it). Bearer session keys are not judged here; every request is recorded.
//   GET    /v1/conversation-shares               the scripted list answer (status and body)
//   GET    /v1/conversation-shares/capabilities  {"data": the scripted limits}, or a scripted status
//   DELETE /v1/conversation-shares/{id}          the scripted stop status
//   DELETE /v1/conversation-shares/{id}/record   the scripted remove status
//   DELETE /v1/conversation-shares/requests/{id} 500 for the first N requests, then 204
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"

namespace tarvo::test {

class ShareApiFixture {
 public:
  explicit ShareApiFixture(HttpTestServer& server);

  void set_list(int status, std::string body);
  void set_capabilities(nlohmann::json data);
  void set_capabilities_status(int status);
  // The capabilities answer waits this long (ends early when the server stops).
  void set_capabilities_delay(std::chrono::milliseconds delay);
  void set_stop_status(int status);
  void set_remove_status(int status);
  void fail_request_cancels(int times);

  // The share API's requests so far ("/v1/conversation-shares" and below), in order.
  std::vector<TestRequest> requests() const;
  std::size_t count(const std::string& method, const std::string& path) const;

 private:
  void handle(const TestRequest& request, TestExchange& exchange);

  HttpTestServer& server_;
  mutable std::mutex mutex_;
  int list_status_ = 200;
  std::string list_body_ = "[]";
  nlohmann::json capabilities_ = {{"enabled", true},
                                  {"totalLimitBytes", 209715200},
                                  {"singleFileLimitBytes", 104857600},
                                  {"maxFiles", 100}};
  std::optional<int> capabilities_status_;
  std::chrono::milliseconds capabilities_delay_{0};
  int stop_status_ = 204;
  int remove_status_ = 204;
  int cancel_failures_left_ = 0;
};

}  // namespace tarvo::test
