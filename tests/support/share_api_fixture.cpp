/*
 * Plays the conversation-share service on a test server: a share is made in init, gets its package
 * in upload, becomes published in complete and ends through a stop or a removal in handle. handle
 * takes the requests under the share prefix and releases the mutex before it passes one to init or
 * complete, because both lock it themselves. Scripts, statuses, shares and packages sit behind
 * that one mutex, so a test can change them while the server answers. Answers are built under the
 * lock and sent after it is released.
 */
#include "support/share_api_fixture.h"

#include <fmt/format.h>
#include <algorithm>

namespace tarvo::test {

namespace {
constexpr std::string_view kPrefix = "/v1/conversation-shares";
// rfind from position 0 can match only at the start, so this is a prefix test; the bare list path
// passes as well as the paths below it.
bool is_share_path(const std::string& path) { return path.rfind(kPrefix, 0) == 0; }
}  // namespace

// The handlers keep `this`, so the fixture must stay alive and in place for as long as the server
// can call them.
ShareApiFixture::ShareApiFixture(HttpTestServer& server) : server_(server) {
  server_.route("*", fmt::format("{}*", kPrefix),
                [this](const TestRequest& request, TestExchange& exchange) { handle(request, exchange); });
  server_.route("PUT", "/upload/*",
                [this](const TestRequest& request, TestExchange& exchange) { upload(request, exchange); });
}

// Replaces whatever is left of an earlier script; complete takes one answer per call from the
// front.
void ShareApiFixture::script_publish(std::vector<PublishAnswer> answers) {
  std::lock_guard g(mutex_);
  publish_script_ = std::move(answers);
}
void ShareApiFixture::set_recheck_status(std::optional<std::string> status) {
  std::lock_guard g(mutex_);
  recheck_status_ = std::move(status);
}
// The other server gets the same upload handler, so packages sent there land in the same map. Null
// points new upload URLs back at the fixture's own server.
void ShareApiFixture::set_upload_server(HttpTestServer* server) {
  std::lock_guard g(mutex_);
  upload_server_ = server;
  if (server)
    server->route("PUT", "/upload/*",
                  [this](const TestRequest& request, TestExchange& exchange) { upload(request, exchange); });
}
void ShareApiFixture::set_upload_status(int status) {
  std::lock_guard g(mutex_);
  upload_status_ = status;
}
// Returns a copy of the body, and nullopt again once the share has been stopped or its record
// removed.
std::optional<std::string> ShareApiFixture::uploaded(const std::string& share_id) const {
  std::lock_guard g(mutex_);
  auto it = uploads_.find(share_id);
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}
void ShareApiFixture::serve_live_list() {
  std::lock_guard g(mutex_);
  live_list_ = true;
}

std::vector<std::string> ShareApiFixture::share_ids() const {
  std::lock_guard g(mutex_);
  std::vector<std::string> out;
  for (const auto& s : shares_) out.push_back(s.id);
  return out;
}

// Takes no lock: the caller must hold the mutex, which is not recursive. Revocation wins over
// `status`, so a stopped share asked for as "active" comes out as "revoked" with a revokedAt time.
nlohmann::json ShareApiFixture::item_of(const std::string& share_id, const std::string& status) const {
  for (const auto& s : shares_) {
    if (s.id != share_id) continue;
    return nlohmann::json{
        {"id", s.id},
        {"clientConversationId", s.conversation_id},
        {"title", s.title},
        {"shareUrl", "https://share.example/s/" + s.id},
        {"status", s.revoked ? "revoked" : status},
        {"messageCount", 1},
        {"assetCount", 0},
        {"sizeBytes", s.size},
        {"createdAt", "2025-01-01T00:00:00Z"},
        {"revokedAt", s.revoked ? nlohmann::json("2025-01-02T00:00:00Z") : nlohmann::json()}};
  }
  // An unknown id gives JSON null, so completing one answers {"data": null}.
  return nullptr;
}

void ShareApiFixture::init(const TestRequest& request, TestExchange& exchange) {
  const net::HttpHeaders json_type{{"Content-Type", "application/json"}};
  // With exceptions turned off, a malformed body parses to a discarded value, which is no object
  // and so ends in the 400 below.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("clientRequestId")) {
    exchange.respond(400, R"({"error":"bad init"})", json_type);
    return;
  }
  std::unique_lock g(mutex_);
  const std::string request_id = body.value("clientRequestId", "");
  const Share* known = nullptr;
  for (const auto& s : shares_)
    if (s.request_id == request_id) known = &s;
  // A known share that is unpublished, with no re-check status set, falls through and is offered
  // its upload again under the same id and token.
  if (known && (known->published || recheck_status_)) {
    const std::string status = known->published ? "active" : *recheck_status_;
    const std::string answer =
        nlohmann::json{{"data", {{"shareId", known->id}, {"item", item_of(known->id, status)}}}}.dump();
    g.unlock();
    exchange.respond(200, answer, json_type);
    return;
  }
  // A repeated request is the same share again.
  if (!known) {
    Share fresh;
    fresh.id = fmt::format("sh-{}", shares_.size() + 1);
    fresh.request_id = request_id;
    fresh.conversation_id = body.value("clientConversationId", "");
    fresh.title = body.value("title", "");
    fresh.size = body.value("packageSizeBytes", std::uint64_t(0));
    // upload compares this with the X-Upload-Token header; share "sh-1" gets "tok-sh-1".
    fresh.token = "tok-" + fresh.id;
    shares_.push_back(fresh);
    // Taken only after push_back, which may move the vector's elements.
    known = &shares_.back();
  }
  const Share share = *known;
  const HttpTestServer& target = upload_server_ ? *upload_server_ : server_;
  const std::string answer = nlohmann::json{
      {"data",
       {{"shareId", share.id},
        {"uploadUrl", target.url("/upload/" + share.id)},
        {"uploadHeaders", {{"X-Upload-Token", share.token}}},
        {"uploadToken", share.token},
        {"item", nullptr}}}}.dump();
  g.unlock();
  exchange.respond(200, answer, json_type);
}

