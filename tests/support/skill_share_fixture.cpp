/*
 * Plays a skill-share service on a test server: an upload stores a zip under a new id, a link
 * request turns that id into a URL on the same server, and a GET of the URL returns the bytes. The
 * handlers and the methods below share one state object and lock its mutex. A delete is only
 * recorded and given the scripted answer, so the package can still be fetched afterwards.
 */
#include "support/skill_share_fixture.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tarvo::test {

namespace {
// The closing slash keeps the bare upload path out of the two wildcard routes built on this
// prefix.
constexpr std::string_view kPrefix = "/v1/skill-share-packages/";
constexpr std::string_view kFiles = "/shared-skill-packages/";
}  // namespace

SkillShareRoutes::SkillShareRoutes(HttpTestServer& server) : server_(server) {
  // The handlers capture this copy and not `this`, so they reach the state without going through
  // the SkillShareRoutes object.
  auto state = state_;
  HttpTestServer* srv = &server_;
  server_.route(
      "POST", "/v1/skill-share-packages", [state](const TestRequest& request, TestExchange& exchange) {
        auto parts = parse_multipart(request.body, request.header("content-type"));
        const MultipartField* package = nullptr;
        // `package` points into `parts`, and the last field of that name wins if there are
        // several.
        for (const auto& p : parts)
          if (p.name == "package") package = &p;
        if (!package) return exchange.respond(400, R"({"error":"no package"})");
        std::lock_guard lock(state->mutex);
        // Numbered from the recorded uploads, so the first is "share-1000000001" and packages put
        // in by add_package do not shift the count.
        const std::string id = "share-" + std::to_string(1000000000 + state->uploads.size() + 1);
        state->uploads.push_back({request.header("authorization"), package->file_name.value_or(""),
                                  package->content_type, package->value, id});
        state->packages[id] = package->value;
        // Both forms carry the same values; only the key style differs.
        nlohmann::json data = state->snake ? nlohmann::json{{"storage_id", id},
                                                            {"share_url", "https://share.example/s/" + id},
                                                            {"delete_token", "token-of-" + id},
                                                            {"package_size", package->value.size()}}
                                           : nlohmann::json{{"storageId", id},
                                                            {"shareUrl", "https://share.example/s/" + id},
                                                            {"deleteToken", "token-of-" + id},
                                                            {"packageSize", package->value.size()}};
        exchange.respond(200, nlohmann::json{{"data", data}}.dump(), {{"content-type", "application/json"}});
      });
  server_.route(
      "DELETE", fmt::format("{}*", kPrefix), [state](const TestRequest& request, TestExchange& exchange) {
        std::lock_guard lock(state->mutex);
        // Recorded whole and not checked, so a test can look at the id and headers the client
        // sent.
        state->deletes.push_back(request);
        exchange.respond(state->delete_status, state->delete_body, {{"content-type", "text/plain"}});
      });
  server_.route(
      "POST", fmt::format("{}*", kPrefix), [state, srv](const TestRequest& request, TestExchange& exchange) {
        std::string id = request.path.substr(kPrefix.size());
        if (!id.ends_with("/download")) return exchange.respond(404, "{}");
        // Drops the 9 characters of "/download": "share-1000000001/download" becomes
        // "share-1000000001".
        id.resize(id.size() - 9);
        std::lock_guard lock(state->mutex);
        // Recorded before the lookup, so requests for unknown ids show up in link_requests too.
        state->links.push_back(request);
        if (!state->packages.count(id)) return exchange.respond(404, R"({"error":"not found"})");
        const std::string url = srv->url(std::string(kFiles) + id + ".zip");
        nlohmann::json data = {{state->url_key ? "url" : "downloadUrl", url}};
        exchange.respond(200, nlohmann::json{{"data", data}}.dump(), {{"content-type", "application/json"}});
      });
  server_.route("GET", fmt::format("{}*", kFiles),
                [state](const TestRequest& request, TestExchange& exchange) {
                  std::string id = request.path.substr(kFiles.size());
                  // Undoes the ".zip" that the link route appended, to get back the key in
                  // `packages`.
                  if (id.ends_with(".zip")) id.resize(id.size() - 4);
                  std::lock_guard lock(state->mutex);
                  auto it = state->packages.find(id);
                  // An unknown id is 403 here but 404 on the link route, so a test can tell which
                  // step failed.
                  if (it == state->packages.end()) return exchange.respond(403, "forbidden");
                  exchange.respond(200, it->second, {{"content-type", "application/zip"}});
                });
}

void SkillShareRoutes::use_snake_case(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->snake = on;
}
void SkillShareRoutes::link_under_url(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->url_key = on;
}
void SkillShareRoutes::set_delete_answer(int status, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->delete_status = status;
  state_->delete_body = std::move(body);
}
// Makes a package downloadable without an upload; it does not appear in uploads(), and an existing
// id gets the new bytes.
void SkillShareRoutes::add_package(const std::string& storage_id, std::string zip_bytes) {
  std::lock_guard lock(state_->mutex);
  state_->packages[storage_id] = std::move(zip_bytes);
}
// Returns a copy made under the lock, so later requests do not change what the test holds.
std::vector<SharedUpload> SkillShareRoutes::uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploads;
}
std::vector<TestRequest> SkillShareRoutes::deletes() const {
  std::lock_guard lock(state_->mutex);
  return state_->deletes;
}
std::vector<TestRequest> SkillShareRoutes::link_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->links;
}

}  // namespace tarvo::test
