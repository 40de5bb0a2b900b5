// The catalog load against the loopback tenant service: the request, the directory cache, the snapshot
// prefetch into both template caches, the fallback to the cache, the freshness rule and the background
// refresh's in-flight set.
#include "server/catalogs/workplace_directory/workplace_directory_catalog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/auth_test_support.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/sha256.h"
#include "common/unicode.h"
#include "llm/gateway.h"
#include "llm/gateway_auth.h"
#include "server/catalogs/workplace_directory/workplace_directory_answer.h"
#include "storage/crypto.h"
#include "storage/global_config_store.h"
#include "support/checked_runtime.h"
#include "support/cloud_fixture.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "support/workplace_directory_fixture.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using test::DirectoryMode;

// Drives the workplace directory load against a local tenant service and compares its result with
// the cache files, the log and the requests received. A load asks for the session key, fetches the
// catalog, writes it to a file per language and then downloads the listed snapshots into two
// template caches; on failure it may answer from the file instead. The answer function sits on
// top, serving the cached file and starting a background refresh when it is too old. The set of
// languages being refreshed is shared state outside the fixture, so a refresh has to take its
// language out again.
constexpr const char* kTarget = "app_lib::server::workplace_directory";

class WorkplaceDirectoryCache : public testing::FreshHomeTest {
 protected:
  WorkplaceDirectoryCache() { runtime_.start(); }
  ~WorkplaceDirectoryCache() override {
    // A catalog answer still held back by a test is let go before the runtime stops, so that the
    // server side is not left waiting on it.
    directory_.release_catalog();
    runtime_.stop();
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }
  // Created once per test and without a login. Tests that need one call sign_in() first; the
  // signed-out test relies on getting the manager as it is.
  std::shared_ptr<auth::AuthManager> manager() {
    if (auth_) return auth_;
    global_ = std::make_shared<storage::GlobalConfigStore>(
        storage::GlobalConfigStore::open(tarvo_home() / "global"));
    auto key = storage::load_master_key(tarvo_home() / "crypto");
    EXPECT_TRUE(key) << key.error().full_text();
    auth_ = auth::AuthManager::create(global_, key ? *key : nullptr, tarvo_home(), "workplace-directory-test");
    return auth_;
  }
  // It returns void because ASSERT_TRUE needs that. A failed login ends this helper but not the
  // calling test, whose later checks then fail too.
  void sign_in() {
    cloud_.account().accept_login("alice", "pw");
    auto outcome = run(manager()->login("alice", "pw"));
    ASSERT_TRUE(outcome) << outcome.error().message();
  }
  // An empty argument means the fixture's own server, so a test that wants an empty base address
  // passes "/" and lets the trimming reduce it.
  catalogs::workplace_directory::WorkplaceDirectorySource source(std::string base = {}) {
    catalogs::workplace_directory::WorkplaceDirectorySource s;
    s.data_home = tarvo_home();
    s.auth = manager();
    // The two extra slashes make each load through the default source prove that trailing slashes
    // are trimmed before the path is added.
    if (base.empty()) base = cloud_.base_url() + "//";
    // The base is captured by value, since the source outlives this call and is handed on to
    // tasks.
    s.tenant_base_override = [base] { return std::optional<std::string>(base); };
    return s;
  }
  // With use_cache false a failed request is returned as an error; with true a readable cache file
  // may take its place. Either way the cloud is asked first.
  catalogs::workplace_directory::DirectoryLoad load(bool use_cache, std::string lang = "zh-CN") {
    return run(catalogs::workplace_directory::load_workplace_directory_catalog(source(), std::move(lang), use_cache));
  }
  // The address as it must appear in requests and error texts: one slash after the host and a
  // plain comma. The language is not escaped here, so this fits codes such as zh-CN but not "en
  // US".
  std::string catalog_url(const std::string& lang = "zh-CN") const {
    return cloud_.base_url() + "/v1/workplace-directory?types=employee_template,expert_team_template&lang=" + lang;
  }
  fs::path cache_dir() const { return tarvo_home() / "workplace-directory-cache"; }
  fs::path cache_file(const std::string& name = "zh-CN.json") const { return cache_dir() / name; }
  fs::path employee_cache() const { return tarvo_home() / "employee-templates-cache"; }
  fs::path team_cache() const { return tarvo_home() / "expert-team-templates-cache"; }
  // Writes the text as given, without checking it, so tests can plant broken cache files as well
  // as good ones.
  void seed_cache(const std::string& text, const std::string& name = "zh-CN.json") {
    testing::write_text_file(cache_file(name), text);
  }
  // One expert-team item with the given id, version, URL and digest.
  static json team_item(const std::string& id, const std::string& version, const std::string& url,
                        const std::string& digest) {
    return json{{"resourceType", "expert_team_template"}, {"resourceId", id}, {"version", version},
                {"manifestUrl", url}, {"manifestSha256", digest}};
  }
  // Only the items key is sent, leaving the other parts of the catalog to their defaults.
  void catalog_of(const json& items) { directory_.set_catalog(json{{"items", items}}.dump()); }

