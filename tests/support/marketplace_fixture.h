#pragma once
// The cloud skill marketplace on loopback, on a cloud fixture's server (or any HttpTestServer):
//   GET  /v1/skill-packages?page=P&size=S   bearer key -> {"data":{"items":[...],"total":T}} (the listing)
//   POST /v1/skill-packages/<id>/download   bearer key -> {"data":{"package_url":...,"url":...,"category":...}}
//   GET  /marketplace-packages/<id>.zip     the archive registered for that id (no bearer)
// A request with another bearer key gets 401, an unknown package 404.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"

namespace tarvo::test {

class MarketplaceRoutes {
 public:
  MarketplaceRoutes(HttpTestServer& server, std::string session_key);

  // Which bearer keys the routes take instead of the one given at construction (a cloud that issues keys
  // of its own accepts each one it issued).
  void accept_keys(std::function<bool(const std::string&)> accept);
  // The listing's items and the total it reports.
  void set_listing(nlohmann::json items, std::int64_t total);
  // A whole answer for the listing (status and body), instead of the items.
  void set_listing_answer(int status, std::string body);
  // The archive served for a package id, and the category its download link answer carries.
  void add_package(std::int64_t id, std::string zip_bytes, std::optional<std::string> category = std::nullopt);
  // The whole "data" object of a package's download-link answer, instead of the one built from it.
  void set_link_data(std::int64_t id, nlohmann::json data);
  // The URL at which a package's archive is served.
  std::string package_url(std::int64_t id) const;

  std::vector<TestRequest> listing_requests() const;
  // Download-link requests and archive requests together.
  std::vector<TestRequest> download_requests() const;

 private:
  struct Package {
    std::string bytes;
    std::optional<std::string> category;
    std::optional<nlohmann::json> link_data;
  };
  struct State {
    mutable std::mutex mutex;
    std::string session_key;
    std::function<bool(const std::string&)> accept;
    nlohmann::json items = nlohmann::json::array();
    std::int64_t total = 0;
    std::optional<std::pair<int, std::string>> listing_answer;
    std::map<std::int64_t, Package> packages;
  };
  static bool authorized(const State& state, const TestRequest& request);
  HttpTestServer& server_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A marketplace item as the service lists it.
nlohmann::json marketplace_item(std::int64_t id, const std::string& plugin_id, const std::string& name,
                                const std::string& description, const std::string& category = "",
                                std::int64_t downloads = 0, bool featured = false);

// A zip archive (built with Python's zipfile) holding `files` (relative name -> text).
std::string make_zip(const std::map<std::string, std::string>& files);

}  // namespace tarvo::test
