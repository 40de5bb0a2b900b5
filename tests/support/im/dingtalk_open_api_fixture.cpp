/*
 * Plays the DingTalk open platform for tests: it issues access tokens, opens stream connections,
 * and takes card calls and posts to session webhooks. The route handlers run on the server's
 * connection threads and share one mutex-guarded state with the test, which scripts answers,
 * outages, removed groups and held calls through the methods. A handler reads the state under the
 * lock and releases it before writing its answer. Calls a test holds must be released before the
 * server stops, since stopping joins their threads.
 */
#include "support/im/dingtalk_open_api_fixture.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarvo::test {

// Owned jointly by the fixture and the route handlers, which capture the shared pointer.
struct DingtalkOpenApiFixture::State {
  std::mutex mutex;
  // Signals both ways: a call has started to wait, or the test has released the held ones. Both
  // kinds of waiter share it, hence notify_all.
  std::condition_variable changed;
  // Reported to the client as `expireIn` and nothing more: an issued token stays accepted however
  // much time passes. Without a value the field is left out of the answer.
  std::optional<std::uint64_t> lifetime = 7200;
  // Zero means that tokens are issued; anything else is the status that token calls get.
  int token_failure_status = 0;
  std::string token_failure_body;
  std::uint64_t issued_count = 0;
  std::string stream_endpoint;
  std::uint64_t tickets = 0;
  // Card calls must carry one of these tokens; entries are not removed.
  std::set<std::string> issued;
  std::map<std::string, std::pair<int, std::string>> answers;  // "METHOD path" -> scripted answer
  // "METHOD path" -> the answers of its next calls, each given once, before any other
  std::map<std::string, std::deque<std::pair<int, std::string>>> next_answers;
  std::map<std::string, std::string> holds;  // "METHOD path" -> what a held body contains ("" any)
  bool released = false;
  std::size_t held = 0;
  std::set<std::string> left_groups;               // conversation ids the robot was removed from
  std::map<std::string, std::string> card_groups;  // outTrackId -> the group it was delivered to
  // An outage: card calls and webhook posts answered 503, nothing taken; those calls by method, path and
  // body, left out of what requests() lists.
  bool down = false;
  // A count and not a set, because the same call may be refused several times during an outage.
  std::map<std::string, int> answered_down;
};

