/*
 * Serves a scripted HTTP bot service on loopback: the constructor registers one handler per route,
 * and the remaining methods change or read the state those handlers use, with mutex_ guarding that
 * state on both sides. A handler copies what it needs under the lock and writes its reply after
 * letting go. Standing bodies pass through answer(), which applies the current fault, while queued
 * update and send replies go out exactly as given. Held requests and long polls sleep on condition
 * variables, which the destructor wakes before it stops the server.
 */
#include "support/im/ilink_fixture.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "support/wait.h"

namespace tarvo::test {
namespace {

const net::HttpHeaders kJson{{"Content-Type", "application/json"}};

// Whether an answer to a send says the platform took it: a 2xx whose "ret" and "errcode" are 0 or absent.
// A queued send answer that stands for a connection closed after the send was taken (no status is negative).
constexpr int kTakenThenClosed = -1;

// An empty or non-JSON body in a 2xx counts as taken, since the parse does not throw and yields no
// object. So 200 with "" is true, 200 with {"ret":-2} is false, and a code that is not an integer
// is ignored.
bool takes(int status, const std::string& body) {
  // Integer division keeps exactly 200 to 299. kTakenThenClosed fails here too (-1 / 100 is 0), so
  // the caller has to test for it first.
  if (status / 100 != 2) return false;
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object()) return true;
  for (const char* code : {"ret", "errcode"})
    if (auto it = answer.find(code); it != answer.end() && it->is_number_integer() && it->get<long long>() != 0)
      return false;
  return true;
}

}  // namespace

IlinkFixture::IlinkFixture() {
  set_qrcode("qr-1", "https://liteapp.weixin.qq.com/q/qr-1");
  server_.route("GET", "/ilink/bot/get_bot_qrcode", [this](const TestRequest&, TestExchange& ex) {
    std::string body;
    {
      // The lock ends with this block because answer() locks the same non-recursive mutex_;
      // calling it from inside would deadlock.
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
      // A queued status replaces the standing one for a single request. It still goes through
      // answer(), so under a fault the entry is used up without its body being seen.
      if (!status_queue_.empty()) {
        body = std::move(status_queue_.front());
        status_queue_.pop_front();
      }
    }
    answer(ex, body, R"({"bot_token":"t"})");
  });
  server_.route("POST", "/ilink/bot/getupdates", [this](const TestRequest& request, TestExchange& ex) {
    std::pair<int, std::string> next{200, ""};
    bool queued = false;
    bool long_poll = false;
    {
      std::unique_lock lock(mutex_);
      // Returns at once when nothing is held, and gives up after kWaitLimit even if still held.
      // The reply is chosen after the wait, so whatever a test scripts during the hold decides the
      // answer.
      released_.wait_for(lock, kWaitLimit, [this] { return !held_; });
      // An outage is looked at before the queue, so queued answers are not used up by it and are
      // still there when it ends. Setting queued marks the 503 as final, past both the fault and
      // the long poll.
      if (down_) {
        next = {503, "service unavailable"};
        queued = true;
      }
      next.second = queued ? next.second : updates_body_;
      if (!queued && !updates_queue_.empty()) {
        next = std::move(updates_queue_.front());
        updates_queue_.pop_front();
        queued = true;
      }
      long_poll = long_poll_;
    }
    if (queued) return ex.respond(next.first, next.second, kJson);
    // Written with this-> because the local flag long_poll hides the method of the same name.
    if (long_poll) return this->long_poll(request, ex);
    answer(ex, next.second, R"({"ret":0})");
  });
  server_.route("POST", "/ilink/bot/sendmessage", [this](const TestRequest& request, TestExchange& ex) {
    std::optional<std::pair<int, std::string>> next;
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::string user;
    std::string text;
    // A body of another shape leaves user and text empty instead of failing the request. Only the
    // first item of the list is read for its text.
    if (body.is_object() && body.contains("msg") && body["msg"].is_object()) {
      const auto& msg = body["msg"];
      user = msg.value("to_user_id", "");
      if (msg.contains("item_list") && msg["item_list"].is_array() && !msg["item_list"].empty() &&
          msg["item_list"][0].contains("text_item"))
        text = msg["item_list"][0]["text_item"].value("text", "");
    }
    {
      std::unique_lock lock(mutex_);
      // The first match wins: outage, then refused user, then queue. A send stopped by either of
      // the first two leaves the queued replies for later sends.
      if (down_)
        next = std::pair<int, std::string>{503, "service unavailable"};
      else if (auto it = refused_.find(user); it != refused_.end() && it->second)
        next = std::pair<int, std::string>{
            403, R"({"ret":-2,"errcode":-2,"errmsg":"bot is not allowed to send to this user"})"};
      else if (!send_queue_.empty()) {
        next = std::move(send_queue_.front());
        send_queue_.pop_front();
      }
      if (!down_ && (!next || next->first == kTakenThenClosed || takes(next->first, next->second)))
        delivered_.emplace_back(user, text);
      // The text is already in delivered_ at this point, so texts_to() shows it while the client
      // is still waiting for its answer.
      if (sends_held_) {
        ++held_sends_;
        sends_released_.wait_for(lock, kWaitLimit, [this] { return !sends_held_; });
      }
    }
    if (next && next->first == kTakenThenClosed) return ex.close();
    if (next) return ex.respond(next->first, next->second, kJson);
    answer(ex, R"({"ret":0})", R"({})");
  });
  server_.route("GET", "/cdn/*", [this](const TestRequest& request, TestExchange& ex) {
    std::optional<std::string> bytes;
    {
      std::lock_guard lock(mutex_);
      // Drops the five characters of "/cdn/": "/cdn/a.bin" looks up "a.bin", the key
      // add_cdn_file() stored.
      auto it = cdn_.find(request.path.substr(5));
      if (it != cdn_.end()) bytes = it->second;
    }
    if (!bytes) return ex.respond(404, "no such file");
    ex.respond(200, *bytes, net::HttpHeaders{{"Content-Type", "application/octet-stream"}});
  });
}

