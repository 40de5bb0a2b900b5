#pragma once
// ShareApiFixture: the cloud's conversation-share API on an HttpTestServer (usually the CloudFixture's, so
// the account API answers beside it). Bearer session keys are not judged here; every request is recorded.
// A stopped share (a 2xx stop) is revoked and its package is no longer stored or served; a removed record
// (a 2xx remove) leaves the list.
//   GET    /v1/conversation-shares               the scripted list answer (status and body)
//   GET    /v1/conversation-shares/capabilities  {"data": the scripted limits}, or a scripted status
//   DELETE /v1/conversation-shares/{id}          the scripted stop status
//   DELETE /v1/conversation-shares/{id}/record   the scripted remove status
//   DELETE /v1/conversation-shares/requests/{id} 500 for the first N requests, then 204
//   POST   /v1/conversation-shares/init          a share per clientRequestId: {"data": {shareId, uploadUrl
//   (on
//                                                this server, or on the upload server when one is set),
//                                                uploadHeaders, uploadToken}}; once that request's share is
//                                                published (or a re-check status is set) its "item" instead
//   PUT    /upload/{shareId}                     stores the body (the package) when the upload token header
//   fits POST   /v1/conversation-shares/{id}/complete the scripted answers in order (status, body, held),
//   then 200
//                                                with the share's record
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"

namespace tarvo::test {

class ShareApiFixture {
 public:
  explicit ShareApiFixture(HttpTestServer& server);

  void set_list(int status, std::string body);
  void set_capabilities(nlohmann::json data);
  void set_capabilities_status(int status);
  // The capabilities answer waits this long (ends early when the server stops).
  void set_capabilities_delay(std::chrono::milliseconds delay);
  void set_stop_status(int status);
  void set_remove_status(int status);
  void fail_request_cancels(int times);

  // One scripted publish answer; `hold` keeps the answer back until the client gives up (a timeout).
  struct PublishAnswer {
    int status = 200;
    std::string body;
    bool hold = false;
  };
  void script_publish(std::vector<PublishAnswer> answers);
  // A second init of a request id answers its share as an item of this status.
  void set_recheck_status(std::optional<std::string> status);
  // Where the upload URLs point: another server (another port) instead of this one.
  void set_upload_server(HttpTestServer* server);
  void set_upload_status(int status);
  // The package stored for a share, if one was uploaded.
  std::optional<std::string> uploaded(const std::string& share_id) const;
  // GET of the list answers the shares made here (published or stopped, newest first) instead of the
  // scripted list, filtered by clientConversationId.
  void serve_live_list();
  // The share ids handed out, in order.
  std::vector<std::string> share_ids() const;

  // The share API's requests so far ("/v1/conversation-shares" and below), in order.
  std::vector<TestRequest> requests() const;
  std::size_t count(const std::string& method, const std::string& path) const;

 private:
  void handle(const TestRequest& request, TestExchange& exchange);
  void init(const TestRequest& request, TestExchange& exchange);
  void upload(const TestRequest& request, TestExchange& exchange);
  void complete(const std::string& share_id, TestExchange& exchange);
  nlohmann::json item_of(const std::string& share_id, const std::string& status) const;
  struct Share;
  void stop_share(Share& share);
  void remove_share_record(const std::string& share_id);

  struct Share {
    std::string id;
    std::string request_id;
    std::string conversation_id;
    std::string title;
    std::string token;
    std::uint64_t size = 0;
    bool published = false;
    bool revoked = false;
  };

  HttpTestServer& server_;
  mutable std::mutex mutex_;
  int list_status_ = 200;
  std::string list_body_ = "[]";
  nlohmann::json capabilities_ = {{"enabled", true},
                                  {"totalLimitBytes", 209715200},
                                  {"singleFileLimitBytes", 104857600},
                                  {"maxFiles", 100}};
  std::optional<int> capabilities_status_;
  std::chrono::milliseconds capabilities_delay_{0};
  int stop_status_ = 204;
  int remove_status_ = 204;
  int cancel_failures_left_ = 0;
  std::vector<Share> shares_;
  bool live_list_ = false;
  std::vector<PublishAnswer> publish_script_;
  std::optional<std::string> recheck_status_;
  HttpTestServer* upload_server_ = nullptr;
  int upload_status_ = 200;
  std::map<std::string, std::string> uploads_;
};

}  // namespace tarvo::test