namespace {

// The key shared by answers, holds and the outage counts. Handlers pass the path without its
// query, so scripted paths must not contain one.
std::string call_key(const std::string& method, const std::string& path) { return method + " " + path; }

// While the state is down: the call answered 503 and noted. Under the state's mutex, released when it
// answers.
bool answered_down(DingtalkOpenApiFixture::State& state, std::unique_lock<std::mutex>& lock,
                   const TestRequest& request, TestExchange& ex) {
  if (!state.down) return false;
  // requests() builds the same key from the logged request, so the two have to stay in step.
  ++state.answered_down[call_key(request.method, request.path) + " " + request.body];
  lock.unlock();
  ex.respond(503, R"({"code":"ServiceUnavailable","message":"service unavailable"})");
  return true;
}

// The next scripted answer of the call, taken; none when none waits. Under the state's mutex.
std::optional<std::pair<int, std::string>> take_next_answer(DingtalkOpenApiFixture::State& state,
                                                            const std::string& key) {
  auto it = state.next_answers.find(key);
  // A queue used up stays in the map, so an empty one has to count as no answer.
  if (it == state.next_answers.end() || it->second.empty()) return std::nullopt;
  auto next = std::move(it->second.front());
  it->second.pop_front();
  return next;
}

constexpr const char* kGroupSpacePrefix = "dtv1.card//IM_GROUP.";
// The open platform's answer to a card call for a group the robot is not in.
constexpr const char* kRobotNotInGroup =
    R"({"code":"chatbotNotInstall","message":"机器人未安装","requestid":"req-not-in-group"})";

// Whether the card call goes to a group the robot has left (the caller holds the state's lock); a
// delivery into a group is remembered, so that the card's later updates are refused there too.
bool refused_by_group(DingtalkOpenApiFixture::State& state, const TestRequest& request) {
  // Parsed without exceptions: a body that is not JSON gives a discarded value, fails the object
  // check and is not refused here.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return false;
  const std::string track = body.value("outTrackId", "");
  if (request.path == "/v1.0/card/instances/deliver") {
    const std::string space = body.value("openSpaceId", "");
    // Deliveries to other kinds of space are neither refused nor remembered. With the prefix cut
    // off, "dtv1.card//IM_GROUP.cid1" leaves the group "cid1".
    if (space.rfind(kGroupSpacePrefix, 0) != 0) return false;
    const std::string group = space.substr(std::string(kGroupSpacePrefix).size());
    // A refused delivery returns before the card is remembered, so it does not tie the card to the
    // group.
    if (state.left_groups.contains(group)) return true;
    state.card_groups[track] = group;
    return false;
  }
  // Creating a card passes, as it names no group yet. An update is judged by the group's present
  // state: a card delivered before the robot was removed is refused afterwards, and accepted again
  // once the robot is back.
  if (request.method != "PUT") return false;
  auto group = state.card_groups.find(track);
  return group != state.card_groups.end() && state.left_groups.contains(group->second);
}

const net::HttpHeaders kJson = [] {
  net::HttpHeaders h;
  h.set("Content-Type", "application/json");
  return h;
}();

// Keeps a held call waiting (with the state's lock) until the test releases it.
void wait_if_held(DingtalkOpenApiFixture::State& state, std::unique_lock<std::mutex>& lock,
                  const std::string& key, const std::string& body) {
  auto hold = state.holds.find(key);
  if (hold == state.holds.end() || body.find(hold->second) == std::string::npos) return;
  // Counted and announced before waiting, so wait_held() sees the call. The wait gives up the
  // lock, which lets other calls and the test go on.
  ++state.held;
  state.changed.notify_all();
  state.changed.wait(lock, [&] { return state.released; });
  --state.held;
}

}  // namespace

