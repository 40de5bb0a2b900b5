// The loopback cloud is as strict as the service it stands for: a cloud-storage call without a session key
// the account service issued is refused 401 (and the client renews its key and goes on); execution leases
// have tokens, one holder at a time, an expiry, and remember completed runs; a stopped share's package is
// served no more and a removed share record is listed no more.
#include <gtest/gtest.h>

#include <fstream>

#include "common/async/manual_clock.h"
#include "common/async/task.h"
#include "server/cloud_storage/cloud_storage_fixture.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/sync_cycle.h"
#include "server/projects/execution_lease.h"
#include "storage/current_user_storage.h"
#include "support/cloud_fixture.h"
#include "support/share_api_fixture.h"

namespace tarvo::server::projects {
namespace {

namespace cs = cloud_storage;
namespace fs = std::filesystem;
using nlohmann::json;

// Answers the consent question at once, without a request, so the outcome of a lease test depends
// on the lease alone.
class AcceptedConsent final : public cloud_sync::ConsentStatusSource {
 public:
  async::Task<cs::CloudResult<json>> consent_status(cs::CloudStorageSession) override {
    co_return json{{"status", "accepted"}};
  }
};

// Adds an activated user storage to the cloud fixture and two ways to reach the server. lease_call
// goes through the storage client, which may renew its key, while raw sends a bare HTTP request
// and shows the status exactly as the server gave it.
class TestCloudStrict : public cs::testing::CloudStorageTest {
 protected:
  // The base class goes first because the following steps use its login_. root_ is read after
  // activate, since the folder belongs to the tenant and user activated there.
  void SetUp() override {
    CloudStorageTest::SetUp();
    storage_ = std::make_shared<storage::CurrentUserStorage>(tarvo_home());
    ASSERT_TRUE(storage_->activate(login_.tenant.id, login_.user.id));
    root_ = storage_->paths()->user_root;
  }
  // Undoes the set-up in reverse: the storage is deactivated before the base class takes down its
  // own part.
  void TearDown() override {
    storage_->deactivate();
    CloudStorageTest::TearDown();
  }
  // The same account on another device: the session with another device id.
  cs::CloudStorageSession device(const std::string& id) const {
    // A copy keeps the account and the rest of the session, so the server can tell the two devices
    // apart by the device id alone.
    cs::CloudStorageSession other = session_;
    other.device_id = id;
    return other;
  }
  // Runs the request to its end and returns a refusal as an error value, so tests can examine both
  // outcomes.
  cs::CloudResult<json> lease_call(const cs::CloudStorageSession& on, json body) {
    return run(
        cs::send_cloud_storage_request(on, net::HttpMethod::post, "execution-leases", std::move(body)));
  }
  // Without a time the body carries a null scheduledFor and transfer true. With a time, transfer
  // is false. The lifetime is 120 seconds in both cases, which is why tests advance the lease
  // clock by 121 to pass it.
  static json acquire_body(const std::string& id, json scheduled = nullptr) {
    return json{{"resourceType", "employee"},
                {"resourceId", id},
                {"ttlSeconds", 120},
                {"scheduledFor", scheduled},
                {"transfer", scheduled.is_null()}};
  }
  // Gives no value for a success and also for an error that has no gateway answer, so comparing
  // with a code fails in both cases.
  static std::optional<std::string> refusal_code(const cs::CloudResult<json>& answer) {
    if (answer || !answer.error().gateway) return std::nullopt;
    return answer.error().gateway->code;
  }
  // The bearer argument is the entire Authorization value, scheme included, which lets a test send
  // a key without its scheme. A path starting with http is taken as a full address; others are
  // appended to the cloud's base URL.
  net::HttpResponse raw(const std::string& path, std::optional<std::string> bearer,
                        net::HttpMethod method = net::HttpMethod::get, std::string body = "",
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto request =
        net::HttpRequest::make(method, path.starts_with("http") ? path : cloud_->base_url() + path);
    if (bearer) request.header("Authorization", *bearer);
    for (auto& [name, value] : headers) request.header(name, value);
    if (!body.empty()) request.json(body);
    net::HttpClientOptions options;
    // Keeps a proxy configured on the machine from taking a request meant for the loopback server.
    options.proxy = net::ProxyConfig::none();
    net::HttpClient client(options);
    auto answer = client.send(std::move(request));
    // ASSERT needs a void function, so a transport failure is thrown instead and ends the test. An
    // HTTP error status is not a failure here and is returned.
    if (!answer) throw std::runtime_error(answer.error().full_text());
    return std::move(*answer);
  }

