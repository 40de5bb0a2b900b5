// Three devices of one account: a conflict copy made on A (a conversation holding a file A's user attached,
// a memory note) and deleted on C stays deleted: A takes the deletion in instead of uploading the copy
// again, and neither B nor C sees it come back. The conversation the copy came from keeps its attachment.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/wait.h"
#include "tarvo_build_paths.h"
#include "web_api/cloud/two_device_sync.h"

namespace tarvo::web_api::test {
namespace {
using namespace device_routes;
using namespace std::chrono_literals;

// Adds a third device, C, to the two-device fixture and plays one pattern for each kind of item: A
// and B sync to a common state, both change the same item, B syncs first, and A's sync then meets
// the clash and leaves a preserved copy. C takes the copy in, deletes it and syncs, after which
// A's next sync must report no upload and further rounds over the three devices must leave the
// copy gone. One test works without C and follows an attached file that the copy and the original
// share. Checks read both the cloud's records and each device's own routes or folders, so a
// deletion missing on either side shows.
class DeletionStaysMadeTest : public TwoDeviceSync {
 protected:
  void SetUp() override {
    TwoDeviceSync::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // C would be started on a half-built fixture.
    if (HasFatalFailure()) return;
    c_ = start(home_c_, data_c_);
    ASSERT_EQ(send(*c_, "POST", "/api/v1/account/session", R"({"username":"alice","password":"pw"})").status(), 200);
    // The pattern covers the words the tests hand to turn, from turnA0 and turnB1 to turnA10 in
    // the tagged rounds. A new test needs words of the same form.
    cloud_.set_gateway_echo(tarvo::test::GatewayEcho{"turn[ABC][0-9]+"});
  }
  void TearDown() override {
    // C is stopped before the base tears down what the devices share. The pointer is null when
    // SetUp stopped early.
    if (c_) device_routes::interrupt_all({c_.get()});
    TwoDeviceSync::TearDown();
  }
  std::vector<std::pair<std::string, std::string>> device_env(const tarvo::testing::TempDir& home) override {
    const fs::path xdg = home.path() / "xdg";
    // The tree is laid once for each home: a later call for the same home finds the folder and
    // skips the script.
    if (!fs::exists(xdg / "vostrand-runtimes")) {
      // The single quotes keep a path with spaces one argument for the shell.
      const std::string command = std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh '" +
                                  (xdg / "vostrand-runtimes").string() + "' t1 >/dev/null";
      // EXPECT and not ASSERT, because a fatal assertion needs a function returning void.
      EXPECT_EQ(std::system(command.c_str()), 0) << "managed-runtime tree not laid";
    }
    return {{"XDG_DATA_HOME", xdg.string()}};
  }

