// tarvo_test_cloud: the loopback cloud fixture as a program of its own, for end-to-end tests that run the
// real server binary against it (the browser tests of web/). It serves the account API (login, logout,
// session keys, refresh, profile, model list) and the gateway v2 on 127.0.0.1 with a port chosen by the
// system, prints its base URL on the first line of standard output, and runs until SIGTERM or SIGINT.
// With --state DIR it keeps what a restart must not lose in DIR/cloud.json (the accounts, their tokens and
// session keys, the synced items) and serves on the same port again when it is free: a request that may
// change it is answered with success only once the change is on disk, and a file there that cannot be read,
// is a folder or is not a saved cloud is refused (exit 1) and left as it is. Without it everything lives in
// memory only.
//
// Accounts: "alice" with the password "pw" exists from the start. A loopback control route scripts it:
//   POST /__control/user    {"username","password","user":{...},"tenant":{...}}  adds or replaces an account
//   POST /__control/answer  {"path","status","body","times","method"?,"delayMs"?,"headers"?}  the next
//   `times` requests to
//                           `path` get this answer instead: "/auth/login", "/auth/logout",
//                           "/tarvo/v2/ai/models", or a path of the account fixture ("/api/auth/register",
//                           "/api/auth/reset-password", "/v1/billing/summary",
//                           "/v1/billing/recharge-options",
//                           "/v1/billing/recharge-orders" (with "method" to tell GET from POST),
//                           "/v1/billing/recharge-orders/<n>", ".../<n>/close", "/v1/billing/usage-records",
//                           "/v1/diagnostics", "/v1/legal/requirements/..."),
//                           those after `delayMs`
//   GET  /__control/requests  [{"method","path","query","headers","body"}...] every request received so far,
//   in order,
//                           the query and body as sent
//   POST /__control/gateway   {"status"?,"body"?,"events":[{"event","data"}...],"stall"?,"cut"?,"streamedOnly"?}
//                             the next streamed gateway request (any request with "streamedOnly": false) gets
//                             this answer (data as JSON text or value); queued in order; "cut" resets the
//                             connection after the events; "firstEventDelayMs"
//                             and "eventIntervalMs" make it a slow stream; "gateBefore": n holds it before
//                             events[n] until POST /__control/gateway-release
//   POST /__control/gateway-release  lets one held gateway answer go on
//   POST /__control/gateway-echo {"pattern","endWord"?,"deltas"?,"firstEventDelayMs"?,"eventIntervalMs"?}
//                             from now on, a streamed request no script answers is echoed (GatewayEcho)
//   GET  /__control/gateway-bodies  the bodies of the gateway requests so far, parsed, in order
//   POST /__control/desktop-resources {"body","status"?,"documents"?:{name: text}}  the tenant's listing of
//                             GET /v1/desktop-resources, and documents served at GET /documents/<name>
// The cloud-storage API under /v1/cloud-storage answers as CloudFixture does (preferences, items, deletes):
//   POST /__control/cloud-storage/item    {"id","content","digest"?,"declareLength"?,"chunkBytes"?,
//                                          "stallAfterChunks"?,"headDelayMs"?}  an item's content
//   POST /__control/cloud-storage/auth    {"mode": "normal" | "401-once" | "401-always"}
//   POST /__control/cloud-storage/answer  {"status","body","headers"?}  the next cloud-storage request's
//   answer GET  /__control/cloud-storage/requests [{"method","target","headers":[[name,value]...],"body"}...]
//   POST /__control/cloud-storage/stored-item  {"id","content","category"?,"logicalKey"?,"displayName"?,
//                                          "revision"?,"deleted"?,"declareLength"?,"chunkBytes"?,"holdAfterChunks"?}
//                                          an item of the store behind items, items/page, changes and content
//                                          "fields"? (the other record fields, e.g. "copyKind", "hasConflict")
//   POST /__control/cloud-storage/reset   {"method","path"?,"times"?}  the next `times` cloud-storage requests
//                                          of that method whose path starts with "path" lose their connection
//                                          (a TCP reset, no answer); times 0 ends it
//   POST /__control/cloud-storage/conflict  a conflict record (with its "id") for GET conflicts
//   POST /__control/cloud-storage/release   lets one held content body go on
//   GET  /__control/cloud-storage/leases    the bodies POST execution-leases received, in order
//   POST /__control/cloud-storage/lease-answers {"answers":[{"status","body","hold"?}...]}  the next
//                                          execution-leases requests' answers, in order (body as JSON text
//                                          or value); a held one waits for POST .../lease-release
//   POST /__control/cloud-storage/faults  {"memoryBucketLimit"?,"failingChunk"?,"unmovedLatestRevision"?,
//                                          "emptyNextCursor"?,"nullItems"?,"initWithoutId"?,
//                                          "completedWithoutCompletion"?,"wrongDigest"?,"lateHeadMs"?,
//                                          "staleDeleteAccepted"?}
//                                          the store's fault switches (absent: off)
//   POST /__control/cloud-storage/changes-page-size {"size"}  changes per page of GET changes
//   GET  /__control/cloud-storage/store     the store's items with their "deleted" flag
//   POST /__control/legal/consent           {"status"}  GET .../cloud_storage_consent/status answers it
//   GET  /__control/legal/decisions         the bodies POST .../decisions received, in order
// The conversation-share service under /v1/conversation-shares answers as ShareApiFixture does (init, the
// upload PUT, publish, the live list, stop, remove and request cancels; all in /__control/requests):
//   POST /__control/share/capabilities  {"status"} or {"data": {...}}  the capabilities answer (404: none)
//   POST /__control/share/upload-port   {"second": bool}  upload URLs on a second port (refused as untrusted)
//   POST /__control/share/publish       {"answers":[{"status","body","hold"}...],"recheckStatus"?}  publishes
//   GET  /__control/share/uploads/<id>  the package stored for a share
// The skill share service (/v1/skill-share-packages upload, delete and download link, the packages under
// /shared-skill-packages/) answers as SkillShareRoutes does.
// Every cloud-storage request must carry a session key the account service issued: any other gets 401.
// POST execution-leases is CloudFixture's lease service (tokens, 409 "execution_lease_held", expiry):
//   POST /__control/cloud-storage/lease-clock {"advanceSeconds"}  moves the lease service's clock on
//   POST /__control/cloud-storage/preferences {...}  the account's preferences as another device left them
// The skill marketplace under /v1/skill-packages answers as MarketplaceRoutes does, to every session key the
// account API issued:
//   POST /__control/marketplace  {"items":[{"id","pluginId","name","description"?,"category"?,
//                                  "downloads"?}...],"total"?,"packages":[{"id","files":{name: text}}...]}
//                                  the listing and the archives of its packages
// The tenant's workplace directory (GET /v1/workplace-directory, for ZUVON_TENANT_BASE_URL) answers the
// sample catalog of WorkplaceDirectoryFixture (two categories, an employee and an expert-team template with
// their snapshots under /snapshots/, an item of another kind):
//   POST /__control/workplace-directory  {"mode": "catalog" | "busy" | "malformed" | "held" | "release",
//                                          "catalog"?: {...}}  the next answers (release lets held ones go)
//   GET  /__control/workplace-directory/requests  {"catalog": n, "snapshots": n, "queries": [...]}
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "platform/folder_owner_lock.h"
#include "support/cloud_fixture.h"
#include "support/marketplace_fixture.h"
#include "support/share_api_fixture.h"
#include "support/skill_share_fixture.h"
#include "support/workplace_directory_fixture.h"