DingtalkOpenApiFixture::DingtalkOpenApiFixture() : state_(std::make_shared<State>()) {
  auto state = state_;
  server_.route("POST", "/v1.0/oauth2/accessToken", [state](const TestRequest& request, TestExchange& ex) {
    std::unique_lock lock(state->mutex);
    // The hold comes before the failure settings are read, so a test can hold a token call, change
    // the outcome and then release it.
    wait_if_held(*state, lock, call_key(request.method, request.path), request.body);
    if (state->token_failure_status != 0) {
      const int status = state->token_failure_status;
      const std::string body = state->token_failure_body;
      lock.unlock();
      ex.respond(status, body);
      return;
    }
    // Tokens run "tok-1", "tok-2" and so on; a failed call does not use up a number.
    const std::string token = "tok-" + std::to_string(++state->issued_count);
    state->issued.insert(token);
    nlohmann::json answer = {{"accessToken", token}};
    if (state->lifetime) answer["expireIn"] = *state->lifetime;
    lock.unlock();
    ex.respond(200, answer.dump(), kJson);
  });
  // Shared by the card and emotion routes. The order of the checks decides which answer wins:
  // token, hold, outage, removed group, one-time answer, standing answer, and finally 200 with an
  // empty object.
  auto card_call = [state](const TestRequest& request, TestExchange& ex) {
    const std::string key = call_key(request.method, request.path);
    std::unique_lock lock(state->mutex);
    // Checked before the hold, so a call with a missing or unknown token gets its 401 at once and
    // does not count as held.
    if (!state->issued.contains(request.header("x-acs-dingtalk-access-token"))) {
      lock.unlock();
      ex.respond(401, R"({"code":"InvalidAuthentication","message":"token is invalid"})", kJson);
      return;
    }
    wait_if_held(*state, lock, key, request.body);
    if (answered_down(*state, lock, request, ex)) return;
    // Also records deliveries, so it has to run before the scripted answers: a delivery answered
    // by a script still ties the card to its group. One refused by an outage does not get this
    // far.
    if (refused_by_group(*state, request)) {
      lock.unlock();
      ex.respond(400, kRobotNotInGroup, kJson);
      return;
    }
    if (auto next = take_next_answer(*state, key)) {
      lock.unlock();
      ex.respond(next->first, next->second, kJson);
      return;
    }
    auto scripted = state->answers.find(key);
    const int status = scripted == state->answers.end() ? 200 : scripted->second.first;
    // Copied under the lock, as set_answer() may change or erase the entry once it is released.
    const std::string body = scripted == state->answers.end() ? "{}" : scripted->second.second;
    lock.unlock();
    ex.respond(status, body, kJson);
  };
  server_.route("POST", "/v1.0/gateway/connections/open",
                [state](const TestRequest& request, TestExchange& ex) {
                  std::unique_lock lock(state->mutex);
                  // Only standing answers apply here; holds, one-time answers and outages do not
                  // affect opening a stream connection.
                  auto scripted = state->answers.find(call_key(request.method, request.path));
                  if (scripted != state->answers.end()) {
                    auto [status, body] = scripted->second;
                    lock.unlock();
                    ex.respond(status, body, kJson);
                    return;
                  }
                  // Each call gets a new ticket, "tk-1" first, with the endpoint the test last
                  // set.
                  nlohmann::json answer = {{"endpoint", state->stream_endpoint},
                                           {"ticket", "tk-" + std::to_string(++state->tickets)}};
                  lock.unlock();
                  ex.respond(200, answer.dump(), kJson);
                });
  server_.route("POST", "/v1.0/card/instances", card_call);
  server_.route("POST", "/v1.0/card/instances/deliver", card_call);
  server_.route("PUT", "/v1.0/card/instances", card_call);
  server_.route("PUT", "/v1.0/card/streaming", card_call);
  server_.route("POST", "/v1.0/robot/emotion/*", card_call);
  // Takes no access token: the session in the query stands for the conversation. The built-in
  // refusals come as HTTP 200 with a nonzero `errcode`, so a client has to read the body to notice
  // them.
  server_.route("POST", "/robot/sendBySession", [state](const TestRequest& request, TestExchange& ex) {
    std::unique_lock lock(state->mutex);
    wait_if_held(*state, lock, call_key(request.method, request.path), request.body);
    if (answered_down(*state, lock, request, ex)) return;
    if (auto next = take_next_answer(*state, call_key(request.method, request.path))) {
      lock.unlock();
      ex.respond(next->first, next->second, kJson);
      return;
    }
    auto scripted = state->answers.find(call_key(request.method, request.path));
    if (scripted != state->answers.end()) {
      auto [status, body] = scripted->second;
      lock.unlock();
      ex.respond(status, body, kJson);
      return;
    }
    const std::string session_prefix = "session=";
    // The session doubles as the conversation id: "session=cid1" is refused while "cid1" is among
    // the groups the robot left. Everything after the prefix counts as the id.
    const bool left = request.query.rfind(session_prefix, 0) == 0 &&
                      state->left_groups.contains(request.query.substr(session_prefix.size()));
    // The rest depends only on the request, so the lock is no longer needed.
    lock.unlock();
    if (left) {
      ex.respond(200, R"({"errcode":400106,"errmsg":"机器人不存在"})", kJson);
      return;
    }
    const auto message = nlohmann::json::parse(request.body, nullptr, false);
    if (!message.is_object() || !message.contains("msgtype") || !message["msgtype"].is_string()) {
      ex.respond(200, R"({"errcode":40035,"errmsg":"缺少参数 json"})", kJson);
      return;
    }
    ex.respond(200, R"({"errcode":0,"errmsg":"ok"})", kJson);
  });
}

DingtalkOpenApiFixture::~DingtalkOpenApiFixture() {
  // Has to come before stop(), which joins the connection threads: a call still held would never
  // return and the join would hang.
  release();
  server_.stop();
}

std::string DingtalkOpenApiFixture::url() const {
  std::string base = server_.url("/");
  // Drops the slash at the end, so that paths starting with "/" can be appended.
  base.pop_back();
  return base;
}

std::string DingtalkOpenApiFixture::session_webhook(const std::string& session) const {
  return url() + "/robot/sendBySession?session=" + session;
}

void DingtalkOpenApiFixture::set_stream_endpoint(std::string endpoint) {
  std::lock_guard lock(state_->mutex);
  state_->stream_endpoint = std::move(endpoint);
}

