// What an account owns, with two accounts (alice, bob) of the loopback cloud on one console program, each
// request naming its page's account as the browser does: alice's running employee task, her exports, her
// preview links, her background jobs and her log lines reach nobody else. Bob asking for them by their ids hears what he hears of
// an unknown id, and what bob hands out (his export, his diagnostics upload) holds nothing of hers.
#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "tarvo_build_paths.h"
#include "web_api/cloud_program.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;

// The limit for each wait on a model call or a run, not for a whole test.
constexpr auto kRunLimit = std::chrono::seconds(60);
// The ids join the tenant and user numbers: bob is created below with tenant 2002 and user 1002,
// which gives t_2002__u_1002. Changing the numbers in one place means changing them in the other.
constexpr const char* kAlice = "t_2001__u_1001";
constexpr const char* kBob = "t_2002__u_1002";
// What a page sends when nobody is signed in. It is a header with a value, unlike a request
// without an account, which carries no such header.
constexpr const char* kNobody = "none";

// The entries of a zip archive by name.
std::map<std::string, std::string> zip_entries(const std::string& bytes) {
  // Bytes that do not open as a zip give an empty map, so callers must check that an entry exists
  // before they judge its text.
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      std::string text;
      char buf[8192];
      // The read returns 0 at the end of an entry and a negative number on an error. Both end the
      // loop, and the text read so far is kept.
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
      out[archive_entry_pathname(entry)] = std::move(text);
    }
  }
  archive_read_free(a);
  return out;
}

// Each test gets its own cloud, console program and temporary folders, so accounts, links and logs
// do not carry over from one test to the next.
class TwoAccounts : public ::testing::Test {
 protected:
  // The order matters: bob has to exist in the cloud before he can sign in, and the runtime tree
  // is laid out before the program that is pointed at it starts.
  TwoAccounts() {
    net::HttpRequest add = net::HttpRequest::post(cloud_.url() + "/__control/user");
    add.json(R"({"username":"bob","password":"pw2","user":{"id":1002,"name":"Bob","username":"bob","role":"member"},)"
             R"("tenant":{"id":2002,"name":"Bob 的空间","balance":"5.00","type":"personal","product_name":null}})");
    EXPECT_EQ(control().send(std::move(add)).value().status(), 200);
    // A constructor cannot use the ASSERT macros, so the outcome is kept in laid_ and the tests
    // assert it first. A script that cannot be started counts as a failure as well.
    laid_ = platform::Command("sh")
                .args({std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh",
                       (xdg_.path() / "vostrand-runtimes").string(), "1.0.0"})
                .output()
                .map([](const platform::CompletedOutput& o) { return o.status.success(); })
                .value_or(false);
    // Both cloud addresses lead to the same loopback program, and XDG_DATA_HOME is the folder in
    // which the script has just put vostrand-runtimes.
    program_ = std::make_unique<WebApiProgram>(home_.path(), data_.path(), std::nullopt,
                                               std::vector<std::pair<std::string, std::string>>{
                                                   {"TARVO_CLOUD_TENANT_URL", cloud_.url()},
                                                   {"TARVO_CLOUD_OPS_URL", cloud_.url()},
                                                   {"XDG_DATA_HOME", xdg_.path().string()}});
  }
  ~TwoAccounts() override {
    if (program_) (void)program_->interrupt();
  }
  // One client for all tests in the process. It uses no proxy, so a proxy set on the machine
  // cannot catch the loopback requests.
  static net::HttpClient& control() {
    static net::HttpClient c([] {
      net::HttpClientOptions o;
      o.proxy = net::ProxyConfig::none();
      o.timeout = 60s;
      return o;
    }());
    return c;
  }
  // Text that is not JSON gives a discarded value here instead of an exception.
  json cloud_get(const std::string& path) {
    auto r = control().send(net::HttpRequest::get(cloud_.url() + path)).value();
    return json::parse(r.text(), nullptr, false);
  }
  void cloud_post(const std::string& path, const json& body) {
    auto r = net::HttpRequest::post(cloud_.url() + path);
    r.json(body.dump());
    EXPECT_EQ(control().send(std::move(r)).value().status(), 200) << path;
  }