// A getupdates request waiting at the hold_updates() gate sees the change, as it reads the flag
// after its wait; a poll already inside long_poll() runs on and is answered normally.
void IlinkFixture::set_down(bool down) {
  std::lock_guard lock(mutex_);
  down_ = down;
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

// Handlers may be asleep in three places: a long poll, held updates and held sends. All three are
// woken before the server stops, so none sits out its full time limit while the fixture is going
// away.
IlinkFixture::~IlinkFixture() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  posted_.notify_all();
  release_updates();
  release_sends();
  server_.stop();
}

// Answers one poll from the message log. A cursor is the number of messages the client already
// has, which is also the index of the next one: with five messages logged, cursor "3" gets indexes
// 3 and 4 and the new cursor "5".
void IlinkFixture::long_poll(const TestRequest& request, TestExchange& ex) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  std::string carried;
  if (body.is_object() && body.contains("get_updates_buf") && body["get_updates_buf"].is_string())
    carried = body["get_updates_buf"].get<std::string>();
  std::int64_t carried_seq = 0;
  bool carried_ok = !carried.empty();
  if (carried_ok) {
    try {
      std::size_t used = 0;
      carried_seq = std::stoll(carried, &used);
      // The whole text must be a non-negative number: "12" is accepted, while "12x" stops after
      // two of three characters and is treated like an empty cursor, starting from confirmed_.
      // Text that is no number, or one too large, throws and ends the same way.
      carried_ok = used == carried.size() && carried_seq >= 0;
    } catch (const std::exception&) {
      carried_ok = false;
    }
  }
  std::unique_lock lock(mutex_);
  carried_.push_back(carried);
  const std::int64_t start = carried_ok && !from_confirmed_ ? carried_seq : confirmed_;
  // Held in short slices, so that a poll whose client went away ends instead of answering nobody.
  const auto until = std::chrono::steady_clock::now() + hold_;
  for (;;) {
    // Tested before the deadline, so messages already waiting are handed out even with a hold of
    // zero.
    if (stopping_ || static_cast<std::int64_t>(log_.size()) > start) break;
    if (std::chrono::steady_clock::now() >= until) break;
    posted_.wait_for(lock, std::chrono::milliseconds(100));
    if (static_cast<std::int64_t>(log_.size()) <= start) {
      // The connection is checked without the lock so that posts and other requests are not
      // blocked by it. The loop then tests its conditions afresh, since the log may have grown
      // meanwhile.
      lock.unlock();
      const bool gone = ex.peer_gone();
      lock.lock();
      if (gone) break;
    }
  }
  nlohmann::json msgs = nlohmann::json::array();
  for (std::int64_t i = start; i < static_cast<std::int64_t>(log_.size()); ++i)
    msgs.push_back(nlohmann::json::parse(log_[static_cast<std::size_t>(i)]));
  // Taken under the same lock as the messages, so the cursor never covers one posted later. A
  // cursor ahead of the log does not move back: "7" against three messages gets an empty list and
  // "7" again.
  const std::int64_t last = std::max<std::int64_t>(start, static_cast<std::int64_t>(log_.size()));
  lock.unlock();
  if (ex.peer_gone()) return ex.close();  // never completed: nothing is confirmed
  ex.respond(
      200,
      nlohmann::json{{"ret", 0}, {"msgs", std::move(msgs)}, {"get_updates_buf", std::to_string(last)}}.dump(),
      kJson);
  std::lock_guard relock(mutex_);
  // Confirms the cursor this poll brought, not the one just handed out: a poll carrying "3" and
  // answered "5" confirms 3, and 5 is confirmed by a later poll that carries it. The maximum keeps
  // an older cursor from undoing progress.
  if (carried_ok) confirmed_ = std::max(confirmed_, carried_seq);
  // Stops at last rather than the log's present size, because messages may have been added while
  // the lock was released for the answer.
  for (std::int64_t i = start; i < last; ++i) {
    const auto m = nlohmann::json::parse(log_[static_cast<std::size_t>(i)], nullptr, false);
    if (m.is_object() && m.contains("message_id") && m["message_id"].is_number_integer())
      ++handed_out_[m["message_id"].get<std::int64_t>()];
  }
}

