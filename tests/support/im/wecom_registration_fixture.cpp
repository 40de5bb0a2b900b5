/*
 * Serves two GET routes whose answers a test can replace while the server runs, each handler
 * picking its answer under the mutex and responding after the lock is released.
 */
#include "support/im/wecom_registration_fixture.h"

namespace tarvo::test {

WecomRegistrationFixture::WecomRegistrationFixture() {
  const net::HttpHeaders json{{"Content-Type", "application/json"}};
  // Capturing this relies on server_ being the last member: it is destroyed before the mutex and
  // the answers.
  server_.route("GET", "/ai/qc/generate", [this, json](const TestRequest&, TestExchange& ex) {
    std::pair<int, std::string> answer;
    {
      std::lock_guard lock(mutex_);
      answer = generate_;
    }
    ex.respond(answer.first, answer.second, json);
  });
  server_.route("GET", "/ai/qc/query_result", [this, json](const TestRequest&, TestExchange& ex) {
    std::pair<int, std::string> answer;
    {
      std::lock_guard lock(mutex_);
      answer = query_;
      // Each queued answer serves one request, in push order; with one queued, the second poll
      // gets query_ again.
      if (!queued_.empty()) {
        answer = std::move(queued_.front());
        queued_.pop_front();
      }
    }
    ex.respond(answer.first, answer.second, json);
  });
}

void WecomRegistrationFixture::set_generate(int status, std::string body) {
  std::lock_guard lock(mutex_);
  generate_ = {status, std::move(body)};
}

void WecomRegistrationFixture::set_query(int status, std::string body) {
  std::lock_guard lock(mutex_);
  query_ = {status, std::move(body)};
}

void WecomRegistrationFixture::push_query(int status, std::string body) {
  std::lock_guard lock(mutex_);
  queued_.emplace_back(status, std::move(body));
}

}  // namespace tarvo::test