  // A request as the page of `account` sends it (no account: a client that names none).
  net::HttpResponse send(const std::optional<std::string>& account, net::HttpMethod method, const std::string& path,
                         std::optional<json> body = std::nullopt) {
    // Short paths get the prefix, so /jobs/7 is sent as /api/v1/jobs/7. Preview links already
    // begin with /api/ and are sent as they are.
    auto r = net::HttpRequest::make(method, program_->url(path.starts_with("/api/") ? path : "/api/v1" + path));
    if (account) r.header("x-tarvo-account", *account);
    if (body) r.json(body->dump());
    return program_->send(std::move(r));
  }
  // For calls that must succeed. A wrong status is recorded with the path and the answer, but the
  // test goes on with whatever the body parses to.
  json ok(const std::optional<std::string>& account, net::HttpMethod method, const std::string& path,
          std::optional<json> body = std::nullopt) {
    auto r = send(account, method, path, std::move(body));
    EXPECT_EQ(r.status(), 200) << path << ": " << r.text();
    return json::parse(r.text(), nullptr, false);
  }
  // Signs in (also straight over another account, as a second tab may).
  void sign_in(const std::string& user, const std::string& password) {
    // The request names no account, so signing in works the same whether or not somebody else is
    // signed in.
    auto r = send(std::nullopt, net::HttpMethod::post, "/account/session", json{{"username", user}, {"password", password}});
    ASSERT_EQ(r.status(), 200) << r.text();
  }
  // The answer is ignored. The tests judge a sign-out by what can still be reached afterwards.
  void sign_out(const std::string& account) { (void)send(account, net::HttpMethod::del, "/account/session"); }
  // A conversation of `account` with one finished run that answered `words`.
  std::string chatted(const std::string& account, const std::string& words) {
    // The model's answer is scripted before the run starts, since the run will ask the gateway for
    // it. The script is one piece of text followed by a normal end.
    cloud_post("/__control/gateway",
               json{{"events", json::array({json{{"event", "content.delta"}, {"data", json{{"delta", words}}}},
                                            json{{"event", "response.completed"},
                                                 {"data", json{{"stop_reason", "end_turn"}, {"usage", {{"input", 3}, {"output", 2}}}}}}})}});
    const std::string id = ok(account, net::HttpMethod::post, "/conversations").value("id", "");
    EXPECT_FALSE(id.empty());
    const std::string run = ok(account, net::HttpMethod::post, "/conversations/" + id + "/runs",
                               json{{"content", "请复述 " + words}})
                                .value("runId", "");
    EXPECT_TRUE(tarvo::test::wait_until(
        [&] {
          // A reply without a status counts as still running, so polling goes on. Any status other
          // than running or queued ends the wait, a failed run included.
          const std::string status = ok(account, net::HttpMethod::get, "/runs/" + run).value("status", "running");
          return status != "running" && status != "queued";
        },
        kRunLimit));
    return id;
  }
  // Falls back on the raw text when the body is not an object or has no error, so that a failed
  // comparison shows what really came.
  static std::string error_of(const net::HttpResponse& r) {
    const json body = json::parse(r.text(), nullptr, false);
    return body.is_object() ? body.value("error", r.text()) : r.text();
  }

  // The order of these members is relied on: cloud_ is built from the path of state_, and members
  // are destroyed from the last to the first, so the program goes before the cloud and the folders
  // it uses.
  tarvo::testing::TempDir state_, home_, data_, xdg_;
  CloudProgram cloud_{state_.path()};
  bool laid_ = false;
  std::unique_ptr<WebApiProgram> program_;
};

// Empty on purpose: each class gives its test a suite name of its own over the same fixture.
class AccountOwnedRegistries : public TwoAccounts {};
class ExportsOwnAccount : public TwoAccounts {};
class PreviewLinksEndWithAccount : public TwoAccounts {};