namespace {

using tarvo::test::CloudFixture;
using tarvo::test::TestExchange;
using tarvo::test::TestRequest;
using nlohmann::json;

struct Account {
  std::string password;
  json user;
  json tenant;
};

struct Scripted {
  int status = 200;
  std::string body;
  int times = 1;
};

class TestCloud {
 public:
  explicit TestCloud(std::uint16_t preferred_port = 0) : cloud_(preferred_port) {
    accounts_["alice"] = Account{
        "pw",
        {{"id", 1001}, {"name", "Alice"}, {"username", "alice"}, {"role", "member"}},
        {{"id", 2001}, {"name", "Alice 的空间"}, {"balance", "100.00"}, {"type", "personal"},
         {"product_name", nullptr}},
    };
    auto& server = cloud_.server();
    server.route("POST", "/auth/login", [this](const TestRequest& r, TestExchange& e) { login(r, e); });
    server.route("POST", "/auth/logout", [this](const TestRequest& r, TestExchange& e) {
      if (!scripted(r.path, e)) answer(e, 200, "{}");
    });
    server.route("GET", "/tarvo/v2/ai/models", [this](const TestRequest& r, TestExchange& e) {
      if (!scripted(r.path, e))
        answer(e, 200, R"({"data":[{"id":"tarvo-chat","name":"Tarvo Chat","modelType":"chat"}]})");
    });
    server.route("POST", "/__control/user", [this](const TestRequest& r, TestExchange& e) { add_user(r, e); });
    server.route("POST", "/__control/answer", [this](const TestRequest& r, TestExchange& e) { script(r, e); });
    // ---- scripted gateway answers for the browser tests ----
    server.route("POST", "/__control/gateway", [this](const TestRequest& r, TestExchange& e) { gateway(r, e); });
    server.route("GET", "/__control/gateway-bodies", [this](const TestRequest&, TestExchange& e) {
      answer(e, 200, json(cloud_.gateway_bodies()).dump());
    });
    server.route("POST", "/__control/gateway-echo", [this](const TestRequest& r, TestExchange& e) { gateway_echo(r, e); });
    server.route("POST", "/__control/gateway-release", [this](const TestRequest&, TestExchange& e) {
      cloud_.release_gateway_gate();
      answer(e, 200, "{}");
    });
    // ---- end of scripted gateway answers ----
    server.route("POST", "/__control/desktop-resources", [this](const TestRequest& r, TestExchange& e) {
      const json in = json::parse(r.body, nullptr, false);
      if (!in.is_object() || !in.contains("body")) {
        answer(e, 400, R"({"error":"body is required"})");
        return;
      }
      const json documents = in.value("documents", json::object());
      for (const auto& [name, text] : documents.items())
        cloud_.put_document(name, text.is_string() ? text.get<std::string>() : text.dump());
      const json& body = in["body"];
      cloud_.set_desktop_resources(body.is_string() ? body.get<std::string>() : body.dump(), in.value("status", 200));
      answer(e, 200, "{}");
    });
    server.route("POST", "/__control/cloud-storage/item", [this](const TestRequest& r, TestExchange& e) { storage_item(r, e); });
    server.route("POST", "/__control/cloud-storage/auth", [this](const TestRequest& r, TestExchange& e) { storage_auth(r, e); });
    server.route("POST", "/__control/cloud-storage/answer", [this](const TestRequest& r, TestExchange& e) {
      const json in = json::parse(r.body, nullptr, false);
      if (!in.is_object() || !in.value("status", json()).is_number_integer()) {
        answer(e, 400, R"({"error":"status is required"})");
        return;
      }
      tarvo::net::HttpHeaders headers;
      const json header_values = in.value("headers", json::object());  // outlives the loop's proxy
      for (const auto& [name, value] : header_values.items())
        if (value.is_string()) headers.set(name, value.get<std::string>());
      const json body = in.value("body", json(""));
      cloud_.queue_storage_answer(in["status"].get<int>(), body.is_string() ? body.get<std::string>() : body.dump(),
                                  headers);
      answer(e, 200, "{}");
    });
    server.route("POST", "/__control/cloud-storage/reset", [this](const TestRequest& r, TestExchange& e) {
      const json in = json::parse(r.body, nullptr, false);
      if (!in.is_object() || !in.value("method", json()).is_string()) {
        answer(e, 400, R"({"error":"method is required"})");
        return;
      }
      cloud_.reset_next_storage_request(in["method"].get<std::string>(), in.value("path", std::string()),
                                        in.value("times", 1));
      answer(e, 200, "{}");
    });
    server.route("POST", "/__control/cloud-storage/stored-item",
                 [this](const TestRequest& r, TestExchange& e) { stored_item(r, e); });
    server.route("POST", "/__control/cloud-storage/conflict", [this](const TestRequest& r, TestExchange& e) {
      const json in = json::parse(r.body, nullptr, false);
      if (!in.is_object() || !in.value("id", json()).is_string()) {
        answer(e, 400, R"({"error":"id is required"})");
        return;
      }
      cloud_.put_storage_conflict(in);
      answer(e, 200, "{}");
    });
    server.route("POST", "/__control/cloud-storage/release", [this](const TestRequest&, TestExchange& e) {
      cloud_.release_storage_hold();
      answer(e, 200, "{}");
    });
    server.route("POST", "/__control/cloud-storage/lease-answers", [this](const TestRequest& r, TestExchange& e) {
      const json in = json::parse(r.body, nullptr, false);
      if (!in.is_object() || !in.value("answers", json()).is_array())
        return answer(e, 400, R"({"error":"answers are required"})");
      std::vector<tarvo::test::CloudFixture::LeaseAnswer> answers;
      for (const auto& a : in["answers"]) {
        const json body = a.value("body", json(""));
        answers.push_back({a.value("status", 200), body.is_string() ? body.get<std::string>() : body.dump(),
                           a.value("hold", false), a.value("path", std::string("execution-leases"))});
      }
      cloud_.queue_lease_answers(std::move(answers));
      answer(e, 200, "{}");
    });
    server.route("POST", "/__control/cloud-storage/lease-release", [this](const TestRequest&, TestExchange& e) {
      cloud_.release_lease_hold();
      answer(e, 200, "{}");
    });
    server.route("GET", "/__control/cloud-storage/leases", [this](const TestRequest&, TestExchange& e) {
      answer(e, 200, json(cloud_.execution_lease_bodies()).dump());
    });
    server.route("POST", "/__control/cloud-storage/preferences",
                 [this](const TestRequest& r, TestExchange& e) {
                   cloud_.set_storage_preferences(json::parse(r.body, nullptr, false));
                   answer(e, 200, "{}");
                 });
    server.route("POST", "/__control/cloud-storage/lease-clock",
                 [this](const TestRequest& r, TestExchange& e) {
                   const json in = json::parse(r.body, nullptr, false);
                   cloud_.advance_lease_clock(
                       std::chrono::seconds(in.is_object() ? in.value("advanceSeconds", 0) : 0));
                   answer(e, 200, "{}");
                 });
    server.route("POST", "/__control/cloud-storage/faults", [this](const TestRequest& r, TestExchange& e) {
      const json in = json::parse(r.body, nullptr, false);
      if (!in.is_object()) return answer(e, 400, R"({"error":"an object is required"})");
      tarvo::test::StorageFaults faults;
      faults.memory_bucket_limit_on_init = in.value("memoryBucketLimit", false);
      if (in.contains("failingChunk") && in["failingChunk"].is_number_unsigned())
        faults.failing_chunk = in["failingChunk"].get<std::uint64_t>();
      faults.unmoved_latest_revision = in.value("unmovedLatestRevision", false);
      faults.empty_next_cursor = in.value("emptyNextCursor", false);
      faults.null_items = in.value("nullItems", false);
      faults.init_without_id = in.value("initWithoutId", false);
      faults.completed_without_completion = in.value("completedWithoutCompletion", false);
      faults.wrong_digest = in.value("wrongDigest", false);
      faults.late_head = std::chrono::milliseconds(in.value("lateHeadMs", 0));
      faults.stale_delete_accepted = in.value("staleDeleteAccepted", false);
      cloud_.set_storage_faults(faults);
      answer(e, 200, "{}");
    });
    server.route("POST", "/__control/cloud-storage/changes-page-size", [this](const TestRequest& r, TestExchange& e) {
      const json in = json::parse(r.body, nullptr, false);
      if (!in.is_object() || !in.value("size", json()).is_number_unsigned())
        return answer(e, 400, R"({"error":"size is required"})");
      cloud_.set_changes_page_size(in["size"].get<std::size_t>());
      answer(e, 200, "{}");
    });
    server.route("GET", "/__control/cloud-storage/store", [this](const TestRequest&, TestExchange& e) {
      answer(e, 200, json(cloud_.stored_item_records()).dump());
    });
    server.route("POST", "/__control/legal/consent", [this](const TestRequest& r, TestExchange& e) {
      const json in = json::parse(r.body, nullptr, false);
      if (!in.is_object() || !in.value("status", json()).is_string())
        return answer(e, 400, R"({"error":"status is required"})");
      cloud_.set_legal_consent_status(in["status"].get<std::string>());
      answer(e, 200, "{}");
    });
    server.route("GET", "/__control/legal/decisions", [this](const TestRequest&, TestExchange& e) {
      answer(e, 200, json(cloud_.legal_decisions()).dump());
    });
    server.route("GET", "/__control/cloud-storage/requests", [this](const TestRequest&, TestExchange& e) {
      json list = json::array();
      for (const auto& request : cloud_.storage_requests())
        list.push_back({{"method", request.method}, {"target", request.target}, {"headers", request.headers.fields()},
                        {"body", request.body}});
      // Chunk bodies are raw bytes: what is not UTF-8 shows as U+FFFD instead of ending the program.
      answer(e, 200, list.dump(-1, ' ', false, json::error_handler_t::replace));
    });
    serve_marketplace();
    // ---- the tenant's workplace directory ----
    directory_.put_sample_catalog();
    server.route("POST", "/__control/workplace-directory", [this](const TestRequest& r, TestExchange& e) {
      const json in = json::parse(r.body, nullptr, false);
      const std::string mode = in.is_object() ? in.value("mode", std::string("catalog")) : std::string();
      if (in.is_object() && in.contains("catalog")) directory_.set_catalog(in["catalog"].dump());
      if (mode == "catalog") {
        directory_.set_mode(tarvo::test::DirectoryMode::Catalog);
      } else if (mode == "busy") {
        directory_.set_mode(tarvo::test::DirectoryMode::Busy);
      } else if (mode == "malformed") {
        directory_.set_mode(tarvo::test::DirectoryMode::Malformed);
      } else if (mode == "held") {
        directory_.set_mode(tarvo::test::DirectoryMode::Held);
      } else if (mode == "release") {
        directory_.release_catalog();
      } else {
        answer(e, 400, R"({"error":"unknown mode"})");
        return;
      }
      answer(e, 200, "{}");
    });
    server.route("GET", "/__control/workplace-directory/requests", [this](const TestRequest&, TestExchange& e) {
      json queries = json::array();
      for (const auto& request : directory_.catalog_requests()) queries.push_back(request.query);
      answer(e, 200,
             json{{"catalog", queries.size()}, {"snapshots", directory_.snapshot_requests().size()}, {"queries", queries}}
                 .dump());
    });
    // ---- end of the tenant's workplace directory ----
    // ---- the conversation-share service ----
    shares_.serve_live_list();
    server.route("POST", "/__control/share/capabilities", [this](const TestRequest& r, TestExchange& e) {
      const json in = json::parse(r.body, nullptr, false);
      if (in.is_object() && in.contains("status")) {
        shares_.set_capabilities_status(in["status"].get<int>());
      } else if (in.is_object() && in.contains("data")) {
        shares_.set_capabilities(in["data"]);
      }
      answer(e, 200, "{}");
    });
    server.route("POST", "/__control/share/upload-port", [this](const TestRequest& r, TestExchange& e) {
      const json in = json::parse(r.body, nullptr, false);
      const bool second = in.is_object() && in.value("second", false);
      std::lock_guard lock(mutex_);
      if (second && !upload_server_) upload_server_ = std::make_unique<tarvo::test::HttpTestServer>();
      shares_.set_upload_server(second ? upload_server_.get() : nullptr);
      answer(e, 200, "{}");
    });
    server.route("POST", "/__control/share/publish", [this](const TestRequest& r, TestExchange& e) {
      const json in = json::parse(r.body, nullptr, false);
      std::vector<tarvo::test::ShareApiFixture::PublishAnswer> answers;
      if (in.is_object())
        for (const auto& a : in.value("answers", json::array()))
          answers.push_back({a.value("status", 200), a.value("body", ""), a.value("hold", false)});
      shares_.script_publish(std::move(answers));
      if (in.is_object() && in.contains("recheckStatus") && in["recheckStatus"].is_string())
        shares_.set_recheck_status(in["recheckStatus"].get<std::string>());
      answer(e, 200, "{}");
    });
    server.route("GET", "/__control/share/uploads/*", [this](const TestRequest& r, TestExchange& e) {
      const std::string id = r.path.substr(std::string("/__control/share/uploads/").size());
      auto stored = shares_.uploaded(id);
      if (!stored) {
        answer(e, 404, R"({"error":"no upload"})");
        return;
      }
      tarvo::net::HttpHeaders headers;
      headers.set("Content-Type", "application/zip");
      e.respond(200, *stored, headers);
    });
    // ---- end of the conversation-share service ----
    server.route("GET", "/__control/requests", [this](const TestRequest&, TestExchange& e) {
      json list = json::array();
      for (const auto& request : cloud_.server().requests())
        if (request.path.rfind("/__control/", 0) != 0)
          list.push_back({{"method", request.method},
                          {"path", request.path},
                          {"query", request.query},
                          {"headers", request.headers.fields()},
                          {"body", request.body}});
      answer(e, 200, list.dump(-1, ' ', false, json::error_handler_t::replace));
    });
  }