  async::Runtime runtime_{test::checked_runtime_options()};
  test::CloudFixture cloud_;
  // Members are built in this order: the environment and the directory routes both need cloud_ to
  // exist, and they are destroyed before it.
  test::ScopedCloudEnv env_{cloud_.base_url()};
  test::WorkplaceDirectoryFixture directory_{cloud_.server()};
  std::shared_ptr<storage::GlobalConfigStore> global_;
  std::shared_ptr<auth::AuthManager> auth_;
};

TEST_F(WorkplaceDirectoryCache, NamesOfTheCacheFileAndTheRequest) {
  // Characters outside the unreserved URL set are escaped byte by byte: the slash cannot open a
  // subfolder, and 中 turns into its three UTF-8 bytes, E4 B8 AD. A dot is kept, so "x~_." ends up
  // with two dots before json.
  const struct {
    const char* lang;
    const char* file;
  } cases[] = {{"zh-CN", "zh-CN.json"}, {"en US", "en%20US.json"}, {"a/b", "a%2Fb.json"}, {"x~_.", "x~_..json"},
               {"中", "%E4%B8%AD.json"}};
  for (const auto& c : cases)
    EXPECT_EQ(catalogs::workplace_directory::workplace_directory_cache_file("/d", c.lang), fs::path("/d") / c.file) << c.lang;
  EXPECT_EQ(catalogs::workplace_directory::workplace_directory_cache_dir("/home/x"), fs::path("/home/x/workplace-directory-cache"));
  // All trailing slashes go, while the path "/base" stays.
  EXPECT_EQ(catalogs::workplace_directory::workplace_directory_base_url(source("http://h:1/base//")), "http://h:1/base");
  EXPECT_EQ(catalogs::workplace_directory::workplace_directory_base_url(source("/")), "") << "an empty override still counts as set";
  EXPECT_EQ(catalogs::workplace_directory::workplace_directory_request_url("http://h", "en US"),
            "http://h/v1/workplace-directory?types=employee_template,expert_team_template&lang=en%20US");
}

TEST_F(WorkplaceDirectoryCache, FreshMeansNotInTheFutureAndUnderThirtyMinutesOld) {
  // A fixed instant keeps the test apart from the real clock. A negative age puts the file in the
  // future: now - (-1s) is one second after now, and that is not fresh.
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  const struct {
    // The range is half open: 1799 s is fresh, 1800 s no longer is.
    std::chrono::seconds age;
    bool fresh;
  } cases[] = {{0s, true}, {1s, true}, {1799s, true}, {1800s, false}, {1801s, false}, {-1s, false}, {-3600s, false}};
  for (const auto& c : cases) EXPECT_EQ(catalogs::workplace_directory::is_directory_cache_fresh(now - c.age, now), c.fresh) << c.age.count();
}

