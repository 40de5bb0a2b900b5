/*
 * Adds two routes to a borrowed test server: one checks an image-task request and returns a
 * scripted answer, the other serves registered bytes. The route handlers and this object share one
 * State, guarded by its mutex, so a test can change answers between requests. Requests are not
 * stored here; the query methods filter the server's own record by path.
 */
#include "support/image_task_fixture.h"

#include <utility>

#include "common/json.h"

namespace tarvo::test {

namespace {

constexpr const char* kFilesPrefix = "/image-files/";

// Checks the exact schema version and that action and inputs are present, not what they hold: a
// null action still passes.
bool is_task_request(const std::string& body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return false;
  auto schema = parsed->find("schema_version");
  return schema != parsed->end() && *schema == "tarvo.pi.image_task.v1" && parsed->contains("action") &&
         parsed->contains("inputs");
}

}  // namespace

ImageTaskRoute::ImageTaskRoute(HttpTestServer& server, std::string session_key) : server_(server) {
  state_->session_key = std::move(session_key);
  server_.route("POST", kImageTaskRoutePath,
                [state = state_](const TestRequest& request, TestExchange& exchange) {
                  int status;
                  std::string body, type, key;
                  {
                    // One lock for all four copies, so that status, body and type come from the
                    // same answer() call.
                    std::lock_guard lock(state->mutex);
                    status = state->status;
                    body = state->body;
                    type = state->content_type;
                    key = state->session_key;
                  }
                  net::HttpHeaders json_type;
                  json_type.set("Content-Type", "application/json");
                  // The key is checked before the body, so a request wrong in both gets 401, not
                  // 400.
                  if (request.header("Authorization") != "Bearer " + key) {
                    exchange.respond(401, R"({"error":"invalid session key"})", json_type);
                    return;
                  }
                  if (!is_task_request(request.body)) {
                    exchange.respond(400, R"({"error":"not an image task request"})", json_type);
                    return;
                  }
                  net::HttpHeaders headers;
                  if (!type.empty()) headers.set("Content-Type", type);
                  exchange.respond(status, body, headers);
                });
  server_.route("GET", std::string(kFilesPrefix) + "*",
                [state = state_](const TestRequest& request, TestExchange& exchange) {
                  File file;
                  bool found = false;
                  {
                    std::lock_guard lock(state->mutex);
                    // The name is the path after the prefix: "/image-files/a.png" looks up
                    // "a.png".
                    auto it = state->files.find(request.path.substr(std::string(kFilesPrefix).size()));
                    if (it != state->files.end()) {
                      // Copied so that the response goes out without the lock, even if serve_file
                      // replaces the entry meanwhile.
                      file = it->second;
                      found = true;
                    }
                  }
                  if (!found) {
                    exchange.respond(404);
                    return;
                  }
                  net::HttpHeaders headers;
                  if (!file.content_type.empty()) headers.set("Content-Type", file.content_type);
                  exchange.respond(file.status, file.bytes, headers);
                });
}

void ImageTaskRoute::answer(int status, std::string body, std::string content_type) {
  std::lock_guard lock(state_->mutex);
  state_->status = status;
  state_->body = std::move(body);
  state_->content_type = std::move(content_type);
}

void ImageTaskRoute::answer_json(int status, const nlohmann::json& body) {
  answer(status, to_json_text(body));
}

std::string ImageTaskRoute::serve_file(const std::string& name, std::string bytes, std::string content_type,
                                       int status) {
  std::lock_guard lock(state_->mutex);
  // Serving a name again replaces its earlier entry. The name goes into the URL unencoded and must
  // match the request path exactly.
  state_->files[name] = File{status, std::move(bytes), std::move(content_type)};
  return server_.url(std::string(kFilesPrefix) + name);
}

std::vector<TestRequest> ImageTaskRoute::requests() const {
  std::vector<TestRequest> out;
  for (auto& r : server_.requests())
    if (r.path == kImageTaskRoutePath) out.push_back(r);
  return out;
}

std::vector<nlohmann::json> ImageTaskRoute::bodies() const {
  std::vector<nlohmann::json> out;
  for (auto& r : requests()) {
    auto parsed = parse_json(r.body);
    // An unreadable body leaves a null in its place, so index i here matches index i of
    // requests().
    out.push_back(parsed ? *parsed : nlohmann::json());
  }
  return out;
}

std::vector<TestRequest> ImageTaskRoute::downloads() const {
  std::vector<TestRequest> out;
  for (auto& r : server_.requests())
    if (r.path.rfind(kFilesPrefix, 0) == 0) out.push_back(r);
  return out;
}

}  // namespace tarvo::test