TEST_F(AccountOwnedRegistries, AnotherAccountsRunningEmployeeTaskJobAndScheduleAreUnknownIdsToBob) {
  ASSERT_TRUE(laid_);
  sign_in("alice", "pw");
  const std::string employee =
      ok(kAlice, net::HttpMethod::post, "/employees",
         json{{"name", "写手"}, {"role", "撰稿"}, {"description", "写周报"}, {"avatar", "a.png"}})
          .value("id", "");
  ASSERT_FALSE(employee.empty());
  // Her employee's answer is held part-way, so its task is running while bob acts.
  const std::string whole = "第一句。第二句。第三句，这是完整的回答。";
  // The two pieces of text joined are exactly the whole answer above. That lets the end of the
  // test tell a cut-off answer from a complete one.
  cloud_post("/__control/gateway",
             json{{"gateBefore", 1},
                  {"events", json::array({json{{"event", "content.delta"}, {"data", json{{"delta", "第一句。"}}}},
                                          json{{"event", "content.delta"}, {"data", json{{"delta", "第二句。第三句，这是完整的回答。"}}}},
                                          json{{"event", "response.completed"},
                                               {"data", json{{"stop_reason", "end_turn"}, {"usage", {{"input", 3}, {"output", 2}}}}}}})}});
  // Counts the streaming model calls that the gateway has received. The count is taken before the
  // run starts, and a higher one later means that the employee's call has arrived.
  auto streamed = [&] {
    std::size_t n = 0;
    for (const auto& body : cloud_get("/__control/gateway-bodies"))
      if (body.value("stream", false)) ++n;
    return n;
  };
  const std::size_t asked_before = streamed();
  const std::string conversation =
      ok(kAlice, net::HttpMethod::post, "/employees/" + employee + "/runs", json::object()).value("conversationId", "");
  ASSERT_FALSE(conversation.empty());
  // Her model call is on its way before anyone else signs in.
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        return streamed() > asked_before;
      },
      kRunLimit));
  // The positive case first: alice does see her running task and her job. Without it, the empty
  // answers bob gets below would prove nothing.
  EXPECT_EQ(ok(kAlice, net::HttpMethod::get, "/employees/" + employee + "/active-run").value("conversationId", ""),
            conversation);
  // Her background sync of the employee templates.
  const std::string job = ok(kAlice, net::HttpMethod::post, "/employee-templates/sync").value("jobId", "");
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(ok(kAlice, net::HttpMethod::get, "/jobs/" + job).value("jobId", ""), job);
  // One of her schedules, on file in her folder.
  const fs::path schedule = data_.path() / "users" / kAlice / "agenda" / "items" / "agenda-alice.json";
  fs::create_directories(schedule.parent_path());
  tarvo::testing::write_text_file(schedule, R"({"id":"agenda-alice"})");

  // Alice is not signed out first, so this is a direct switch while her task is still held.
  sign_in("bob", "pw2");
  struct Case {
    net::HttpMethod method;
    std::string path;
    int status;
    std::string answer;  // the body, or the error text
  };
  // The two employee routes answer an unknown id with 200 and an empty result, null or false,
  // while the schedule and job routes answer 422 with a message. Nothing in these answers tells
  // bob that the ids exist.
  const Case cases[] = {
      {net::HttpMethod::get, "/employees/" + employee + "/active-run", 200, "null"},
      {net::HttpMethod::post, "/employees/" + employee + "/runs/cancel", 200, "false"},
      {net::HttpMethod::post, "/schedules/agenda-alice/cancel", 422, "agenda item not found: agenda-alice"},
      {net::HttpMethod::get, "/jobs/" + job, 422, "后台任务不存在或已过期"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = send(kBob, c.method, c.path);
    EXPECT_EQ(r.status(), c.status) << r.text();
    // A 200 is compared by its whole body, anything else by its error text.
    EXPECT_EQ(c.status == 200 ? r.text() : error_of(r), c.answer);
  }
  EXPECT_EQ(tarvo::testing::read_text_file(schedule), R"({"id":"agenda-alice"})") << "her schedule is untouched";

  // Bob's sign-in ended her session, and her task with it: she finds it stopped for that cause when she is
  // back, in her own conversation, and the rest of the held answer never came.
  cloud_post("/__control/gateway-release", json::object());
  // The gate is released before she returns, so the rest of the answer had its chance to arrive.
  // Its absence below therefore comes from the stopped run and not from the gate.
  sign_in("alice", "pw");
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] { return ok(kAlice, net::HttpMethod::get, "/employees/" + employee + "/active-run").is_null(); }, kRunLimit));
  const std::string messages = ok(kAlice, net::HttpMethod::get, "/conversations/" + conversation + "/messages").dump();
  EXPECT_NE(messages.find("账号已退出登录或已切换，本次运行已中止"), std::string::npos) << messages;
  // The dump starts with a quote, which substr skips. The next 20 bytes are the first sentence, 12
  // bytes in UTF-8, and 8 bytes of the second. The first sentence alone, which may have been kept,
  // does not match; text that ran on into the second piece would.
  EXPECT_EQ(messages.find(json(whole).dump().substr(1, 20)), std::string::npos) << messages;
  // The stop must not be reported as an expired login, which would be a different cause.
  EXPECT_EQ(messages.find("登录已过期"), std::string::npos) << messages;
}

