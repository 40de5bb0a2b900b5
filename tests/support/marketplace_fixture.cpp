/*
 * Plays the skill marketplace for tests: three routes registered on a given HTTP test server
 * answer from one mutex-guarded state that the setters change. A client lists packages, asks for a
 * download link and then fetches the archive from the URL in that answer. The first two steps need
 * an accepted bearer key, the archive step does not. The request readers filter the server's own
 * record, and the free functions build listing items and real zip bytes to feed in.
 */
#include "support/marketplace_fixture.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "common/json.h"
#include "common/uuid.h"

namespace tarvo::test {

namespace {

constexpr const char* kListPath = "/v1/skill-packages";
constexpr const char* kPackagesPrefix = "/marketplace-packages/";

net::HttpHeaders json_type() {
  net::HttpHeaders headers;
  headers.set("Content-Type", "application/json");
  return headers;
}

}  // namespace

// The caller holds the state's mutex, since a test can replace the callback while requests arrive.
// A callback, once set, takes the place of the fixed key entirely, so the construction key then
// passes only if the callback takes it. substr(7) cuts "Bearer ": the header "Bearer abc" hands
// over "abc".
bool MarketplaceRoutes::authorized(const State& state, const TestRequest& request) {
  const std::string header = request.header("Authorization");
  if (state.accept) return header.starts_with("Bearer ") && state.accept(header.substr(7));
  return header == "Bearer " + state.session_key;
}

// The callback later runs with the state's mutex held, so it must not call a setter of this
// object: the mutex is not recursive. Passing an empty function brings back the comparison with
// the construction key.
void MarketplaceRoutes::accept_keys(std::function<bool(const std::string&)> accept) {
  std::lock_guard lock(state_->mutex);
  state_->accept = std::move(accept);
}

MarketplaceRoutes::MarketplaceRoutes(HttpTestServer& server, std::string session_key) : server_(server) {
  state_->session_key = std::move(session_key);
  // The handler holds its own shared_ptr to the state, which therefore outlives this object if the
  // server does. No page or size is read: each request gets the full item list.
  server_.route("GET", kListPath, [state = state_](const TestRequest& request, TestExchange& exchange) {
    std::lock_guard lock(state->mutex);
    if (!authorized(*state, request)) {
      exchange.respond(401, R"({"error":"invalid session key"})", json_type());
      return;
    }
    // Comes after the key check, so a wrong key still gets 401 while a fixed answer is set.
    if (state->listing_answer) {
      exchange.respond(state->listing_answer->first, state->listing_answer->second, json_type());
      return;
    }
    nlohmann::json body{{"data", {{"items", state->items}, {"total", state->total}}}};
    exchange.respond(200, to_json_text(body), json_type());
  });
  server_.route("POST", std::string(kListPath) + "/*",
                [state = state_, &server](const TestRequest& request, TestExchange& exchange) {
                  std::lock_guard lock(state->mutex);
                  if (!authorized(*state, request)) {
                    exchange.respond(401, R"({"error":"invalid session key"})", json_type());
                    return;
                  }
                  // /v1/skill-packages/<id>/download
                  std::string rest = request.path.substr(std::string(kListPath).size() + 1);
                  // For "/v1/skill-packages/42/download" rest is "42/download", so slash is 2 and
                  // id becomes "42". Anything but exactly "/download" after the id gets 404.
                  const auto slash = rest.find('/');
                  if (slash == std::string::npos || rest.substr(slash) != "/download") {
                    exchange.respond(404);
                    return;
                  }
                  const std::string id = rest.substr(0, slash);
                  char* end = nullptr;
                  const long long number = std::strtoll(id.c_str(), &end, 10);
                  auto it = state->packages.find(number);
                  // end must reach the terminator, so "42x" is refused rather than read as 42. The
                  // empty id needs its own test: strtoll gives 0 with end at the terminator, which
                  // would match a package registered as 0.
                  if (id.empty() || *end != '\0' || it == state->packages.end()) {
                    exchange.respond(404, R"({"error":"no such package"})", json_type());
                    return;
                  }
                  const std::string url = server.url(std::string(kPackagesPrefix) + id + ".zip");
                  nlohmann::json data{{"package_url", url}, {"url", url}};
                  if (it->second.category) data["category"] = *it->second.category;
                  // Replaces the object built above, URLs and category included, so a test can
                  // leave fields out or send others.
                  if (it->second.link_data) data = *it->second.link_data;
                  exchange.respond(200, to_json_text(nlohmann::json{{"data", data}}), json_type());
                });
  server_.route("GET", std::string(kPackagesPrefix) + "*",
                [state = state_](const TestRequest& request, TestExchange& exchange) {
                  std::lock_guard lock(state->mutex);
                  std::string name = request.path.substr(std::string(kPackagesPrefix).size());
                  // Cuts the length of ".zip": "42.zip" becomes "42". A bare ".zip" is too short
                  // to be cut and then fails the number check below.
                  if (name.size() > 4) name.resize(name.size() - 4);
                  char* end = nullptr;
                  const long long number = std::strtoll(name.c_str(), &end, 10);
                  auto it = state->packages.find(number);
                  if (name.empty() || *end != '\0' || it == state->packages.end()) {
                    exchange.respond(404);
                    return;
                  }
                  net::HttpHeaders headers;
                  headers.set("Content-Type", "application/zip");
                  exchange.respond(200, it->second.bytes, headers);
                });
}

// Dropping the fixed answer makes the later of set_listing and set_listing_answer win. total is
// not compared with the number of items, so a test can report more than it lists.
void MarketplaceRoutes::set_listing(nlohmann::json items, std::int64_t total) {
  std::lock_guard lock(state_->mutex);
  state_->items = std::move(items);
  state_->total = total;
  state_->listing_answer.reset();
}

void MarketplaceRoutes::set_listing_answer(int status, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->listing_answer = std::make_pair(status, std::move(body));
}

// Replaces the whole entry when the id is repeated, link data included, so set_link_data has to
// come after add_package to take effect.
void MarketplaceRoutes::add_package(std::int64_t id, std::string zip_bytes, std::optional<std::string> category) {
  std::lock_guard lock(state_->mutex);
  state_->packages[id] = Package{std::move(zip_bytes), std::move(category), std::nullopt};
}

// An id not yet added gets an entry here with empty bytes: its archive URL then answers 200 with
// an empty body instead of 404.
void MarketplaceRoutes::set_link_data(std::int64_t id, nlohmann::json data) {
  std::lock_guard lock(state_->mutex);
  state_->packages[id].link_data = std::move(data);
}

std::string MarketplaceRoutes::package_url(std::int64_t id) const {
  return server_.url(std::string(kPackagesPrefix) + std::to_string(id) + ".zip");
}

std::vector<TestRequest> MarketplaceRoutes::listing_requests() const {
  std::vector<TestRequest> out;
  for (auto& r : server_.requests()) {
    if (r.method == "GET" && r.path == kListPath) out.push_back(std::move(r));
  }
  return out;
}

std::vector<TestRequest> MarketplaceRoutes::download_requests() const {
  std::vector<TestRequest> out;
  for (auto& r : server_.requests()) {
    // The added slash keeps the listing path itself out of the match. Archive requests are matched
    // by path alone, whatever the method.
    if ((r.method == "POST" && r.path.starts_with(fmt::format("{}/", kListPath))) ||
        r.path.starts_with(kPackagesPrefix))
      out.push_back(std::move(r));
  }
  return out;
}

nlohmann::json marketplace_item(std::int64_t id, const std::string& plugin_id, const std::string& name,
                                const std::string& description, const std::string& category,
                                std::int64_t downloads, bool featured) {
  return nlohmann::json{{"id", id},
                        {"pluginId", plugin_id},
                        {"name", name},
                        {"description", description},
                        {"category", category},
                        {"downloads", downloads},
                        {"featured", featured},
                        {"version", "1.0.0"},
                        {"status", "published"}};
}

// Writes the files as JSON into a fresh temporary folder, has python3 turn them into an archive
// and reads that back. Returns an empty string when the command fails, for example without
// python3. Names and texts must be valid UTF-8, because dump() throws on other bytes.
std::string make_zip(const std::map<std::string, std::string>& files) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tarvo-zip-" + new_uuid_v4_text());
  fs::create_directories(dir);
  const fs::path spec = dir / "files.json";
  const fs::path out = dir / "out.zip";
  {
    // The stream is a temporary, closed at the end of this statement, so Python finds the whole
    // text on disk.
    std::ofstream(spec, std::ios::binary) << nlohmann::json(files).dump();
  }
  // The script keeps to double quotes because the shell argument around it is in single quotes.
  const std::string command = "python3 -c 'import json,sys,zipfile\n"
                              "files=json.load(open(sys.argv[1]))\n"
                              "with zipfile.ZipFile(sys.argv[2],\"w\",zipfile.ZIP_DEFLATED) as z:\n"
                              "    [z.writestr(k,v) for k,v in files.items()]' '" +
                              spec.string() + "' '" + out.string() + "'";
  std::string bytes;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(out, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::error_code ec;
  // With an error_code a failed removal does not throw, so the bytes already read are still
  // returned.
  fs::remove_all(dir, ec);
  return bytes;
}

}  // namespace tarvo::test