// Also affects cards already delivered to the group, since updates look the group up at the time
// of the call.
void DingtalkOpenApiFixture::set_robot_in_group(const std::string& conversation_id, bool in_group) {
  std::lock_guard lock(state_->mutex);
  if (in_group)
    state_->left_groups.erase(conversation_id);
  else
    state_->left_groups.insert(conversation_id);
}

void DingtalkOpenApiFixture::set_token_lifetime(std::optional<std::uint64_t> seconds) {
  std::lock_guard lock(state_->mutex);
  state_->lifetime = seconds;
}

// A status of 0 ends the failure and lets tokens be issued again.
void DingtalkOpenApiFixture::set_token_failure(int status, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->token_failure_status = status;
  state_->token_failure_body = std::move(body);
}

void DingtalkOpenApiFixture::answer_next(const std::string& method, const std::string& path, int status,
                                         std::string body) {
  std::lock_guard lock(state_->mutex);
  // Answers queue up in order. After two of them, the third call falls back to the standing answer
  // or the default.
  state_->next_answers[call_key(method, path)].emplace_back(status, std::move(body));
}

void DingtalkOpenApiFixture::set_answer(const std::string& method, const std::string& path, int status,
                                        std::string body) {
  std::lock_guard lock(state_->mutex);
  // Status 0 removes the standing answer and brings the built-in behaviour back.
  if (status == 0)
    state_->answers.erase(call_key(method, path));
  else
    state_->answers[call_key(method, path)] = {status, std::move(body)};
}

void DingtalkOpenApiFixture::hold(const std::string& method, const std::string& path, std::string body_part) {
  std::lock_guard lock(state_->mutex);
  // There is one hold per method and path, so a second call replaces the body text to look for.
  state_->holds[call_key(method, path)] = std::move(body_part);
  // Needed after an earlier release(): with the flag still set, new calls would pass straight
  // through.
  state_->released = false;
}

void DingtalkOpenApiFixture::release() {
  {
    std::lock_guard lock(state_->mutex);
    // Ends all holds at once; calls that arrive later are not held until hold() is used again.
    state_->holds.clear();
    state_->released = true;
  }
  state_->changed.notify_all();
}

std::size_t DingtalkOpenApiFixture::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

// Counts the calls waiting at this moment, not those held in the past; false when `limit` passes
// first.
bool DingtalkOpenApiFixture::wait_held(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->held >= n; });
}

// An empty method or path matches any. The outage counts are copied, so using them up below leaves
// the state unchanged and a repeated call gives the same result.
std::vector<TestRequest> DingtalkOpenApiFixture::requests(const std::string& method,
                                                          const std::string& path) const {
  std::map<std::string, int> refused;
  {
    std::lock_guard lock(state_->mutex);
    refused = state_->answered_down;
  }
  std::vector<TestRequest> out;
  for (auto& r : server_.requests()) {
    if ((!method.empty() && r.method != method) || (!path.empty() && r.path != path)) continue;
    // A call an outage refused came before any the same that was taken.
    if (int& left = refused[call_key(r.method, r.path) + " " + r.body]; left > 0) {
      --left;
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

void DingtalkOpenApiFixture::set_down(bool down) {
  std::lock_guard lock(state_->mutex);
  state_->down = down;
}

std::size_t DingtalkOpenApiFixture::token_requests() const {
  // Token calls are not subject to outages, so this counts all of them, including those answered
  // with a scripted failure.
  return requests("POST", "/v1.0/oauth2/accessToken").size();
}

bool DingtalkOpenApiFixture::wait_for(const std::string& method, const std::string& path, std::size_t n,
                                      std::chrono::milliseconds limit) const {
  // Counts the server's raw log, so unlike requests() it includes calls refused by an outage. A
  // request is logged before it is handled, so its answer may still be on the way when this
  // returns.
  return server_.wait_for_requests(
      [&](const std::vector<TestRequest>& all) {
        std::size_t count = 0;
        for (const auto& r : all)
          if (r.method == method && r.path == path) ++count;
        return count >= n;
      },
      limit);
}

}  // namespace tarvo::test
