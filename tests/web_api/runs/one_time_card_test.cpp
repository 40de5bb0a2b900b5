// A one-time card as the page sees it: the model's command outside the workspace waits on a card whose
// message lists every path approving it once opens (a path not made yet as the folder it is made in);
// approved, the command runs as it would unconfined and leaves nothing beside what it wrote; denied, it
// leaves nothing at all.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../live_web_server.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::web_api::test::one_time_card {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CardGrantsWhatItShows : public tarvo::testing::FreshHomeTest {};

// Queues the two gateway streams one run consumes, in order: a tool call with id "call-card" that
// stops with `tool_use`, then the short text that ends the turn once the command's outcome has
// gone back.
void queue_command_then_answer(tarvo::test::CloudFixture& cloud, const std::string& command) {
  tarvo::test::GatewayScript call;
  call.streamed_only = true;
  // Built through json and dumped, so quotes or backslashes in the command are escaped inside the
  // event.
  call.events = {{"tool_call.completed",
                  json{{"tool_call",
                        {{"id", "call-card"}, {"name", "PowerShell"}, {"arguments", {{"command", command}}}}}}
                      .dump()},
                 {"response.completed", R"({"stop_reason":"tool_use","usage":{"input":12,"output":3}})"}};
  cloud.queue_gateway_script(std::move(call));
  tarvo::test::GatewayScript answer;
  answer.streamed_only = true;
  answer.events = {{"content.delta", R"({"delta":"好了"})"},
                   {"response.completed", R"({"stop_reason":"end_turn","usage":{"input":12,"output":3}})"}};
  cloud.queue_gateway_script(std::move(answer));
}

// Paths of everything below `dir` at any depth, relative to it. An error ends the walk and keeps
// what was found so far, so a missing `dir` also gives an empty set; the test creates the folder
// first.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().lexically_relative(dir).string());
  return out;
}

TEST_F(CardGrantsWhatItShows, ThePagesCardListsTheFolderAMissingPathOpensAndTheApprovalMakesNothingElse) {
  LiveWebServer s(root());
  s.sign_in();
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  const std::string command =
      "mkdir -p " + (outside / "keys").string() + "; echo k >> " + (outside / "keys" / "authorized").string();
  // Denial comes first because it must leave the folder empty: the approval round then starts from
  // the same state, and the emptiness check made while its card waits can hold.
  for (const std::string answer : {"deny", "approve"}) {
    SCOPED_TRACE(answer);
    auto created = s.post("/api/v1/conversations", "{}");
    ASSERT_EQ(created.head.status, 200) << created.body;
    const std::string conversation = json::parse(created.body).at("id");
    queue_command_then_answer(*s.cloud_, command);
    auto posted = s.post("/api/v1/conversations/" + conversation + "/runs",
                         json{{"content", "写入密钥"}, {"permissionMode", "default"}}.dump());
    ASSERT_EQ(posted.head.status, 200) << posted.body;
    const std::string run_id = json::parse(posted.body).at("runId");
    json card;
    // The card appears some time after the run is accepted, so it is polled for; `card` stays null
    // until the list has an entry.
    ASSERT_TRUE(tarvo::test::wait_until([&] {
      const json cards = json::parse(s.get("/api/v1/conversations/" + conversation + "/permission-requests").body);
      if (cards.is_array() && !cards.empty()) card = cards[0];
      return !card.is_null();
    })) << "no card";
    const std::string message = card.value("message", "");
    // `keys` does not exist yet, so the card must name `outside`, the folder it would be made in,
    // and give the missing path in the bracket after it.
    EXPECT_NE(message.find("文件夹 " + outside.string() + "（" + (outside / "keys").string() + " 尚不存在"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find((outside / "keys" / "authorized").string() + " 尚不存在"), std::string::npos) << message;
    EXPECT_TRUE(names_in(outside).empty()) << "the card made something";

    // The card is addressed by the id of the tool call that raised it, the one set in the script.
    auto answered = s.post("/api/v1/conversations/" + conversation + "/permission-requests/call-card/" + answer, "{}");
    ASSERT_EQ(answered.head.status, 200) << answered.body;
    ASSERT_TRUE(s.wait_run_end(run_id));
    if (answer == "deny") {
      EXPECT_TRUE(names_in(outside).empty());
    } else {
      EXPECT_EQ(names_in(outside), (std::set<std::string>{"keys", "keys/authorized"}));
      // The command appends, so exactly one line also shows that it ran only once.
      EXPECT_EQ(read_file(outside / "keys" / "authorized"), "k\n");
    }
  }
}

}  // namespace
}  // namespace tarvo::web_api::test::one_time_card
