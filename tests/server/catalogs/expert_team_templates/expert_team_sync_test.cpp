// The expert team template sync against the loopback cloud: the tenant listing reached through the
// development environment override, the snapshots it points at, and the session key of a real login.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/cloud_endpoints.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/sha256.h"
#include "common/unicode.h"
#include "server/catalogs/expert_team_templates/expert_team_catalog.h"
#include "storage/crypto.h"
#include "storage/global_config_store.h"
#include "support/checked_runtime.h"
#include "support/cloud_fixture.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// Runs the expert team template sync end to end against a local HTTP fixture and checks the
// returned count, the files on disk, the log and the requests sent. A test puts its documents and
// a listing on the server, signs in with a password, then calls the sync, which reads the listing
// and fetches the snapshots it names. Within one test the runtime, the cloud and the lazily made
// AuthManager are shared, so a second sync sees the login and the cache files left by the first.
constexpr const char* kTarget = "app_lib::server::expert_team_templates";

std::string snapshot_text(const std::string& team, const std::string& version) {
  return json{{"teamId", team}, {"version", version}, {"experts", json::array()}}.dump(2);
}

class ExpertTeamSync : public testing::FreshHomeTest {
 protected:
  ExpertTeamSync() {
    runtime_.start();
    // Both addresses point at the loopback server, so the sync finds its listing there without
    // being handed a URL in its options.
    auth::set_dev_environment(json{{"tenant", cloud_.base_url()}, {"ops", cloud_.base_url()}}.dump());
  }
  ~ExpertTeamSync() override {
    // The override is set through a free function and not held by the fixture, so it has to be
    // taken back here or it would outlast the test.
    auth::set_dev_environment(std::nullopt);
    runtime_.stop();
  }

  template <class T>
  T run(async::Task<T> task) {
    // The test thread blocks until the task has finished on the runtime's executor, which is why
    // the constructor starts the runtime first.
    return async::block_on(runtime_.executor(), std::move(task));
  }
  // Made on first use and then reused, so the login stored by one call is the one later calls see.
  // A key that fails to load is reported by the EXPECT, and creation goes on with a null key
  // instead of dereferencing the error.
  std::shared_ptr<auth::AuthManager> manager() {
    if (auth_) return auth_;
    global_ = std::make_shared<storage::GlobalConfigStore>(
        storage::GlobalConfigStore::open(tarvo_home() / "global"));
    auto key = storage::load_master_key(tarvo_home() / "crypto");
    EXPECT_TRUE(key) << key.error().full_text();
    auth_ = auth::AuthManager::create(global_, key ? *key : nullptr, tarvo_home(), "expert-team-sync-test");
    return auth_;
  }
  // Signs in through the fixture's account service; the sync then asks for the session key.
  std::shared_ptr<auth::AuthManager> signed_in() {
    cloud_.account().accept_login("alice", "pw");
    auto outcome = run(manager()->login("alice", "pw"));
    EXPECT_TRUE(outcome) << outcome.error().message();
    // Already set here, because the login above went through manager().
    return auth_;
  }
  // Returns how many snapshots this run stored, not how many are listed. The two limits are
  // separate so that a test can shorten one and leave the other generous.
  Result<std::uint32_t> sync(std::shared_ptr<auth::AuthManager> auth,
                             std::chrono::milliseconds listing_limit = 15s,
                             std::chrono::milliseconds download_limit = 20s) {
    catalogs::expert_team_templates::ExpertTeamSyncOptions options;
    options.auth = std::move(auth);
    options.data_home = tarvo_home();
    options.beta_build = true;
    options.listing_limit = listing_limit;
    options.download_limit = download_limit;
    return run(catalogs::expert_team_templates::refresh_expert_team_templates(std::move(options)));
  }
  static json item(const std::string& id, const std::string& version, const std::string& url,
                   std::optional<std::string> digest) {
    json j{{"resourceId", id}, {"version", version}, {"manifestUrl", url}, {"type", "expert_team_template"}};
    // Without a digest the key is left out altogether, rather than sent as null or as an empty
    // string.
    if (digest) j["manifestSha256"] = *digest;
    return j;
  }
  fs::path cache() const { return tarvo_home() / "expert-team-templates-cache"; }
  std::string cached(const std::string& team, const std::string& file) const {
    return testing::read_text_file(cache() / team / file);
  }