TEST_F(WorkplaceDirectoryCache, ALoadStoresTheCatalogAndEveryListedSnapshot) {
  sign_in();
  const json sample = directory_.put_sample_catalog();
  auto loaded = load(false);
  ASSERT_TRUE(loaded) << loaded.error();
  // The sample holds three items, of which two are of kinds that have a template cache. The third
  // stays in the catalog although nothing is downloaded for it.
  EXPECT_EQ(loaded->items.size(), 3u);

  auto requests = directory_.catalog_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/workplace-directory?types=employee_template,expert_team_template&lang=zh-CN")
      << "no doubled slash, the comma as it is";
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + *run(manager()->get_session_key()));

  // The file holds the decoded catalog written out again, not the bytes received, so keys the
  // records do not know are not kept in it.
  EXPECT_EQ(testing::read_text_file(cache_file()), catalogs::workplace_directory::workplace_directory_pretty_text(*loaded));
  EXPECT_EQ(testing::read_text_file(employee_cache() / "emp-writer" / "1.2.0.json"),
            test::WorkplaceDirectoryFixture::sample_employee_snapshot());
  EXPECT_EQ(testing::read_text_file(team_cache() / "team-review" / "2.0.json"),
            test::WorkplaceDirectoryFixture::sample_expert_team_manifest())
      << "byte for byte";
  auto snapshots = directory_.snapshot_requests();
  EXPECT_EQ(snapshots.size(), 2u) << "the item of another kind is not downloaded";
  // Snapshots are fetched without the session key; only the catalog request carries it.
  for (const auto& r : snapshots) EXPECT_EQ(r.header("Authorization"), "") << r.target;
  // The whole home folder is searched, so a temporary file left behind in any of the three caches
  // would be found.
  for (const auto& entry : fs::recursive_directory_iterator(tarvo_home()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();

  // Everything cached matches its digest: a second load downloads nothing.
  auto again = load(false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(directory_.snapshot_requests().size(), 2u);
  // The catalog itself is requested again each time; it is only the snapshots that the cache
  // spares.
  EXPECT_EQ(directory_.catalog_requests().size(), 2u);
}

TEST_F(WorkplaceDirectoryCache, CloudFailuresGiveTheirTextWithoutAUsableCache) {
  sign_in();
  seed_cache("{\"items\": [");  // cut short: the same as no cache
  const struct {
    DirectoryMode mode;
    std::string error;
  } cases[] = {
      {DirectoryMode::Busy, "API error (503 Service Unavailable): busy"},
      {DirectoryMode::Malformed, "decoding workplace directory from " + catalog_url()},
  };
  for (const auto& c : cases) {
    directory_.set_mode(c.mode);
    // Both settings must give the same error: allowing the cache changes nothing when its file
    // does not decode.
    for (bool use_cache : {false, true}) {
      auto loaded = load(use_cache);
      ASSERT_FALSE(loaded) << c.error;
      EXPECT_EQ(loaded.error(), c.error);
    }
  }
  // An answer slower than the load's limit is a failed send.
  directory_.set_mode(DirectoryMode::Held);
  auto hurried = source();
  // Shortens the limit for this one source, so that the held answer runs into it after 200 ms
  // instead of the usual wait.
  hurried.request_limit = 200ms;
  auto slow = run(catalogs::workplace_directory::load_workplace_directory_catalog(hurried, "zh-CN", false));
  // Releases the held answer once the load has given up, before the assertions, so that a failing
  // assertion does not leave it pending.
  directory_.release_catalog();
  ASSERT_FALSE(slow);
  // A timeout reads just like an unreachable host below: the text names the request and not the
  // cause.
  EXPECT_EQ(slow.error(), "GET " + catalog_url());

  test::HttpTestServer closed;
  // The address of a server that did run and is then stopped, so that nothing answers there when
  // the load tries it.
  const std::string gone = closed.url("");
  closed.stop();
  auto unreachable = run(catalogs::workplace_directory::load_workplace_directory_catalog(source(gone), "zh-CN", true));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(),
            "GET " + gone + "/v1/workplace-directory?types=employee_template,expert_team_template&lang=zh-CN");
  // None of the failed loads went on to the snapshots.
  EXPECT_TRUE(directory_.snapshot_requests().empty());
}

TEST_F(WorkplaceDirectoryCache, AFailedLoadFallsBackToTheCacheOfAnyAgeWithoutPrefetch) {
  sign_in();
  // The cached catalog names a snapshot that the server really offers, with no copy on disk. If
  // the fallback did prefetch, the request would show up, so its absence below means something.
  const std::string cached = R"({"schemaVersion":3,"items":[{"resourceType":"expert_team_template",)"
                             R"("resourceId":"t","version":"1","manifestUrl":")" +
                             directory_.put_snapshot("t.json", "{}") + R"("}]})";
  seed_cache(cached);
  fs::last_write_time(cache_file(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  // Read back rather than computed, because the file system may store the time more coarsely than
  // it was given.
  const auto written = fs::last_write_time(cache_file());
  const struct {
    DirectoryMode mode;
    std::string error;
  } cases[] = {
      {DirectoryMode::Busy, "API error (503 Service Unavailable): busy"},
      {DirectoryMode::Malformed, "decoding workplace directory from " + catalog_url()},
  };
  for (const auto& c : cases) {
    directory_.set_mode(c.mode);
    // A new capture for each case, so the count of one below covers this case's two loads and not
    // those of the case before.
    tarvo::testing::ProcessLog log(kTarget);
    // A forced load reports the failure even though a readable cache exists, and it must not log
    // the fallback line: exactly one is expected after both loads.
    auto forced = load(false);
    ASSERT_FALSE(forced) << c.error;
    EXPECT_EQ(forced.error(), c.error);
    auto loaded = load(true);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->schema_version, 3);
    EXPECT_EQ(log.messages_with("[workplace_directory_catalog] remote load failed, using cached directory: " + c.error)
                  .size(),
              1u);
    EXPECT_EQ(testing::read_text_file(cache_file()), cached) << "the cache is not rewritten";
    // An unchanged time matters as much as unchanged bytes: a rewrite would make a month-old
    // catalog look fresh.
    EXPECT_EQ(fs::last_write_time(cache_file()), written);
  }
  EXPECT_TRUE(directory_.snapshot_requests().empty());
  EXPECT_FALSE(fs::exists(team_cache()));
}