  // The servers stop before any member their handlers use goes.
  ~TestCloud() { stop(); }
  TestCloud(const TestCloud&) = delete;
  TestCloud& operator=(const TestCloud&) = delete;
  // Ends every connection and joins every server thread: no handler runs after it.
  void stop() {
    if (upload_server_) upload_server_->stop();
    cloud_.stop();
  }

  std::string base_url() const { return cloud_.base_url(); }
  std::uint16_t port() { return cloud_.server().port(); }
  void set_answer_gate(tarvo::test::AnswerGate gate) { cloud_.server().set_answer_gate(std::move(gate)); }

  // What a restart keeps: the accounts and the serial of their tokens, the cloud's credentials and store.
  json saved_state() {
    json accounts = json::object();
    int serial = 0;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [name, account] : accounts_)
        accounts[name] = {{"password", account.password}, {"user", account.user}, {"tenant", account.tenant}};
      serial = serial_;
    }
    return {{"version", 1}, {"port", port()}, {"accounts", accounts}, {"serial", serial}, {"cloud", cloud_.saved_state()}};
  }
  tarvo::Status restore_state(const json& saved) {
    std::map<std::string, Account> accounts;
    int serial = 0;
    try {
      for (const auto& [name, account] : saved.at("accounts").items())
        accounts[name] = Account{account.at("password").get<std::string>(), account.at("user"), account.at("tenant")};
      serial = saved.at("serial").get<int>();
    } catch (const json::exception& e) {
      return tarvo::fail(std::string("the saved accounts are malformed: ") + e.what());
    }
    if (!saved.contains("cloud")) return tarvo::fail("the saved cloud is missing");
    if (auto restored = cloud_.restore_state(saved["cloud"]); !restored) return restored;
    std::lock_guard lock(mutex_);
    accounts_ = std::move(accounts);
    serial_ = serial;
    return {};
  }

 private:
  static void answer(TestExchange& exchange, int status, const std::string& body) {
    tarvo::net::HttpHeaders headers;
    headers.set("Content-Type", "application/json");
    exchange.respond(status, body, headers);
  }

  bool scripted(const std::string& path, TestExchange& exchange) {
    Scripted next;
    {
      std::lock_guard lock(mutex_);
      auto it = scripts_.find(path);
      if (it == scripts_.end() || it->second.empty()) return false;
      next = it->second.front();
      if (--it->second.front().times <= 0) it->second.pop_front();
    }
    answer(exchange, next.status, next.body);
    return true;
  }

  void login(const TestRequest& request, TestExchange& exchange) {
    if (scripted(request.path, exchange)) return;
    const json in = json::parse(request.body, nullptr, false);
    if (!in.is_object() || !in.contains("username") || !in["username"].is_string() || !in.contains("password") ||
        !in["password"].is_string()) {
      answer(exchange, 400, R"({"error":{"code":"bad_request","message":"username and password are required"}})");
      return;
    }
    Account account;
    std::string access, refresh;
    {
      std::lock_guard lock(mutex_);
      auto it = accounts_.find(in["username"].get<std::string>());
      if (it == accounts_.end() || it->second.password != in["password"].get<std::string>()) {
        answer(exchange, 401, R"({"error":{"code":"invalid_credentials","message":"Invalid username or password"}})");
        return;
      }
      account = it->second;
      ++serial_;
      access = fmt::format("at-login-{}", serial_);
      refresh = fmt::format("rt-login-{}", serial_);
    }
    cloud_.account().accept_access_token(access);
    cloud_.account().accept_refresh_token(refresh);
    cloud_.account().set_profile(account.user, account.tenant);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const json body = {{"access_token", access},
                       {"refresh_token", refresh},
                       {"access_expires_at", tarvo::format_rfc3339(now + std::chrono::hours(1))},
                       {"refresh_expires_at", tarvo::format_rfc3339(now + std::chrono::hours(24 * 30))},
                       {"user", account.user},
                       {"tenant", account.tenant}};
    answer(exchange, 200, body.dump());
  }

  void add_user(const TestRequest& request, TestExchange& exchange) {
    const json in = json::parse(request.body, nullptr, false);
    if (!in.is_object() || !in.value("username", json()).is_string() || !in.value("password", json()).is_string() ||
        !in.value("user", json()).is_object() || !in.value("tenant", json()).is_object()) {
      answer(exchange, 400, R"({"error":"username, password, user and tenant are required"})");
      return;
    }
    std::lock_guard lock(mutex_);
    accounts_[in["username"].get<std::string>()] = Account{in["password"].get<std::string>(), in["user"], in["tenant"]};
    answer(exchange, 200, "{}");
  }

  void script(const TestRequest& request, TestExchange& exchange) {
    const json in = json::parse(request.body, nullptr, false);
    if (!in.is_object() || !in.value("path", json()).is_string() || !in.value("status", json()).is_number_integer()) {
      answer(exchange, 400, R"({"error":"path and status are required"})");
      return;
    }
    Scripted next;
    next.status = in["status"].get<int>();
    const json body = in.value("body", json::object());
    next.body = body.is_string() ? body.get<std::string>() : body.dump();
    next.times = in.value("times", 1);
    const std::string path = in["path"].get<std::string>();
    if (path != "/auth/login" && path != "/auth/logout" && path != "/tarvo/v2/ai/models") {
      const json method = in.value("method", json());
      tarvo::net::HttpHeaders headers;
      const json header_values = in.value("headers", json::object());
      for (const auto& [name, value] : header_values.items())
        if (value.is_string()) headers.set(name, value.get<std::string>());
      cloud_.account().queue_path_answer(method.is_string() ? method.get<std::string>() : "", path,
                                         next.status, next.body, next.times,
                                         std::chrono::milliseconds(in.value("delayMs", 0)), headers);
      answer(exchange, 200, "{}");
      return;
    }
    std::lock_guard lock(mutex_);
    scripts_[in["path"].get<std::string>()].push_back(next);
    answer(exchange, 200, "{}");
  }

  void storage_item(const TestRequest& request, TestExchange& exchange) {
    const json in = json::parse(request.body, nullptr, false);
    if (!in.is_object() || !in.value("id", json()).is_string() || !in.value("content", json()).is_string()) {
      answer(exchange, 400, R"({"error":"id and content are required"})");
      return;
    }
    tarvo::test::StorageItem item;
    item.content = in["content"].get<std::string>();
    if (in.value("digest", json()).is_string()) item.digest = in["digest"].get<std::string>();
    item.declare_length = in.value("declareLength", true);
    item.chunk_bytes = in.value("chunkBytes", item.chunk_bytes);
    if (in.value("stallAfterChunks", json()).is_number_unsigned())
      item.stall_after_chunks = in["stallAfterChunks"].get<std::size_t>();
    item.head_delay = std::chrono::milliseconds(in.value("headDelayMs", 0));
    cloud_.put_storage_item(in["id"].get<std::string>(), std::move(item));
    answer(exchange, 200, "{}");
  }

  void stored_item(const TestRequest& request, TestExchange& exchange) {
    const json in = json::parse(request.body, nullptr, false);
    if (!in.is_object() || !in.value("id", json()).is_string() || !in.value("content", json()).is_string()) {
      answer(exchange, 400, R"({"error":"id and content are required"})");
      return;
    }
    tarvo::test::StoredItem item;
    item.id = in["id"].get<std::string>();
    item.category = in.value("category", item.category);
    item.logical_key = in.value("logicalKey", item.id);
    item.display_name = in.value("displayName", item.id);
    item.revision = in.value("revision", item.revision);
    item.deleted = in.value("deleted", false);
    item.content.content = in["content"].get<std::string>();
    item.content.declare_length = in.value("declareLength", true);
    item.content.chunk_bytes = in.value("chunkBytes", item.content.chunk_bytes);
    if (in.value("holdAfterChunks", json()).is_number_unsigned())
      item.content.hold_after_chunks = in["holdAfterChunks"].get<std::size_t>();
    if (in.value("fields", json()).is_object()) item.fields = in["fields"];
    cloud_.put_stored_item(std::move(item));
    answer(exchange, 200, "{}");
  }

  void storage_auth(const TestRequest& request, TestExchange& exchange) {
    const json in = json::parse(request.body, nullptr, false);
    const std::string mode = in.is_object() ? in.value("mode", "") : "";
    if (mode == "normal") {
      cloud_.set_storage_auth_mode(tarvo::test::StorageAuthMode::Normal);
    } else if (mode == "401-once") {
      cloud_.set_storage_auth_mode(tarvo::test::StorageAuthMode::Unauthorized401Once);
    } else if (mode == "401-always") {
      cloud_.set_storage_auth_mode(tarvo::test::StorageAuthMode::Unauthorized401Always);
    } else {
      answer(exchange, 400, R"({"error":"mode is normal, 401-once or 401-always"})");
      return;
    }
    answer(exchange, 200, "{}");
  }

  // ---- scripted gateway answers for the browser tests ----
  void gateway(const TestRequest& request, TestExchange& exchange) {
    const json in = json::parse(request.body, nullptr, false);
    if (!in.is_object() || !in.value("events", json::array()).is_array()) {
      answer(exchange, 400, R"({"error":"events must be an array"})");
      return;
    }
    tarvo::test::GatewayScript script;
    script.status = in.value("status", 200);
    const json body = in.value("body", json());
    if (!body.is_null()) script.body = body.is_string() ? body.get<std::string>() : body.dump();
    for (const json& event : in.value("events", json::array())) {
      if (!event.is_object() || !event.value("event", json()).is_string()) {
        answer(exchange, 400, R"({"error":"each event needs an event name"})");
        return;
      }
      const json data = event.value("data", json::object());
      script.events.push_back({event["event"].get<std::string>(), data.is_string() ? data.get<std::string>() : data.dump()});
    }
    script.stall_after_events = in.value("stall", false);
    // The cloud cutting the stream part-way: the connection reset after the events, no end of stream.
    script.reset_after_events = in.value("cut", false);
    // A stream held part-way, so a test can act on the answer while its run is still going.
    if (in.value("gateBefore", json()).is_number_unsigned())
      script.gate_before = in["gateBefore"].get<std::size_t>();
    // A slow stream: a pause before the first event and between two events.
    script.first_event_delay = std::chrono::milliseconds(in.value("firstEventDelayMs", 0));
    script.event_interval = std::chrono::milliseconds(in.value("eventIntervalMs", 0));
    // The scripts are the chat turns' answers: a title request (not streamed) takes the usual answer.
    script.streamed_only = in.value("streamedOnly", true);
    cloud_.queue_gateway_script(std::move(script));
    answer(exchange, 200, "{}");
  }
  void gateway_echo(const TestRequest& request, TestExchange& exchange) {
    const json in = json::parse(request.body, nullptr, false);
    if (!in.is_object() || !in.value("pattern", json()).is_string()) {
      answer(exchange, 400, R"({"error":"pattern must be a string"})");
      return;
    }
    tarvo::test::GatewayEcho echo;
    echo.pattern = in["pattern"].get<std::string>();
    echo.end_word = in.value("endWord", echo.end_word);
    echo.deltas = in.value("deltas", echo.deltas);
    echo.first_event_delay = std::chrono::milliseconds(in.value("firstEventDelayMs", 0));
    echo.event_interval = std::chrono::milliseconds(in.value("eventIntervalMs", 0));
    try {
      const std::regex check(echo.pattern);
    } catch (const std::regex_error&) {
      answer(exchange, 400, R"({"error":"pattern is no regular expression"})");
      return;
    }
    cloud_.set_gateway_echo(std::move(echo));
    answer(exchange, 200, "{}");
  }
  // ---- end of scripted gateway answers ----

  // ---- the skill marketplace ----
  void serve_marketplace() {
    market_.accept_keys([this](const std::string& key) {
      const auto issued = cloud_.account().issued_session_keys();
      return std::find(issued.begin(), issued.end(), key) != issued.end();
    });
    cloud_.server().route("POST", "/__control/marketplace", [this](const TestRequest& r, TestExchange& e) {
      const json in = json::parse(r.body, nullptr, false);
      if (!in.is_object()) {
        answer(e, 400, R"({"error":"expected an object"})");
        return;
      }
      json items = json::array();
      for (const auto& item : in.value("items", json::array())) {
        items.push_back(tarvo::test::marketplace_item(item.value("id", std::int64_t{0}), item.value("pluginId", std::string()),
                                                      item.value("name", std::string()), item.value("description", std::string()),
                                                      item.value("category", std::string()),
                                                      item.value("downloads", std::int64_t{0})));
      }
      const auto total = in.value("total", static_cast<std::int64_t>(items.size()));
      market_.set_listing(std::move(items), total);
      for (const auto& package : in.value("packages", json::array())) {
        std::map<std::string, std::string> files;
        const json listed = package.value("files", json::object());
        for (const auto& [name, text] : listed.items()) files[name] = text.get<std::string>();
        market_.add_package(package.value("id", std::int64_t{0}), tarvo::test::make_zip(files));
      }
      answer(e, 200, "{}");
    });
  }
  // ---- end of the skill marketplace ----

  // What the handlers use is made before, and goes after, the servers whose threads run them.
  std::mutex mutex_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::deque<Scripted>> scripts_;
  int serial_ = 0;
  CloudFixture cloud_;
  tarvo::test::WorkplaceDirectoryFixture directory_{cloud_.server()};
  tarvo::test::ShareApiFixture shares_{cloud_.server()};
  tarvo::test::SkillShareRoutes skill_shares_{cloud_.server()};
  tarvo::test::MarketplaceRoutes market_{cloud_.server(), ""};
  std::unique_ptr<tarvo::test::HttpTestServer> upload_server_;  // the upload URLs' second port, on request
};

