#include "web_api/conversations/inbox_routes.h"

#include <thread>

#include "runtime/employee/inbox_store.h"
#include "support/wait.h"
#include "web_api/api_core.h"
#include "web_api/conversation_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

using net::HttpMethod;
using runtime::employee::InboxEntry;

std::string entry_line(const std::string& id, const std::string& created, bool read = false,
                       std::optional<std::string> catchup = std::nullopt,
                       const std::string& employee = "e1") {
  json j{{"id", id},           {"employeeId", employee}, {"kind", "report"},
         {"title", "t-" + id}, {"read", read},           {"createdAt", created}};
  if (catchup) j["catchupInfo"] = *catchup;
  return j.dump();
}

class EmployeeInbox : public ConversationServerTest {
 protected:
  fs::path employees() { return core(api()).user_storage->paths()->user_root / "employees"; }
  fs::path inbox(const std::string& employee) { return employees() / employee / "inbox.jsonl"; }
  std::vector<std::string> listed_ids(const std::string& query = "") {
    std::vector<std::string> out;
    for (const auto& e : get_json("/inbox" + query)) out.push_back(e.at("id"));
    return out;
  }
};

TEST_F(EmployeeInbox, SignedOutAndUnreadableQueriesAreRefused) {
  for (const char* path : {"/inbox", "/inbox/unread-count"}) {
    auto r = call(HttpMethod::get, path);
    EXPECT_EQ(r.status(), 422) << path;
    EXPECT_EQ(r.text(), R"({"error":"未登录"})");
  }
  EXPECT_EQ(call(HttpMethod::post, "/inbox/e1/read-all").text(), R"({"error":"未登录"})");
  for (const char* query :
       {"?limit=x", "?limit=-1", "?limit=", "?limit=1&limit=2", "?limit=18446744073709551616"}) {
    SCOPED_TRACE(query);
    auto r = call(HttpMethod::get, std::string("/inbox") + query);
    EXPECT_EQ(r.status(), 400);
    EXPECT_TRUE(r.text().starts_with("Failed to deserialize query string")) << r.text();
  }
}

TEST_F(EmployeeInbox, ListsAndCountsVisibleEntriesNewestFirst) {
  sign_in();
  write_file(
      inbox("e1"),
      entry_line("old", "2025-01-01T00:00:00Z") + "\r\n\n   \nplain text\n" +
          R"({"id":"k","employeeId":"e1","kind":"memo","title":"t","read":false,"createdAt":"2025-01-01T00:00:00Z"})" +
          "\n" + entry_line("new", "2025-03-01T08:00:00+08:00") + "\n" +
          entry_line("hidden", "2025-04-01T00:00:00Z", false, "agenda-dingtalk-delivery:x") + "\n" +
          entry_line("shown", "2025-02-01T00:00:00Z", true, "agenda-dingtalk-delivery") + "\n" +
          entry_line("tie-1", "2025-01-15T00:00:00Z") + "\n" + entry_line("tie-2", "2025-01-15T00:00:00Z") +
          "\n");
  write_file(employees() / "e2" / "employee.json", R"({"lifecycle":"archived"})");
  write_file(inbox("e2"), entry_line("archived", "2026-01-01T00:00:00Z", false, std::nullopt, "e2") + "\n");
  write_file(employees() / "e3" / "employee.json", R"({"lifecycle":"active"})");  // no inbox file

  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"new", "shown", "tie-1", "tie-2", "old"}));
  EXPECT_EQ(listed_ids("?limit=2"), (std::vector<std::string>{"new", "shown"}));
  EXPECT_EQ(listed_ids("?limit=%2B2"), (std::vector<std::string>{"new", "shown"}));
  EXPECT_EQ(get_json("/inbox?limit=0"), json::array());
  EXPECT_EQ(listed_ids("?employeeId=e2"), std::vector<std::string>{"archived"});
  EXPECT_EQ(get_json("/inbox?employeeId=..").size(), 0u);
  auto first = get_json("/inbox?limit=1").at(0);
  EXPECT_EQ(first, (json{{"id", "new"},
                         {"employeeId", "e1"},
                         {"kind", "report"},
                         {"title", "t-new"},
                         {"summary", nullptr},
                         {"reportPath", nullptr},
                         {"conversationId", nullptr},
                         {"read", false},
                         {"catchupInfo", nullptr},
                         {"createdAt", "2025-03-01T00:00:00Z"}}));

  EXPECT_EQ(call(HttpMethod::get, "/inbox/unread-count?limit=1").text(), "4");  // old, new, tie-1, tie-2
  EXPECT_EQ(call(HttpMethod::get, "/inbox/unread-count?employeeId=e2").text(), "1");
  EXPECT_EQ(call(HttpMethod::get, "/inbox/unread-count?employeeId=a%3Ab").text(), "0");
}

