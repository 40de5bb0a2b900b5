// The end of a streamed IM answer, for every platform whose forwarding streams into something it then
// finishes (DingTalk's AI card, Feishu's CardKit card, WhatsApp's placeholder), against each platform's wire:
// a finish the platform takes ends the stream and the turn's item may leave the file; a finish it refuses
// leaves the stream unended, so the item stays on file for the next start to tell. A failed run ends its
// stream more than once (its error, then its done): the later ends do not take back the first's verdict.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/channel.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/uuid.h"
#include "connector/im/dingtalk/platform_id.h"
#include "connector/im/dingtalk/reply_manager.h"
#include "connector/im/dingtalk/token.h"
#include "connector/im/feishu/connector.h"
#include "connector/im/feishu/platform_id.h"
#include "connector/im/whatsapp/connector.h"
#include "connector/im/whatsapp/platform_id.h"
#include "connector/im/whatsapp/recording_wa_client.h"
#include "support/checked_runtime.h"
#include "support/im/dingtalk_open_api_fixture.h"
#include "support/im/feishu_fixture.h"
#include "support/test_home.h"
#include "web_api/channels/dingtalk/dingtalk_forwarding.h"
#include "web_api/channels/feishu/feishu_forwarding.h"
#include "web_api/channels/forward_drain.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/whatsapp/whatsapp_forwarding.h"

