#pragma once
// The cloud image-task service on loopback, on a cloud fixture's server (or any HttpTestServer):
//   POST /tarvo/v2/pi/image/tasks  bearer session key, a "tarvo.pi.image_task.v1" JSON body ->
//                                  the scripted status and body (200 {"task_id":"t1","outputs":[]} at first)
//   GET  /image-files/<name>       bytes registered with serve_file, with their Content-Type
// A request with another bearer key gets 401, a body that is not such a request 400, so a client that
// sends the wrong credentials or shape fails visibly.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"

namespace tarvo::test {

inline constexpr const char* kImageTaskRoutePath = "/tarvo/v2/pi/image/tasks";

class ImageTaskRoute {
 public:
  // Adds the routes to `server`, which must outlive this object's use; `session_key` is the key the
  // service accepts.
  ImageTaskRoute(HttpTestServer& server, std::string session_key);

  void answer(int status, std::string body, std::string content_type = "application/json");
  void answer_json(int status, const nlohmann::json& body);
  // Serves `bytes` at GET /image-files/<name> with that status and Content-Type (none when empty); returns
  // the file's URL.
  std::string serve_file(const std::string& name, std::string bytes, std::string content_type,
                         int status = 200);

  // Requests that reached the task route, and their bodies parsed (null when unreadable).
  std::vector<TestRequest> requests() const;
  std::vector<nlohmann::json> bodies() const;
  // Requests for served files.
  std::vector<TestRequest> downloads() const;

 private:
  struct File {
    int status = 200;
    std::string bytes;
    std::string content_type;
  };
  struct State {
    std::mutex mutex;
    std::string session_key;
    int status = 200;
    std::string body = R"({"task_id":"t1","outputs":[]})";
    std::string content_type = "application/json";
    std::map<std::string, File> files;
  };
  HttpTestServer& server_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarvo::test