TEST_F(EmployeeInbox, MarkReadRewritesOnlyWhenFoundAndKeepsWhatItCannotRead) {
  sign_in();
  const std::string bad_utf8 = "\xff\xfe broken";
  const std::string extra =
      R"({"id":"x","employeeId":"e1","kind":"signal","title":"t","read":false,"createdAt":"2025-01-01T00:00:00+00:00","extra":1})";
  const std::string original =
      entry_line("a", "2025-01-01T00:00:00.5Z") + "\r\n\n  \nplain text\n" + bad_utf8 + "\n" + extra + "\n";
  write_file(inbox("e1"), original);

  EXPECT_EQ(call(HttpMethod::post, "/inbox/e1/missing/read").text(), "false");
  EXPECT_EQ(read_file(inbox("e1")), original);
  EXPECT_EQ(call(HttpMethod::post, "/inbox/a%5Cb/a/read").text(), "false");
  EXPECT_EQ(call(HttpMethod::post, "/inbox/nobody/a/read").text(), "false");
  EXPECT_FALSE(fs::exists(employees() / "nobody"));

  EXPECT_EQ(call(HttpMethod::post, "/inbox/e1/a/read").text(), "true");
  const std::string canonical_a =
      R"({"id":"a","employeeId":"e1","kind":"report","title":"t-a","summary":null,"reportPath":null,"conversationId":null,"read":true,"catchupInfo":null,"createdAt":"2025-01-01T00:00:00.500Z"})";
  const std::string canonical_x =
      R"({"id":"x","employeeId":"e1","kind":"signal","title":"t","summary":null,"reportPath":null,"conversationId":null,"read":false,"catchupInfo":null,"createdAt":"2025-01-01T00:00:00Z"})";
  EXPECT_EQ(read_file(inbox("e1")), canonical_a + "\nplain text\n" + bad_utf8 + "\n" + canonical_x + "\n");
  // Already read: found all the same, and rewritten.
  EXPECT_EQ(call(HttpMethod::post, "/inbox/e1/a/read").text(), "true");
}

TEST_F(EmployeeInbox, MarkAllReadCountsHiddenEntriesAndAlwaysRewrites) {
  sign_in();
  const std::string already = entry_line("r", "2025-01-01T00:00:00+00:00", true);  // kept byte for byte
  write_file(inbox("e1"), already + "\n\n" +
                              entry_line("h", "2025-01-02T00:00:00Z", false, "agenda-dingtalk-delivery:") +
                              "\n" + entry_line("u", "2025-01-03T00:00:00Z") + "\n");
  EXPECT_EQ(call(HttpMethod::get, "/inbox/unread-count").text(), "1");
  EXPECT_EQ(call(HttpMethod::post, "/inbox/e1/read-all").text(), "2");
  const std::string text = read_file(inbox("e1"));
  EXPECT_TRUE(text.starts_with(already + "\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(call(HttpMethod::get, "/inbox/unread-count").text(), "0");
  EXPECT_EQ(call(HttpMethod::post, "/inbox/e1/read-all").text(), "0");

  write_file(inbox("e2"), "");
  EXPECT_EQ(call(HttpMethod::post, "/inbox/e2/read-all").text(), "0");
  EXPECT_EQ(read_file(inbox("e2")), "\n");
  EXPECT_EQ(call(HttpMethod::post, "/inbox/e9/read-all").text(), "0");
  EXPECT_FALSE(fs::exists(employees() / "e9"));
}

// The runtime appends while a route rewrites: the append waits for the rewrite and is kept.
TEST_F(EmployeeInbox, AnAppendDuringMarkAllReadIsKept) {
  tarvo::testing::TempDir dir;
  const fs::path employees_dir = dir.path() / "employees";
  const fs::path file = runtime::employee::inbox_jsonl_path(employees_dir, "e1");
  write_file(file, entry_line("a", "2025-01-01T00:00:00Z") + "\n");
  write_file(employees_dir / "e1" / "employee.json",
             R"({"id":"e1"})");  // appends go to existing employees only
  auto parsed = runtime::employee::deserialize_InboxEntry(entry_line("late", "2025-01-02T00:00:00Z"));
  ASSERT_TRUE(parsed) << parsed.error().message();

  runtime::employee::InboxStore store(employees_dir);
  std::thread appender;
  Status appended;
  store.before_rewrite = [&] {
    appender = std::thread([&] { appended = runtime::employee::append_inbox_entry(file, *parsed); });
    auto lock = runtime::employee::inbox_file_lock(file);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return lock->waiting.load() == 1; }))
        << "the append never waited";
  };
  auto marked = store.mark_all_read("e1");
  appender.join();
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, 1u);
  ASSERT_TRUE(appended) << appended.error().message();
  auto entries = runtime::employee::list_inbox_entries(file, 10);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].id, "late");
  EXPECT_FALSE((*entries)[0].read);
  EXPECT_TRUE((*entries)[1].read);
}

}  // namespace
}  // namespace tarvo::web_api::test
