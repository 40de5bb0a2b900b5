// GET /api/v1/workplace-directory of the console program itself, against the loopback tenant service
// reached through ZUVON_TENANT_BASE_URL: the query checks, the fresh and stale caches, the one background
// refresh per language, the loads without a cache and the forced refresh.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "server/catalogs/workplace_directory/workplace_directory_records.h"
#include "support/cloud_fixture.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "support/workplace_directory_fixture.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

using nlohmann::json;
using tarvo::test::DirectoryMode;

// The id cached-emp marks an answer served from this text, while the tests look for emp-writer to
// recognise a refreshed one. The keys are not in sorted order here, so a route answer is compared
// with answer_of(kCached) and only the file itself with kCached.
constexpr const char* kCached =
    R"({"schemaVersion":7,"categories":[{"categoryId":"office","display":{"name":"办公"}}],)"
    R"("items":[{"resourceType":"employee_template","resourceId":"cached-emp","version":"1",)"
    R"("manifestSize":12345,"minDesktopVersion":"99.0.0","featured":true}]})";

// Each test gets its own home, data folder and loopback cloud. Tests seed the cache file on disk,
// choose how the cloud answers through directory_, then judge the route by its answer, by the
// requests the cloud counted and by the files left under data_.
class WorkplaceDirectoryRoute : public ::testing::Test {
 protected:
  // A test that stops early on a failed ASSERT in Held mode would leave a catalog request waiting,
  // so it is let go before the members are destroyed.
  ~WorkplaceDirectoryRoute() override { directory_.release_catalog(); }

  // All three service addresses lead to the same loopback server. The tenant address carries a
  // trailing slash on purpose of coverage: the URL expected in the malformed case has a single
  // slash before v1, so the program has to join the two without doubling it.
  std::unique_ptr<WebApiProgram> start() {
    return std::make_unique<WebApiProgram>(
        home_.path(), data_.path(), std::nullopt,
        std::vector<std::pair<std::string, std::string>>{{"TARVO_CLOUD_TENANT_URL", cloud_.base_url()},
                                                         {"TARVO_CLOUD_OPS_URL", cloud_.base_url()},
                                                         {"ZUVON_TENANT_BASE_URL", cloud_.base_url() + "/"}});
  }
  // The cloud must be told to accept the login before the program sends it. Tests of the
  // signed-out answers skip this call.
  void sign_in(WebApiProgram& program) {
    cloud_.account().accept_login("alice", "pw");
    auto r = net::HttpRequest::post(program.url("/api/v1/account/session"));
    r.json(R"({"username":"alice","password":"pw"})");
    auto answer = program.send(std::move(r));
    ASSERT_EQ(answer.status(), 200) << answer.text();
  }
  net::HttpResponse directory(WebApiProgram& program, const std::string& query = "",
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    return program.get("/api/v1/workplace-directory" + query, std::move(headers));
  }
  // The default name matches the language the route falls back to when the query gives none.
  fs::path cache_file(const std::string& name = "zh-CN.json") const {
    return data_.path() / "workplace-directory-cache" / name;
  }
  // The cache's age is its modification time, so that is set after the write, which would
  // otherwise reset it to now. A negative age puts the time in the future: -1h gives now + 1h.
  void seed(const std::string& text, std::chrono::seconds age, const std::string& name = "zh-CN.json") {
    testing::write_text_file(cache_file(name), text);
    fs::last_write_time(cache_file(name), fs::file_time_type::clock::now() - age);
  }
  // The answer the route gives for a catalog text: the value form, keys sorted, every member present.
  static std::string answer_of(const std::string& catalog) {
    auto decoded = server::catalogs::workplace_directory::decode_workplace_directory_text(catalog);
    EXPECT_TRUE(decoded) << decoded.error().message();
    // The expected text comes from the project's own decoder and writer, so a comparison shows
    // which catalog was answered without a second hand-written copy of the output.
    return to_json_text(server::catalogs::workplace_directory::workplace_directory_value(*decoded));
  }

  // directory_ is built from cloud_.server(), so cloud_ has to be declared first; it is then also
  // destroyed after it.
  tarvo::test::CloudFixture cloud_;
  tarvo::test::WorkplaceDirectoryFixture directory_{cloud_.server()};
  testing::TempDir home_, data_;
};