  // Sends the whole content as one piece, at offset 0 and marked last, and returns the path the
  // device stored it under, which the tests put in the attachment's filePath. The name goes into
  // the URL as it is, so it must need no escaping.
  static fs::path upload(WebApiProgram& p, const std::string& name, const std::string& bytes) {
    static int count = 0;
    // Thirty-two hex digits and the closing NUL: the first upload gets 31 zeros and a 1. The
    // counter is static, so ids differ across the tests of one process too.
    char id[33];
    std::snprintf(id, sizeof id, "%032x", ++count);
    auto request = net::HttpRequest::post(p.url("/api/file?upload=" + std::string(id) + "&name=" + name +
                                                "&offset=0&last=1"));
    request.bytes(bytes, "application/octet-stream");
    auto answer = p.send(std::move(request));
    EXPECT_EQ(answer.status(), 200) << answer.text();
    return fs::path(json_of(answer).value("path", ""));
  }
  // Posts one message and waits until the device lists no active run, so that a following sync
  // does not meet a turn still being written. The fatal assertions end this helper but not the
  // test that called it.
  static void turn(WebApiProgram& p, const std::string& conversation, const std::string& word,
                   const json& attachments = json::array()) {
    json body{{"content", "请回答 " + word}};
    if (!attachments.empty()) body["attachments"] = attachments;
    auto posted = send(p, "POST", "/api/v1/conversations/" + conversation + "/runs", body.dump());
    ASSERT_EQ(posted.status(), 200) << posted.text();
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] { return json_of(send(p, "GET", "/api/v1/runs/active")) == json::array(); }, 60s))
        << "the run of " << word << " never ended";
  }
  // Gives the id of the first listed conversation whose title contains the part, or an empty
  // string when none does; the tests read the empty string as "not on this device".
  static std::string conversation_titled(WebApiProgram& p, const std::string& part) {
    for (const auto& c : json_of(send(p, "GET", "/api/v1/conversations")))
      if (c.value("title", "").find(part) != std::string::npos) return c.value("id", "");
    return "";
  }
  // The live conflict copies of conversations in the cloud.
  std::size_t live_conversation_copies() const {
    std::size_t n = 0;
    for (const auto& record : live_items())
      if (record.value("category", "") == "conversation" && record.value("copyKind", "") == "conflict") ++n;
    return n;
  }
  // The conflict copies in the shared memory folder.
  std::vector<fs::path> note_copies(const tarvo::testing::TempDir& data) const {
    // A missing folder sets the error code and yields the end iterator, so a device without shared
    // memory gives an empty list instead of an exception. An error on the way ends the walk with
    // what was found so far.
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(user_root(data) / "shared" / "cognitive", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && it->path().string().find("/.cloud-conflicts/") != std::string::npos)
        out.push_back(it->path());
    return out;
  }

  // The folders are declared before the program, so they are destroyed after it and outlive the
  // process that uses them.
  tarvo::testing::TempDir home_c_, data_c_;
  std::unique_ptr<WebApiProgram> c_;
};
using DeletionStaysMade = DeletionStaysMadeTest;

TEST_F(DeletionStaysMade, AConversationCopyHoldingAsOwnUploadDeletedOnCStaysDeleted) {
  const fs::path file = upload(*a_, "plan.txt", "the plan\n");
  // The size is that of the uploaded text: eight characters and the newline make 9.
  const json attachment{{"id", "att-plan"},        {"fileName", "plan.txt"},  {"filePath", file.string()},
                        {"kind", "file"},          {"fileSize", 9},           {"fileType", "txt"},
                        {"mimeType", "text/plain"}};
  const std::string id = json_of(send(*a_, "POST", "/api/v1/conversations", "{}")).value("id", "");
  ASSERT_EQ(send(*a_, "PATCH", "/api/v1/conversations/" + id, R"({"title":"周报"})").status(), 200);
  // The turn with the file comes before the first sync, so it belongs to the history both devices
  // share, and the copy made by the later clash holds the attachment as well.
  turn(*a_, id, "turnA0", json::array({attachment}));
  sync(*a_);
  sync(*b_);
  turn(*a_, id, "turnA1");
  turn(*b_, id, "turnB1");
  // B goes first, so its version is in the cloud when A syncs; that makes A the device that finds
  // the clash and makes the copy.
  sync(*b_);
  ASSERT_GE(sync(*a_).value("conflictItemCount", 0), 1);
  const std::string copy = conversation_titled(*a_, "（保留副本）");
  ASSERT_FALSE(copy.empty());
  ASSERT_EQ(live_conversation_copies(), 1u) << json(live_items()).dump();

  sync(*c_);
  // C must list the copy under the same id as A, since the delete below is sent to C with A's id.
  ASSERT_EQ(conversation_titled(*c_, "（保留副本）"), copy);
  ASSERT_EQ(send(*c_, "DELETE", "/api/v1/conversations/" + copy).status(), 200);
  sync(*c_);
  ASSERT_EQ(live_conversation_copies(), 0u);

  // The sync under test: A still has the copy on disk while the cloud has it deleted. The default
  // of -1 makes an answer without the count fail instead of passing as 0.
  const json taken = sync(*a_);
  EXPECT_EQ(taken.value("uploadedItemCount", -1), 0) << taken.dump();
  EXPECT_EQ(conversation_titled(*a_, "（保留副本）"), "") << "the copy deleted on C is still here";
  EXPECT_EQ(live_conversation_copies(), 0u) << "A uploaded the deleted copy again";
  // Another round gives each device a chance to bring the copy back, A last.
  for (auto* program : {b_.get(), c_.get(), a_.get()}) sync(*program);
  EXPECT_EQ(live_conversation_copies(), 0u);
  for (auto* program : {a_.get(), b_.get(), c_.get()})
    EXPECT_EQ(conversation_titled(*program, "（保留副本）"), "");
  // The conversation it came from still holds the file on A.
  EXPECT_TRUE(fs::is_regular_file(file));
  auto download = send(*a_, "GET", "/api/v1/conversations/" + id + "/files/att-plan/download");
  EXPECT_EQ(download.status(), 200) << download.text().substr(0, 200);
}

