#pragma once
// The tenant service's workplace directory on loopback: GET /v1/workplace-directory answers the catalog
// (or 503 "busy", a malformed body, or a held answer released by the test), and GET /snapshots/<name> the
// template snapshots the catalog points at. Every request is counted. It adds its routes to an
// HttpTestServer of the caller's, so one loopback cloud can carry it beside the account service.
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"

namespace tarvo::test {

enum class DirectoryMode {
  Catalog,    // 200 with the catalog
  Busy,       // 503 "busy"
  Malformed,  // 200 with a body that is not a catalog
  Held,       // the catalog, once release_catalog() is called (or the server stops)
};

class WorkplaceDirectoryFixture {
 public:
  explicit WorkplaceDirectoryFixture(HttpTestServer& server);
  ~WorkplaceDirectoryFixture();
  WorkplaceDirectoryFixture(const WorkplaceDirectoryFixture&) = delete;
  WorkplaceDirectoryFixture& operator=(const WorkplaceDirectoryFixture&) = delete;

  // The answer's body in the Catalog and Held modes (JSON text).
  void set_catalog(std::string body);
  void set_mode(DirectoryMode mode);
  // Lets every held catalog answer go.
  void release_catalog();
  // Serves GET /snapshots/<name> with `body`; returns its URL.
  std::string put_snapshot(const std::string& name, std::string body);

  std::vector<TestRequest> catalog_requests() const;
  std::vector<TestRequest> snapshot_requests() const;

  // A catalog with two categories, a featured employee template, an expert-team template and an item of
  // another kind, whose two snapshots are put on the server with their digests.
  nlohmann::json put_sample_catalog();
  // The snapshot texts the sample points at.
  static std::string sample_employee_snapshot();
  static std::string sample_expert_team_manifest();

 private:
  void answer_catalog(TestExchange& exchange);

  HttpTestServer& server_;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  DirectoryMode mode_ = DirectoryMode::Catalog;
  std::string catalog_ = R"({"schemaVersion":1,"categories":[],"items":[]})";
  std::map<std::string, std::string> snapshots_;
};

}  // namespace tarvo::test