void ShareApiFixture::upload(const TestRequest& request, TestExchange& exchange) {
  // "/upload/sh-1" leaves "sh-1".
  const std::string share_id = request.path.substr(std::string_view("/upload/").size());
  std::unique_lock g(mutex_);
  const int status = upload_status_;
  bool known = false;
  for (const auto& s : shares_)
    if (s.id == share_id && request.header("X-Upload-Token") == s.token) known = true;
  // A scripted failure stores nothing, and a repeated upload replaces the earlier body.
  if (known && status >= 200 && status <= 299) uploads_[share_id] = request.body;
  g.unlock();
  // A wrong id or token answers 403 whatever status is scripted.
  exchange.respond(known ? status : 403);
}

void ShareApiFixture::complete(const std::string& share_id, TestExchange& exchange) {
  const net::HttpHeaders json_type{{"Content-Type", "application/json"}};
  std::unique_lock g(mutex_);
  std::optional<PublishAnswer> scripted;
  if (!publish_script_.empty()) {
    // Each scripted answer serves one request; once the script is empty, publishing succeeds by
    // default.
    scripted = publish_script_.front();
    publish_script_.erase(publish_script_.begin());
  }
  // The lock goes before the long pause, or every other request and setter would wait behind the
  // held one. The share stays unpublished.
  if (scripted && scripted->hold) {
    g.unlock();
    (void)exchange.pause(std::chrono::minutes(5));  // the client's time limit ends the exchange first
    return;
  }
  // Any status but 200, even another 2xx, leaves the share unpublished, so a later complete can
  // still publish it.
  if (scripted && scripted->status != 200) {
    g.unlock();
    exchange.respond(scripted->status, scripted->body, json_type);
    return;
  }
  for (auto& s : shares_)
    if (s.id == share_id) s.published = true;
  const std::string answer = nlohmann::json{{"data", item_of(share_id, "active")}}.dump();
  g.unlock();
  // A scripted 200 still publishes the share; its body, if not empty, only replaces the record in
  // the answer.
  exchange.respond(200, scripted && !scripted->body.empty() ? scripted->body : answer, json_type);
}

void ShareApiFixture::set_list(int status, std::string body) {
  std::lock_guard g(mutex_);
  list_status_ = status;
  list_body_ = std::move(body);
}
// Also clears a scripted status, so the later of this call and set_capabilities_status decides the
// answer.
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
// Sets the number of failures still to come and does not add to it.
void ShareApiFixture::fail_request_cancels(int times) {
  std::lock_guard g(mutex_);
  cancel_failures_left_ = times;
}

