/*
 * Follows teammates' messages from the lead's inbox into its next turn: drained from the inbox,
 * rendered as one peer-messages block, stored as a user message and sent to the model. The fixture
 * shares one set of registries and one inbox between the direct calls and the driver, so the same
 * state serves both kinds of test. Draining empties the inbox, and persist_lead_inbox must put the
 * items back in front if storing fails. Several tests therefore drain a second time to see what is
 * left.
 */
#include "runtime/chat/lead_inbox.h"

#include <algorithm>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "common/async/task.h"
#include "runtime/agent/name_registry.h"
#include "runtime/agent/team_registries.h"
#include "runtime/chat/turn_fixture.h"
#include "support/log_capture.h"
#include "support/runtime_events.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;
using testing::ScriptedHost;

// Builds the plain text form of a teammate's message, the input for most tests here.
agent::InboxItem text_from(std::string sender, std::string content) {
  return agent::InboxMessage{agent::InboxSender::teammate(std::move(sender)),
                      json{{"type", "text"}, {"content", std::move(content)}}};
}
// Skips shutdowns and task notifications, which are not InboxMessage items; a message without
// content shows up as "?".
std::vector<std::string> bodies(const std::vector<agent::InboxItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    if (const auto* m = std::get_if<agent::InboxMessage>(&item)) out.push_back(m->message.value("content", "?"));
  return out;
}

// A host whose user-message persistence answers with an empty id on request.
class InboxHost : public ScriptedHost {
 public:
  // Selects a success that carries an empty id, which persist_lead_inbox has to treat as a failure
  // of its own kind. The scripted host is not called in that case, so it neither stores the
  // message nor counts the call.
  bool empty_id = false;
  async::Task<HostResult<std::string>> persist_user_message(std::string conv, std::string content,
                                                            std::vector<ChatAttachmentRef> a,
                                                            std::optional<events::ReasoningMode> r,
                                                            std::optional<std::string> c,
                                                            std::optional<json> m) override {
    if (empty_id) co_return std::string();
    co_return co_await ScriptedHost::persist_user_message(std::move(conv), std::move(content), std::move(a),
                                                          r, std::move(c), std::move(m));
  }
};

