/*
 * Answers a client's GETs for a workplace catalog and the snapshots it links to, from state the
 * test can change between and during requests. The constructor registers the two routes; their
 * handlers and the test's calls meet in the members under mutex_, which a handler copies under the
 * lock and answers from after letting go. A held catalog answer waits on released_cv_ until
 * release_catalog() sets released_. put_sample_catalog() fills both routes, snapshots first,
 * because the catalog carries their URLs and digests. The two request lists are filtered out of
 * the server's own log.
 */
#include "support/workplace_directory_fixture.h"

#include <chrono>

#include "common/sha256.h"

namespace tarvo::test {

namespace {

using nlohmann::json;

void answer_json(TestExchange& exchange, int status, const std::string& body) {
  net::HttpHeaders headers;
  headers.set("Content-Type", "application/json");
  exchange.respond(status, body, headers);
}

bool is_catalog(const TestRequest& r) { return r.path == "/v1/workplace-directory"; }
// With position 0, rfind can match only at the start, so this is a prefix test:
// "/snapshots/a.json" passes, "/v1/snapshots/a.json" does not.
bool is_snapshot(const TestRequest& r) { return r.path.rfind("/snapshots/", 0) == 0; }

}  // namespace

WorkplaceDirectoryFixture::WorkplaceDirectoryFixture(HttpTestServer& server) : server_(server) {
  server_.route("GET", "/v1/workplace-directory",
                [this](const TestRequest&, TestExchange& exchange) { answer_catalog(exchange); });
  server_.route("GET", "/snapshots/*", [this](const TestRequest& request, TestExchange& exchange) {
    std::string body;
    // A flag of its own rather than a test for an empty body: a snapshot stored as "" is still
    // answered with 200.
    bool found = false;
    {
      std::lock_guard lock(mutex_);
      // The key is everything after the prefix, so "/snapshots/emp-writer-1.2.0.json" looks up
      // "emp-writer-1.2.0.json".
      auto it = snapshots_.find(request.path.substr(std::string("/snapshots/").size()));
      if (it != snapshots_.end()) {
        body = it->second;
        found = true;
      }
    }
    if (!found) {
      answer_json(exchange, 404, R"({"error":"no such snapshot"})");
      return;
    }
    answer_json(exchange, 200, body);
  });
}

// Ends a hold that the test never released.
WorkplaceDirectoryFixture::~WorkplaceDirectoryFixture() { release_catalog(); }

void WorkplaceDirectoryFixture::answer_catalog(TestExchange& exchange) {
  // The mode is read once per request. A later set_mode() therefore does not free or change an
  // answer that is already held.
  DirectoryMode mode;
  std::string body;
  {
    std::lock_guard lock(mutex_);
    mode = mode_;
    body = catalog_;
  }
  switch (mode) {
    case DirectoryMode::Busy:
      exchange.respond(503, "busy");
      return;
    case DirectoryMode::Malformed:
      // Status and content type are those of a good answer, so the client can notice the trouble
      // only in the body: the JSON breaks off after "items", and schemaVersion is a string.
      answer_json(exchange, 200, R"({"schemaVersion":"one","items":)");
      return;
    case DirectoryMode::Held:
      // Short waits, so a stopping server ends the hold too.
      while (true) {
        {
          // wait_for gives mutex_ up while it waits, so set_catalog() and release_catalog() can
          // get in during a hold.
          std::unique_lock lock(mutex_);
          if (released_cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return released_; })) break;
        }
        // Runs after the inner block has dropped the lock. When pause() returns false, the handler
        // leaves without answering.
        if (!exchange.pause(std::chrono::milliseconds(1))) return;
      }
      {
        std::lock_guard lock(mutex_);
        // Copied afresh, so a catalog set during the hold is the one sent, not the one from when
        // the request came in.
        body = catalog_;
      }
      break;
    case DirectoryMode::Catalog:
      break;
  }
  answer_json(exchange, 200, body);
}

void WorkplaceDirectoryFixture::set_catalog(std::string body) {
  std::lock_guard lock(mutex_);
  catalog_ = std::move(body);
}

void WorkplaceDirectoryFixture::set_mode(DirectoryMode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
  // Entering Held arms the hold again, so a release made before this call does not count for
  // requests that come after it.
  if (mode == DirectoryMode::Held) released_ = false;
}

void WorkplaceDirectoryFixture::release_catalog() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  // Several requests may be held at once, and one release frees them all.
  released_cv_.notify_all();
}

std::string WorkplaceDirectoryFixture::put_snapshot(const std::string& name, std::string body) {
  {
    std::lock_guard lock(mutex_);
    // A name used before gets the new body, while its URL stays the same.
    snapshots_[name] = std::move(body);
  }
  return server_.url("/snapshots/" + name);
}

std::vector<TestRequest> WorkplaceDirectoryFixture::catalog_requests() const {
  std::vector<TestRequest> out;
  // Filters by path alone and keeps the log's order. Requests for other routes of the shared
  // server are left out, and those answered 503 stay in.
  for (auto& r : server_.requests())
    if (is_catalog(r)) out.push_back(std::move(r));
  return out;
}