// Filters the server's own record, so it needs no lock here; uploads are left out because their
// path lies outside the prefix.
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

// A stopped share is revoked and its package is served no more, as the service does.
void ShareApiFixture::stop_share(Share& share) {
  // Called with the mutex held. With `published` cleared, a second stop of the same share changes
  // nothing, while `revoked` keeps it in the live list.
  share.published = false;
  share.revoked = true;
  uploads_.erase(share.id);
}

// A removed record leaves the service: it is listed no more.
void ShareApiFixture::remove_share_record(const std::string& share_id) {
  uploads_.erase(share_id);
  shares_.erase(
      std::remove_if(shares_.begin(), shares_.end(), [&](const Share& s) { return s.id == share_id; }),
      shares_.end());
}

void ShareApiFixture::handle(const TestRequest& request, TestExchange& exchange) {
  const net::HttpHeaders json_type{{"Content-Type", "application/json"}};
  // "/v1/conversation-shares/sh-1/complete" leaves "/sh-1/complete"; the list path leaves an empty
  // string.
  const std::string rest = request.path.substr(kPrefix.size());
  std::unique_lock g(mutex_);
  // Must stand before the scripted list, which takes the same request.
  if (request.method == "GET" && rest.empty() && live_list_) {
    const std::string prefix = "clientConversationId=";
    // The filter counts only at the start of the query and runs to its end; with any other query
    // the filter is empty and all conversations are listed.
    const std::string filter = request.query.rfind(prefix, 0) == 0 ? request.query.substr(prefix.size()) : "";
    nlohmann::json items = nlohmann::json::array();
    // Walks backwards for newest first and skips shares that were only initialised. item_of turns
    // "active" into "revoked" where needed.
    for (auto it = shares_.rbegin(); it != shares_.rend(); ++it)
      if ((it->published || it->revoked) && (filter.empty() || it->conversation_id == filter))
        items.push_back(item_of(it->id, "active"));
    const std::string body = nlohmann::json{{"data", {{"items", items}}}}.dump();
    g.unlock();
    exchange.respond(200, body, json_type);
    return;
  }
  if (request.method == "GET" && rest.empty()) {
    const int status = list_status_;
    const std::string body = list_body_;
    g.unlock();
    exchange.respond(status, body, json_type);
    return;
  }
  if (request.method == "POST" && rest == "/init") {
    g.unlock();
    init(request, exchange);
    return;
  }
  // "/complete" has 9 characters, and the 10 below adds the leading slash: "/sh-1/complete" has
  // 14, so 4 are taken from position 1, "sh-1".
  if (request.method == "POST" && rest.size() > 9 && rest.ends_with("/complete")) {
    g.unlock();
    complete(rest.substr(1, rest.size() - 10), exchange);
    return;
  }
  if (request.method == "GET" && rest == "/capabilities") {
    // Copied before unlocking, so the delay blocks nobody and a setter called meanwhile affects
    // only later requests.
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
  // Stands before the two DELETE branches below, as the stop branch would otherwise take these
  // paths for share ids.
  if (request.method == "DELETE" && rest.rfind("/requests/", 0) == 0) {
    const bool failing = cancel_failures_left_ > 0;
    if (failing) --cancel_failures_left_;
    g.unlock();
    exchange.respond(failing ? 500 : 204);
    return;
  }
  // "/sh-1/record" has 12 characters; less the slash and "/record" that leaves "sh-1". It must
  // come before the stop branch, which accepts any non-empty rest.
  if (request.method == "DELETE" && rest.size() > 7 && rest.compare(rest.size() - 7, 7, "/record") == 0) {
    const int status = remove_status_;
    if (status >= 200 && status < 300) remove_share_record(rest.substr(1, rest.size() - 8));
    g.unlock();
    exchange.respond(status);
    return;
  }
  if (request.method == "DELETE" && !rest.empty()) {
    const int status = stop_status_;
    // Only a published share is stopped, and only by a 2xx status; an unknown id still gets the
    // scripted status.
    for (auto& s : shares_)
      if ("/" + s.id == rest && s.published && status >= 200 && status < 300) stop_share(s);
    g.unlock();
    exchange.respond(status);
    return;
  }
  g.unlock();
  exchange.respond(404, R"({"error":"not found"})", json_type);
}

}  // namespace tarvo::test
