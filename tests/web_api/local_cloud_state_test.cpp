// The try-out's loopback cloud as its own program with a state folder: stopped and started again beside the
// console program on the same folders, it still knows the session, the account and the synced items, so the
// user stays signed in and nothing synced is taken for deleted.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/loopback_program.h"
#include "support/test_home.h"
#include "tarvo_build_paths.h"
#include "web_api/cloud_program.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;

// Runs the cloud and the console program as separate processes over three temporary folders: home
// and data for the program, state for the cloud. The folders belong to the fixture, so they
// outlive each process a test stops or kills, and a new process on the same folders finds what the
// last one left.
class LocalCloudStateKept : public ::testing::Test {
 protected:
  // Both cloud addresses point at the one loopback program. They are fixed when the server starts,
  // so a cloud restarted beside a running server has to come back on the same port.
  std::unique_ptr<WebApiProgram> start_server(const CloudProgram& cloud) {
    return std::make_unique<WebApiProgram>(
        home_.path(), data_.path(), std::nullopt,
        std::vector<std::pair<std::string, std::string>>{{"TARVO_CLOUD_TENANT_URL", cloud.url()},
                                                         {"TARVO_CLOUD_OPS_URL", cloud.url()}});
  }
  static net::HttpResponse post(const std::string& url, const std::string& body) {
    auto r = net::HttpRequest::post(url);
    r.json(body);
    return client().send(std::move(r)).value();
  }
  static net::HttpResponse get(const std::string& url) { return client().send(net::HttpRequest::get(url)).value(); }
  // One client serves all requests made directly to the cloud. It takes no proxy, so a proxy set
  // on the machine cannot catch loopback traffic.
  static net::HttpClient& client() {
    static net::HttpClient c([] {
      net::HttpClientOptions o;
      o.proxy = net::ProxyConfig::none();
      o.timeout = 60s;
      return o;
    }());
    return c;
  }
  // The names of the items the program lists from the cloud for the signed-in account.
  static std::vector<std::string> listed(WebApiProgram& program) {
    auto items = program.get("/api/v1/cloud-storage/items");
    EXPECT_EQ(items.status(), 200) << items.text();
    std::vector<std::string> names;
    const auto body = json::parse(items.text(), nullptr, false);
    // The list may come bare or under "items". The conditional yields a temporary, which the
    // reference keeps alive for the loop.
    const json& list = body.is_array() ? body : body.value("items", json::array());
    for (const auto& item : list) names.push_back(item.value("displayName", ""));
    return names;
  }

  tarvo::testing::TempDir home_, data_, state_;
};

