#pragma once
// CloudFixture: the maker's cloud on loopback for tests, on one HttpTestServer. Its base URL stands for the
// tenant (account API) base and the operations base; ScopedCloudEnv points the cloud clients at it.
//
// The account API (session keys, token refresh, profile): account(), see account_fixture.h.
// The tenant's desktop resources: GET /v1/desktop-resources (any query) answers the listing set by
// set_desktop_resources (bearer recorded, not checked), and GET /documents/<name> the documents put there,
// each optionally after a delay or with another status.
// The model gateway: POST /tarvo/v2/ai/responses with a "tarvo.ai.response.v1" body and a bearer session
// key, answered as an event stream (streamed requests) or JSON (the others), or as the scripted mode says.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/cloud_endpoints.h"
#include "common/result.h"
#include "support/account_fixture.h"
#include "support/http_test_server.h"

namespace tarvo::test {

enum class GatewayMode {
  Normal,             // SSE for a streamed request, JSON otherwise; blocks separated by "\n\n"
  TinyChunks,         // the event stream in 7-byte chunks
  CrlfSeparators,     // blocks separated by "\r\n\r\n"
  MissingCompletion,  // the stream ends without "response.completed"
  ResponseError,      // a "response.error" event, then completion
  Always503,          // every request answered 503
  Once503ThenOk,      // the first request answered 503, the later ones normally
  BadRequest400,      // 400 with a JSON error
  Unauthorized401,    // 401 with "authentication_error"
  JsonAnswer,         // a JSON answer, also to a streamed request
  EventStreamAlways,  // an event stream, also to a non-streamed request
  ConnectionReset,    // the connection is reset without an answer
  StallAfterHead,     // 200 and the head, then nothing until the server stops
  StallBeforeHead,    // no answer at all until the server stops
};

// One event of a scripted stream: its name and its data line (JSON text).
struct GatewayEvent {
  std::string event;
  std::string data;
};

// ---- timed streams (for the benchmarks) ----
// When a scripted stream was played, on the steady clock: the request reaching its script, and the moment
// each event was handed to the socket (written[i] for events[i]). Filled by the fixture's thread; read it
// through snapshot().
struct GatewayTimeline {
  using Clock = std::chrono::steady_clock;
  struct Snapshot {
    std::optional<Clock::time_point> received;
    std::vector<Clock::time_point> written;
  };
  void mark_received() {
    std::lock_guard lock(mutex_);
    received_ = Clock::now();
  }
  void mark_written() {
    std::lock_guard lock(mutex_);
    written_.push_back(Clock::now());
  }
  Snapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return Snapshot{received_, written_};
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> received_;
  std::vector<Clock::time_point> written_;
};
// ---- end of timed streams ----

// One scripted gateway answer for one request (after the body and key checks), ahead of the queued
// answers and the mode.
struct GatewayScript {
  int status = 200;                        // another status: `body` answered whole as JSON
  std::string body;                        // the error body, or the JSON answer of a request not streamed
  std::vector<GatewayEvent> events;        // the events of a streamed answer
  bool stall_after_events = false;         // then silence, the stream open, until the server stops
  bool reset_after_events = false;         // then the connection cut (TCP reset), the stream unfinished
  std::optional<std::size_t> gate_before;  // wait for release_gateway_gate() before events[n] (or the JSON)
  bool streamed_only = false;              // left queued for a request that is not streamed (a title, say)
  // ---- timed streams (for the benchmarks) ----
  std::chrono::milliseconds first_event_delay{0};  // after the head (and gate), before events[0]
  std::chrono::milliseconds event_interval{0};     // between two events
  std::shared_ptr<GatewayTimeline> timeline;       // when set, filled as the stream is played
  // ---- end of timed streams ----
};

// A model that echoes: every streamed request no script answers gets "echo" and the words of its newest
// user messages (those after the last answer) that match `pattern` and that no earlier request carried (a
// message whose turn was cut off stays in the history unanswered; it is not this turn's), then `end_word`,
// split into `deltas` pieces of a slow stream, so that a cut-off answer shows as one without its end word.
struct GatewayEcho {
  std::string pattern;
  std::string end_word = "echo-end";
  int deltas = 3;
  std::chrono::milliseconds first_event_delay{0};
  std::chrono::milliseconds event_interval{0};
};

// ---- the cloud-storage API (/v1/cloud-storage) ----
// One item's content as GET items/<id>/content answers it.
struct StorageItem {
  std::string content;                     // the bytes, or, when empty and generated_size is set,
  std::uint64_t generated_size = 0;        // this many bytes of CloudFixture::generated_block() repeated
  std::optional<std::string> digest;       // sent as X-Tarvo-Content-SHA256, unchanged
  bool declare_length = true;              // Content-Length; false: chunked
  std::size_t chunk_bytes = 64 * 1024;
  std::optional<std::size_t> stall_after_chunks;  // then silence, the connection open, until the server
                                                  // stops or the client leaves
  std::optional<std::size_t> cut_after_chunks;    // then the connection is closed, the body short
  std::chrono::milliseconds head_delay{0};        // before the answer head
  // Written as it is in place of the answer's head (one the cloud gets wrong), the content after it, then
  // the connection closed.
  std::optional<std::string> raw_head;
  // After this many chunks the body waits for release_storage_hold() (a mid-download account switch).
  std::optional<std::size_t> hold_after_chunks;
};

// One item of the fixture's item store: the record the listings show (the cloud's item fields) and the
// content GET items/<id>/content plays. contentSha256 and sizeBytes come from the content.
struct StoredItem {
  std::string id;
  std::string category = "artifact";
  std::string logical_key;
  std::string display_name;
  std::string revision = "1";
  bool deleted = false;
  StorageItem content;
  // The other record fields (originalLogicalKey ... copyKind) where they differ from their absent value.
  nlohmann::json fields = nlohmann::json::object();
};

// What the store gets wrong on purpose, for the client's defences.
struct StorageFaults {
  bool memory_bucket_limit_on_init = false;    // POST uploads/init: 409 "memory_bucket_limit"
  std::optional<std::uint64_t> failing_chunk;  // that chunk's PUT answers 503, once
  bool unmoved_latest_revision = false;        // changes: hasMore with latestRevision not moved
  bool empty_next_cursor = false;              // items/page: "" as nextCursor while hasMore
  bool null_items = false;                     // changes and items/page: items null
  bool init_without_id = false;                // uploads/init: an answer without "id"
  bool completed_without_completion = false;   // a completed init without "completion"
  bool wrong_digest = false;                   // content: a digest header of 64 zeros
  std::chrono::milliseconds late_head{0};      // content: the head only after this long
  bool stale_delete_accepted = false;          // DELETE items/<id>: an older baseRevision still deletes
};

enum class StorageAuthMode {
  Normal,
  Unauthorized401Once,    // the next request 401, the later ones normally
  Unauthorized401Always,  // every request 401
};
// ---- end of the cloud-storage API ----

class CloudFixture {
 public:
  // On `preferred_port` when it is free (0: a port the system chooses).
  explicit CloudFixture(std::uint16_t preferred_port = 0);
  ~CloudFixture();
  CloudFixture(const CloudFixture&) = delete;
  // Lets every waiting answer go, stops the server and joins its threads (the destructor does it too).
  void stop();
  CloudFixture& operator=(const CloudFixture&) = delete;

