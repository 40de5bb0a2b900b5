#pragma once
// The page's routes as a device's cloud-sync tests call them on a console program: one request by verb
// name, a forced sync run, the sync status, and the sign-in every device of the account starts with.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "web_api/web_api_program.h"

namespace tarvo::web_api::test::device_routes {

using json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

inline net::HttpResponse send(WebApiProgram& p, const std::string& method, const std::string& path,
                              const std::string& body = "") {
  const net::HttpMethod verb = method == "POST"     ? net::HttpMethod::post
                               : method == "PUT"    ? net::HttpMethod::put
                               : method == "PATCH"  ? net::HttpMethod::patch
                               : method == "DELETE" ? net::HttpMethod::del
                                                    : net::HttpMethod::get;
  auto r = net::HttpRequest::make(verb, p.url(path));
  if (!body.empty()) r.json(body);
  return p.send(std::move(r));
}

inline json json_of(const net::HttpResponse& r) { return json::parse(r.text(), nullptr, false); }

// One forced run; its answer (the summary, or the error body) with the status beside it.
inline std::pair<int, json> try_sync(WebApiProgram& p) {
  auto r = send(p, "POST", "/api/v1/cloud-storage/sync", R"({"forceApply":true})");
  return {r.status(), json_of(r)};
}

inline json sync(WebApiProgram& p) {
  auto [status, body] = try_sync(p);
  EXPECT_EQ(status, 200) << body.dump();
  return body;
}

inline json status_of(WebApiProgram& p) { return json_of(send(p, "GET", "/api/v1/cloud-storage/status")); }

inline std::uint64_t moved(const json& summary) {
  return summary.value("uploadedItemCount", 0u) + summary.value("downloadedItemCount", 0u) +
         summary.value("deletedItemCount", 0u);
}

// Both devices signed in as alice, the first sharing every kind of item.
inline void sign_in_sharing_everything(WebApiProgram& first, WebApiProgram& second) {
  for (auto* program : {&first, &second})
    ASSERT_EQ(
        send(*program, "POST", "/api/v1/account/session", R"({"username":"alice","password":"pw"})").status(),
        200);
  ASSERT_EQ(
      send(first, "PUT", "/api/v1/cloud-storage/preferences",
           R"({"mode":"manual","selectedTypes":["skill","memory","employee","schedule","conversation"]})")
          .status(),
      200);
}

// The cloud at `base`, with no proxy of the machine running the tests between the program and it.
inline Env direct_cloud_env(const std::string& base) {
  return Env{{"TARVO_CLOUD_TENANT_URL", base},
             {"TARVO_CLOUD_OPS_URL", base},
             {"HTTPS_PROXY", ""},
             {"https_proxy", ""},
             {"HTTP_PROXY", ""},
             {"http_proxy", ""},
             {"ALL_PROXY", ""},
             {"all_proxy", ""},
             {"NO_PROXY", ""},
             {"no_proxy", ""}};
}

// Both programs stopped as the user would stop them, each reporting a clean end.
inline void interrupt_all(std::initializer_list<WebApiProgram*> programs) {
  for (auto* program : programs) {
    if (program != nullptr) {
      EXPECT_TRUE(program->interrupt());
    }
  }
}

}  // namespace tarvo::web_api::test::device_routes
