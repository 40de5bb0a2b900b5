/*
 * Serves a template catalog, manifests and packages from a test server the fixture owns, so a
 * client can be taken from catalog to manifest to package download. The setters store answers
 * under one mutex and the route handlers look them up per request, so a change applies to later
 * requests.
 */
#include "support/ops_fixture.h"

#include <fmt/format.h>

#include "common/path_text.h"
#include "common/sha256.h"

namespace tarvo::test {

namespace {
constexpr const char* kCatalogPath = "/api/public/employee-templates";
// Built once on first use; initialisation of a local static is thread-safe, so concurrent handlers
// can share it.
const net::HttpHeaders& json_headers() {
  static const net::HttpHeaders headers = [] {
    net::HttpHeaders h;
    h.set("Content-Type", "application/json");
    return h;
  }();
  return headers;
}
}  // namespace

OpsFixture::OpsFixture() {
  server_.route("GET", kCatalogPath, [this](const TestRequest&, TestExchange& ex) {
    std::pair<int, std::string> answer;
    {
      std::lock_guard lock(mutex_);
      answer = catalog_;
    }
    ex.respond(answer.first, answer.second, json_headers());
  });
  server_.route("GET", fmt::format("{}/*", kCatalogPath),
                [this](const TestRequest& request, TestExchange& ex) {
                  // Stands when no manifest is set for the path: HTTP 404 with code 404 in the
                  // envelope too. The null data is still written, as "data":null.
                  std::pair<int, std::string> answer{404, envelope(nullptr, 404, "no such template")};
                  {
                    std::lock_guard lock(mutex_);
                    if (auto it = manifests_.find(request.path); it != manifests_.end()) answer = it->second;
                  }
                  ex.respond(answer.first, answer.second, json_headers());
                });
  server_.route("GET", "/packages/*", [this](const TestRequest& request, TestExchange& ex) {
    std::lock_guard lock(mutex_);
    auto it = packages_.find(request.path.substr(std::string("/packages/").size()));
    if (it == packages_.end()) return ex.respond(404, "not found");
    ex.respond(200, it->second, json_headers());
  });
}

std::string OpsFixture::base_url() const {
  std::string url = server_.url("/");
  // Drops the closing slash so that paths beginning with "/" can be appended.
  url.pop_back();
  return url;
}

std::string OpsFixture::envelope(const nlohmann::json& data, int code, const std::string& message) {
  nlohmann::json out = {{"code", code}, {"message", message}};
  if (!data.is_discarded()) out["data"] = data;
  return out.dump();
}

void OpsFixture::set_catalog(std::string body, int status) {
  std::lock_guard lock(mutex_);
  catalog_ = {status, std::move(body)};
}

void OpsFixture::set_manifest(const std::string& template_id, std::string body, int status) {
  std::lock_guard lock(mutex_);
  // The key is the full path with the id encoded, because the handler looks up request.path
  // without decoding it.
  manifests_[fmt::format("{}/{}/manifest", kCatalogPath, percent_encode_segment(template_id))] = {
      status, std::move(body)};
}

void OpsFixture::publish(const std::string& template_id, const std::string& latest_version,
                         const std::string& package, std::optional<std::string> sha256) {
  // The package is stored first, so a client that sees the new manifest can already fetch it.
  // put_package and set_manifest each lock mutex_, so it must not be held here.
  const std::string url =
      put_package(percent_encode_segment(template_id) + "-" + latest_version + ".json", package);
  // A given digest is announced as it is, so a test can send one that does not match; package_size
  // stays the real length.
  if (!sha256) sha256 = sha256_hex(package);
  set_manifest(template_id, envelope({{"template_id", template_id},
                                      {"latest_version", latest_version},
                                      {"package_url", url},
                                      {"package_sha256", *sha256},
                                      {"package_size", package.size()}}));
}

// The name must be spelled as in the request path, since the handler does no decoding. Using a
// name again replaces its body.
std::string OpsFixture::put_package(const std::string& name, std::string body) {
  std::lock_guard lock(mutex_);
  packages_[name] = std::move(body);
  return server_.url("/packages/" + name);
}

// Compares the whole path and ignores the method, so a manifest is counted under its encoded path.
std::size_t OpsFixture::requests_to(const std::string& path) const {
  std::size_t n = 0;
  for (const auto& r : server_.requests())
    if (r.path == path) ++n;
  return n;
}

}  // namespace tarvo::test