TEST_F(WorkplaceDirectoryCache, SignedOutTheLoadEndsAtTheSessionKey) {
  auto none = load(true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "未登录");
  // Without a session key the load stops before it sends anything.
  EXPECT_TRUE(directory_.catalog_requests().empty());
  // The blanks after the object are allowed, and the missing login counts as a failed load like
  // any other, so the cache may answer.
  seed_cache(R"({"schemaVersion":5}   )");
  auto cached = load(true);
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(cached->schema_version, 5);
  EXPECT_TRUE(directory_.catalog_requests().empty());
}

TEST_F(WorkplaceDirectoryCache, CacheFilesThatDoNotDecodeCountAsAbsent) {
  // In turn: empty, cut short, text after the object, a second object, a byte order mark, null,
  // and a byte that is not UTF-8. A reader that stopped at the end of the first object would
  // wrongly accept the third and fourth.
  const char* bodies[] = {"", "{\"schemaVersion\": 1", "{} x", "{}{}", "\xef\xbb\xbf{}", "null", "{\"items\":\"\xff\"}"};
  for (const char* body : bodies) {
    seed_cache(body);
    EXPECT_FALSE(catalogs::workplace_directory::read_cached_workplace_directory(cache_dir(), "zh-CN")) << body;
  }
  seed_cache("\n {\"schemaVersion\": 2} \n");
  auto cached = catalogs::workplace_directory::read_cached_workplace_directory(cache_dir(), "zh-CN");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->schema_version, 2);
  // Each language has its own file; the zh-CN catalog does not stand in for another language.
  EXPECT_FALSE(catalogs::workplace_directory::read_cached_workplace_directory(cache_dir(), "en-US"));
}