TEST_F(DeletionStaysMade, AMemoryNoteCopyDeletedOnCStaysDeleted) {
  tarvo::testing::write_text_file(notes(data_a_), "a0\n");
  sync(*a_);
  sync(*b_);
  // Both sides must start from the same text, or the edits below would not be two changes to one
  // synced note.
  ASSERT_EQ(tarvo::testing::read_text_file(notes(data_b_)), "a0\n");
  tarvo::testing::write_text_file(notes(data_a_), "a1 edited on A\n");
  tarvo::testing::write_text_file(notes(data_b_), "b1 edited on B\n");
  sync(*b_);
  sync(*a_);
  sync(*c_);
  // The note and the copy of the side that lost.
  std::vector<fs::path> on_c;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(user_root(data_c_) / "shared" / "cognitive", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) on_c.push_back(it->path());
  ASSERT_EQ(on_c.size(), 2u) << "no copy reached C";
  // Counted while the copy is live, so the later checks compare against one less and do not depend
  // on what else the cloud holds.
  const std::size_t live_before = live_items().size();
  fs::path copy_on_c;
  for (const auto& path : on_c)
    if (path != notes(data_c_)) copy_on_c = path;
  // The file that is not the note must also be the one found in the conflicts folder, so the
  // removal below cannot hit something else.
  ASSERT_EQ(note_copies(data_c_), std::vector<fs::path>{copy_on_c});
  // Removed straight from the disk, with no route told: C's next sync has to notice the absence
  // itself.
  fs::remove(copy_on_c);
  sync(*c_);
  ASSERT_EQ(live_items().size(), live_before - 1) << "C's deletion did not reach the cloud";

  const json taken = sync(*a_);
  EXPECT_EQ(taken.value("uploadedItemCount", -1), 0) << taken.dump();
  EXPECT_TRUE(note_copies(data_a_).empty()) << "the copy deleted on C is still on A";
  for (auto* program : {b_.get(), c_.get(), a_.get()}) sync(*program);
  EXPECT_EQ(live_items().size(), live_before - 1) << "the copy came back to the cloud";
  for (const auto* data : {&data_a_, &data_b_, &data_c_}) EXPECT_TRUE(note_copies(*data).empty());
  EXPECT_TRUE(fs::is_regular_file(notes(data_a_))) << "the note itself went";
}