class LeadInbox : public testing::TurnFixture {
 protected:
  using TurnFixture::run;
  // Gives the driver the same registries that services() hands to direct calls, so a lead
  // registered by a test is found by both.
  void SetUp() override {
    TurnFixture::SetUp();
    bus_ = driver_->bus;
    driver_->team_registry = teams_;
    driver_->agent_names = names_;
    driver_->inboxes = inboxes_;
  }
  // A run without a result is recorded as a test failure and replaced by a default T, which keeps
  // the helper usable inside expressions.
  template <class T>
  T run(async::Task<T> task) {
    auto r = runtime::testing::run_on(rt_, std::move(task));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : T{};
  }
  // Registers the lead under `team` (and makes it the active team unless empty).
  void register_lead(std::string team) {
    // The name and the inbox are registered under the same team string that is made active, since
    // the drain looks them up by the active team. With "" no team is made active and the empty
    // name is the key.
    if (!team.empty()) run(set_active(teams_, conv_, team));
    run(register_name(names_, conv_, team));
    run(register_inbox(inboxes_, conv_, team, inbox_));
  }
  // These helpers take their arguments by value, so each coroutine frame owns what it uses across
  // suspensions.
  static async::Task<bool> set_active(std::shared_ptr<agent::TeamRegistry> t, std::string conv, std::string team) {
    co_await t->set_active_team_name(conv, team);
    co_return true;
  }
  static async::Task<bool> register_name(std::shared_ptr<agent::AgentNameRegistry> n, std::string conv,
                                         std::string team) {
    std::string name = "team-lead", id = "lead-1";
    co_return (co_await n->register_agent_name(conv, team, std::move(name), std::move(id))).has_value();
  }
  static async::Task<bool> register_inbox(std::shared_ptr<agent::InboxRegistry> r, std::string conv,
                                          std::string team, std::shared_ptr<agent::AgentInbox> inbox) {
    std::string id = "lead-1";
    co_await r->register_agent_inbox(conv, team, std::move(id), inbox);
    co_return true;
  }
  // Stops at the first item the inbox refuses and returns false; items before it stay pushed.
  static async::Task<bool> push(std::shared_ptr<agent::AgentInbox> inbox, std::vector<agent::InboxItem> items) {
    for (auto& item : items)
      if (!(co_await inbox->push(std::move(item)))) co_return false;
    co_return true;
  }
  LeadInboxServices services() const { return LeadInboxServices{teams_, names_, inboxes_}; }
  // Keeps all events of this conversation, so a test that expects one line also proves that
  // nothing else was logged for it.
  std::vector<json> milestones() const {
    std::vector<json> out;
    std::ifstream in(storage::registered_data_home_dir() / "logs" / "metrics.jsonl");
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line);
      if (j.value("conversationId", "") == conv_) out.push_back(std::move(j));
    }
    return out;
  }

  events::EventBus bus_;
  std::shared_ptr<agent::TeamRegistry> teams_ = std::make_shared<agent::TeamRegistry>();
  std::shared_ptr<agent::AgentNameRegistry> names_ = std::make_shared<agent::AgentNameRegistry>();
  std::shared_ptr<agent::InboxRegistry> inboxes_ = std::make_shared<agent::InboxRegistry>();
  // The registry holds this same pointer, so a push here is seen by a drain that goes through the
  // registry.
  std::shared_ptr<agent::AgentInbox> inbox_ = agent::new_agent_inbox();
  // Used just by the tests that call persist_lead_inbox directly; whole turns run on the fixture's
  // host_.
  std::shared_ptr<InboxHost> inbox_host_ = std::make_shared<InboxHost>();
};

// nlohmann::json keeps object keys sorted, so a plain dump of the shutdown_response would start
// with approve. The expected text puts type first, then request_id, approve and reason, whatever
// order the input was written in. Text content is returned as it is, since escaping belongs to the
// block renderer. The last case lacks request_id: its variant is kept but its body is empty.
TEST_F(LeadInbox, StructuredMessagesRenderAsCompactJsonWithTypeFirst) {
  struct Case {
    json message;
    std::string variant, body;
  };
  const std::vector<Case> cases = {
      {{{"type", "text"}, {"content", "a<b & \"c\""}}, "text", "a<b & \"c\""},
      {{{"type", "shutdown_request"}}, "shutdown_request", R"({"type":"shutdown_request"})"},
      {{{"reason", "done"}, {"type", "shutdown_request"}},
       "shutdown_request",
       R"({"type":"shutdown_request","reason":"done"})"},
      {{{"type", "shutdown_response"}, {"reason", "ok"}, {"approve", true}, {"request_id", "r1"}},
       "shutdown_response",
       R"({"type":"shutdown_response","request_id":"r1","approve":true,"reason":"ok"})"},
      {{{"type", "plan_approval_request"}, {"plan", "p"}, {"request_id", "r2"}},
       "plan_approval_request",
       R"({"type":"plan_approval_request","request_id":"r2","plan":"p"})"},
      {{{"type", "plan_approval_response"}, {"request_id", "r3"}, {"approve", false}},
       "plan_approval_response",
       R"({"type":"plan_approval_response","request_id":"r3","approve":false})"},
      {{{"type", "plan_approval_request"}, {"plan", "p"}}, "plan_approval_request", ""},  // cannot be written
  };
  for (const auto& c : cases) {
    const PeerMessageParts parts = structured_message_parts(c.message);
    EXPECT_EQ(parts.variant, c.variant) << c.message.dump();
    EXPECT_EQ(parts.body, c.body) << c.message.dump();
  }
}

