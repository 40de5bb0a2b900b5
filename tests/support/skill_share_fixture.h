#pragma once
// The cloud's skill share service on loopback, on a shared HttpTestServer (the account fixture's):
//   POST   /v1/skill-share-packages                 multipart part "package" -> {"data":{storageId, shareUrl,
//                                                   deleteToken, packageSize}} (camel or snake case keys)
//   DELETE /v1/skill-share-packages/<id>            {"deleteToken"} -> the scripted status and body (200 {})
//   POST   /v1/skill-share-packages/<id>/download   -> {"data":{"downloadUrl"|"url": ...}}, 404 for unknown
//   ids GET    /shared-skill-packages/<id>.zip          the package bytes (no bearer)
// Uploaded packages can be downloaded again under their new id; tests add packages of their own too.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_test_server.h"

namespace tarvo::test {

struct SharedUpload {
  std::string authorization;
  std::string file_name;
  std::string content_type;
  std::string bytes;
  std::string storage_id;
};

class SkillShareRoutes {
 public:
  explicit SkillShareRoutes(HttpTestServer& server);

  void use_snake_case(bool on);
  // The download-link answer names the address "url" instead of "downloadUrl".
  void link_under_url(bool on);
  void set_delete_answer(int status, std::string body);
  void add_package(const std::string& storage_id, std::string zip_bytes);

  std::vector<SharedUpload> uploads() const;
  std::vector<TestRequest> deletes() const;
  std::vector<TestRequest> link_requests() const;

 private:
  struct State {
    mutable std::mutex mutex;
    bool snake = false;
    bool url_key = false;
    int delete_status = 200;
    std::string delete_body = "{}";
    std::map<std::string, std::string> packages;
    std::vector<SharedUpload> uploads;
    std::vector<TestRequest> deletes, links;
  };
  HttpTestServer& server_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarvo::test