TEST_F(LocalCloudStateKept, ARestartOfCloudAndServerKeepsTheSessionTheAccountAndTheSyncedItems) {
  auto cloud = std::make_unique<CloudProgram>(state_.path());
  // Noted now because the object that knows the port is replaced below.
  const auto first_port = cloud->port();
  // A second account, made through the control route, and a skill synced by another device.
  ASSERT_EQ(post(cloud->url() + "/__control/user",
                 R"({"username":"bob","password":"pw2","user":{"id":7,"name":"Bob","username":"bob"},)"
                 R"("tenant":{"id":42,"name":"Bob 的空间","balance":"5.00","type":"personal"}})")
                .status(),
            200);
  ASSERT_EQ(post(cloud->url() + "/__control/cloud-storage/stored-item",
                 R"({"id":"item-1","content":"# weather\n","category":"skill","logicalKey":"skill/weather",)"
                 R"("displayName":"weather"})")
                .status(),
            200);
  auto server = start_server(*cloud);
  auto in = server->send([&] {
    auto r = net::HttpRequest::post(server->url("/api/v1/account/session"));
    r.json(R"({"username":"bob","password":"pw2"})");
    return r;
  }());
  ASSERT_EQ(in.status(), 200) << in.text();
  // The weather item was stored straight into the cloud, so seeing it here shows that bob's
  // session works against the cloud before anything restarts.
  EXPECT_EQ(listed(*server), std::vector<std::string>{"weather"});

  // Both stopped (the try-out's Ctrl+C) and started again on the same folders.
  ASSERT_TRUE(server->interrupt());
  server.reset();
  auto stopped = cloud->stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 0);
  // The new program starts before the assignment destroys the old object, so it is the explicit
  // stop above that has freed the port and finished with the state file by then.
  cloud = std::make_unique<CloudProgram>(state_.path());
  EXPECT_EQ(cloud->port(), first_port) << "the cloud serves on its address again";
  server = start_server(*cloud);

  // Still signed in as the same account, and the cloud still takes the stored session: its item list comes.
  const auto account = json::parse(server->get("/api/v1/account").text());
  EXPECT_TRUE(account.value("loggedIn", false)) << account.dump();
  EXPECT_EQ(account["user"].value("username", ""), "bob");
  // Listing the items makes the cloud judge the stored session. The account is read once more
  // afterwards, because a refused session would only show as signed out after such a call.
  EXPECT_EQ(listed(*server), std::vector<std::string>{"weather"});
  EXPECT_TRUE(json::parse(server->get("/api/v1/account").text()).value("loggedIn", false))
      << "the cloud refused the session it issued before the restart";
  // A new sign-in gets tokens the cloud never handed out before.
  auto again = post(cloud->url() + "/auth/login", R"({"username":"bob","password":"pw2"})");
  ASSERT_EQ(again.status(), 200);
  // The server's sign-in before the restart was the first, so number 2 shows that the count was
  // kept. A count begun afresh would hand out the earlier token again.
  EXPECT_EQ(json::parse(again.text())["access_token"], "at-login-2");
  ASSERT_TRUE(server->interrupt());
}

TEST_F(LocalCloudStateKept, WhatTheUserSyncedStaysOnDiskAndInTheCloudAfterARestart) {
  auto cloud = std::make_unique<CloudProgram>(state_.path());
  auto server = start_server(*cloud);
  auto post_json = [&](const std::string& path, const std::string& body) {
    auto r = net::HttpRequest::post(server->url(path));
    r.json(body);
    return server->send(std::move(r));
  };
  ASSERT_EQ(post_json("/api/v1/account/session", R"({"username":"alice","password":"pw"})").status(), 200);
  // The folder is named after the tenant and the user, here tenant 2001 and user 1001.
  const auto user = data_.path() / "users" / "t_2001__u_1001";
  // A skill imported from a folder and a memory note, both synced to the cloud.
  const auto source = home_.path() / "weather";
  tarvo::testing::write_text_file(source / "SKILL.md", "---\nname: weather\ndescription: 天气\n---\n# 天气\n");
  auto imported = post_json("/api/v1/skills/custom", json{{"sourcePath", source.string()}}.dump());
  ASSERT_EQ(imported.status(), 200) << imported.text();
  // The note is written straight into the user's folder with no call to the program, so the sync
  // has to find it on disk by itself.
  const auto note = user / "shared" / "cognitive" / "notes.md";
  tarvo::testing::write_text_file(note, "remember the umbrella\n");
  auto first = post_json("/api/v1/cloud-storage/sync", R"({"forceApply":true})");
  ASSERT_EQ(first.status(), 200) << first.text();
  // One skill and one note make 2.
  EXPECT_EQ(json::parse(first.text()).value("uploadedItemCount", 0), 2) << first.text();

  ASSERT_TRUE(server->interrupt());
  server.reset();
  ASSERT_TRUE(cloud->stop());
  cloud = std::make_unique<CloudProgram>(state_.path());
  server = start_server(*cloud);

  // Signed in still, and a sync finds both where they were: nothing taken for deleted on either side.
  EXPECT_TRUE(json::parse(server->get("/api/v1/account").text()).value("loggedIn", false));
  auto again = post_json("/api/v1/cloud-storage/sync", R"({"forceApply":true})");
  ASSERT_EQ(again.status(), 200) << again.text();
  const auto answer = json::parse(again.text());
  // The default of -1 makes a missing field fail, where a default of 0 would pass unnoticed. A
  // cloud that had forgotten the items would show up here as new uploads.
  EXPECT_EQ(answer.value("uploadedItemCount", -1), 0) << again.text();
  EXPECT_EQ(answer.value("downloadedItemCount", -1), 0) << again.text();
  EXPECT_EQ(tarvo::testing::read_text_file(note), "remember the umbrella\n");
  EXPECT_TRUE(fs::exists(user / "skills" / "weather" / "SKILL.md")) << "the synced skill left the disk";
  // The control route shows the cloud's own records, including those marked deleted, so this looks
  // past what the sync reports.
  const auto store = json::parse(get(cloud->url() + "/__control/cloud-storage/store").text());
  ASSERT_EQ(store.size(), 2u) << store.dump();
  // A record without the flag counts as deleted and fails the check.
  for (const auto& item : store) EXPECT_FALSE(item.value("deleted", true)) << item.dump();
  ASSERT_TRUE(server->interrupt());
}