  // "http://127.0.0.1:<port>", the tenant and operations base.
  std::string base_url() const;
  HttpTestServer& server() { return server_; }
  AccountApiFixture& account() { return account_; }

  void set_gateway_mode(GatewayMode mode);
  // The events of the next streamed answers (default: started with a route, two text deltas, completed).
  void set_gateway_events(std::vector<GatewayEvent> events);
  // The JSON text of non-streamed answers.
  void set_gateway_json_answer(std::string json_text);
  // Answer headers added to every gateway answer.
  void set_gateway_headers(net::HttpHeaders headers);
  // The next gateway requests (after the body and key checks) get these answers, in order, before the mode
  // applies again: a status with a JSON body.
  void queue_gateway_answer(int status, std::string json_body);
  // The next gateway requests take these scripts, in order.
  void queue_gateway_script(GatewayScript script);
  // From now on (none: no longer) the streamed requests that no script answers are echoed.
  void set_gateway_echo(std::optional<GatewayEcho> echo);
  // Lets one waiting (or the next) scripted answer past its gate.
  void release_gateway_gate();
  // When set, a request whose bearer key differs is answered 401 "authentication_error".
  void set_session_key(std::optional<std::string> key);

  // Requests received on the gateway route, and their bodies parsed.
  std::vector<TestRequest> gateway_requests() const;
  std::vector<nlohmann::json> gateway_bodies() const;
  // Waits until at least `count` requests reached the gateway route; false when `limit` passed first.
  bool wait_for_gateway_requests(std::size_t count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // ---- desktop resources ----
  // The listing's answer: `status` with `body` (JSON text), after `delay`.
  void set_desktop_resources(std::string body, int status = 200, std::chrono::milliseconds delay = {});
  // Serves GET /documents/<name> with `body`, after `delay`; returns its absolute URL.
  std::string put_document(const std::string& name, std::string body, std::chrono::milliseconds delay = {});
  std::vector<TestRequest> desktop_resource_requests() const;
  std::vector<TestRequest> document_requests() const;
  // ---- the cloud-storage API ----
  void put_storage_item(std::string id, StorageItem item);
  void set_storage_auth_mode(StorageAuthMode mode);
  // The next cloud-storage requests get these answers (status, body as given, headers), in order.
  void queue_storage_answer(int status, std::string body, net::HttpHeaders headers = {});
  // Every request received under /v1/cloud-storage, in order.
  std::vector<TestRequest> storage_requests() const;
  // The item store behind GET items (deleted=true: the deleted ones; category filters), items/page (pages
  // of storage_page_size by afterId, with nextCursor and hasMore), changes and items/<id>/content.
  void put_stored_item(StoredItem item);
  void set_storage_page_size(std::size_t size);
  // Every change of an item takes the next decimal revision and a change log entry; GET changes pages
  // through the latest change of each item after afterRevision, this many per page.
  void set_changes_page_size(std::size_t size);
  void set_storage_faults(StorageFaults faults);
  // The items as the store holds them now (uploads included), each record with "deleted".
  std::vector<nlohmann::json> stored_item_records() const;
  // GET /v1/legal/requirements/cloud_storage_consent/status answers this ("accepted" at first);
  // POST .../decisions records the body and moves it ("accept" accepts, anything else declines).
  void set_legal_consent_status(std::string status);
  std::vector<nlohmann::json> legal_decisions() const;
  // GET conflicts lists these records; POST conflicts/<id>/resolve removes one (404 for an unknown id).
  void put_storage_conflict(nlohmann::json record);
  // POST execution-leases is a lease service (unless a queued answer comes first), per resource type and id,
  // holders told apart by X-Tarvo-Device-Id: an acquire ({"ttlSeconds"} without "leaseToken") gets
  // {"leaseToken","expiresAt","ttlSeconds"}, 409 "execution_lease_held" while another device holds an
  // unexpired lease, or {"alreadyCompleted":true} for a scheduled time already completed; a body with a
  // "leaseToken" renews, completes ("completed":true) and releases ("release":true) that lease only, 409
  // "execution_lease_held" for a token that is not the current one or has expired; a transfer
  // ("transfer": true) gets {"accepted":true}; a body without a non-blank "resourceType" and "resourceId",
  // or that is none of these calls, is refused with 400 "invalid_request". The bodies it received, in order.
  std::vector<nlohmann::json> execution_lease_bodies() const;
  // Moves the lease service's clock on, so leases reach their expiry without waiting.
  void advance_lease_clock(std::chrono::seconds by);
  // The device holding an unexpired lease on the resource, if any.
  std::optional<std::string> lease_holder(const std::string& resource_type,
                                          const std::string& resource_id) const;
  // Every cloud-storage request must carry a session key the account service issued (or accepts): any
  // other (or none) is answered 401 "unauthorized", as the service does. On by default.
  void set_storage_key_check(bool on);
  // The next `times` cloud-storage requests of this method whose path starts with `path_prefix` lose their
  // connection (a TCP reset, no answer): a network cut mid-cycle. (A client may try a request again once on
  // a new connection when a reused one was reset.)
  // Any left over end with times 0.
  void reset_next_storage_request(std::string method, std::string path_prefix, int times = 1);
  // The account's preferences as another device left them (what GET preferences answers next).
  void set_storage_preferences(nlohmann::json preferences);
  // The next POST execution-leases requests get these answers, in order (the body is still recorded); a
  // held one is answered only after release_lease_hold() (or when the fixture stops). An answer with
  // another path (under /v1/cloud-storage/, any method) waits for a request of that path instead.
  struct LeaseAnswer {
    int status = 200;
    std::string body;
    bool hold = false;
    std::string path = "execution-leases";
  };
  void queue_lease_answers(std::vector<LeaseAnswer> answers);
  // Waits until `count` lease requests arrived; false when `limit` passed first.
  bool wait_for_lease_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  void release_lease_hold();
  // Waits until a content body reached its hold_after_chunks; false when `limit` passed first.
  bool wait_for_storage_hold(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Lets one held body go on.
  void release_storage_hold();
  // Waits until the content bodies that could not be written on (their client's connection gone before
  // their end) number at least `count`; false when `limit` passed first.
  bool wait_for_storage_bodies_left(std::size_t count,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The 64 KiB block that generated item content repeats.
  static const std::string& generated_block();
  // ---- end of the cloud-storage API ----

  // What a restart must keep (the accounts' credentials and profile, the item store with its change log,
  // devices, preferences and conflicts), as JSON, and the same put back; a malformed value changes nothing
  // and is refused with its reason.
  nlohmann::json saved_state() const;
  Status restore_state(const nlohmann::json& saved);

  static std::vector<GatewayEvent> default_events();
  static std::string default_json_answer();
  // The text of an event stream: "event: <e>\ndata: <d>" blocks joined by `separator` (and ending with it).
  static std::string event_stream_text(const std::vector<GatewayEvent>& events, const std::string& separator);

 private:
  void handle_gateway(const TestRequest& request, TestExchange& exchange);
  void handle_storage(const TestRequest& request, TestExchange& exchange);
  void play_item(const StorageItem& item, TestExchange& exchange);
  bool hold_body();
  void note_body_left();
  // Keeps the exchange silent for `d`: false once the server stops or the client leaves (a client that
  // leaves counts as a body left).
  bool stay_silent(TestExchange& exchange, std::chrono::milliseconds d);
  struct StorageUpload {
    nlohmann::json init;
    std::string bytes;
    std::uint64_t chunks = 0;
  };
  struct StorageChange {
    std::uint64_t revision = 0;
    std::string item_id;
    bool deleted = false;
    std::string source_device_id;
    bool retain_local = false;
  };
  // The store's steps, all under mutex_.
  std::string next_storage_revision();
  std::string new_storage_item_id();
  void log_storage_change(const StoredItem& item, bool deleted, std::string device, bool retain);
  StoredItem* find_stored_item(const std::string& id);
  nlohmann::json changes_page(const std::string& after);
  nlohmann::json complete_upload(const StorageUpload& upload, const std::string& device);
  void apply_content_faults(StorageItem& item) const;
  // The lease service's answer to one POST execution-leases body (under mutex_).
  std::pair<int, std::string> lease_answer(const nlohmann::json& body, const std::string& device);
  // Whether a cloud-storage request lacks a session key the account service takes (under mutex_).
  bool storage_key_refused(const TestRequest& request) const;
  // A scripted answer that grants a lease is held by the service like one it granted itself (under mutex_).
  void note_scripted_grant(const nlohmann::json& body, int status, const std::string& answer,
                           const std::string& device);
  // A listing or conflict answer of the item store, or none for a path it does not serve.
  std::optional<std::pair<int, std::string>> store_answer(const TestRequest& request);
  void play_script(const GatewayScript& script, bool streamed, TestExchange& exchange);
  bool wait_gate();

  HttpTestServer server_;
  AccountApiFixture account_{server_};
  mutable std::mutex mutex_;
  GatewayMode mode_ = GatewayMode::Normal;
  std::vector<GatewayEvent> events_;
  std::string json_answer_;
  net::HttpHeaders extra_headers_;
  std::optional<std::string> session_key_;
  std::deque<std::pair<int, std::string>> queued_answers_;
  int gateway_count_ = 0;
  std::deque<GatewayScript> scripts_;
  std::optional<GatewayEcho> echo_;
  std::set<std::string> echoed_words_;
  std::condition_variable gate_cv_;
  int gate_permits_ = 0;
  bool stopping_ = false;
  struct Document {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  Document listing_{200, R"({"data":[]})", {}};
  std::map<std::string, Document> documents_;
  std::map<std::string, StorageItem> storage_items_;
  StorageAuthMode storage_auth_ = StorageAuthMode::Normal;
  struct StorageAnswer {
    int status;
    std::string body;
    net::HttpHeaders headers;
  };
  std::deque<StorageAnswer> storage_answers_;
  std::vector<TestRequest> storage_requests_;
  std::vector<StoredItem> stored_items_;
  // The account's devices as GET devices lists them: each device id a request carried, with its name.
  std::map<std::string, nlohmann::json> devices_;
  std::size_t page_size_ = 50;
  std::vector<nlohmann::json> conflicts_;
  std::vector<nlohmann::json> lease_bodies_;
  std::deque<LeaseAnswer> lease_answers_;
  int lease_hold_permits_ = 0;
  mutable std::condition_variable lease_cv_;
  nlohmann::json preferences_ = {{"mode", "manual"}, {"selectedTypes", {"skill", "memory"}}};
  std::uint64_t revision_counter_ = 0;
  std::uint64_t item_id_counter_ = 0;
  std::uint64_t upload_counter_ = 0;
  std::vector<StorageChange> change_log_;
  std::size_t changes_page_size_ = 500;
  struct HeldLease {
    std::string token;
    std::string device;
    std::chrono::steady_clock::time_point expires;
    std::optional<std::string> scheduled_for;
  };
  std::map<std::string, HeldLease> leases_;  // "<type>\n<id>"
  std::set<std::string> completed_runs_;     // "<type>\n<id>\n<scheduledFor>"
  std::chrono::seconds lease_clock_offset_{0};
  std::uint64_t lease_counter_ = 0;
  bool storage_key_check_ = true;
  std::optional<std::pair<std::string, std::string>> reset_next_;  // method, path prefix
  int resets_left_ = 0;
  std::map<std::string, StorageUpload> uploads_;
  std::map<std::string, std::pair<std::string, nlohmann::json>> completed_requests_;  // digest, completion
  StorageFaults faults_;
  mutable std::condition_variable hold_cv_;
  int holds_reached_ = 0;
  std::size_t bodies_left_ = 0;  // content bodies whose client went away before their end
  int hold_permits_ = 0;
};

// Points the cloud clients at a fixture for the scope, through the process override of the cloud base
// URLs (no environment change, so it is safe while the fixture's threads run). Loopback requests are kept
// away from any proxy of the environment by the test programs' start-up (NO_PROXY).
class ScopedCloudEnv {
 public:
  explicit ScopedCloudEnv(const std::string& base_url);
  ~ScopedCloudEnv();
  ScopedCloudEnv(const ScopedCloudEnv&) = delete;
  ScopedCloudEnv& operator=(const ScopedCloudEnv&) = delete;

 private:
  std::optional<auth::CloudEndpoints> saved_;
};

}  // namespace tarvo::test