// A bad query gives 400 even with a foreign Origin, and the same Origin with a valid query gives
// 403, which together prove the order of the two checks. Only the exact words true and false are
// shown to pass as forceRefresh; 1, TRUE, an empty value and a repeated key are refused.
TEST_F(WorkplaceDirectoryRoute, QueriesAreReadBeforeTheOriginCheck) {
  auto program = start();
  const std::vector<std::pair<std::string, std::string>> evil = {{"Origin", "http://evil.example"}};
  for (const char* query : {"?forceRefresh=1", "?forceRefresh=TRUE", "?forceRefresh=", "?lang=a&lang=b",
                            "?forceRefresh=true&forceRefresh=true"}) {
    for (const auto& headers : {std::vector<std::pair<std::string, std::string>>{}, evil}) {
      auto r = directory(*program, query, headers);
      EXPECT_EQ(r.status(), 400) << query;
      EXPECT_TRUE(r.text().starts_with("Failed to deserialize query string: ")) << query << " " << r.text();
    }
  }
  auto refused = directory(*program, "?forceRefresh=false", evil);
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(json::parse(refused.text()).at("error"), "origin forbidden");
  EXPECT_TRUE(directory_.catalog_requests().empty());
}

// 29 minutes is still fresh and the next test's 31 is stale, so the two hold the limit from both
// sides. The queries show that lang is trimmed, that a blank one (+ decodes to a space) means
// zh-CN, and that unknown keys are ignored.
TEST_F(WorkplaceDirectoryRoute, AFreshCacheIsAnsweredWithoutAskingTheCloud) {
  seed(kCached, std::chrono::minutes(29));
  // A different schemaVersion tells this file's answer from the zh-CN one.
  seed(R"({"schemaVersion":8})", std::chrono::seconds(0), "en-US.json");
  auto program = start();
  for (const char* query : {"?lang=%20zh-CN%20", "", "?lang=+", "?lang=zh-CN&forceRefresh=false&other=x"}) {
    auto r = directory(*program, query);
    ASSERT_EQ(r.status(), 200) << query << " " << r.text();
    EXPECT_EQ(r.text(), answer_of(kCached)) << query << ": nothing filtered, every key, keys sorted";
  }
  auto english = directory(*program, "?lang=%20en-US%09");
  ASSERT_EQ(english.status(), 200) << english.text();
  EXPECT_EQ(json::parse(english.text()).at("schemaVersion"), 8);
  EXPECT_TRUE(directory_.catalog_requests().empty()) << "signed out, and still no request was needed";
}

TEST_F(WorkplaceDirectoryRoute, AStaleCacheIsAnsweredAtOnceWhileOneRefreshRuns) {
  auto program = start();
  sign_in(*program);
  directory_.put_sample_catalog();
  // Held keeps the first refresh unfinished, so both requests below arrive while the language is
  // still being refreshed.
  directory_.set_mode(DirectoryMode::Held);
  seed(kCached, std::chrono::minutes(31));

  for (int i = 0; i < 2; ++i) {
    auto r = directory(*program);
    ASSERT_EQ(r.status(), 200) << r.text();
    EXPECT_EQ(r.text(), answer_of(kCached)) << "request " << i << " answered from the cache at once";
  }
  ASSERT_TRUE(tarvo::test::wait_until([&] { return directory_.catalog_requests().size() >= 1; }))
      << "the background refresh never asked the cloud";
  // Both route answers came back before this count, so a second refresh would have to show up here
  // as a second request.
  EXPECT_EQ(directory_.catalog_requests().size(), 1u) << "one refresh for the language";
  directory_.release_catalog();
  // The refresh runs behind the answers, so its results on disk are polled for: first the
  // rewritten catalog, then the template snapshots.
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    return testing::read_text_file(cache_file()).find("\"emp-writer\"") != std::string::npos;
  })) << "the refresh never rewrote the cache";
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    return fs::exists(data_.path() / "expert-team-templates-cache" / "team-review" / "2.0.json") &&
           fs::exists(data_.path() / "employee-templates-cache" / "emp-writer" / "1.2.0.json");
  })) << "the refresh never stored the snapshots";

  // Now fresh: answered from the new cache without a request.
  auto fresh = directory(*program);
  ASSERT_EQ(fresh.status(), 200);
  EXPECT_NE(fresh.text().find("emp-writer"), std::string::npos);
  EXPECT_EQ(directory_.catalog_requests().size(), 1u);

  // A modification time in the future is stale too. The first refresh may still be ending when its last
  // snapshot is on disk (its language still taken), and a request then starts none: asked again until one
  // starts.
  directory_.set_mode(DirectoryMode::Catalog);
  seed(kCached, -std::chrono::hours(1));
  auto future = directory(*program);
  ASSERT_EQ(future.status(), 200);
  EXPECT_EQ(future.text(), answer_of(kCached));
  // Asking again at most every 200 ms gives a request time to start its refresh before the next
  // one is sent. The count goes from 1 to 2 as soon as one does.
  auto last_asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    if (directory_.catalog_requests().size() >= 2) return true;
    if (std::chrono::steady_clock::now() - last_asked > std::chrono::milliseconds(200)) {
      EXPECT_EQ(directory(*program).status(), 200);
      last_asked = std::chrono::steady_clock::now();
    }
    return false;
  })) << "a cache from the future started no refresh";
  EXPECT_EQ(directory_.catalog_requests().size(), 2u) << "one refresh of the future cache";
}