TEST_F(LocalCloudStateKept, AStateFileOfSomethingElseIsRefusedAndLeftAsItIs) {
  // Valid JSON with the right version, but with an array of accounts, which the cloud does not
  // take for a saved state of its own.
  tarvo::testing::write_text_file(state_.path() / "cloud.json", R"({"version":1,"accounts":[]})");
  platform::Command command(fs::path(TARVO_BIN_DIR) / "tarvo_test_cloud");
  command.arg("--state").arg(state_.path().string()).set_stdout(platform::Stdio::discard).set_stderr(platform::Stdio::discard);
  auto child = command.spawn();
  ASSERT_TRUE(child) << child.error().full_text();
  auto ended = child->wait_for(30s);
  // The outer value tells that waiting worked, the inner one that the program ended within the 30
  // seconds. A cloud that started serving instead would fail here.
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((**ended).code, 1);
  EXPECT_EQ(tarvo::testing::read_text_file(state_.path() / "cloud.json"), R"({"version":1,"accounts":[]})");
}


// The try-out's cloud answers a change with success only once it is on disk: killed outright right after
// any acknowledged write, it comes back with that write, and the program's next sync takes nothing for
// deleted on either side.
using LocalCloudDurable = LocalCloudStateKept;

TEST_F(LocalCloudDurable, AKillRightAfterAnAcknowledgedWriteLosesNothing) {
  auto cloud = std::make_unique<CloudProgram>(state_.path());
  // The kill leaves no chance to save on the way out, so whatever the next cloud knows was on disk
  // before. The kill has to come before the assignment, since the new program is started while the
  // old object still exists. A console server already running is left alone and meets the new
  // cloud at the same address.
  auto restart_killed = [&] {
    cloud->kill();
    cloud = std::make_unique<CloudProgram>(state_.path());
  };
  // An account made through the control route.
  ASSERT_EQ(post(cloud->url() + "/__control/user",
                 R"({"username":"bob","password":"pw2","user":{"id":1001,"name":"Bob","username":"bob"},)"
                 R"("tenant":{"id":2001,"name":"Bob 的空间","balance":"5.00","type":"personal"}})")
                .status(),
            200);
  // The sign-in further down uses bob's password, so it succeeds only if the account outlived this
  // kill.
  restart_killed();
  auto server = start_server(*cloud);
  auto post_json = [&](const std::string& path, const std::string& body) {
    auto r = net::HttpRequest::post(server->url(path));
    r.json(body);
    return server->send(std::move(r));
  };
  // The sign-in's tokens and session key.
  ASSERT_EQ(post_json("/api/v1/account/session", R"({"username":"bob","password":"pw2"})").status(), 200);
  restart_killed();
  EXPECT_TRUE(json::parse(server->get("/api/v1/account").text()).value("loggedIn", false));
  // The call makes the restarted cloud check the session key. listed() also expects status 200, so
  // an empty list here means no items and not a refusal.
  EXPECT_TRUE(listed(*server).empty());
  EXPECT_TRUE(json::parse(server->get("/api/v1/account").text()).value("loggedIn", false))
      << "the session key issued before the kill was lost";

  // The uploads of a skill and a memory note.
  const auto user = data_.path() / "users" / "t_2001__u_1001";
  // bob was created with user 1001 in tenant 2001, which gives the folder name above.
  const auto source = home_.path() / "weather";
  tarvo::testing::write_text_file(source / "SKILL.md", "---\nname: weather\ndescription: 天气\n---\n# 天气\n");
  ASSERT_EQ(post_json("/api/v1/skills/custom", json{{"sourcePath", source.string()}}.dump()).status(), 200);
  const auto note = user / "shared" / "cognitive" / "notes.md";
  tarvo::testing::write_text_file(note, "remember the umbrella\n");
  auto first = post_json("/api/v1/cloud-storage/sync", R"({"forceApply":true})");
  ASSERT_EQ(first.status(), 200) << first.text();
  // This stops the test on failure, because the zero counts after the kill mean something only if
  // both items had reached the cloud.
  ASSERT_EQ(json::parse(first.text()).value("uploadedItemCount", 0), 2) << first.text();
  restart_killed();
  auto again = post_json("/api/v1/cloud-storage/sync", R"({"forceApply":true})");
  ASSERT_EQ(again.status(), 200) << again.text();
  const auto answer = json::parse(again.text());
  EXPECT_EQ(answer.value("uploadedItemCount", -1), 0) << again.text();
  EXPECT_EQ(answer.value("downloadedItemCount", -1), 0) << again.text();
  // A cloud that came back without the uploads could make the program take its local copies for
  // deleted elsewhere. The count and the two files below rule that out.
  EXPECT_EQ(answer.value("deletedItemCount", -1), 0) << again.text();
  EXPECT_TRUE(fs::exists(user / "skills" / "weather" / "SKILL.md")) << "the synced skill left the disk";
  EXPECT_EQ(tarvo::testing::read_text_file(note), "remember the umbrella\n");

  // A deletion sent to the cloud: the note does not come back.
  fs::remove(note);
  // The note was synced before and is now gone from disk, so this sync has to pass on a deletion.
  auto removed = post_json("/api/v1/cloud-storage/sync", R"({"forceApply":true})");
  ASSERT_EQ(removed.status(), 200) << removed.text();
  restart_killed();
  auto after = post_json("/api/v1/cloud-storage/sync", R"({"forceApply":true})");
  ASSERT_EQ(after.status(), 200) << after.text();
  // Had the kill lost the deletion, the cloud would still offer the note and this sync would fetch
  // it, giving a count of 1 and the file back on disk.
  EXPECT_EQ(json::parse(after.text()).value("downloadedItemCount", -1), 0) << after.text();
  EXPECT_FALSE(fs::exists(note)) << "the note deleted in the cloud came back";
  const auto store = json::parse(get(cloud->url() + "/__control/cloud-storage/store").text());
  std::size_t live = 0;
  // Counts only records explicitly marked as not deleted. The skill is the one left, whether or
  // not the cloud keeps a record of the deleted note.
  for (const auto& item : store) live += item.value("deleted", true) ? 0 : 1;
  EXPECT_EQ(live, 1u) << store.dump();
  ASSERT_TRUE(server->interrupt());
}

