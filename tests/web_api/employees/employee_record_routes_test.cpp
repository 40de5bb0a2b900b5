#include "web_api/employees/employee_record_routes.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "runtime/agenda/agenda_store.h"
#include "runtime/agenda/agenda_test_items.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "web_api/conversation_routes_fixture.h"
#include "web_api/host_services.h"

namespace tarvo::web_api::test {
namespace {

using net::HttpMethod;
namespace agenda = runtime::agenda;

class EmployeeRoutes : public ConversationServerTest {
 protected:
  fs::path user_root() { return core(api()).user_storage->require_paths()->user_root; }
  fs::path employees() { return user_root() / "employees"; }
  json create(const json& body) {
    auto r = call(HttpMethod::post, "/employees", body.dump());
    EXPECT_EQ(r.status(), 200) << r.text();
    return json::parse(r.text());
  }
  static json writer() {
    return json{{"name", "写手"}, {"role", "撰稿"}, {"description", "写周报"}, {"avatar", "a.png"}};
  }
  std::pair<int, std::string> error_of(const net::HttpResponse& r) {
    auto body = json::parse(r.text(), nullptr, false);
    return {r.status(),
            body.is_object() && body.contains("error") ? body.at("error").get<std::string>() : r.text()};
  }
};

// Signed out: what never needs a user is refused for what it is, the rest with "未登录".
TEST_F(EmployeeRoutes, SignedOutUnsafeIdsAndUnknownJobsAreRefusedWithTheirTexts) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET", "/jobs/job-0", "", 422, "后台任务不存在或已过期"},
      {"GET", "/employees/%2E%2E", "", 422, "云端记录 ID 不安全"},
      {"PATCH", "/employees/%2E%2E", "{}", 422, "云端记录 ID 不安全"},
      {"DELETE", "/employees/%2E%2E", "", 422, "云端记录 ID 不安全"},
      {"GET", "/employees/a%5Cb", "", 422, "云端记录 ID 不安全"},
      {"GET", "/employees/" + std::string(129, 'x'), "", 422, "云端记录 ID 不安全"},
      {"GET", "/employees", "", 422, "未登录"},
      {"POST", "/employees", writer().dump(), 422, "未登录"},
      {"GET", "/employees/emp-1", "", 422, "未登录"},
      {"DELETE", "/employees/emp-1", "", 422, "未登录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto [status, body] = raw(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(json::parse(body, nullptr, false), (json{{"error", c.error}})) << body;
  }
  EXPECT_FALSE(fs::exists(tarvo_home() / "users"));
}

TEST_F(EmployeeRoutes, CreateListReadUpdateAndDeleteThroughTheStore) {
  sign_in();
  EXPECT_EQ(get_json("/employees"), json::array()) << "no employees folder yet";

  const json created = create(writer());
  const std::string id = created.at("id");
  EXPECT_TRUE(id.starts_with("emp-")) << id;
  EXPECT_EQ(id.size(), 40u);
  EXPECT_EQ(created.size(), 20u) << created.dump();
  EXPECT_TRUE(fs::is_regular_file(employees() / id / "employee.json"));
  EXPECT_EQ(user_root().parent_path(), tarvo_home() / "users");

  const json second = create(writer());
  const json listed = get_json("/employees");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], created);
  EXPECT_EQ(listed[1].at("id"), second.at("id"));
  EXPECT_EQ(get_json("/employees/" + id), created);

  // A string sets; null, like absence, keeps what is stored.
  auto patched = call(HttpMethod::patch, "/employees/" + id,
                      json{{"role", "编辑"}, {"name", nullptr}, {"systemPromptExtra", "要简洁"}}.dump());
  ASSERT_EQ(patched.status(), 200) << patched.text();
  json updated = json::parse(patched.text());
  EXPECT_EQ(updated.at("role"), "编辑");
  EXPECT_EQ(updated.at("name"), "写手");
  EXPECT_EQ(updated.at("systemPromptExtra"), "要简洁");
  patched = call(HttpMethod::patch, "/employees/" + id,
                 json{{"systemPromptExtra", nullptr}, {"cron", nullptr}, {"toolWhitelist", nullptr}}.dump());
  ASSERT_EQ(patched.status(), 200) << patched.text();
  EXPECT_EQ(json::parse(patched.text()).at("systemPromptExtra"), "要简洁");

  // Delete takes the marker and the employee's agenda items with it.
  const fs::path marker = server::cloud_sync::local_execution_marker_path(user_root(), "employee", id);
  write_file(marker, "1");
  const auto store = agenda::agenda_store_at(user_root());
  ASSERT_TRUE(agenda::insert_agenda_item(store, agenda_test::one_shot("weekly", id)));
  auto deleted = call(HttpMethod::del, "/employees/" + id);
  ASSERT_EQ(deleted.status(), 200) << deleted.text();
  EXPECT_EQ(deleted.text(), "true");
  EXPECT_FALSE(fs::exists(employees() / id));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(agenda::load_agenda_item(store, "weekly")->status, agenda::AgendaStatus::Orphaned);
  EXPECT_EQ(get_json("/employees").size(), 1u);

  EXPECT_EQ(error_of(call(HttpMethod::del, "/employees/" + id)),
            (std::pair<int, std::string>{422, "employee not found: " + id}));
  EXPECT_EQ(error_of(call(HttpMethod::get, "/employees/" + id)),
            (std::pair<int, std::string>{422, "employee not found: " + id}));
}