// Seven items give four lines. The second message from A is a duplicate, and the shutdown and the
// task notification are not peer messages. The system message has the same text as A's but stays,
// because the sender counts in the comparison. Quotes are escaped in the from attribute but not in
// the body.
TEST_F(LeadInbox, BlockEscapesSkipsAndRemovesDuplicates) {
  const std::vector<agent::InboxItem> items = {
      text_from("A", "x < y & z"),
      text_from("A", "x < y & z"),
      agent::InboxMessage{agent::InboxSender::lead(), json{{"type", "text"}, {"content", "hi"}}},
      agent::InboxShutdown{"bye"},
      agent::InboxTaskNotification{"<task-notification/>"},
      agent::InboxMessage{agent::InboxSender::teammate("Q\""), json{{"type", "shutdown_request"}}},
      agent::InboxMessage{agent::InboxSender::system(), json{{"type", "text"}, {"content", "x < y & z"}}},
  };
  EXPECT_EQ(render_peer_messages(items),
            "<peer-messages>\n"
            "  <peer-message from=\"A\" variant=\"text\">x &lt; y &amp; z</peer-message>\n"
            "  <peer-message from=\"team-lead\" variant=\"text\">hi</peer-message>\n"
            "  <peer-message from=\"Q&quot;\" "
            "variant=\"shutdown_request\">{\"type\":\"shutdown_request\"}</peer-message>\n"
            "  <peer-message from=\"system\" variant=\"text\">x &lt; y &amp; z</peer-message>\n"
            "</peer-messages>");
  // With nothing to show, the wrapper is still written, without lines in it.
  EXPECT_EQ(render_peer_messages({agent::InboxShutdown{"x"}}), "<peer-messages>\n</peer-messages>");
  // Pins the reminder's length in bytes, so an edit to its text has to be matched here.
  EXPECT_EQ(kLeadInboxReminder.size(), 686u);
}

// The items list and the rendered text differ on purpose: items keeps the duplicate, so the count
// is 5 and a requeue could restore everything, while the text leaves it out.
TEST_F(LeadInbox, PendingBeforeChannelAndDuplicatesCounted) {
  register_lead("expert-team");
  run(push(inbox_, {text_from("B", "channel 1"), text_from("B", "channel 1"), text_from("C", "channel 2")}));
  std::vector<agent::InboxItem> pending = {text_from("A", "pending 1"), text_from("A", "pending 2")};
  run([](std::shared_ptr<agent::AgentInbox> inbox, std::vector<agent::InboxItem> items) -> async::Task<bool> {
    // Requeued after the channel messages were pushed, yet expected ahead of them in the drain.
    co_await inbox->requeue(std::move(items));
    co_return true;
  }(inbox_, std::move(pending)));
  // Capture starts before the drain, so that its log line is among the records.
  tarvo::testing::ProcessLog log{"app_lib::runtime::chat::chat_turn_driver"};
  auto drained = run(drain_lead_inbox(services(), conv_));
  ASSERT_TRUE(drained);
  EXPECT_EQ(bodies(drained->items),
            (std::vector<std::string>{"pending 1", "pending 2", "channel 1", "channel 1", "channel 2"}));
  // One newline after the opening tag and one after each of the four remaining messages make 5;
  // the closing tag ends the text without one.
  EXPECT_EQ(std::count(drained->text.begin(), drained->text.end(), '\n'), 5);  // one duplicate left out
  const auto messages = drained->model_messages();
  // The block goes first and the reminder, marked isMeta, follows it as a second user message.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], (json{{"role", "user"}, {"content", drained->text}}));
  EXPECT_EQ(messages[1], (json{{"role", "user"}, {"isMeta", true}, {"content", kLeadInboxReminder}}));
  const auto m = milestones();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["event"], "turn.lead_inbox.drained");
  EXPECT_EQ(m[0]["payload"], (json{{"count", 5}}));
  EXPECT_EQ(m[0]["ok"], true);
  bool logged = false;
  for (const auto& r : log.records())
    logged |= r.message == "[chat_turn_driver] drained 5 peer message(s) into Lead's next user message";
  EXPECT_TRUE(logged);
  EXPECT_FALSE(run(drain_lead_inbox(services(), conv_)));  // empty now
}