TEST_F(WorkplaceDirectoryCache, ExpertTeamFilesAreNamedSafelyAndKeptWhileTheirDigestHolds) {
  sign_in();
  // The body names team t, yet it is stored under other ids below: expert team files are checked
  // by digest and not by the identity inside them, unlike employee snapshots.
  const std::string body = R"({"teamId":"t"})";
  const std::string url = directory_.put_snapshot("team.json", body);
  const std::string digest = sha256_hex(body);
  // Already cached: kept without a digest, and with one that differs only in letter case.
  testing::write_text_file(team_cache() / "kept" / "1.json", "old, no digest");
  testing::write_text_file(team_cache() / "upper" / "1.json", body);
  testing::write_text_file(team_cache() / "stale" / "1.json", "old copy");
  testing::write_text_file(team_cache() / "blank" / "1.json", "old, blank digest");
  tarvo::testing::ProcessLog log(kTarget);
  // Nine items, each with its own outcome. The last two, a blank id and a blank URL, cause neither
  // a request nor a failure line.
  catalog_of(json::array({team_item("..", "1", url, digest), team_item("a/b", "1.", url, digest),
                          team_item("kept", "1", url, ""), team_item("upper", "1", url, unicode::to_upper(digest)),
                          team_item("stale", "1", url, std::string(64, '0')),
                          team_item("blank", "1", url, "   "), team_item("blank", "2", url, "   "),
                          team_item(" ", "1", url, ""), team_item("x", "1", "  ", "")}));
  auto loaded = load(false);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->items.size(), 9u) << "failed items stay in the catalog";

  // An id of ".." gets an underscore in front, and so does the version "1."; the slash in "a/b" is
  // escaped, so each id stays a single folder.
  EXPECT_EQ(testing::read_text_file(team_cache() / "_.." / "1.json"), body);
  EXPECT_EQ(testing::read_text_file(team_cache() / "a%2Fb" / "_1..json"), body);
  // This is where team_cache()/../1.json would have landed if the id had been used as it is.
  EXPECT_FALSE(fs::exists(tarvo_home() / "1.json"));
  EXPECT_EQ(testing::read_text_file(team_cache() / "kept" / "1.json"), "old, no digest");
  EXPECT_EQ(testing::read_text_file(team_cache() / "upper" / "1.json"), body);
  EXPECT_EQ(testing::read_text_file(team_cache() / "stale" / "1.json"), "old copy")
      << "a download whose digest differs leaves the old file";
  // A blank digest counts as none when a cached file exists, so the old copy stays without a
  // download.
  EXPECT_EQ(testing::read_text_file(team_cache() / "blank" / "1.json"), "old, blank digest");
  EXPECT_FALSE(fs::exists(team_cache() / "blank" / "2.json"));
  // Kept and blank@1 pass without a digest and upper passes by its digest, so these cause no
  // request. Stale is fetched because its cached copy does not match.
  EXPECT_EQ(directory_.snapshot_requests().size(), 4u) << "..; a/b; stale; blank@2";

  const std::string prefix = "[workplace_directory_catalog] snapshot cache failed for expert_team_template ";
  auto failures = log.messages_with(prefix);
  ASSERT_EQ(failures.size(), 2u);
  // The failures are expected in catalog order, stale before blank.
  EXPECT_EQ(failures[0], prefix + "stale@1: sha256 mismatch for " + url + ": expected " + std::string(64, '0') +
                             ", got " + digest);
  // After a download the blank digest is compared as it stands: its three spaces match no hash,
  // and they appear between "expected " and the comma.
  EXPECT_EQ(failures[1], prefix + "blank@2: sha256 mismatch for " + url + ": expected    , got " + digest);
}

TEST_F(WorkplaceDirectoryCache, EmployeeSnapshotsMustCarryTheListedIdentity) {
  sign_in();
  const std::string good = test::WorkplaceDirectoryFixture::sample_employee_snapshot();
  const std::string url = directory_.put_snapshot("emp.json", good);
  const std::string bad = directory_.put_snapshot("bad.json", "not json");
  auto item = [](const std::string& id, const std::string& version, const std::string& u) {
    return json{{"resourceType", "employee_template"}, {"resourceId", id}, {"version", version}, {"manifestUrl", u}};
  };
  tarvo::testing::ProcessLog log(kTarget);
  // The same good snapshot is listed once as 9.9 and once as 1.2.0, and only the second agrees
  // with its contents. The fourth item spells its kind with a capital E, so it is not the known
  // kind.
  catalog_of(json::array({item("emp-writer", "9.9", url), item("emp-writer", "1.2.0", bad),
                          item("emp-writer", "1.2.0", url),
                          json{{"resourceType", "Employee_template"}, {"resourceId", "e"}, {"version", "1"},
                               {"manifestUrl", url}}}));
  auto loaded = load(false);
  ASSERT_TRUE(loaded) << loaded.error();
  const std::string prefix = "[workplace_directory_catalog] snapshot cache failed for employee_template ";
  auto failures = log.messages_with(prefix);
  ASSERT_EQ(failures.size(), 2u);
  // The text gives both identities, first the one the directory lists and then the one found in
  // the snapshot.
  EXPECT_EQ(failures[0], prefix + "emp-writer@9.9: employee snapshot identity mismatch: directory emp-writer@9.9, "
                                  "snapshot emp-writer@1.2.0");
  EXPECT_EQ(failures[1], prefix + "emp-writer@1.2.0: parsing snapshot from " + bad);
  EXPECT_FALSE(fs::exists(employee_cache() / "emp-writer" / "9.9.json"));
  // The bad document listed first for this id and version does not keep the later good one from
  // being stored.
  EXPECT_TRUE(fs::exists(employee_cache() / "emp-writer" / "1.2.0.json"));
}