// With no cache file the request itself waits for the cloud, so each cloud failure becomes the
// answer. The steps go from signed out, which sends nothing, through a 503 and an undecodable body
// to a good catalog, and the cache file must be absent until that last step.
TEST_F(WorkplaceDirectoryRoute, WithoutACacheTheLoadAnswersAndItsFailuresAre422) {
  auto program = start();
  auto signed_out = directory(*program);
  EXPECT_EQ(signed_out.status(), 422);
  EXPECT_EQ(signed_out.text(), R"({"error":"未登录"})");
  EXPECT_TRUE(directory_.catalog_requests().empty());

  sign_in(*program);
  directory_.set_mode(DirectoryMode::Busy);
  auto busy = directory(*program);
  EXPECT_EQ(busy.status(), 422);
  EXPECT_EQ(busy.text(), R"({"error":"API error (503 Service Unavailable): busy"})");
  EXPECT_FALSE(fs::exists(cache_file()));

  directory_.set_mode(DirectoryMode::Malformed);
  // The language has an inner space, which trimming leaves alone, so the error shows it encoded
  // again as %20 in the cloud URL.
  auto malformed = directory(*program, "?lang=en%20US");
  EXPECT_EQ(malformed.status(), 422);
  EXPECT_EQ(json::parse(malformed.text()).at("error"),
            "decoding workplace directory from " + cloud_.base_url() +
                "/v1/workplace-directory?types=employee_template,expert_team_template&lang=en%20US");

  directory_.set_mode(DirectoryMode::Catalog);
  const json sample = directory_.put_sample_catalog();
  auto loaded = directory(*program);
  ASSERT_EQ(loaded.status(), 200) << loaded.text();
  EXPECT_EQ(loaded.text(), answer_of(sample.dump()));
  EXPECT_TRUE(fs::exists(cache_file()));
  // No polling here, unlike the background refresh: the snapshots must already be on disk when the
  // answer arrives.
  EXPECT_TRUE(fs::exists(data_.path() / "employee-templates-cache" / "emp-writer" / "1.2.0.json"))
      << "answered after the prefetch";
  EXPECT_TRUE(fs::exists(data_.path() / "expert-team-templates-cache" / "team-review" / "2.0.json"));
}

// The seeded cache has age zero, so without forceRefresh it would be answered directly. A 503 must
// reach the caller although that usable cache exists.
TEST_F(WorkplaceDirectoryRoute, AForcedRefreshAsksTheCloudAndNeverFallsBack) {
  seed(kCached, std::chrono::seconds(0));
  auto program = start();
  sign_in(*program);
  directory_.set_mode(DirectoryMode::Busy);
  auto failed = directory(*program, "?forceRefresh=true");
  EXPECT_EQ(failed.status(), 422);
  EXPECT_EQ(failed.text(), R"({"error":"API error (503 Service Unavailable): busy"})");
  // A failed refresh leaves the cache byte for byte as it was.
  EXPECT_EQ(testing::read_text_file(cache_file()), kCached);

  directory_.set_mode(DirectoryMode::Catalog);
  const json sample = directory_.put_sample_catalog();
  auto forced = directory(*program, "?forceRefresh=true&lang=zh-CN");
  ASSERT_EQ(forced.status(), 200) << forced.text();
  EXPECT_EQ(forced.text(), answer_of(sample.dump()));
  // One request from the failed attempt and one from the successful one; rfind from position 0
  // returning 0 means the header starts with Bearer.
  EXPECT_EQ(directory_.catalog_requests().size(), 2u);
  EXPECT_EQ(directory_.catalog_requests()[1].header("Authorization").rfind("Bearer ", 0), 0u);
  EXPECT_NE(testing::read_text_file(cache_file()), kCached) << "the cache is rewritten";
}

}  // namespace
}  // namespace tarvo::web_api::test