std::vector<TestRequest> WorkplaceDirectoryFixture::snapshot_requests() const {
  std::vector<TestRequest> out;
  for (auto& r : server_.requests())
    if (is_snapshot(r)) out.push_back(std::move(r));
  return out;
}

std::string WorkplaceDirectoryFixture::sample_employee_snapshot() {
  // Every member in the snapshot's own written order, so the cached copy hashes like the download.
  nlohmann::ordered_json snapshot;
  snapshot["templateId"] = "emp-writer";
  snapshot["version"] = "1.2.0";
  snapshot["name"] = "文案写手";
  snapshot["avatar"] = "";
  snapshot["role"] = "写作";
  snapshot["description"] = "撰写与润色各类文案";
  snapshot["badge"] = "";
  snapshot["displayI18n"] = nullptr;
  snapshot["promptI18n"] = nullptr;
  snapshot["schemaI18n"] = nullptr;
  snapshot["systemPromptExtra"] = "你是一名严谨的文案写手。";
  snapshot["toolWhitelist"] = json::array();
  snapshot["cron"] = "";
  snapshot["defaultSkillId"] = "";
  snapshot["skillIds"] = json::array({"docx"});
  snapshot["requiresDingtalk"] = false;
  snapshot["requiresAttachment"] = nullptr;
  snapshot["resourceConfigSchema"] = nullptr;
  snapshot["resourceConfigUi"] = nullptr;
  // The indented text is itself what is served and hashed, so another indent would give another
  // digest.
  return snapshot.dump(2);
}

std::string WorkplaceDirectoryFixture::sample_expert_team_manifest() {
  // Unlike ordered_json above, json sorts its keys: the text begins with "experts" and ends with
  // "version", whatever the order written here.
  return json{{"teamId", "team-review"}, {"version", "2.0"}, {"facilitationStyle", "round"}, {"experts", json::array()}}
      .dump(2);
}

json WorkplaceDirectoryFixture::put_sample_catalog() {
  const std::string employee = sample_employee_snapshot();
  const std::string team = sample_expert_team_manifest();
  const std::string employee_url = put_snapshot("emp-writer-1.2.0.json", employee);
  const std::string team_url = put_snapshot("team-review-2.0.json", team);
  // Leaves "examples" empty, which is why the employee item below spells out its display by hand.
  auto display = [](const std::string& name, const std::string& description, const std::string& tagline) {
    return json{{"name", name}, {"description", description}, {"tagline", tagline}, {"examples", json::array()}};
  };
  // Digests and size come from the same strings that were stored above, so they match the
  // download. The size counts UTF-8 bytes, not characters. Nothing is stored under the last item's
  // "never.json": a client that follows that link gets a 404 and shows up in snapshot_requests().
  json catalog = {
      {"schemaVersion", 1},
      {"categories",
       {{{"categoryId", "office"},
         {"display", display("办公效率", "日常办公的好帮手", "")},
         {"icon", "briefcase"},
         {"color", "#3b82f6"},
         {"sortOrder", 1},
         {"resourceCount", 1}},
        {{"categoryId", "review"},
         {"display", display("专家评审", "多位专家一起把关", "")},
         {"icon", "users"},
         {"color", "#10b981"},
         {"sortOrder", 2},
         {"resourceCount", 1}}}},
      {"items",
       {{{"resourceType", "employee_template"},
         {"resourceId", "emp-writer"},
         {"version", "1.2.0"},
         {"workplaceCategoryId", "office"},
         {"featured", true},
         {"sortOrder", 1},
         {"display",
          {{"name", "文案写手"},
           {"description", "撰写与润色各类文案"},
           {"tagline", "一句话写出好文案"},
           {"examples", {"写一封产品发布邮件", "润色这段介绍"}}}},
         {"manifestUrl", employee_url},
         {"manifestSha256", sha256_hex(employee)},
         {"manifestSize", employee.size()},
         {"minDesktopVersion", "1.0.0"},
         {"requiredSkills",
          {{{"skillId", "docx"}, {"source", "builtin"}, {"display", display("Word 文档", "", "")}}}}},
        {{"resourceType", "expert_team_template"},
         {"resourceId", "team-review"},
         {"version", "2.0"},
         {"workplaceCategoryId", "review"},
         {"featured", false},
         {"sortOrder", 2},
         {"display", display("方案评审团", "三位专家轮流评审你的方案", "多角度把关")},
         {"manifestUrl", team_url},
         {"manifestSha256", sha256_hex(team)}},
        {{"resourceType", "skill_pack"},
         {"resourceId", "pack-1"},
         {"version", "1"},
         {"workplaceCategoryId", "office"},
         {"display", display("技能包", "另一类资源", "")},
         {"manifestUrl", server_.url("/snapshots/never.json")}}}}};
  set_catalog(catalog.dump());
  return catalog;
}

}  // namespace tarvo::test