// After the clash the copy and the original both hold the turn that sent the file: deleting either, on the
// page or by a deletion another device made, keeps it for the other, through a restart's clean-up; it goes
// with the last of them.
TEST_F(DeletionStaysMade, TheCopyOrTheOriginalDeletedKeepsTheFileTheOtherHolds) {
  for (const bool copy_first : {true, false}) {
    SCOPED_TRACE(copy_first ? "the copy deleted first" : "the original deleted first");
    // Both rounds run on the same devices, so the tag keeps the second round's titles, file and
    // attachment id apart from what the first left.
    const std::string tag = copy_first ? "1" : "2";
    const fs::path file = upload(*a_, "plan" + tag + ".txt", "the plan " + tag + "\n");
    // The size again follows the text: "the plan 1" is ten characters, and the newline makes 11.
    const json attachment{{"id", "att-plan" + tag}, {"fileName", "plan" + tag + ".txt"}, {"filePath", file.string()},
                          {"kind", "file"},         {"fileSize", 11},                   {"fileType", "txt"},
                          {"mimeType", "text/plain"}};
    const std::string id = json_of(send(*a_, "POST", "/api/v1/conversations", "{}")).value("id", "");
    ASSERT_EQ(send(*a_, "PATCH", "/api/v1/conversations/" + id, json{{"title", "周报" + tag}}.dump()).status(), 200);
    turn(*a_, id, "turnA" + tag + "0", json::array({attachment}));
    sync(*a_);
    sync(*b_);
    turn(*a_, id, "turnA" + tag + "1");
    turn(*b_, id, "turnB" + tag + "1");
    sync(*b_);
    ASSERT_GE(sync(*a_).value("conflictItemCount", 0), 1);
    const std::string copy = conversation_titled(*a_, "周报" + tag + "（保留副本）");
    ASSERT_FALSE(copy.empty());
    const std::string first = copy_first ? copy : id, second = copy_first ? id : copy;
    // Compares the bytes as well as the status. It reads a_ at each call, so it goes on working
    // after A is restarted below.
    auto served = [&](const std::string& conversation) {
      auto download = send(*a_, "GET", "/api/v1/conversations/" + conversation + "/files/att-plan" + tag + "/download");
      return download.status() == 200 && download.text() == "the plan " + tag + "\n";
    };
    ASSERT_TRUE(served(second)) << "the clash left the file unrecorded in " << second;

    // Deleted on the page here.
    ASSERT_EQ(send(*a_, "DELETE", "/api/v1/conversations/" + first).status(), 200);
    EXPECT_TRUE(fs::is_regular_file(file)) << "the delete took the file the other conversation holds";
    EXPECT_TRUE(served(second));
    sync(*a_);
    // B has to hold the surviving conversation, since it is deleted there at the end of the round.
    sync(*b_);
    // A restart's clean-up, with the upload dated as an earlier session left it.
    ASSERT_TRUE(a_->interrupt());
    a_.reset();
    // A file no message names serves as the marker: once it is gone the clean-up has run, and
    // finding the attached file still there means it was spared and not merely unvisited.
    const fs::path orphan = data_a_.path() / "uploads" / "orphan" / "nobody.txt";
    tarvo::testing::write_text_file(orphan, "no message names me\n");
    // The dates are set after the orphan is written, because writing would set its time to now.
    for (const auto& old : {file, orphan})
      fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(1));
    a_ = start(home_a_, data_a_);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return !fs::exists(orphan); }, 60s)) << "the start's clean-up never ran";
    EXPECT_TRUE(fs::is_regular_file(file)) << "the start's clean-up took it";
    EXPECT_TRUE(served(second));

    // The other one deleted on B reaches A as a remote deletion; what no conversation names any more is
    // left to a later start's clean-up.
    ASSERT_EQ(send(*b_, "DELETE", "/api/v1/conversations/" + second).status(), 200);
    sync(*b_);
    sync(*a_);
    bool listed = false;
    // Matched by id and not by title, since the original's title is contained in the copy's.
    for (const auto& c : json_of(send(*a_, "GET", "/api/v1/conversations"))) listed = listed || c.value("id", "") == second;
    EXPECT_FALSE(listed) << "the deletion made on B did not reach A";
  }
}