TEST_F(LeadInbox, NothingWithoutRegistriesLeadOrInbox) {
  run(push(inbox_, {text_from("A", "x")}));
  EXPECT_FALSE(run(drain_lead_inbox(services(), conv_)));  // no lead registered
  register_lead("");                                       // no active team: looked up under ""
  // A drain without the name or inbox registry returns nothing and takes nothing out: "x" is still
  // there for the last drain.
  EXPECT_FALSE(run(drain_lead_inbox(LeadInboxServices{teams_, nullptr, inboxes_}, conv_)));
  EXPECT_FALSE(run(drain_lead_inbox(LeadInboxServices{teams_, names_, nullptr}, conv_)));
  // A null team registry acts like having no active team, so the lead registered under "" is
  // found.
  auto drained = run(drain_lead_inbox(LeadInboxServices{nullptr, names_, inboxes_}, conv_));
  ASSERT_TRUE(drained);
  EXPECT_EQ(bodies(drained->items), std::vector<std::string>{"x"});
}

TEST_F(LeadInbox, PersistedBlockIsAnnounced) {
  register_lead("t");
  run(push(inbox_, {text_from("A", "hello")}));
  auto drained = run(drain_lead_inbox(services(), conv_));
  ASSERT_TRUE(drained);
  // Copied before drained is moved into persist_lead_inbox, as the checks below compare against
  // it.
  const std::string text = drained->text;
  auto id = run(persist_lead_inbox(inbox_host_, bus_, conv_, "run", std::move(*drained)));
  ASSERT_TRUE(id) << id.error().message();
  // The block is the one thing stored; the reminder is not persisted with it.
  EXPECT_EQ(inbox_host_->stored(), std::vector<std::string>{"user:" + text});
  const auto persisted = recorder_->all<events::event::MessagePersisted>();
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0].message_id, *id);
  EXPECT_EQ(persisted[0].role, "user");
  EXPECT_EQ(persisted[0].content, (json{{"text", text}}));
}

// Both ways to fail must restore the inbox. Each round drains "one" and "two", lets "newer"
// arrive, then fails to store; the next drain has to give one, two, newer. That drain also leaves
// the inbox empty for the following round.
TEST_F(LeadInbox, FailedPersistenceRequeuesAheadOfNewerMessages) {
  register_lead("t");
  for (bool empty : {true, false}) {
    run(push(inbox_, {text_from("A", "one"), text_from("A", "two")}));
    auto drained = run(drain_lead_inbox(services(), conv_));
    ASSERT_TRUE(drained);
    inbox_host_->empty_id = empty;
    // The set holds the numbers of the calls that fail. The empty-id round never reaches the
    // scripted host, so the second round makes its first call, number 1.
    inbox_host_->failures["persist_user_message"] = empty ? std::set<int>{} : std::set<int>{1};
    // A teammate writes again while the turn is failing.
    run(push(inbox_, {text_from("B", "newer")}));
    auto id = run(persist_lead_inbox(inbox_host_, bus_, conv_, "run", std::move(*drained)));
    ASSERT_FALSE(id);
    if (empty)
      EXPECT_EQ(id.error().message(), "peer message persistence returned an empty message id");
    else
      EXPECT_EQ(id.error().message().rfind("failed to persist peer messages: ", 0), 0u)
          << id.error().message();
    auto again = run(drain_lead_inbox(services(), conv_));
    ASSERT_TRUE(again);
    EXPECT_EQ(bodies(again->items), (std::vector<std::string>{"one", "two", "newer"}));
  }
  EXPECT_TRUE(recorder_->all<events::event::MessagePersisted>().empty());
}

