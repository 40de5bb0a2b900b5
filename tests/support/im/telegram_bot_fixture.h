#pragma once
// A loopback Telegram Bot API: "/bot<T>/<method>" and "/file/bot<T>/<path>", getUpdates held up to its
// timeout (honouring or, when told, ignoring the offset), the reply methods, multipart sendDocument, and
// scripted faults per method. Every request is recorded by the underlying server. Programs outside the
// test (a browser test) drive it through "/_control/push_text?user=&text=&name=" and read
// "/_control/calls?method=" (the bodies of that method's calls as a JSON array);
// "/_control/ignore_offset?on=1" makes getUpdates serve every update again.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"

namespace tarvo::test {

struct TelegramFault {
  // Pass: this call is answered normally (to script a fault for a later call). NotFound: a bare 404 (for
  // file downloads, scripted under the method name "file"). The Sent* kinds deliver the message (the chat
  // shows it) and answer 200 with a body a strict reader may not take: a Message without chat.type,
  // {"ok":true} without a result, or a body that is no JSON.
  enum class Kind {
    RateLimited,
    BadRequest,
    Forbidden,
    Unauthorized,
    ServerError,
    Html502,
    Drop,
    NoAnswer,
    Pass,
    NotFound,
    SentWithoutChatType,
    SentWithoutResult,
    SentNotJson
  };
  Kind kind = Kind::Drop;
  std::string description;
  std::optional<std::int64_t> retry_after;  // RateLimited: absent means no "parameters" member

  static TelegramFault of(Kind kind, std::string description = {}) {
    return {kind, std::move(description), {}};
  }
  static TelegramFault rate_limited(std::optional<std::int64_t> retry_after) {
    return {Kind::RateLimited, {}, retry_after};
  }
};

class TelegramBotFixture {
 public:
  explicit TelegramBotFixture(std::string token = "123456:TEST-token");
  ~TelegramBotFixture();
  TelegramBotFixture(const TelegramBotFixture&) = delete;
  TelegramBotFixture& operator=(const TelegramBotFixture&) = delete;

  std::string base_url() const;  // no trailing slash
  const std::string& token() const { return token_; }
  HttpTestServer& server() { return *server_; }

  // Queues an update; `update_id` is filled in when absent. Returns its id.
  std::int64_t push_update(nlohmann::json update);
  // A private text message from `user_id` in chat `user_id`.
  std::int64_t push_text(std::int64_t user_id, std::string text, std::string first_name = "Ann");
  // The message id of a pushed update's message (0 when it has none).
  std::int64_t message_id_of(std::int64_t update_id) const;
  // getUpdates serves every queued update whatever the offset (a server that resends).
  void ignore_offset(bool on);
  // The next calls of `method` fail as scripted, in order.
  void script(const std::string& method, TelegramFault fault);
  // The faults scripted for `method` that no call has met yet: a test that stops the program waits for none
  // to be left, or the next start meets them.
  std::size_t scripted_left(const std::string& method) const;
  // The user deleted message `message_id` (or it never was): a send that replies to it is refused with
  // 400 "Bad Request: message to be replied not found" and nothing reaches the chat.
  void forget_message(std::int64_t message_id);
  // The user blocked the bot (or not any more): every send, edit and chat action to `chat_id` is answered
  // 403 "Forbidden: bot was blocked by the user", and nothing reaches the chat.
  void block_chat(std::int64_t chat_id, bool blocked);
  // The Bot API unreachable (an outage) or back: while unreachable every connection is reset without an
  // answer, a long poll held open included, and nothing reaches a chat.
  void set_reachable(bool reachable);
  // The next call of `method` is held unanswered until release() (calls after it are answered); held()
  // counts the calls waiting.
  void hold_next(const std::string& method);
  void release();
  bool wait_held(std::size_t n, std::chrono::milliseconds limit) const;

  // Requests to one method ("sendMessage"), their JSON bodies (multipart fields, or the query of a request
  // without a JSON body, as an object).
  std::vector<nlohmann::json> bodies(const std::string& method) const;
  std::vector<TestRequest> requests(const std::string& method) const;
  bool wait_for_calls(const std::string& method, std::size_t count, std::chrono::milliseconds limit) const;
  // What the bot's messages in a chat show now (as sent, then edited or deleted), oldest first.
  std::vector<std::string> chat_texts(std::int64_t chat_id) const;
  // The message ids editMessageText named that the bot never sent to that chat (answered as usual).
  std::vector<std::int64_t> foreign_edits() const;
  // The same with each message's id and the message it quotes (0: none).
  struct Shown {
    std::int64_t message_id = 0;
    std::int64_t quotes = 0;
    std::string text;
  };
  std::vector<Shown> chat_messages(std::int64_t chat_id) const;

 private:
  void handle(const TestRequest& request, TestExchange& exchange);
  void get_updates(const TestRequest& request, TestExchange& exchange);

  std::string token_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool unreachable_ = false;
  bool ignore_offset_ = false;
  std::int64_t next_update_id_ = 1;
  std::int64_t next_message_id_ = 1000;
  std::vector<nlohmann::json> updates_;
  std::map<std::int64_t, std::pair<std::int64_t, std::string>> sent_;  // message id -> chat, text
  std::map<std::int64_t, std::int64_t> quotes_;                        // message id -> the message it quotes
  std::map<std::string, std::deque<TelegramFault>> faults_;
  std::set<std::int64_t> forgotten_;
  std::vector<std::int64_t> foreign_edits_;
  std::set<std::int64_t> blocked_;
  std::set<std::string> hold_next_;
  std::size_t held_ = 0;
  bool released_ = false;
  std::unique_ptr<HttpTestServer> server_;
};

}  // namespace tarvo::test
