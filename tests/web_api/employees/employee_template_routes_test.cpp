/*
 * Drives the employee template listing and its sync job over HTTP against a scripted operations
 * service, and checks what the cache folder holds afterwards. The listing answers from the cache
 * alone; the sync goes by the service's catalog, manifests and packages and writes to the cache,
 * where the next listing finds the result. So a test first sets the service's answers, then runs
 * the job to its end, and only then reads the listing, the files or the log. The cache and the
 * service's answers last through a test, so later steps build on earlier ones.
 */
#include "web_api/employees/employee_template_routes.h"

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "web_api/employees/employee_template_test_support.h"

namespace tarvo::web_api::test {
namespace {

using net::HttpMethod;

class EmployeeTemplateRoutes : public OpsServerTest {
 protected:
  void cache_file(const std::string& relative, const std::string& text) {
    write_file(template_cache() / relative, text);
  }
  // Keeps the order of the answer, so comparing with a list checks the sorting too.
  std::vector<std::pair<std::string, std::string>> listed() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& t : get_json("/employee-templates"))
      out.emplace_back(t.at("templateId"), t.at("version"));
    return out;
  }
};

TEST_F(EmployeeTemplateRoutes, TheListingShowsTheGreatestVersionOfEachTemplate) {
  EXPECT_EQ(get_json("/employee-templates"), json::array()) << "no cache folder";
  // Versions compare by number: 1.10.0 beats 1.9.0, though as text 1.9.0 would come last.
  cache_file("tpl/1.9.0.json", package("tpl", "1.9.0"));
  cache_file("tpl/1.10.0.json", package("tpl", "1.10.0"));
  // Neither a .tmp file nor one that is not valid JSON counts, though both carry greater versions;
  // tpl stays at 1.10.0.
  cache_file("tpl/2.0.json.tmp", package("tpl", "2.0"));
  cache_file("tpl/3.0.json", "{broken");
  // Another folder holding an older version of the same templateId does not replace it.
  cache_file("old-tpl/1.2.json", package("tpl", "1.2"));
  // The legacy and the safe folder of CON hold the same version: one entry.
  cache_file("CON/1.0.json", package("CON", "1.0", "legacy"));
  cache_file("_CON/1.0.json", package("CON", "1.0", "safe"));
  // The folder name has the slash escaped; the listing shows the id a/b from inside the package.
  cache_file("a%2Fb/1.0.json", package("a/b", "1.0"));
  // Lies in the cache root and not in a template's folder, so it is not listed.
  cache_file("stray.json", package("stray", "1.0"));

  const json answer = get_json("/employee-templates");
  // Sorted by id as bytes, so the capital C of CON comes before a/b.
  EXPECT_EQ(listed(), (std::vector<std::pair<std::string, std::string>>{
                          {"CON", "1.0"}, {"a/b", "1.0"}, {"tpl", "1.10.0"}}));
  ASSERT_EQ(answer.size(), 3u);
  // The file gave four fields; the listing fills in the rest, so a client finds all 19 keys.
  EXPECT_EQ(answer[2].size(), 19u) << answer[2].dump();
  EXPECT_EQ(answer[2].at("name"), "写手");

  auto refused =
      call(HttpMethod::get, "/employee-templates", std::nullopt, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(refused.status(), 403);
  refused =
      call(HttpMethod::post, "/employee-templates/sync", std::nullopt, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(refused.status(), 403);
  // Neither the listings nor the refused sync asked the service for anything.
  EXPECT_EQ(ops_.requests().size(), 0u);
}

TEST_F(EmployeeTemplateRoutes, SyncDownloadsTheLatestVersionsAndTheListingShowsThem) {
  ops_.set_catalog(tarvo::test::OpsFixture::envelope(catalog_of({{"writer", "1.0"}})));
  ops_.publish("writer", "1.0", package("writer", "1.0"));
  json job = run_job("/employee-templates/sync");
  EXPECT_EQ(job.at("status"), "succeeded") << job.dump();
  // The result counts the packages written, so a sync that finds the cache current answers 0.
  EXPECT_EQ(job.at("result"), 1);
  EXPECT_EQ(job.at("kind"), "employee-template-sync");
  EXPECT_EQ(listed(), (std::vector<std::pair<std::string, std::string>>{{"writer", "1.0"}}));
  EXPECT_TRUE(fs::is_regular_file(template_cache() / "writer" / "1.0.json"));

  // Cached with the manifest's digest: nothing downloaded again.
  const fs::path written = template_cache() / "writer" / "1.0.json";
  // The digest is taken from the file as it lies on disk, because that is what the sync compares.
  ops_.publish("writer", "1.0", package("writer", "1.0"), tarvo::sha256_hex(read_file(written)));
  job = run_job("/employee-templates/sync");
  EXPECT_EQ(job.at("result"), 0) << job.dump();
  // An upper-case digest matches as well; an empty one takes any file.
  std::string upper = tarvo::sha256_hex(read_file(written));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ops_.publish("writer", "1.0", package("writer", "1.0"), upper);
  EXPECT_EQ(run_job("/employee-templates/sync").at("result"), 0);
  // The package now has another name, yet without a digest to differ from, the cached file stays.
  ops_.publish("writer", "1.0", package("writer", "1.0", "new"), "");
  EXPECT_EQ(run_job("/employee-templates/sync").at("result"), 0);
  // Any other digest means the file is stale: downloaded and replaced.
  ops_.publish("writer", "1.0", package("writer", "1.0", "新版"));
  EXPECT_EQ(run_job("/employee-templates/sync").at("result"), 1);
  EXPECT_EQ(get_json("/employee-templates").at(0).at("name"), "新版");
}

TEST_F(EmployeeTemplateRoutes, CatalogFailuresEndTheJob) {
  using tarvo::test::OpsFixture;
  const std::string url = ops_.base_url() + "/api/public/employee-templates";
  struct Case {
    std::string label, body;
    int status;
    std::string outcome;  // "ok:<n>" or the error
  };
  // Missing or null data counts as an empty catalog and ends well, while data of another shape, a
  // doubled key or a code that does not fit fails the whole job. 4294967296 is 2 to the 32nd: cut
  // to 32 bits it would read as 0, the code of success.
  const std::vector<Case> cases = {
      {"code 7", OpsFixture::envelope(nullptr, 7, "x"), 200, "ops returned code=7 message=x"},
      {"null data", OpsFixture::envelope(nullptr), 200, "ok:0"},
      {"no data", R"({"code":0})", 200, "ok:0"},
      {"empty object", "{}", 200, "ok:0"},
      {"data not an array", OpsFixture::envelope(json::object()), 200, "decoding catalog envelope"},
      {"not JSON", "<html>", 200, "decoding catalog envelope"},
      {"key twice", R"({"code":0,"code":1,"data":[]})", 200, "decoding catalog envelope"},
      {"code beyond 32 bits", R"({"code":4294967296,"data":[]})", 200, "decoding catalog envelope"},
      {"service down", "{}", 503, "catalog HTTP 503 Service Unavailable from " + url},
      {"entries without both strings",
       OpsFixture::envelope(json::array({"plain", json{{"template_id", "x"}}, 3})), 200, "ok:0"},
  };
  tarvo::testing::ProcessLog log("app_lib::web_api");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ops_.set_catalog(c.body, c.status);
    const json job = run_job("/employee-templates/sync");
    if (c.outcome.starts_with("ok:")) {
      EXPECT_EQ(job.at("status"), "succeeded") << job.dump();
      EXPECT_EQ(job.at("result"), std::stoi(c.outcome.substr(3)));
      EXPECT_EQ(job.at("error"), nullptr);
    } else {
      EXPECT_EQ(job.at("status"), "failed");
      EXPECT_EQ(job.at("error"), c.outcome);
      EXPECT_EQ(job.at("result"), nullptr);
      EXPECT_TRUE(job.at("startedAt").is_string());
      EXPECT_TRUE(job.at("completedAt").is_string());
    }
  }
  // The entry x has an id but no version, so it is dropped before its manifest is asked for, and
  // without a warning.
  EXPECT_EQ(ops_.requests_to("/api/public/employee-templates/x/manifest"), 0u);
  EXPECT_TRUE(log.messages_with("employee template refresh skipped").empty());
}

TEST_F(EmployeeTemplateRoutes, OneEntrysFailureIsAWarningAndTheCacheServesWhatItHolds) {
  using tarvo::test::OpsFixture;
  // cached: its manifest fails, the cache still serves it; stale: the service's latest is another version;
  // down: no manifest and nothing cached; refused: code 7; empty: no data; renamed: the package names
  // another template id.
  write_file(template_cache() / "cached" / "1.0.json", package("cached", "1.0"));
  ops_.set_manifest("cached", "{}", 500);
  ops_.publish("stale", "2.0", package("stale", "2.0"));
  ops_.set_manifest("down", "{}", 502);
  ops_.set_manifest("refused", OpsFixture::envelope(nullptr, 7, "x"));
  ops_.set_manifest("empty", OpsFixture::envelope(nullptr));
  ops_.publish("renamed", "1.0", package("other-id", "1.0"));
  // 64 hex digits make a well-formed SHA-256, so this entry fails by the comparison and not by the
  // digest's shape.
  ops_.publish("bad digest", "1.0", package("bad digest", "1.0"), std::string(64, 'a'));
  ops_.set_catalog(OpsFixture::envelope(catalog_of({{"cached", "1.0"},
                                                    {"stale", "1.0"},
                                                    {"down", "1.0"},
                                                    {"refused", "1.0"},
                                                    {"empty", "1.0"},
                                                    {"renamed", "1.0"},
                                                    {"bad digest", "1.0"}})));
  tarvo::testing::ProcessLog log("app_lib::web_api");
  const json job = run_job("/employee-templates/sync");
  EXPECT_EQ(job.at("status"), "succeeded") << job.dump();
  EXPECT_EQ(job.at("result"), 1) << "only the renamed package was written";
  // The folder follows the id inside the package, not the one in the catalog.
  EXPECT_TRUE(fs::exists(template_cache() / "other-id" / "1.0.json"));
  EXPECT_FALSE(fs::exists(template_cache() / "renamed"));

  const std::string base = ops_.base_url() + "/api/public/employee-templates/";
  const std::vector<std::string> warnings = {
      "stale@1.0: cache miss for stale@1.0, but OPS latest is 2.0; fetching historical versions is not "
      "supported yet",
      "down@1.0: manifest HTTP 502 Bad Gateway from " + base + "down/manifest",
      "refused@1.0: ops returned code=7 message=x for refused",
      "empty@1.0: empty data in manifest envelope for empty",
      "bad digest@1.0: sha256 mismatch for ",
  };
  for (const auto& w : warnings)
    EXPECT_EQ(log.messages_with("[web-api] employee template refresh skipped " + w).size(), 1u) << w;
  // A failed manifest is no loss when the cache holds the wanted version, and a package under
  // another id is accepted, so neither is warned of.
  EXPECT_TRUE(log.messages_with("skipped cached@").empty());
  EXPECT_TRUE(log.messages_with("skipped renamed@").empty());
  EXPECT_EQ(ops_.requests_to("/packages/stale-2.0.json"), 0u) << "historical versions are never fetched";
}

}  // namespace
}  // namespace tarvo::web_api::test
