#pragma once
// OpsFixture: the operations service's public employee template endpoints on loopback. The catalog
// (GET /api/public/employee-templates), one manifest per template id (GET
// /api/public/employee-templates/<percent-encoded id>/manifest) and the packages the manifests point at
// (GET /packages/<name>), each answered as set: a status and a body, enveloped or raw.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"

namespace tarvo::test {

class OpsFixture {
 public:
  OpsFixture();

  // "http://127.0.0.1:<port>", the operations base.
  std::string base_url() const;
  HttpTestServer& server() { return server_; }

  // {"code": code, "message": message, "data": data} (data left out when it is discarded).
  static std::string envelope(const nlohmann::json& data, int code = 0, const std::string& message = "");

  void set_catalog(std::string body, int status = 200);
  // The manifest answer for a template id (as it reads once decoded).
  void set_manifest(const std::string& template_id, std::string body, int status = 200);
  // A manifest {template_id, latest_version, package_url, package_sha256} enveloped with code 0, its package
  // served with `package` as body; without `sha256` the package's own digest.
  void publish(const std::string& template_id, const std::string& latest_version, const std::string& package,
               std::optional<std::string> sha256 = std::nullopt);
  // Serves GET /packages/<name>; returns its absolute URL.
  std::string put_package(const std::string& name, std::string body);

  std::vector<TestRequest> requests() const { return server_.requests(); }
  std::size_t requests_to(const std::string& path) const;

 private:
  HttpTestServer server_;
  mutable std::mutex mutex_;
  std::pair<int, std::string> catalog_{200, envelope(nlohmann::json::array())};
  std::map<std::string, std::pair<int, std::string>> manifests_;
  std::map<std::string, std::string> packages_;
};

}  // namespace tarvo::test