  std::shared_ptr<storage::CurrentUserStorage> storage_;
  async::ManualClock clock_;
  // The lease client gets the address of clock_, so its time is manual. It is separate from the
  // server's lease clock, which advance_lease_clock moves.
  LeaseTiming timing_{std::chrono::seconds(30), std::chrono::seconds(10), &clock_};
  fs::path root_;
};

TEST_F(TestCloudStrict, EveryStorageCallNeedsAnIssuedSessionKey) {
  // Kept so that it can be revoked later and compared with the key that replaces it.
  const std::string key = key_now();
  struct Row {
    const char* what;
    std::optional<std::string> bearer;
    int status;
  };
  // The third row sends a valid key without the Bearer scheme, so its refusal concerns the form of
  // the header and not the key.
  const Row rows[] = {
      {"no key", std::nullopt, 401},
      {"a made-up key", std::string("Bearer sk-made-up"), 401},
      {"not a bearer", key, 401},
      {"the issued key", "Bearer " + key, 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const char* path : {"/v1/cloud-storage/items", "/v1/cloud-storage/preferences"}) {
      auto answer = raw(path, row.bearer);
      EXPECT_EQ(answer.status(), row.status) << path << " " << answer.text();
      if (row.status == 401) {
        EXPECT_EQ(json::parse(answer.text())["error"]["code"], "unauthorized");
      }
    }
  }
  // A revoked key is refused; the client renews it once through the account service and goes on.
  cloud_->account().revoke_session_key(key);
  EXPECT_EQ(raw("/v1/cloud-storage/items", "Bearer " + key).status(), 401);
  // The same revoked key is now used through the client. Success is possible only with a new key,
  // which the last check confirms.
  auto listed = run(cs::send_cloud_storage_request(session_, net::HttpMethod::get, "items", std::nullopt));
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_NE(key_now(), key);
}

TEST_F(TestCloudStrict, ALeaseHasOneHolderATokenAndAnExpiry) {
  const auto a = device("device-a");
  const auto b = device("device-b");
  auto first = lease_call(a, acquire_body("e1"));
  ASSERT_TRUE(first) << first.error().text();
  // The token proves possession in later renewals and releases, so it is saved before other
  // devices try to take the lease.
  const std::string token = (*first)["leaseToken"];
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(cloud_->lease_holder("employee", "e1"), "device-a");

  struct Row {
    const char* what;
    const cs::CloudStorageSession* on;
    json body;
    std::optional<std::string> refused;  // none: accepted
  };
  // The rows run in order against one lease. Three refusals must leave it intact, or the holder's
  // own renewal in the fourth row would fail. The acquire in the first row asks for a transfer and
  // is still refused while the lease is live. The last row shows that a lease covers a single
  // resource id.
  const Row rows[] = {
      {"the other device acquires", &b, acquire_body("e1"), "execution_lease_held"},
      {"the other device renews with the holder's token", &b,
       json{{"resourceType", "employee"}, {"resourceId", "e1"}, {"leaseToken", token}, {"ttlSeconds", 120}},
       "execution_lease_held"},
      {"the holder renews with a made-up token", &a,
       json{{"resourceType", "employee"}, {"resourceId", "e1"}, {"leaseToken", "nope"}, {"ttlSeconds", 120}},
       "execution_lease_held"},
      {"the holder renews", &a,
       json{{"resourceType", "employee"}, {"resourceId", "e1"}, {"leaseToken", token}, {"ttlSeconds", 120}},
       std::nullopt},
      {"another resource is free", &b, acquire_body("e2"), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto answer = lease_call(*row.on, row.body);
    if (row.refused) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().gateway->status, 409);
      EXPECT_EQ(refusal_code(answer), row.refused);
    } else {
      EXPECT_TRUE(answer) << answer.error().text();
    }
  }
  // Past its time-to-live the lease is free; the old holder's token is no longer good.
  cloud_->advance_lease_clock(std::chrono::seconds(121));
  // The last renewal gave 120 seconds, and 121 have passed on the server's clock, so no holder is
  // reported even before somebody else asks.
  EXPECT_EQ(cloud_->lease_holder("employee", "e1"), std::nullopt);
  auto taken = lease_call(b, acquire_body("e1"));
  ASSERT_TRUE(taken) << taken.error().text();
  // A new grant has a new token. That makes device-a's late renewal below fail rather than extend
  // a lease that device-b now holds.
  EXPECT_NE((*taken)["leaseToken"], token);
  EXPECT_EQ(refusal_code(lease_call(a, json{{"resourceType", "employee"},
                                            {"resourceId", "e1"},
                                            {"leaseToken", token},
                                            {"ttlSeconds", 120}})),
            "execution_lease_held");
  // A release frees it at once.
  auto released = lease_call(b, json{{"resourceType", "employee"},
                                     {"resourceId", "e1"},
                                     {"leaseToken", (*taken)["leaseToken"]},
                                     {"completed", false},
                                     {"release", true}});
  ASSERT_TRUE(released) << released.error().text();
  // The clock has not moved since device-b's grant, so only the release can have freed the lease.
  EXPECT_TRUE(lease_call(a, acquire_body("e1")));
}

// A completed run is remembered by resource and scheduled time together, which keeps a second
// device from repeating the occurrence.
TEST_F(TestCloudStrict, ACompletedScheduledRunIsAlreadyCompletedForEveryDevice) {
  const json when = "2026-01-02T03:04:05+00:00";
  auto held = lease_call(device("device-a"), acquire_body("e1", when));
  ASSERT_TRUE(held);
  // Completion and release travel in one call. The release alone would free the lease, and the
  // completed flag is what makes later requests for the same time find the run done.
  auto done = lease_call(device("device-a"), json{{"resourceType", "employee"},
                                                  {"resourceId", "e1"},
                                                  {"leaseToken", (*held)["leaseToken"]},
                                                  {"completed", true},
                                                  {"release", true}});
  ASSERT_TRUE(done) << done.error().text();
  // The device that finished the run is asked as well, since it must not repeat it either.
  for (const char* id : {"device-a", "device-b"}) {
    auto again = lease_call(device(id), acquire_body("e1", when));
    ASSERT_TRUE(again) << id;
    // The answer is a success that carries a flag, not a refusal, so a caller has to look at the
    // flag before it treats the answer as a granted lease.
    EXPECT_EQ((*again)["alreadyCompleted"], true) << id;
  }
  // Another occurrence runs as usual.
  auto next = lease_call(device("device-b"), acquire_body("e1", "2026-01-03T03:04:05+00:00"));
  // The same employee one day later is another occurrence, so a real lease with a token is
  // granted.
  ASSERT_TRUE(next);
  EXPECT_TRUE((*next)["leaseToken"].is_string());
}

// Two devices contend for one managed employee: while the other device holds its lease, this device's lease
// client gets Held and does not run it; once the other's lease has expired, this device runs it.
TEST_F(TestCloudStrict, TwoDevicesContendAndOnlyOneRuns) {
  // The marker under this user's root and the automatic preference with the employee type selected
  // are both in place before the lease client is asked.
  const fs::path marker = cloud_sync::managed_execution_marker_path(root_, "employee", "e1");
  fs::create_directories(marker.parent_path());
  // The temporary stream closes at the end of the statement, so the marker is complete on disk
  // before the lease client runs.
  std::ofstream(marker) << "e1";
  ASSERT_TRUE(
      run(cs::send_cloud_storage_request(session_, net::HttpMethod::put, "preferences",
                                         json{{"mode", "automatic"}, {"selectedTypes", {"employee"}}})));
  auto other = lease_call(device("device-other"), acquire_body("e1"));
  ASSERT_TRUE(other) << other.error().text();
  // Builds a new request for each attempt, with its own consent source, while the account, storage
  // and timing stay the same.
  auto request = [&] {
    return LeaseRequest{"employee", "e1", std::nullopt, auth_, storage_, std::make_shared<AcceptedConsent>(),
                        timing_};
  };
  auto refused = run(acquire_execution_lease(request()));
  // Being turned away is a normal result and not an error: the call succeeds, with kind Held and a
  // null lease. Callers must check the kind before using the lease.
  ASSERT_TRUE(refused) << refused.error().full_text();
  EXPECT_EQ(refused->kind, ExecutionLeaseKind::Held);
  EXPECT_EQ(refused->lease, nullptr);
  EXPECT_EQ(cloud_->lease_holder("employee", "e1"), "device-other");

  // The other device's 120 seconds are over after 121, and it did not renew, so the next attempt
  // can take the lease.
  cloud_->advance_lease_clock(std::chrono::seconds(121));
  auto granted = run(acquire_execution_lease(request()));
  ASSERT_TRUE(granted) << granted.error().full_text();
  ASSERT_EQ(granted->kind, ExecutionLeaseKind::Acquired);
  EXPECT_EQ(cloud_->lease_holder("employee", "e1"), session_.device_id);
  // Now the other device is the one turned away.
  EXPECT_EQ(refusal_code(lease_call(device("device-other"), acquire_body("e1"))), "execution_lease_held");
  // Completing also gives the lease up, so the server reports no holder afterwards without any
  // wait for expiry.
  ASSERT_TRUE(run(complete_execution_lease(granted->lease)));
  EXPECT_EQ(cloud_->lease_holder("employee", "e1"), std::nullopt);
}

// Follows one share from init through upload and completion, then ends it in two separate steps:
// stopping drops the package but keeps the record, and removing the record takes it off the list.
TEST_F(TestCloudStrict, AStoppedShareIsServedNoMoreAndARemovedRecordIsListedNoMore) {
  test::ShareApiFixture shares(cloud_->server());
  shares.serve_live_list();
  const std::string bearer = "Bearer " + key_now();
  // The declared size of 3 bytes matches the body "zip" that is uploaded below.
  auto init =
      raw("/v1/conversation-shares/init", bearer, net::HttpMethod::post,
          R"({"clientRequestId":"r1","clientConversationId":"c1","title":"周报","packageSizeBytes":3})");
  ASSERT_EQ(init.status(), 200) << init.text();
  const json data = json::parse(init.text())["data"];
  const std::string id = data["shareId"];
  // The upload goes to the address returned by init and is authorized with that answer's own token
  // in a separate header, not with the session key. raw sends JSON bodies, so this request is
  // built by hand.
  auto put = net::HttpRequest::put(data["uploadUrl"].get<std::string>());
  put.header("X-Upload-Token", data["uploadToken"].get<std::string>());
  put.bytes("zip", "application/zip");
  net::HttpClientOptions options;
  options.proxy = net::ProxyConfig::none();
  ASSERT_EQ(net::HttpClient(options).send(std::move(put))->status(), 200);
  ASSERT_EQ(raw("/v1/conversation-shares/" + id + "/complete", bearer, net::HttpMethod::post, "{}").status(),
            200);
  // Asks the server again at each call, so the same lambda shows the list before and after every
  // step.
  auto listed = [&] { return json::parse(raw("/v1/conversation-shares", bearer).text())["data"]["items"]; };
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(shares.uploaded(id), "zip");

  EXPECT_EQ(raw("/v1/conversation-shares/" + id, bearer, net::HttpMethod::del).status(), 204);
  EXPECT_EQ(shares.uploaded(id), std::nullopt) << "a stopped share's package is gone";
  // The stopped share still counts as one entry, now with the status revoked, so its owner can see
  // it until the record is removed.
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0]["status"], "revoked");
  EXPECT_EQ(raw("/v1/conversation-shares/" + id + "/record", bearer, net::HttpMethod::del).status(), 204);
  EXPECT_TRUE(listed().empty()) << "a removed record is listed no more";
}

}  // namespace
}  // namespace tarvo::server::projects