TEST_F(ExportsOwnAccount, AnExportIsHandedOnlyToItsAccountAndBobsHoldsNothingOfAlices) {
  ASSERT_TRUE(laid_);
  sign_in("alice", "pw");
  // The words are unusual enough to search for: further down they must not turn up in the logs of
  // bob's export.
  const std::string hers = chatted(kAlice, "爱丽丝的秘密话语");
  const std::string file = ok(kAlice, net::HttpMethod::post, "/conversations/" + hers + "/export").value("fileName", "");
  ASSERT_FALSE(file.empty());
  const std::string download = "/conversations/" + hers + "/export/download?fileName=" + file;
  EXPECT_EQ(send(kAlice, net::HttpMethod::get, download).status(), 200);
  auto nameless = send(std::nullopt, net::HttpMethod::get, download);
  EXPECT_EQ(nameless.status(), 403) << "a request that names no account is refused";
  EXPECT_EQ(error_of(nameless), "请求未标明账号，无法访问导出文件");
  // The account and the file name are right and only the conversation differs, so the file is
  // looked up by its conversation as well as by its name.
  auto elsewhere = send(kAlice, net::HttpMethod::get, "/conversations/other/export/download?fileName=" + file);
  EXPECT_EQ(elsewhere.status(), 422) << "under another conversation it is not there";

  sign_in("bob", "pw2");
  struct Case {
    std::optional<std::string> account;
    net::HttpMethod method;
    std::string path;
    std::optional<json> body;
    int status;
    std::string error;
  };
  // Three kinds of refusal. Bob, properly signed in, hears that the file does not exist. A request
  // without an account gets 403. Alice's old page gets 409, because the account it names is no
  // longer the one signed in.
  const Case cases[] = {
      {kBob, net::HttpMethod::get, download, std::nullopt, 422, "导出文件不存在或已被移动。"},
      {kBob, net::HttpMethod::post, "/conversations/" + hers + "/export/reveal", json{{"fileName", file}}, 422,
       "导出文件不存在或已被移动。"},
      {std::nullopt, net::HttpMethod::get, download, std::nullopt, 403, "请求未标明账号，无法访问导出文件"},
      {kAlice, net::HttpMethod::get, download, std::nullopt, 409, "此页面的账号已退出登录或已切换为其他账号，请刷新页面"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " as " + c.account.value_or("nobody"));
    auto r = send(c.account, c.method, c.path, c.body);
    EXPECT_EQ(r.status(), c.status) << r.text();
    EXPECT_EQ(error_of(r), c.error);
  }

  // Bob's own export and his diagnostics upload: his lines and the machine's, none of hers.
  const std::string his = chatted(kBob, "鲍勃的话");
  const std::string his_file = ok(kBob, net::HttpMethod::post, "/conversations/" + his + "/export").value("fileName", "");
  auto got = send(kBob, net::HttpMethod::get, "/conversations/" + his + "/export/download?fileName=" + his_file);
  // The status is asserted before the bytes are read as a zip, so an error answer is not mistaken
  // for a broken archive.
  ASSERT_EQ(got.status(), 200);
  auto entries = zip_entries(got.body);
  std::string names;
  for (const auto& [name, text] : entries) names += name + " ";
  // Both logs must be there before the loop. Looking up a missing name with [] would add an empty
  // text, and an empty text passes every search for something absent.
  ASSERT_TRUE(entries.contains("raw/gate.log") && entries.contains("raw/vostrand.log"))
      << names << " from " << got.body.size() << " bytes";
  for (const char* name : {"raw/gate.log", "raw/vostrand.log"}) {
    SCOPED_TRACE(name);
    const std::string& text = entries[name];
    // Four traces of alice: her account id, her conversation id, the words of her chat and her
    // user name as a log line would write it.
    for (const std::string& hers_only : {std::string(kAlice), hers, std::string("爱丽丝的秘密话语"), std::string("user=alice")})
      EXPECT_EQ(text.find(hers_only), std::string::npos) << hers_only << " in\n" << text;
  }
  // The counterpart to the searches above: a gate log that had simply been emptied would pass them
  // but fail here.
  EXPECT_NE(entries["raw/gate.log"].find(his), std::string::npos) << "his own requests are there";

  ok(kBob, net::HttpMethod::post, "/diagnostics/logs");
  std::string uploaded;
  // The cloud keeps the requests it received. The bodies sent to the diagnostics path are joined,
  // so an upload in several parts is searched as a whole.
  for (const auto& r : cloud_get("/__control/requests"))
    if (r.value("path", "") == "/v1/diagnostics") uploaded += r.value("body", "");
  // An empty upload would pass the searches below without showing anything, so it stops the test
  // here.
  ASSERT_FALSE(uploaded.empty());
  EXPECT_NE(uploaded.find(kBob), std::string::npos) << "his lines are sent";
  for (const std::string& hers_only : {std::string(kAlice), hers, std::string("user=alice")}) {
    const auto at = uploaded.find(hers_only);
    // On a failure this prints up to 400 bytes around the find, beginning 300 bytes before it. A
    // find at 1000 prints from 700, and one at 120 prints from the start.
    EXPECT_EQ(at, std::string::npos) << hers_only << " in …"
                                     << (at == std::string::npos ? "" : uploaded.substr(at < 300 ? 0 : at - 300, 400));
  }
}

