// The IM road under repeated crashes and bursts, with the real server program as a child on the loopback
// Telegram, DingTalk, Feishu, WhatsApp, WeChat and WeCom fixtures and a model that echoes each message slowly (tests/support/im/
// im_crash_soak.h): every message ends with exactly one outcome in its chat, answer or failure notice, no
// preview or card is left as it streamed, and nothing stays queued. Each run draws a fresh seed (printed)
// and runs the seeds kept below, each of which once found a fault. The long soak is bench/im_crash_soak.
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/im/im_crash_soak.h"
#include "support/test_home.h"

namespace tarvo::web_api::test {
namespace {

// The seed of this run: TARVO_SOAK_SEED repeats one, else a fresh one. Printed, so a failure can be rerun.
std::uint64_t soak_seed() {
  if (const char* given = std::getenv("TARVO_SOAK_SEED"); given && *given)
    return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

std::string report(const im_soak::SoakCounts& counts) {
  std::string text = counts.summary();
  for (const auto& d : counts.details) text += "\n  " + d;
  return text;
}

class ImCrashSoakTest : public tarvo::testing::FreshHomeTest {};
using ImCrashSoak = ImCrashSoakTest;

// One seed of a soak: a fresh one, or one kept because it once found a fault.
struct SeedRow {
  const char* why;
  const char* property;  // the test's property that records the seed
  std::uint64_t seed;
};

// The soak `shape` makes, once with each row's seed: every kill, switch and storm reached, and every message
// answered or told once.
void soak_each_seed(const std::vector<SeedRow>& rows, const std::function<void(im_soak::SoakPlan&)>& shape) {
  for (const SeedRow& row : rows) {
    im_soak::SoakPlan plan;
    plan.seed = row.seed;
    std::cout << "[ImCrashSoak] " << row.why << ": seed " << plan.seed << " (TARVO_SOAK_SEED repeats it)"
              << std::endl;
    ::testing::Test::RecordProperty(row.property, std::to_string(plan.seed));
    shape(plan);
    plan.note = [](const std::string& line) { std::cout << "[ImCrashSoak] " << line << std::endl; };
    const im_soak::SoakCounts counts = im_soak::run_im_crash_soak(plan);
    std::cout << "[ImCrashSoak] " << counts.summary() << std::endl;
    // TARVO_SOAK_DUMP prints what every chat showed, for a run that passed.
    if (std::getenv("TARVO_SOAK_DUMP")) std::cout << report(counts) << std::endl;
    EXPECT_GE(counts.kills, plan.kills) << row.why << ": every kill point was reached";
    EXPECT_EQ(counts.switches, plan.channel_switches) << row.why;
    EXPECT_EQ(counts.storms, plan.rate_limit_storms) << row.why;
    EXPECT_EQ(counts.busy_storms, plan.busy_answer_storms) << row.why;
    EXPECT_EQ(counts.outages, plan.outages) << row.why;
    EXPECT_TRUE(counts.holds()) << row.why << ", seed " << plan.seed << ": " << report(counts);
  }
}

// Two users on each platform, three messages each, interleaved; a kill of every kind among them.
TEST_F(ImCrashSoak, EveryMessageEndsAnsweredOrToldOnceWhateverTheKills) {
  const std::vector<SeedRow> rows = {
      {"a fresh seed", "seed", soak_seed()},
      // A kill right after a Telegram message was answered busy, before the notice went, lost it. A kill
      // between the notice's note and its last byte is counted apart, the stand-in showing the cut request.
      {"a busy notice cut off by a kill", "kept_seed", 400211495},
  };
  soak_each_seed(rows, [](im_soak::SoakPlan& plan) {
    plan.telegram_users = 2;
    plan.dingtalk_users = 2;
    plan.messages_per_user = 3;
    plan.kills = 5;
    plan.channel_switches = 0;
    plan.rate_limit_storms = 0;
  });
}

// Three DingTalk users, the channel switched off and on from the Channels page while answers stream: a
// message the switch cut off before it was on file comes again on the new connection and is answered, one
// that was on file is told or answered once.
TEST_F(ImCrashSoak, DingtalkMessagesEndAnsweredOrToldOnceAcrossChannelSwitches) {
  const std::vector<SeedRow> rows = {
      {"switches, a fresh seed", "switch_seed", soak_seed()},
      // Once gave a DingTalk answer twice after a switch.
      {"switches, an answer twice after a switch", "switch_kept_seed", 1358910544},
  };
  soak_each_seed(rows, [](im_soak::SoakPlan& plan) {
    plan.telegram_users = 0;
    plan.dingtalk_users = 3;
    plan.messages_per_user = 4;
    plan.kills = 0;
    plan.channel_switches = 5;
    plan.rate_limit_storms = 0;
  });
}

// Two DingTalk users, the server killed ten times in a row, each kill up to 3.5 s after the start before it
// (the first once the message was acknowledged): every message is answered or told once all the same.
TEST_F(ImCrashSoak, DingtalkMessagesEndAnsweredOrToldOnceThroughTenKillsInARow) {
  im_soak::SoakPlan plan;
  plan.seed = soak_seed();
  std::cout << "[ImCrashSoak] ten kills: seed " << plan.seed << " (TARVO_SOAK_SEED repeats it)" << std::endl;
  RecordProperty("kill_run_seed", std::to_string(plan.seed));
  plan.telegram_users = 0;
  plan.dingtalk_users = 2;
  plan.messages_per_user = 3;
  plan.kills = 0;
  plan.kill_runs = 1;
  plan.note = [](const std::string& line) { std::cout << "[ImCrashSoak] " << line << std::endl; };
  const im_soak::SoakCounts counts = im_soak::run_im_crash_soak(plan);
  std::cout << "[ImCrashSoak] " << counts.summary() << std::endl;
  EXPECT_EQ(counts.kills, 10);
  EXPECT_TRUE(counts.holds()) << "seed " << plan.seed << ": " << report(counts);
}

// One DingTalk chat writes ten messages, the server killed 0 to 3.5 s after each was acknowledged and
// started again before the next: a kill lands before a turn's card, while it streams, at its finish, or while
// the start before it tells or answers the message the kill before cut off. Each message ends answered or
// told once.
TEST_F(ImCrashSoak, ADingtalkChatKilledAfterEachOfTenMessagesEndsEachAnsweredOrToldOnce) {
  const std::vector<SeedRow> rows = {{"a kill after each message, a fresh seed", "kill_each_seed", soak_seed()}};
  soak_each_seed(rows, [](im_soak::SoakPlan& plan) {
    plan.telegram_users = 0;
    plan.dingtalk_users = 1;
    plan.messages_per_user = 10;
    plan.kills = 0;
    plan.kill_after_each = true;
  });
}

// The same where DingTalk makes no card: every answer and notice goes through the session webhook of the
// message it is for.
TEST_F(ImCrashSoak, ADingtalkChatWithoutCardsKilledAfterEachOfTenMessagesEndsEachAnsweredOrToldOnce) {
  const std::vector<SeedRow> rows = {
      {"a kill after each webhook message, a fresh seed", "kill_each_webhook_seed", soak_seed()}};
  soak_each_seed(rows, [](im_soak::SoakPlan& plan) {
    plan.telegram_users = 0;
    plan.dingtalk_users = 1;
    plan.messages_per_user = 10;
    plan.kills = 0;
    plan.kill_after_each = true;
    plan.dingtalk_without_cards = true;
  });
}

// Everything at once on both platforms: kills of every kind, channel switches from the Channels page while
// answers stream and storms of 429s from the Bot API, among the same messages.
TEST_F(ImCrashSoak, EveryMessageEndsAnsweredOrToldOnceThroughKillsSwitchesAndStorms) {
  const std::vector<SeedRow> rows = {
      {"mixed, a fresh seed", "mixed_seed", soak_seed()},
      // A switch as a restored Telegram turn began: the restart notice finishing its preview while the
      // connector's own final edit waited out a 429 showed the answer twice.
      {"mixed, a preview finished by two roads", "mixed_kept_seed", 1421905214},
      // The chat wrote again as its channel came back: the lost turn's restart notice and the new message's
      // turn shared one preview, and a message ended with neither answer nor notice.
      {"mixed, a notice beside the next turn", "mixed_kept_seed_2", 4276646491},
  };
  soak_each_seed(rows, [](im_soak::SoakPlan& plan) {
    plan.telegram_users = 2;
    plan.dingtalk_users = 2;
    plan.messages_per_user = 4;
    plan.kills = 5;
    plan.channel_switches = 3;
    plan.rate_limit_storms = 3;
  });
}

// One user of each platform beside a DingTalk chat whose session webhook is dead, every message in a pair
// whose second is written while the first is answered, kills among them and one switch: every message is
// answered or told once on every platform, and the dead webhook's refusals settle their messages, ten kills
// in a row among them.
TEST_F(ImCrashSoak, EveryPlatformsQueuedMessagesEndAnsweredOrToldOnceBesideADeadWebhook) {
  const std::vector<SeedRow> rows = {
      {"four platforms, a fresh seed", "platforms_seed", soak_seed()},
      // A Feishu channel switched off and on under a streaming card went on streaming its tail into it, and
      // the start after the next kill took that card of the tail for the answer.
      {"four platforms, a card of a tail", "platforms_kept_seed", 1703673790},
  };
  soak_each_seed(rows, [](im_soak::SoakPlan& plan) {
    plan.telegram_users = 1;
    plan.dingtalk_users = 2;
    plan.feishu_users = 1;
    plan.whatsapp_users = 1;
    plan.dead_webhooks = 1;
    plan.queued_pairs = true;
    plan.messages_per_user = 4;
    plan.kills = 3;
    plan.channel_switches = 2;
    plan.rate_limit_storms = 1;
    plan.kill_runs = 1;
  });
}

// One user of each of the six platforms, kills among the messages and outages of every platform at once,
// each from just before a message is written (a WhatsApp or WeCom message only once the outage is over, their
// services pushing only over a connection): every message is answered or told once, what a platform refused
// during an outage going once it takes sends again, and nothing stays queued.
TEST_F(ImCrashSoak, EveryMessageEndsAnsweredOrToldOnceThroughKillsAndOutagesOfEveryPlatform) {
  const std::vector<SeedRow> rows = {
      {"outages, a fresh seed", "outage_seed", soak_seed()},
      // A WhatsApp turn that ran while its client was not logged in left its reply finalized: the next
      // message's answer was dropped as that reply's tail, and the message ended silent.
      {"outages, a WhatsApp reply left by a turn without a login", "outage_kept_seed", 3641579941},
      // A Telegram finish and its failure notice broke off on the wire: the turn's end read the stream as
      // ended while the notice was on its way and settled a message its chat had nothing of.
      {"outages, a Telegram notice's fate still open", "outage_kept_seed_2", 2290187920},
  };
  soak_each_seed(rows, [](im_soak::SoakPlan& plan) {
    plan.telegram_users = 1;
    plan.dingtalk_users = 1;
    plan.feishu_users = 1;
    plan.whatsapp_users = 1;
    plan.wechat_users = 1;
    plan.wecom_users = 1;
    plan.messages_per_user = 3;
    plan.kills = 3;
    plan.outages = 3;
  });
}

// Two WhatsApp users beside a Telegram one, a queued message in every pair, kills and channel switches among
// them: a message the client read as the channel stopped, a busy notice a kill cut off and a reply a switch
// cut off each end answered or told once.
TEST_F(ImCrashSoak, WhatsappMessagesEndAnsweredOrToldOnceThroughKillsAndSwitches) {
  const std::vector<SeedRow> rows = {{"whatsapp, a fresh seed", "whatsapp_seed", soak_seed()}};
  soak_each_seed(rows, [](im_soak::SoakPlan& plan) {
    plan.telegram_users = 1;
    plan.dingtalk_users = 0;
    plan.whatsapp_users = 2;
    plan.queued_pairs = true;
    plan.messages_per_user = 4;
    plan.kills = 3;
    plan.channel_switches = 2;
    plan.rate_limit_storms = 0;
  });
}

// DingTalk and Feishu users, a queued message in every pair, the platforms answering storms of rate-limit
// and busy codes inside their answers (DingTalk's 130101 and -1 in a 200, Feishu's frequency limit), the
// channels switched off and on as messages are written, and kills among them: every message is answered or
// told once, a refused post never counted as given.
TEST_F(ImCrashSoak, EveryMessageEndsAnsweredOrToldOnceThroughBusyAnswersAndSwitchesAsMessagesAreWritten) {
  const std::vector<SeedRow> rows = {
      {"busy answers, a fresh seed", "busy_seed", soak_seed()},
      // A frequency limit met the reopen of a card a switch had left: the card was given up, streaming.
      {"busy answers, a card's reopen limited", "busy_kept_seed", 1426022839},
      // A switch emptied a DingTalk card's manager as its stream ended: that finish of nothing settled it.
      {"busy answers, a stream ended after its channel stopped", "busy_kept_seed_2", 2800358668},
  };
  soak_each_seed(rows, [](im_soak::SoakPlan& plan) {
    plan.telegram_users = 0;
    plan.dingtalk_users = 2;
    plan.feishu_users = 1;
    plan.whatsapp_users = 0;
    plan.queued_pairs = true;
    plan.messages_per_user = 4;
    plan.kills = 2;
    plan.channel_switches = 2;
    plan.switch_as_written = true;
    plan.rate_limit_storms = 0;
    plan.busy_answer_storms = 3;
  });
}

// The platforms side by side under everything the ledger settles: kills at every moment, switches as
// messages are written, storms of 429s and of refusals inside 2xx answers (DingTalk's errcodes in a 200,
// Feishu's frequency limit, the WhatsApp service's "rate-overlimit"): each message ends answered or told
// once, none silent, doubled or left open.
TEST_F(ImCrashSoak, EveryPlatformEndsEachMessageOnceThroughRefusalsInside2xxRateLimitsAndSwitches) {
  const std::vector<SeedRow> rows = {
      {"refusals on every platform, a fresh seed", "refusals_seed", soak_seed()},
      // A switch as a WhatsApp answer went: the service's ack came after the turn handed its message over,
      // and the answer was sent again beside the one the chat had.
      {"refusals on every platform, an answer acked after its switch", "refusals_kept_seed", 4218429190},
      // A WhatsApp busy notice held back by a rate limit showed after the next message was written, and the
      // kill meant for that message on file came before the client had read it.
      {"refusals on every platform, a busy notice after the next message", "refusals_kept_seed_2", 911786022},
  };
  soak_each_seed(rows, [](im_soak::SoakPlan& plan) {
    plan.telegram_users = 1;
    plan.dingtalk_users = 1;
    plan.feishu_users = 1;
    plan.whatsapp_users = 1;
    plan.queued_pairs = true;
    plan.messages_per_user = 4;
    plan.kills = 3;
    plan.channel_switches = 2;
    plan.switch_as_written = true;
    plan.rate_limit_storms = 1;
    plan.busy_answer_storms = 2;
  });
}

// All six platforms side by side, a queued message in every pair: kills at every moment, switches as messages
// are written, storms of 429s and of refusals inside 2xx answers (DingTalk's errcodes in a 200, Feishu's
// frequency limit, WhatsApp's "rate-overlimit", WeChat's busy and rate-limit codes in a 200): each message
// ends answered or told once; where WeChat or WeCom (no key, no read-back) had its answer or notice on record
// unread at a kill, told once more is counted apart, and nothing else.
TEST_F(ImCrashSoak, AllSixPlatformsEndEachMessageOnceThroughKillsSwitchesRateLimitsAndRefusalsInside2xx) {
  const std::vector<SeedRow> rows = {
      {"six platforms, a fresh seed", "six_platforms_seed", soak_seed()},
      // A DingTalk message written as its channel switched was answered twice.
      {"six platforms, a DingTalk answer twice after a switch", "six_platforms_kept_seed", 2150730896},
      // A WhatsApp busy notice refused "not logged in" as its client reconnected after a kill was settled
      // without the chat being told.
      {"six platforms, an answer held back busy", "six_platforms_kept_seed_2", 1198736336},
      // A Telegram message whose enqueue a switch cut off was answered beside its item, which a later start
      // ran again and then told the chat of, twice.
      {"six platforms, an answered message told after a kill", "six_platforms_kept_seed_3", 4260770225},
  };
  soak_each_seed(rows, [](im_soak::SoakPlan& plan) {
    plan.telegram_users = 1;
    plan.dingtalk_users = 1;
    plan.feishu_users = 1;
    plan.whatsapp_users = 1;
    plan.wechat_users = 1;
    plan.wecom_users = 1;
    plan.queued_pairs = true;
    plan.messages_per_user = 4;
    plan.kills = 5;
    plan.channel_switches = 2;
    plan.switch_as_written = true;
    plan.rate_limit_storms = 1;
    plan.busy_answer_storms = 2;
  });
}

// WeChat and WeCom users beside a Telegram one, kills of every kind and switches among their messages: a
// WeChat message the long poll hands out again after a kill is answered once, a WeCom message taken before
// the kill is answered or told once.
TEST_F(ImCrashSoak, WechatAndWecomMessagesEndAnsweredOrToldOnceThroughKillsAndSwitches) {
  const std::vector<SeedRow> rows = {{"wechat and wecom, a fresh seed", "wechat_wecom_seed", soak_seed()}};
  soak_each_seed(rows, [](im_soak::SoakPlan& plan) {
    plan.telegram_users = 1;
    plan.dingtalk_users = 0;
    plan.wechat_users = 2;
    plan.wecom_users = 2;
    plan.queued_pairs = true;
    plan.messages_per_user = 4;
    plan.kills = 5;
    plan.channel_switches = 2;
    plan.busy_answer_storms = 2;
  });
}

class ImBurstDrainTest : public tarvo::testing::FreshHomeTest {};
using ImBurstDrain = ImBurstDrainTest;

// Five DingTalk users write ten messages each, interleaved, faster than the turns run: every message the
// queue took is drained behind the turn in front of it and answered, none waits for a restart.
TEST_F(ImBurstDrain, DingtalkBurstOfFiveUsersIsDrainedAndAnsweredWithoutARestart) {
  im_soak::SoakPlan plan;
  plan.seed = soak_seed();
  std::cout << "[ImBurstDrain] seed " << plan.seed << std::endl;
  plan.telegram_users = 0;
  plan.dingtalk_users = 5;
  plan.messages_per_user = 10;
  plan.kills = 0;
  plan.max_gap = std::chrono::milliseconds(60);
  plan.echo_pieces = 3;
  plan.echo_interval = std::chrono::milliseconds(80);
  const im_soak::SoakCounts counts = im_soak::run_im_crash_soak(plan);
  std::cout << "[ImBurstDrain] " << counts.summary() << std::endl;
  EXPECT_EQ(counts.answered, 50) << report(counts);
  EXPECT_EQ(counts.told, 0) << "a received message was refused: " << report(counts);
  EXPECT_TRUE(counts.holds()) << report(counts);
}

}  // namespace
}  // namespace tarvo::web_api::test