// A sender and a draining loop take turns on one executor. Comparing with the full list m0 to m199
// catches a lost, repeated or reordered message at once.
TEST_F(LeadInbox, TeammateSendingWhileTheLeadDrainsLosesNothing) {
  register_lead("t");
  constexpr int kCount = 200;
  std::vector<std::string> expected;
  std::vector<agent::InboxItem> items;
  for (int i = 0; i < kCount; ++i) {
    expected.push_back("m" + std::to_string(i));
    items.push_back(text_from("A", expected.back()));
  }
  auto both = [](std::shared_ptr<agent::AgentInbox> inbox, std::vector<agent::InboxItem> items, LeadInboxServices services,
                 std::string conv) -> async::Task<std::vector<std::string>> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Shared, because the detached sender has its own lifetime and sets the flag when its last
    // push is done.
    auto sent = std::make_shared<bool>(false);
    boost::asio::co_spawn(
        executor,
        [](std::shared_ptr<agent::AgentInbox> inbox, std::vector<agent::InboxItem> items,
           std::shared_ptr<bool> sent) -> async::Task<void> {
          for (auto& item : items) (void)co_await inbox->push(std::move(item));
          *sent = true;
        }(inbox, std::move(items), sent),
        boost::asio::detached);
    std::vector<std::string> got;
    // Goes on until the sender is done and 200 bodies have arrived. The bound on rounds turns a
    // lost message into a short list and a failed comparison instead of an endless loop.
    for (int round = 0; round < 100000 && (!*sent || got.size() < kCount); ++round) {
      // An empty inbox gives no value; the round then just yields and tries again.
      if (auto drained = co_await drain_lead_inbox(services, conv))
        for (auto& b : bodies(drained->items)) got.push_back(b);
      // Goes back through the executor's queue so the sender can run between drains.
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    co_return got;
  };
  EXPECT_EQ(run(both(inbox_, std::move(items), services(), conv_)), expected);
}

// Checks the hand-over inside a real turn: the block is already stored and in the history when the
// first model request is built.
TEST_F(LeadInbox, TurnStartDeliversTheBlockBeforeTheModelStep) {
  register_lead("expert-team");
  run(push(inbox_, {text_from("A", "我的观点")}));
  host_->steps = {testing::answer_step("收到")};
  auto result = run();
  ASSERT_TRUE(result && *result);
  const std::string block =
      "<peer-messages>\n  <peer-message from=\"A\" "
      "variant=\"text\">我的观点</peer-message>\n</peer-messages>";
  const auto stored = host_->stored();
  ASSERT_GE(stored.size(), 2u);
  // Entry 0 is the turn's own user message, so the block is the second one stored.
  EXPECT_EQ(stored[1], "user:" + block);
  const auto requests = host_->requests();
  ASSERT_FALSE(requests.empty());
  const auto& m = requests[0].messages;
  ASSERT_GE(m.size(), 2u);
  // The block is second to last and carries the id from its persistence; the reminder comes last,
  // right before the model answers.
  EXPECT_EQ(m[m.size() - 2]["content"], block);
  EXPECT_TRUE(m[m.size() - 2].contains("id"));
  EXPECT_EQ(m[m.size() - 1]["content"], kLeadInboxReminder);
}

TEST_F(LeadInbox, FailedPersistenceFailsTheTurnAndKeepsTheMessages) {
  register_lead("expert-team");
  run(push(inbox_, {text_from("A", "one"), text_from("A", "two")}));
  // The first persisted user message is the turn's own; the second is the peer block, so the turn
  // fails exactly there.
  host_->failures["persist_user_message"] = {2};
  auto result = run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message().rfind("failed to persist peer messages: ", 0), 0u)
      << result->error().message();
  // The failure comes before the model is asked, so no request went out, and both messages are
  // back in the inbox for a later turn.
  EXPECT_TRUE(host_->requests().empty());
  auto again = run(drain_lead_inbox(services(), conv_));
  ASSERT_TRUE(again);
  EXPECT_EQ(bodies(again->items), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace tarvo::runtime::chat