TEST_F(EmployeeRoutes, BodiesThatAreNoRequestObjectAreRefused) {
  sign_in();
  const std::string id = create(writer()).at("id");
  struct Case {
    HttpMethod method;
    std::string path, body, error;  // an empty error: any text naming "name"
  };
  const std::vector<Case> cases = {
      {HttpMethod::post, "/employees", "[]", "缺少或无效的 request 参数"},
      {HttpMethod::post, "/employees", "\"x\"", "缺少或无效的 request 参数"},
      {HttpMethod::post, "/employees", "null", "缺少或无效的 request 参数"},
      {HttpMethod::patch, "/employees/" + id, "[1]", "缺少或无效的 request 参数"},
      {HttpMethod::post, "/employees", R"({"role":"r","description":"d","avatar":"a"})", ""},
      {HttpMethod::patch, "/employees/emp-none", "{}", "employee not found: emp-none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto [status, error] = error_of(call(c.method, c.path, c.body));
    EXPECT_EQ(status, 422);
    if (c.error.empty())
      EXPECT_NE(error.find("name"), std::string::npos) << error;
    else
      EXPECT_EQ(error, c.error);
  }
  // A key the body type does not know is ignored.
  json extra = writer();
  extra["unknown"] = 1;
  EXPECT_EQ(create(extra).at("name"), "写手");
  EXPECT_EQ(get_json("/employees").size(), 2u);
}

// The remover stands in for a folder that stays busy: three attempts, then the system's text, and the
// marker stays; a folder that frees up on the second attempt is removed.
TEST_F(EmployeeRoutes, DeleteRetriesABusyFolderThreeTimesThenAnswersTheError) {
  sign_in();
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> attempts;
  int busy_attempts = 3;
  host_services(api()).employee_folder_remover = [&](const fs::path& folder) -> Status {
    std::lock_guard lock(mutex);
    attempts.push_back(std::chrono::steady_clock::now());
    if (static_cast<int>(attempts.size()) <= busy_attempts) return fail("Device or resource busy");
    std::error_code ec;
    fs::remove_all(folder, ec);
    return {};
  };
  const std::string id = create(writer()).at("id");
  const fs::path marker = server::cloud_sync::local_execution_marker_path(user_root(), "employee", id);
  write_file(marker, "1");

  EXPECT_EQ(error_of(call(HttpMethod::del, "/employees/" + id)),
            (std::pair<int, std::string>{422, "Device or resource busy"}));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_GE(attempts[1] - attempts[0], std::chrono::milliseconds(150));
    EXPECT_GE(attempts[2] - attempts[1], std::chrono::milliseconds(300));
    attempts.clear();
    busy_attempts = 1;
  }
  EXPECT_TRUE(fs::exists(employees() / id / "employee.json"));
  EXPECT_TRUE(fs::exists(marker));

  auto deleted = call(HttpMethod::del, "/employees/" + id);
  EXPECT_EQ(deleted.text(), "true");
  EXPECT_FALSE(fs::exists(employees() / id));
  EXPECT_FALSE(fs::exists(marker));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(attempts.size(), 2u);
  }

  // A folder that went away while it was being removed counts as removed.
  const std::string vanishing = create(writer()).at("id");
  host_services(api()).employee_folder_remover = [](const fs::path& folder) -> Status {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return fail(platform::os_error(ENOENT));
  };
  EXPECT_EQ(call(HttpMethod::del, "/employees/" + vanishing).text(), "true");
  EXPECT_FALSE(fs::exists(employees() / vanishing));
}

TEST_F(EmployeeRoutes, AnUntrustedOriginIsRefusedBeforeAnything) {
  sign_in();
  const std::vector<std::pair<std::string, std::string>> evil = {{"Origin", "http://evil.example"}};
  for (auto [method, path] :
       {std::pair{HttpMethod::get, "/employees"}, std::pair{HttpMethod::post, "/employees"},
        std::pair{HttpMethod::del, "/employees/%2E%2E"}}) {
    auto r =
        call(method, path, method == HttpMethod::post ? std::optional(writer().dump()) : std::nullopt, evil);
    EXPECT_EQ(error_of(r), (std::pair<int, std::string>{403, "origin forbidden"})) << path;
  }
  EXPECT_FALSE(fs::exists(employees()));
}

}  // namespace
}  // namespace tarvo::web_api::test