TEST_F(WorkplaceDirectoryCache, ACacheWriteFailureIsLoggedAndTheLoadGoesOn) {
  sign_in();
  // A plain file at the folder's path makes creating the folder fail, which forces the write error
  // without touching permissions.
  testing::write_text_file(cache_dir(), "a file where the cache folder belongs");
  directory_.put_sample_catalog();
  tarvo::testing::ProcessLog log(kTarget);
  auto loaded = load(false);
  // The cache is a convenience here: the catalog already received is still returned, and the line
  // below records the failed write.
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(log.messages_with("[workplace_directory_catalog] cache write failed: creating " + cache_dir().string())
                .size(),
            1u);
  EXPECT_TRUE(fs::exists(team_cache() / "team-review" / "2.0.json")) << "the prefetch still ran";
}

TEST_F(WorkplaceDirectoryCache, TheBackgroundRefreshLeavesTheInFlightSetWhateverHappens) {
  sign_in();
  // A minimal readable cache, so that the refresh in Busy mode can fall back and ends without an
  // error.
  seed_cache("{}");
  for (DirectoryMode mode : {DirectoryMode::Busy, DirectoryMode::Catalog}) {
    directory_.set_mode(mode);
    directory_.put_sample_catalog();
    tarvo::testing::ProcessLog log(kTarget);
    // The task does not mark the language itself; its caller does so beforehand. insert returns
    // false when the language is already there, which lets a caller avoid starting a second
    // refresh.
    ASSERT_TRUE(catalogs::workplace_directory::refreshing_directory_languages().insert("zh-CN"));
    EXPECT_FALSE(catalogs::workplace_directory::refreshing_directory_languages().insert("zh-CN")) << "already there";
    run(catalogs::workplace_directory::refresh_workplace_directory_task(source(), "zh-CN"));
    // Left in the set, the language would count as being refreshed from then on.
    EXPECT_FALSE(catalogs::workplace_directory::refreshing_directory_languages().contains("zh-CN"));
    EXPECT_TRUE(log.messages_with("[workplace_directory_catalog] background refresh failed: ").empty())
        << "the cache answered";
  }
  EXPECT_NE(testing::read_text_file(cache_file()).find("\"emp-writer\""), std::string::npos)
      << "the good refresh rewrote the cache";
  // With the cache gone and the service busy nothing can answer, so this time the failure is
  // logged, and the language still has to leave the set.
  fs::remove(cache_file());
  directory_.set_mode(DirectoryMode::Busy);
  tarvo::testing::ProcessLog log(kTarget);
  catalogs::workplace_directory::refreshing_directory_languages().insert("zh-CN");
  run(catalogs::workplace_directory::refresh_workplace_directory_task(source(), "zh-CN"));
  EXPECT_FALSE(catalogs::workplace_directory::refreshing_directory_languages().contains("zh-CN"));
  EXPECT_EQ(log.messages_with("[workplace_directory_catalog] background refresh failed: API error (503 Service "
                              "Unavailable): busy")
                .size(),
            1u);
}