TEST_F(LocalCloudDurable, AKeptStateFileStaysItsOwners) {
  // This cloud is started and stopped only to leave a state file behind for the change of owner.
  ASSERT_TRUE(CloudProgram(state_.path()).stop());
  const fs::path file = state_.path() / "cloud.json";
  // Giving a file to another user needs root rights on Linux, so without them the test ends here.
  // The two ids differ, so a mix-up of user and group would show.
  ASSERT_EQ(::chown(file.c_str(), 4242, 4343), 0) << std::strerror(errno);
  auto cloud = std::make_unique<CloudProgram>(state_.path());
  // A new account forces the cloud to write the state file again, which is when a replaced file
  // could take on the owner of the running process.
  ASSERT_EQ(post(cloud->url() + "/__control/user",
                 R"({"username":"carol","password":"pw3","user":{"id":9,"name":"Carol","username":"carol"},)"
                 R"("tenant":{"id":9,"name":"Carol","balance":"1.00","type":"personal"}})")
                .status(),
            200);
  // Looks the file up by path on each call, so a new file put in the place of the old one is seen
  // as well.
  auto owner = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return std::pair<uid_t, gid_t>(st.st_uid, st.st_gid);
  };
  // Checked before the owner, because an unchanged owner proves nothing if the file was never
  // written.
  EXPECT_NE(tarvo::testing::read_text_file(file).find("carol"), std::string::npos) << "the change is not on disk";
  EXPECT_EQ(owner(), (std::pair<uid_t, gid_t>(4242, 4343)));
  ASSERT_TRUE(cloud->stop());
  EXPECT_EQ(owner(), (std::pair<uid_t, gid_t>(4242, 4343)));
}