std::size_t IlinkFixture::times_handed_out(std::int64_t message_id) const {
  std::lock_guard lock(mutex_);
  auto it = handed_out_.find(message_id);
  return it == handed_out_.end() ? 0 : it->second;
}

// Affects requests that reach the handler's check afterwards; a poll already waiting keeps the
// deadline it computed at its start.
void IlinkFixture::serve_long_poll(std::chrono::milliseconds hold) {
  std::lock_guard lock(mutex_);
  long_poll_ = true;
  hold_ = hold;
}

// The text is stored unparsed and long_poll() later parses it with exceptions on, so it must be
// valid JSON. The first message gets number 1.
std::int64_t IlinkFixture::post_message(std::string json_message) {
  std::int64_t seq = 0;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(json_message));
    seq = static_cast<std::int64_t>(log_.size());
  }
  posted_.notify_all();
  return seq;
}

void IlinkFixture::hand_out_from_confirmed(bool on) {
  std::lock_guard lock(mutex_);
  from_confirmed_ = on;
}

std::string IlinkFixture::confirmed_cursor() const {
  std::lock_guard lock(mutex_);
  // Zero means nothing is confirmed yet, so a poll that carried "0" also leaves this empty.
  return confirmed_ ? std::to_string(confirmed_) : std::string();
}

std::vector<std::string> IlinkFixture::carried_cursors() const {
  std::lock_guard lock(mutex_);
  return carried_;
}

void IlinkFixture::refuse_sends_to(const std::string& user_id, bool refused) {
  std::lock_guard lock(mutex_);
  refused_[user_id] = refused;
}

std::vector<std::string> IlinkFixture::texts_to(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [user, text] : delivered_)
    if (user == user_id) out.push_back(text);
  return out;
}

void IlinkFixture::hold_sends() {
  std::lock_guard lock(mutex_);
  sends_held_ = true;
}

void IlinkFixture::release_sends() {
  {
    std::lock_guard lock(mutex_);
    sends_held_ = false;
  }
  sends_released_.notify_all();
}

std::size_t IlinkFixture::sends_held() const {
  std::lock_guard lock(mutex_);
  // A running total: release_sends() does not reset it, so a second hold continues from the
  // earlier count.
  return held_sends_;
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

void IlinkFixture::push_send_taken_then_closed() {
  std::lock_guard lock(mutex_);
  send_queue_.emplace_back(kTakenThenClosed, std::string());
}

std::string IlinkFixture::add_cdn_file(std::string name, std::string bytes) {
  std::lock_guard lock(mutex_);
  // Built before name is moved into the map key on the next line. Adding a name again replaces its
  // bytes.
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
        // Adds one per matching request, counted from the fixture's start; to wait for a further
        // request, pass the number already seen plus one.
        for (const auto& r : all) n += r.path == path;
        return n >= count;
      },
      kWaitLimit);
}

void IlinkFixture::set_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
}

// Must be called without mutex_ held. The fault is read at the moment of answering, so one set
// while a request was held still applies to it.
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