// Why the state folder's file cannot be used: it cannot be read, it is a folder, or it is not a saved cloud.
std::string unusable(const std::filesystem::path& file, const std::string& why) { return file.string() + " " + why; }

// The state folder's file, read at start: nullopt when there is none yet, an error saying what is wrong with
// it otherwise (the file itself is never touched here).
tarvo::Result<std::optional<json>> read_state(const std::filesystem::path& file) {
  struct stat link {};
  if (::lstat(file.c_str(), &link) != 0) {
    if (errno == ENOENT) return std::optional<json>();
    return tarvo::fail(unusable(file, std::string("cannot be read: ") + std::strerror(errno)));
  }
  struct stat target {};
  if (::stat(file.c_str(), &target) != 0)
    return tarvo::fail(unusable(file, std::string("cannot be read: ") + std::strerror(errno)));
  if (S_ISDIR(target.st_mode)) return tarvo::fail(unusable(file, "is a folder, not a saved cloud"));
  if (!S_ISREG(target.st_mode)) return tarvo::fail(unusable(file, "cannot be read: not a regular file"));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tarvo::fail(unusable(file, std::string("cannot be read: ") + std::strerror(errno)));
  std::string text;
  char buffer[65536];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return tarvo::fail(unusable(file, std::string("cannot be read: ") + std::strerror(error)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  json saved = json::parse(text, nullptr, false);
  if (saved.is_discarded()) return tarvo::fail(unusable(file, "is not a saved cloud: not JSON"));
  if (!saved.is_object() || !saved.contains("version") || saved["version"] != 1)
    return tarvo::fail(unusable(file, "is not a saved cloud: no version 1 record"));
  return std::optional<json>(std::move(saved));
}

// Writes the state whole or not at all: a temporary file beside it, written and synced, renamed over it, and
// the folder synced so the rename outlives a power loss. Only its owner may read it (it holds the accounts'
// passwords and tokens); a file someone else owns stays theirs.
bool write_state(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path temporary = file.string() + ".tmp";
  struct stat kept {};
  const bool existed = ::stat(file.c_str(), &kept) == 0 && S_ISREG(kept.st_mode);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < text.size()) {
    const auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  bool whole = written == text.size();
  if (whole && existed && (kept.st_uid != ::geteuid() || kept.st_gid != ::getegid()))
    whole = ::fchown(fd, kept.st_uid, kept.st_gid) == 0;
  whole = whole && ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  std::error_code ec;
  if (whole) std::filesystem::rename(temporary, file, ec);
  if (!whole || ec) {
    std::filesystem::remove(temporary, ec);
    errno = whole ? EIO : error;
    return false;
  }
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool synced = ::fsync(dir) == 0;
  ::close(dir);
  return synced;
}

// What the state folder holds, written whenever it changed: before any answer to a request that may change
// it leaves, so an acknowledged write survives a kill at any moment after it, and on the way out.
class StateKeeper {
 public:
  StateKeeper(TestCloud& cloud, std::filesystem::path file) : cloud_(cloud), file_(std::move(file)) {}
  // False when the state could not be written (told on standard error).
  bool save() {
    std::lock_guard lock(mutex_);
    std::string text = cloud_.saved_state().dump();
    if (text == written_) return true;
    if (!write_state(file_, text)) {
      std::fprintf(stderr, "cannot write %s: %s\n", file_.c_str(), std::strerror(errno));
      return false;
    }
    written_ = std::move(text);
    return true;
  }

 private:
  TestCloud& cloud_;
  const std::filesystem::path file_;
  std::mutex mutex_;
  std::string written_;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> state_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--state" && i + 1 < argc) {
      state_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--state DIR]\n", argv[0]);
      return 2;
    }
  }
  std::optional<json> saved;
  std::filesystem::path state_file;
  std::unique_ptr<tarvo::platform::FolderOwnerLock> state_lock;  // held until the process ends
  std::filesystem::path lock_file;
  bool lock_file_made = false;  // by this start: a start that turns the folder down takes it away again
  auto leave_folder_as_found = [&] {
    std::error_code ec;
    if (lock_file_made) std::filesystem::remove(lock_file, ec);
  };
  if (state_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*state_dir, ec);
    if (ec) {
      std::fprintf(stderr,
                   "云的状态目录 %s 无法创建（%s），本进程不启动：请用 --state 换一个可写的目录 / cannot create the "
                   "state folder %s (%s); not starting: choose a folder you can write with --state\n",
                   state_dir->c_str(), ec.message().c_str(), state_dir->c_str(), ec.message().c_str());
      return 1;
    }
    std::filesystem::permissions(*state_dir, std::filesystem::perms::owner_all, ec);
    state_file = *state_dir / "cloud.json";
    // A file of something else is left as it is for its owner to look at: nothing is written over it, and
    // nothing beside it either (the lock is taken only by a cloud that goes on).
    auto unusable_state = [&]() -> bool {
      auto read = read_state(state_file);
      if (read) {
        saved = std::move(*read);
        return false;
      }
      std::fprintf(stderr, "%s\n", read.error().message().c_str());
      return true;
    };
    if (unusable_state()) return 1;
    // One cloud per state folder, for its whole life: a second one would write its own state over the first's.
    // The lock is on the folder itself; cloud.lock only names its holder.
    lock_file = *state_dir / "cloud.lock";
    lock_file_made = !std::filesystem::exists(std::filesystem::symlink_status(lock_file, ec));
    auto owned = tarvo::platform::try_own_folder(*state_dir, "cloud.lock", tarvo::platform::current_program_name());
    if (!owned) {
      std::fprintf(stderr,
                   "云的状态目录 %s 无法锁定（%s），本进程不启动：请确认它是一个可读写的文件夹，或用 --state "
                   "换一个状态目录 / the state folder %s cannot be locked (%s); not starting: make sure it is a "
                   "folder you can read and write, or choose another one with --state\n",
                   state_dir->c_str(), owned.error().full_text().c_str(), state_dir->c_str(),
                   owned.error().full_text().c_str());
      return 1;
    }
    if (!owned->lock) {
      const auto& holder = *owned->holder;
      const std::string pid = holder.pid > 0 ? std::to_string(holder.pid) : "?";
      const std::string program = holder.program.empty() ? "?" : holder.program;
      std::fprintf(stderr,
                   "云的状态目录 %s 正被另一个进程使用（pid %s，%s），本进程不启动：请先关闭它，或用 --state "
                   "换一个状态目录 / the state folder %s is in use by another process (pid %s, %s); not starting: "
                   "stop that one first, or choose another state folder with --state\n",
                   state_dir->c_str(), pid.c_str(), program.c_str(), state_dir->c_str(), pid.c_str(), program.c_str());
      return 1;
    }
    state_lock = std::move(owned->lock);
    // Read again under the lock: a cloud that held the folder until a moment ago may have saved since.
    if (unusable_state()) {
      leave_folder_as_found();
      return 1;
    }
  }

  // The fixture's threads inherit the mask, so only sigwait below sees the stop signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const std::uint16_t port = saved ? saved->value("port", std::uint16_t{0}) : std::uint16_t{0};
  TestCloud cloud(port);
  // It listens from here on, but answers nothing until what it keeps is back and every change is saved.
  if (state_dir)
    cloud.set_answer_gate([](const TestRequest&, int) { return std::optional<std::string>("the cloud is starting"); });
  if (saved) {
    if (auto restored = cloud.restore_state(*saved); !restored) {
      std::fprintf(stderr, "%s\n", unusable(state_file, "is not a saved cloud: " + restored.error().message()).c_str());
      leave_folder_as_found();
      return 1;
    }
  }
  std::optional<StateKeeper> keeper;
  if (state_dir) {
    keeper.emplace(cloud, state_file);
    if (!keeper->save()) return 1;
    // Reads change nothing; any other request may, and its success is told only once it is on disk.
    cloud.set_answer_gate([&keeper](const TestRequest& request, int status) -> std::optional<std::string> {
      if (status < 200 || status >= 300 || request.method == "GET" || request.method == "HEAD")
        return std::nullopt;
      if (keeper->save()) return std::nullopt;
      return std::string("the cloud could not save this change");
    });
  }
  std::printf("%s\n", cloud.base_url().c_str());
  std::fflush(stdout);

  // A change no answer confirmed (one a read made) is written a moment after.
  for (;;) {
    timespec tick{0, 250'000'000};
    const int signal = keeper ? sigtimedwait(&stop, nullptr, &tick) : [&] {
      int s = 0;
      return sigwait(&stop, &s) == 0 ? s : -1;
    }();
    if (signal == SIGTERM || signal == SIGINT) break;
    if (keeper) keeper->save();
  }
  // Every answer that confirmed a change went through the gate, which saved it first: the servers end (no
  // handler left running, none to change the state after the last save), then what a read changed is saved.
  cloud.stop();
  if (keeper && !keeper->save()) return 1;
  return 0;
}