TEST_F(LocalCloudDurable, AStateFileThatCannotServeIsToldForWhatItIsAndLeftAsItIs) {
  const fs::path file = state_.path() / "cloud.json";
  struct Case {
    const char* name;
    std::function<void()> lay;
    const char* told;
  };
  // Each entry lays one obstacle at the path of cloud.json and names the words the program must
  // use for it. The link to nothing matters because a plain check for existence follows the link
  // and reports no file, which would look like a first start.
  const std::vector<Case> cases{
      {"a folder",
       [&] { tarvo::testing::write_text_file(file / "inside.txt", "kept\n"); },
       "is a folder"},
      {"a link to itself", [&] { fs::create_symlink(file, file); }, "cannot be read"},
      {"a link to nothing", [&] { fs::create_symlink(state_.path() / "gone.json", file); }, "cannot be read"},
      {"no JSON", [&] { tarvo::testing::write_text_file(file, "hello\n"); }, "is not a saved cloud"},
      {"another version", [&] { tarvo::testing::write_text_file(file, R"({"version":2})"); },
       "is not a saved cloud"},
      {"accounts of another shape",
       [&] { tarvo::testing::write_text_file(file, R"({"version":1,"accounts":[]})"); }, "is not a saved cloud"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the previous case laid. A link is removed itself without being followed, and the
    // first round, with nothing there, is no error.
    fs::remove_all(file, ec);
    c.lay();
    // Writes down every path below the state folder with its link target or file text, so a
    // changed file, a replaced link or a leftover temporary file all alter the result. Links are
    // tested first because is_regular_file follows them, and following the link to itself would
    // throw.
    auto listing = [&] {
      std::string out;
      for (const auto& entry : fs::recursive_directory_iterator(state_.path())) {
        out += entry.path().string() + "|";
        if (entry.is_symlink()) out += fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file()) out += tarvo::testing::read_text_file(entry.path());
        out += "\n";
      }
      return out;
    };
    const std::string before = listing();
    platform::Command command(fs::path(TARVO_BIN_DIR) / "tarvo_test_cloud");
    command.arg("--state").arg(state_.path().string()).set_stdin(platform::Stdio::discard);
    auto ran = command.output();
    ASSERT_TRUE(ran) << ran.error().full_text();
    EXPECT_EQ(ran->status.code, 1) << ran->err;
    // The message must name the file and then the reason, such as the path of cloud.json followed
    // by "is a folder".
    EXPECT_NE(ran->err.find(file.string() + " " + c.told), std::string::npos) << ran->err;
    EXPECT_TRUE(ran->out.empty()) << "an address was printed: " << ran->out;
    EXPECT_EQ(listing(), before);
  }
}
}  // namespace
}  // namespace tarvo::web_api::test