// A refresh left running after its answer goes under the keys of the account that asked, or not at all
// once that account has signed out; it never takes the login held by then.
TEST_F(WorkplaceDirectoryCache, TheBackgroundRefreshGoesUnderTheAskingAccountsKeysOrNotAtAll) {
  sign_in();
  seed_cache("{}");
  directory_.put_sample_catalog();
  const auto ids = run(manager()->current_account_ids());
  ASSERT_TRUE(ids);
  auto asked = source();
  // Ties the source to the tenant and user ids of the account signed in now, instead of to whoever
  // the manager holds when the task runs.
  asked.keys = llm::account_session_keys(manager(), ids->first, ids->second);
  const auto key = run(asked.keys->get_session_key());
  ASSERT_TRUE(key) << key.error().message();

  catalogs::workplace_directory::refreshing_directory_languages().insert("zh-CN");
  run(catalogs::workplace_directory::refresh_workplace_directory_task(asked, "zh-CN"));
  ASSERT_EQ(directory_.catalog_requests().size(), 1u);
  EXPECT_EQ(directory_.catalog_requests().back().header("Authorization"), "Bearer " + *key);

  // Another account signed in by the time it runs, then nobody: nothing is sent either time.
  auto bob = auth::testing::make_login(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), "bob", 2h, 2h, 48h);
  // The same tenant with a different user id, so a check that compared only the tenant would let
  // this login through.
  bob.user = auth::UserInfo{ids->second + 1, "bob", "bob@acme", "member"};
  bob.tenant.id = ids->first;
  ASSERT_TRUE(manager()->save_cloud_auth(bob));
  // Saving stores the login and restoring makes the manager take it up, so bob replaces alice
  // without a password login.
  run(manager()->restore_cloud_auth());
  // The server would accept bob's key, so the missing request is due to the client holding back
  // and not to a refusal.
  cloud_.account().accept_session_key(bob.session_key);
  // Makes sure the switch took place; otherwise the first pass below would test the old account.
  ASSERT_NE(run(manager()->current_account_ids()), ids);
  // The logout at the end of the first pass creates the state of the second.
  for (const char* state : {"the next account signed in", "nobody signed in"}) {
    SCOPED_TRACE(state);
    catalogs::workplace_directory::refreshing_directory_languages().insert("zh-CN");
    run(catalogs::workplace_directory::refresh_workplace_directory_task(asked, "zh-CN"));
    EXPECT_FALSE(catalogs::workplace_directory::refreshing_directory_languages().contains("zh-CN"));
    // Still the single request made for alice at the start.
    EXPECT_EQ(directory_.catalog_requests().size(), 1u)
        << "sent under " << directory_.catalog_requests().back().header("Authorization");
    (void)run(manager()->logout());
  }
}

TEST_F(WorkplaceDirectoryCache, TheAnswerJudgesTheCacheByTheClockItIsGiven) {
  sign_in();
  directory_.put_sample_catalog();
  seed_cache(R"({"schemaVersion":4})");
  // The file's own time is the base, so each case's age is exactly its offset, whatever precision
  // the file system keeps.
  const auto written = *catalogs::workplace_directory::directory_cache_modified(cache_file());
  const struct {
    std::chrono::seconds later;
    std::size_t requests_after;  // catalog requests once any refresh has ended
  } cases[] = {{0s, 0}, {1799s, 0}, {1800s, 1}, {-1s, 2}};
  for (const auto& c : cases) {
    // A refresh in an earlier pass may have rewritten the file, so both text and time are put back
    // before each case.
    seed_cache(R"({"schemaVersion":4})");
    fs::last_write_time(cache_file(), fs::file_time_type::clock::from_sys(written));
    // The instant is captured by value, so the clock stays valid if a refresh uses it after this
    // pass.
    catalogs::workplace_directory::DirectoryClock now = [at = written + c.later] { return at; };
    auto answered = run(catalogs::workplace_directory::answer_workplace_directory(source(), "zh-CN", false, now));
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->schema_version, 4) << c.later.count() << ": the cache answers at once";
    // The request count is read only once the refresh has ended. This relies on the language being
    // in the set by the time the answer returns; when the file is fresh it is never added and the
    // wait ends at once.
    ASSERT_TRUE(tarvo::test::wait_until([&] { return !catalogs::workplace_directory::refreshing_directory_languages().contains("zh-CN"); }))
        << "the refresh never ended";
    EXPECT_EQ(directory_.catalog_requests().size(), c.requests_after) << c.later.count();
  }
}

}  // namespace
}  // namespace tarvo::server