// The other kinds' copies alike: a skill's and a digital employee's.
TEST_F(DeletionStaysMade, ASkillOrEmployeeCopyDeletedOnCStaysDeleted) {
  auto live_copies = [&](const std::string& category) {
    std::size_t n = 0;
    // Adds one for each record where both comparisons hold; a record without a copyKind counts as
    // no copy.
    for (const auto& record : live_items())
      n += record.value("category", "") == category && record.value("copyKind", "") == "conflict";
    return n;
  };
  // Overwrites the same skill file with a new last line, so "a1" on A and "b1" on B are rival
  // edits of one skill.
  auto skill = [&](const tarvo::testing::TempDir& data, const std::string& word) {
    tarvo::testing::write_text_file(user_root(data) / "skills" / "kinds" / "SKILL.md",
                                    "---\nname: kinds\ndescription: 试验\n---\n" + word + "\n");
  };
  skill(data_a_, "a0");
  const std::string emp =
      json_of(send(*a_, "POST", "/api/v1/employees",
                   json{{"name", "e0"}, {"role", "撰稿"}, {"description", "写周报"}, {"avatar", "a.png"}}.dump()))
          .value("id", "");
  sync(*a_);
  sync(*b_);
  skill(data_a_, "a1");
  skill(data_b_, "b1");
  ASSERT_EQ(send(*a_, "PATCH", "/api/v1/employees/" + emp, json{{"name", "eA"}}.dump()).status(), 200);
  ASSERT_EQ(send(*b_, "PATCH", "/api/v1/employees/" + emp, json{{"name", "eB"}}.dump()).status(), 200);
  sync(*b_);
  // At least two conflicts, one for the skill and one for the employee; the counts below then
  // check each kind on its own.
  ASSERT_GE(sync(*a_).value("conflictItemCount", 0), 2);
  ASSERT_EQ(live_copies("skill"), 1u);
  ASSERT_EQ(live_copies("employee"), 1u);
  sync(*c_);

  // C deletes both copies: the skill's folder, the employee through the page.
  const fs::path skill_copies = user_root(data_c_) / "skills" / ".cloud-conflicts";
  // remove_all on a missing folder succeeds and removes nothing, so the folder is checked first.
  ASSERT_TRUE(fs::is_directory(skill_copies));
  fs::remove_all(skill_copies);
  std::string copy_emp;
  // The original's id is known from its creation, so the other listed employee is the copy.
  for (const auto& e : json_of(send(*c_, "GET", "/api/v1/employees")))
    if (e.value("id", "") != emp) copy_emp = e.value("id", "");
  ASSERT_FALSE(copy_emp.empty()) << "no employee copy reached C";
  ASSERT_EQ(send(*c_, "DELETE", "/api/v1/employees/" + copy_emp).status(), 200);
  sync(*c_);
  ASSERT_EQ(live_copies("skill"), 0u);
  ASSERT_EQ(live_copies("employee"), 0u);

  const json taken = sync(*a_);
  EXPECT_EQ(taken.value("uploadedItemCount", -1), 0) << taken.dump();
  for (auto* program : {b_.get(), c_.get(), a_.get()}) sync(*program);
  EXPECT_EQ(live_copies("skill"), 0u) << "the skill copy came back";
  EXPECT_EQ(live_copies("employee"), 0u) << "the employee copy came back";
  for (const auto* data : {&data_a_, &data_b_, &data_c_}) {
    std::vector<fs::path> left;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(user_root(*data) / "skills" / ".cloud-conflicts", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (!it->is_directory()) left.push_back(it->path());
    // The message is evaluated only when the check fails, which is when the list has a first
    // element to name.
    EXPECT_TRUE(left.empty()) << "a deleted skill copy is still on disk: " << left.front();
  }
  for (auto* program : {a_.get(), b_.get(), c_.get()}) {
    const json listed = json_of(send(*program, "GET", "/api/v1/employees"));
    // One employee left on each device means the copy is gone and the original was not deleted
    // with it.
    EXPECT_EQ(listed.size(), 1u) << listed.dump();
  }
}

}  // namespace
}  // namespace tarvo::web_api::test