  async::Runtime runtime_{test::checked_runtime_options()};
  test::CloudFixture cloud_;
  test::ScopedCloudEnv env_{cloud_.base_url()};
  std::shared_ptr<storage::GlobalConfigStore> global_;
  std::shared_ptr<auth::AuthManager> auth_;
};

TEST_F(ExpertTeamSync, ASecondRunWithAnUnchangedListingDownloadsNothing) {
  // One item carries its digest in upper case and the other has none, so this covers both ways in
  // which a cached file can count as current.
  const std::string a = snapshot_text("team-a", "1.0"), b = snapshot_text("team-b", "2");
  const std::string url_a = cloud_.put_document("a.json", a), url_b = cloud_.put_document("b.json", b);
  cloud_.set_desktop_resources(json{{"data",
                                     {item("team-a", "1.0", url_a, unicode::to_upper(sha256_hex(a))),
                                      item("team-b", "2", url_b, std::nullopt)}}}
                                   .dump());
  auto auth = signed_in();
  auto first = sync(auth);
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(*first, 2u);
  EXPECT_EQ(cached("team-a", "1.0.json"), a) << "stored byte for byte";
  EXPECT_EQ(cached("team-b", "2.json"), b);

  auto second = sync(auth);
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(*second, 0u);
  // Still the two downloads of the first run: team-a is kept because its digest matches whatever
  // the letter case, team-b because its file exists and there is no digest to compare.
  EXPECT_EQ(cloud_.document_requests().size(), 2u);

  auto listings = cloud_.desktop_resource_requests();
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(listings[0].query, "types=expert_team_template");
  const std::string bearer = listings[0].header("Authorization");
  EXPECT_TRUE(bearer.starts_with("Bearer ")) << bearer;
  EXPECT_EQ(bearer, "Bearer " + *run(auth->get_session_key()));
  // The session key goes to the tenant listing only; a manifest URL is fetched without it.
  for (const auto& r : cloud_.document_requests()) EXPECT_EQ(r.header("Authorization"), "");
}