TEST_F(PreviewLinksEndWithAccount, ALinkServesOnlyWhileItsAccountIsSignedInAndASignOutOrSwitchEndsIt) {
  ASSERT_TRUE(laid_);
  // The workspace holds the page and a second file that the page does not mention, so the test
  // also covers what a link opens beside its own page.
  const fs::path ws = home_.path() / "alice-ws";
  fs::create_directories(ws);
  tarvo::testing::write_text_file(ws / "page.html", "<!doctype html><h1>爱丽丝的页面</h1>");
  tarvo::testing::write_text_file(ws / "notes.txt", "private notes");
  // A link of alice's page, and whether its page and the file beside it answer (as the preview frame asks,
  // naming no account, and as a page of `account`).
  auto link = [&]() {
    // Every call makes a new conversation over the same folder, so the second link does not depend
    // on the state of the first one's conversation.
    const std::string id = ok(kAlice, net::HttpMethod::post, "/conversations").value("id", "");
    ok(kAlice, net::HttpMethod::put, "/conversations/" + id + "/workspace", json{{"path", ws.string()}});
    const json preview = ok(kAlice, net::HttpMethod::get, "/conversations/" + id + "/workspace/files/preview?path=page.html");
    EXPECT_EQ(preview.value("kind", ""), "html") << preview.dump();
    return preview.value("url", "");
  };
  auto answers = [&](const std::string& url, std::optional<std::string> account) {
    // Everything after the last slash is replaced: a link ending in /x/page.html becomes one
    // ending in /x/notes.txt, under the same link.
    const std::string beside = url.substr(0, url.rfind('/') + 1) + "notes.txt";
    const int page = send(std::nullopt, net::HttpMethod::get, url).status();
    const int notes = send(account, net::HttpMethod::get, beside).status();
    // Recorded as a failure if just one of the two answers. The result is true when both do, so a
    // false below means that neither was served, unless this line has already failed.
    EXPECT_EQ(page == 200, notes == 200) << "the page and its neighbour go together";
    return page == 200 && notes == 200;
  };

  sign_in("alice", "pw");
  const std::string first = link();
  ASSERT_TRUE(first.starts_with("/api/v1/previews/")) << first;
  // The link has to work once, otherwise the refusals that follow would hold for a link that was
  // dead from the start.
  EXPECT_TRUE(answers(first, kAlice));
  sign_out(kAlice);
  EXPECT_FALSE(answers(first, kNobody)) << "signed out, nobody is served";
  sign_in("bob", "pw2");
  EXPECT_FALSE(answers(first, kBob)) << "not to the next account";
  sign_out(kBob);
  sign_in("alice", "pw");
  // Alice is signed in again, with the same account and the same files, and the link still fails.
  // Comparing the link's account with the current one would not be enough for this: the sign-out
  // has to end the link itself.
  EXPECT_FALSE(answers(first, kAlice)) << "a sign-out revoked it for good";

  // A switch straight to another account ends a link too.
  const std::string second = link();
  // A new link works after the earlier one was revoked, so the refusal belongs to the old link and
  // not to the account or the folder.
  EXPECT_TRUE(answers(second, kAlice));
  // No sign-out comes between, so the switch alone has to end the link.
  sign_in("bob", "pw2");
  EXPECT_FALSE(answers(second, kBob));
}

}  // namespace
}  // namespace tarvo::web_api::test