namespace tarvo::web_api::channels_test {
namespace {

namespace im = connector::im;
using nlohmann::json;

class ImStreamEnd : public tarvo::testing::FreshHomeTest {
 public:
  void SetUp() override { runtime_.start(); }
  void TearDown() override {
    runtime_.stop();
    im::dingtalk::set_dingtalk_api_base_url("");
  }
  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }
  void run_void(async::Task<void> task) {
    (void)run([](async::Task<void> t) -> async::Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }
  // A closed queue of `events`, for a forwarding task that ends once it has handled them.
  static async::Receiver<HostEvent> queue_of(const std::vector<HostEvent>& events) {
    auto [tx, rx] = async::make_unbounded_channel<HostEvent>();
    for (const auto& e : events) EXPECT_TRUE(tx.try_send(e));
    return std::move(rx);
  }
  // The events of run r1 of c1 by name, the deltas carrying "hel" and then "lo".
  static std::vector<HostEvent> events_of(const std::vector<std::string>& names) {
    std::vector<HostEvent> events;
    int deltas = 0;
    for (const auto& name : names) {
      json payload{{"conversationId", "c1"}, {"runId", "r1"}};
      if (name == "streaming:delta") payload["delta"] = deltas++ == 0 ? "hel" : "lo";
      events.push_back({name, std::move(payload)});
    }
    return events;
  }

  // A set that records, in order, each answer the forwarding notes on file before it asks the platform to
  // finish a stream, and each session it notes as having its outcome in the chat.
  std::shared_ptr<ReplySuppressionSet> noting_set() {
    auto set = std::make_shared<ReplySuppressionSet>();
    set->note_reached = [noted = noted_](std::string session_id) {
      return record(noted, "reached " + session_id);
    };
    set->note_answer = [noted = noted_](std::string session_id, std::string text) {
      return record(noted, "answer " + session_id + ": " + text);
    };
    return set;
  }
  static async::Task<void> record(std::shared_ptr<std::vector<std::string>> noted, std::string entry) {
    noted->push_back(std::move(entry));
    co_return;
  }
  std::shared_ptr<std::vector<std::string>> noted_ = std::make_shared<std::vector<std::string>>();

  // DingTalk: the answer streams into the turn's AI card, whose finishing update the open platform refuses.
  std::shared_ptr<ReplySuppressionSet> dingtalk(async::Receiver<HostEvent> events, bool refuse) {
    tarvo::test::DingtalkOpenApiFixture api;
    im::dingtalk::set_dingtalk_api_base_url(api.url());
    if (refuse) api.set_answer("PUT", "/v1.0/card/instances", 500, "{\"code\":\"busy\"}");
    auto manager = im::dingtalk::new_reply_manager();
    im::dingtalk::DingtalkReplyContext context{{im::dingtalk::DingtalkCardTarget::Kind::Private, "u1"},
                                               "app-" + new_uuid_v4_text(),
                                               "secret",
                                               "robot",
                                               std::nullopt};
    run_void(im::dingtalk::register_reply_context(manager, "c1", context));
    auto set = noting_set();
    run_void(forward_dingtalk_replies(std::move(events), manager, set));
    return set;
  }
  // DingTalk's forwarding over a manager that knows no chat (the channel's stop emptied it under the stream).
  std::shared_ptr<ReplySuppressionSet> dingtalk_emptied(async::Receiver<HostEvent> events) {
    tarvo::test::DingtalkOpenApiFixture api;
    im::dingtalk::set_dingtalk_api_base_url(api.url());
    auto set = noting_set();
    run_void(forward_dingtalk_replies(std::move(events), im::dingtalk::new_reply_manager(), set));
    EXPECT_TRUE(api.requests("POST", "/v1.0/card/instances").empty()) << "a card of no known chat";
    return set;
  }
  // Feishu: the answer streams into a CardKit card, whose end of streaming mode the platform refuses.
  std::shared_ptr<ReplySuppressionSet> feishu(async::Receiver<HostEvent> events, bool refuse) {
    tarvo::test::FeishuFixture platform;
    // Create and deliver are not CardKit updates; the content update is taken, the settings update is not,
    // however often it is tried (refused with a code that is neither a frequency limit, waited out longer,
    // nor final).
    if (refuse) platform.queue_card_update_codes({0, 11310, 11310, 11310});
    im::feishu::FeishuConnectorOptions options;
    options.app_id = "cli_a";
    options.app_secret = "sec";
    options.api_base = platform.api_base();
    options.token = []() -> async::Task<Result<std::string>> { co_return std::string("t-end"); };
    auto connector = std::make_shared<im::feishu::FeishuConnector>(std::move(options));
    run_void(connector->set_session_target(
        "c1", im::feishu::FeishuSessionTarget{"open_id", "ou_1", "ou_1", "om_1"}));
    auto set = noting_set();
    std::shared_ptr<im::feishu::FeishuSharedState> no_typing;
    run_void(run_feishu_forwarding(std::move(events), connector, set, no_typing));
    return set;
  }
  // WhatsApp: the answer replaces the chat's placeholder; a chat the service refuses takes neither.
  std::shared_ptr<ReplySuppressionSet> whatsapp(async::Receiver<HostEvent> events, bool refuse) {
    auto connector =
        std::make_shared<im::whatsapp::WhatsappConnector>("dl", im::whatsapp::WhatsAppStateReporter{});
    connector->client->value = std::make_shared<im::whatsapp::RecordingWaClient>();
    const std::string jid = refuse ? "no-jid" : "1@s.whatsapp.net";
    connector->last_inbound->value["c1"] = im::whatsapp::WhatsAppInboundRef{jid, jid, "IN1", false};
    auto set = noting_set();
    run_void(forward_whatsapp_events(std::move(events), connector, set));
    return set;
  }

  async::Runtime runtime_{tarvo::test::checked_runtime_options()};
};

using StreamFn =
    std::function<std::shared_ptr<ReplySuppressionSet>(ImStreamEnd&, async::Receiver<HostEvent>, bool)>;
struct StreamingPlatform {
  const char* what;
  runtime::events::ImPlatform platform;
  StreamFn stream;
  // Refusing, the platform refuses the deltas too: the chat lacks the answer, which is then never noted.
  bool refuses_deltas;
  // The forwarding notes the whole answer before the finish; elsewhere the connector's own record of the
  // finish carries it (the delivery ledger's suites follow that one).
  bool forwarding_notes_answer = true;
};
const StreamingPlatform kStreamingPlatforms[] = {
    {"dingtalk", im::dingtalk::kDingtalkPlatform, &ImStreamEnd::dingtalk, false},
    {"feishu", im::feishu::kFeishuPlatform, &ImStreamEnd::feishu, false, false},
    {"whatsapp", im::whatsapp::kWhatsappPlatform, &ImStreamEnd::whatsapp, true, false},
};

TEST_F(ImStreamEnd, OnlyAFinishThePlatformTookEndsTheStream) {
  const auto& rows = kStreamingPlatforms;
  // An answer, and what a failed run emits: its error and then its done, after text it streamed or after
  // the end of that text. The first end gives the verdict; the later ones change nothing.
  // `answered`: the first end is the answer's (its done), whose whole text is noted before the platform is
  // asked to finish it; an error ends the stream with nothing to finish again.
  struct Run {
    const char* name;
    std::vector<std::string> events;
    bool answered;
  };
  const std::vector<Run> runs = {
      {"an answer", {"streaming:delta", "streaming:delta", "streaming:done"}, true},
      {"a run failed while streaming", {"streaming:delta", "streaming:error", "streaming:done"}, false},
      {"a run failed after its text ended",
       {"streaming:delta", "streaming:delta", "streaming:done", "streaming:error", "streaming:done"},
       true},
  };
  for (const auto& row : rows)
    for (const auto& [run_name, names, answered] : runs)
      for (const bool refuse : {false, true}) {
        SCOPED_TRACE(std::string(row.what) + ", " + run_name + (refuse ? ", refused" : ", taken"));
        noted_->clear();
        std::shared_ptr<ReplySuppressionSet> set = row.stream(*this, queue_of(events_of(names)), refuse);
        // The answer on file before its finish is asked for, taken or not: a stop after the ask finishes the
        // card with it again. The outcome noted as the platform took the first end, before the turn's end
        // looks: a stop in between must not tell the chat over what it shows. Never for a refused end, and
        // neither ever twice.
        std::vector<std::string> expected;
        if (row.forwarding_notes_answer && answered && !(refuse && row.refuses_deltas))
          expected.push_back("answer c1: hello");
        if (!refuse) expected.push_back("reached c1");
        EXPECT_EQ(*noted_, expected);
        {
          std::lock_guard lock(set->mutex);
          EXPECT_TRUE(set->sessions.contains("c1")) << "the answer was the connector's to deliver";
          ASSERT_FALSE(set->streaming.contains("c1")) << "the forwarding never ended the stream";
        }
        // What the turn's end asks before its item leaves the file: the chat has the end only when taken.
        const bool ended = run(suppressed_stream_end(nullptr, row.platform, nullptr, set, "c1"));
        EXPECT_EQ(ended, !refuse);
        // Asked once: the next turn of the session starts from nothing.
        std::lock_guard lock(set->mutex);
        EXPECT_FALSE(set->refused.contains("c1"));
      }
}

// A turn judges what reached the chat only once its platform's forwarding has handled the run's events: the
// drain's marker, sent behind them, comes back once the loop got there, with the stream ended and its
// outcome noted. A loop that lags (a slow card update of another chat) has the turn wait for it.
TEST_F(ImStreamEnd, TheDrainComesBackOnceTheForwardingHandledTheEventsBeforeIt) {
  for (const auto& row : kStreamingPlatforms) {
    SCOPED_TRACE(row.what);
    noted_->clear();
    auto [tx, rx] = async::make_unbounded_channel<HostEvent>();
    for (const auto& event : events_of({"streaming:delta", "streaming:delta", "streaming:done"}))
      ASSERT_TRUE(tx.try_send(event));
    auto drained = std::make_shared<bool>(false);
    auto noted_then = std::make_shared<std::vector<std::string>>();
    // The drain holds the only sender: once it came back, the queue closes and the forwarding ends.
    (void)async::spawn(
        runtime_.executor(),
        [](async::Sender<HostEvent> events, std::shared_ptr<std::vector<std::string>> noted,
           std::shared_ptr<std::vector<std::string>> then, std::shared_ptr<bool> ok) -> async::Task<void> {
          *ok = co_await drain_im_forwarding(events, "c1");
          *then = *noted;
        }(std::move(tx), noted_, noted_then, drained));
    std::shared_ptr<ReplySuppressionSet> set = row.stream(*this, std::move(rx), false);
    EXPECT_TRUE(*drained) << "the forwarding never answered the drain";
    std::vector<std::string> expected{"reached c1"};
    if (row.forwarding_notes_answer) expected.insert(expected.begin(), "answer c1: hello");
    EXPECT_EQ(*noted_then, expected) << "the drain came back before the stream's end was handled";
    std::lock_guard lock(set->mutex);
    EXPECT_FALSE(set->streaming.contains("c1"));
  }
}

// The channel was started again while an answer streamed: the new channel's forwarding goes on with the
// stream the old one began, and its card holds only the tail. Its end is no outcome of the turn: nothing is
// noted as reached and the turn's end finds the stream's end not taken, so the answer is handed over whole.
TEST_F(ImStreamEnd, AStreamAnotherChannelWentOnWithEndsWithoutItsOutcomeNoted) {
  const int old_channel = 0;
  const int new_channel = 0;
  struct Row {
    const char* what;
    const void* second;  // the forwarding of the stream's later delta
    bool reached;
  };
  const Row rows[] = {{"the same channel to its end", &old_channel, true},
                      {"a channel started again under it", &new_channel, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    noted_->clear();
    auto set = noting_set();
    begin_suppressed_stream(*set, "c1", &old_channel);
    suppressed_stream_carried(*set, "c1", "hel", true);
    begin_suppressed_stream(*set, "c1", row.second);
    suppressed_stream_carried(*set, "c1", "lo", true);
    run_void(note_suppressed_stream_answer(set, "c1"));
    run_void(end_suppressed_stream_noted(set, "c1", true));
    std::vector<std::string> expected;
    if (row.reached) expected = {"answer c1: hello", "reached c1"};
    EXPECT_EQ(*noted_, expected);
    EXPECT_EQ(run(suppressed_stream_end(nullptr, im::dingtalk::kDingtalkPlatform, nullptr, set, "c1")),
              row.reached);
  }
}

// A DingTalk stream whose card manager the channel's stop emptied before the stream ended: nothing carried
// its text or its end, and nothing closed it as failed, so nothing is noted as reached and the turn's end
// finds the stream's end not taken (the message is told or answered by whoever runs next, never settled).
TEST_F(ImStreamEnd, ADingtalkStreamWhoseManagerAStopEmptiedEndsWithoutItsOutcomeNoted) {
  struct Row {
    const char* what;
    std::vector<std::string> events;
  };
  const std::vector<Row> rows = {
      {"an answer", {"streaming:delta", "streaming:delta", "streaming:done"}},
      {"a failed run", {"streaming:delta", "streaming:error", "streaming:done"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    noted_->clear();
    std::shared_ptr<ReplySuppressionSet> set = dingtalk_emptied(queue_of(events_of(row.events)));
    EXPECT_EQ(*noted_, std::vector<std::string>{});
    EXPECT_FALSE(run(suppressed_stream_end(nullptr, im::dingtalk::kDingtalkPlatform, nullptr, set, "c1")));
  }
}

}  // namespace
}  // namespace tarvo::web_api::channels_test