TEST_F(ExpertTeamSync, BadItemsAreLoggedAndSkippedWhileTheOthersAreStored) {
  tarvo::testing::ProcessLog log(kTarget);
  const std::string good = snapshot_text("t", "1"), changed = snapshot_text("t", "2");
  const std::string url_good = cloud_.put_document("good.json", good);
  const std::string url_changed = cloud_.put_document("changed.json", changed);
  const std::string url_text = cloud_.put_document("text.json", "not json");
  const std::string url_slow = cloud_.put_document("slow.json", good, 60s);
  const std::string url_missing = cloud_.server().url("/documents/missing.json");
  // Cached before: version 2 edited by hand (digest no longer matches), version 3 an older good copy.
  fs::create_directories(cache() / "t");
  // The unnamed stream is destroyed at the end of the statement, which writes the text out and
  // closes the file before the sync reads it.
  std::ofstream(cache() / "t" / "2.json") << "edited";
  std::ofstream(cache() / "t" / "3.json") << "old copy";
  cloud_.set_desktop_resources(
      json{{"data",
            {item("t", "1", url_good, sha256_hex(good)), item("t", "2", url_changed, sha256_hex(changed)),
             item("t", "3", url_good, std::string(64, 'a')), item("t", "   ", url_good, std::nullopt),
             item("t", "4", url_text, std::nullopt), item("t", "5", url_missing, std::nullopt),
             item("t", "6", url_slow, std::nullopt), item("../up", "CON", url_good, std::nullopt)}}}
          .dump());
  // The slow document waits 60 s against a download limit of 2 s, so it fails without using up the
  // 15 s allowed for the listing.
  auto synced = sync(signed_in(), 15s, 2s);  // only the slow document takes longer
  ASSERT_TRUE(synced) << synced.error().full_text();
  // Of eight items three are stored, four are logged as failures, and the one with a blank version
  // is passed over without a warning.
  EXPECT_EQ(*synced, 3u) << "versions 1 and 2, and the odd names";
  EXPECT_EQ(cached("t", "2.json"), changed);
  EXPECT_EQ(cached("t", "3.json"), "old copy") << "a wrong digest leaves the old file";
  // The slash becomes %2F and the name CON gets a leading underscore. The stored body says team t,
  // version 1, so the sync does not compare a snapshot's identity with its listing.
  EXPECT_EQ(cached("..%2Fup", "_CON.json"), good) << "odd names stay inside the cache";
  EXPECT_FALSE(fs::exists(cache() / "t" / "4.json"));
  EXPECT_FALSE(fs::exists(cache() / "t" / "3.json.tmp"));

  const std::vector<std::string> warnings = {
      "[expert_team_template_refresh] t@3: sha256 mismatch for " + url_good + ": expected " +
          std::string(64, 'a') + ", got " + sha256_hex(good),
      "[expert_team_template_refresh] t@4: parsing expert team snapshot from " + url_text,
      "[expert_team_template_refresh] t@5: manifest HTTP 404 Not Found from " + url_missing,
      "[expert_team_template_refresh] t@6: GET " + url_slow,
  };
  for (const auto& w : warnings) EXPECT_EQ(log.messages_with(w).size(), 1u) << w;
  // The total has to match as well, so an extra warning, for instance for the blank version, would
  // fail the test.
  EXPECT_EQ(log.messages_with("[expert_team_template_refresh]").size(), warnings.size());
}

TEST_F(ExpertTeamSync, JobFailuresCarryTheirTexts) {
  struct Case {
    std::string listing;
    int status;
    std::chrono::milliseconds delay;
    std::string error;  // the whole message, or its beginning when it ends with "…"
  };
  // The second listing has an item without a manifestUrl: one incomplete item fails the whole
  // decode, unlike the bad downloads that are skipped singly. The last answer is delayed 60 s to
  // run into the 2 s listing limit chosen below.
  const std::vector<Case> cases = {
      {R"({"error":"bad key"})", 401, 0ms, R"(API error (401 Unauthorized): {"error":"bad key"})"},
      {R"({"data":[{"resourceId":"t","version":"1"}]})", 200, 0ms, "error decoding response body"},
      {R"({"data":null})", 200, 0ms, "error decoding response body"},
      {R"({"data":[]})", 200, 60s, "Network error: …"},
  };
  auto auth = signed_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    cloud_.set_desktop_resources(c.listing, c.status, c.delay);
    auto synced = sync(auth, c.delay > 0ms ? 2s : 15s);
    ASSERT_FALSE(synced);
    // The ellipsis takes three bytes in UTF-8, so cutting three from the end leaves "Network
    // error: " as the required beginning; the rest of that message is left open.
    if (c.error.ends_with("…"))
      EXPECT_TRUE(synced.error().message().starts_with(c.error.substr(0, c.error.size() - 3)))
          << synced.error().message();
    else
      EXPECT_EQ(synced.error().message(), c.error);
  }
  cloud_.set_desktop_resources(R"({"data":[]})");
  auto empty = sync(auth);
  ASSERT_TRUE(empty) << empty.error().full_text();
  EXPECT_EQ(*empty, 0u);
  // Neither the failed runs nor the empty listing create the cache folder.
  EXPECT_FALSE(fs::exists(cache()));

  // Nobody signed in: the session key's own message.
  (void)run(auth->logout());
  // The same manager is used after its logout, so the failure comes from the missing login and not
  // from a manager that never had one.
  auto signed_out = sync(auth);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().message(), "未登录");
}

}  // namespace
}  // namespace tarvo::server
